/*
 * Finds the device multiplexer's address, connects to it and exchanges property-list packets with
 * it. The usual address comes from the environment or a process-wide setting, and mux_open turns
 * it into a plain stream for a MuxConnection. Requests go through round_trip: mux_frame builds the
 * packet, the stream writes it, and mux_read_plist reads one reply. Replies are not matched to
 * requests by tag, so two requests must not overlap on one connection. A successful mux_connect
 * uses the connection up, since its stream then leads to the phone.
 */
#include "device/usbmux.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>

#include <sys/un.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "device/mobrix_error.hpp"

namespace zovazizor::device {

namespace {

auto usbmux_log() {
  return log::module("device");
}

// The brackets keep the colons of an IPv6 address apart from the one before the port;
// parse_mux_address looks for "]:" to split the two again.
std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Accepts decimal digits only, and the whole text must be used up: "80a" stops early and "+80"
// does not start. Five characters at most means the value cannot overflow `unsigned`, so the range
// check settles the rest: 65535 passes, 65536 does not. Port 0 is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Shifting instead of copying memory gives the same bytes on any host: 316 (0x13C) becomes 3C 01
// 00 00. `out` must have room for four bytes.
void put_le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Inverse of put_le32. Each byte is widened to 32 unsigned bits before its shift, so a top byte of
// 0x80 or more does not run into the sign bit of an int.
std::uint32_t get_le32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}

}  // namespace

// ---- addresses ----

std::string debug_string(const MuxAddress& a) {
  if (const auto* tcp = std::get_if<MuxAddress::TcpSocket>(&a.where)) {
    return "TcpSocket(" + endpoint_text(tcp->endpoint) + ")";
  }
  return "UnixSocket(" + debug_quote(std::get<MuxAddress::UnixSocket>(a.where).path) + ")";
}

std::string address_text(const MuxAddress& a) {
  if (const auto* tcp = std::get_if<MuxAddress::TcpSocket>(&a.where)) {
    return endpoint_text(tcp->endpoint);
  }
  return "UNIX:" + std::get<MuxAddress::UnixSocket>(a.where).path;
}

std::optional<MuxAddress> parse_mux_address(std::string_view text) {
  if (text.starts_with("UNIX:")) {
    std::string path(text.substr(5));
    // An embedded NUL would end the path early for anything that reads it as a C string, so it
    // would name a different socket than the text does.
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    // A path a socket address cannot hold is no address either.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
    return MuxAddress::unix_socket(std::move(path));
  }
  boost::system::error_code ec;
  if (text.starts_with("[")) {
    // In "[::1]:27015" the "]:" is at index 4, so the host is the three characters from index 1
    // and the port starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    auto v6 = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    return MuxAddress::tcp(v6, *port);
  }
  // Splits at the last colon. An IPv6 address without brackets gets this far but fails below:
  // "::1:80" gives the host "::1", which has no dots.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const std::string host(text.substr(0, colon));
  // Only the four-part dotted form; inet_aton's shorthand forms are not addresses here.
  if (std::count(host.begin(), host.end(), '.') != 3) return std::nullopt;
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (ec) return std::nullopt;
  return MuxAddress::tcp(v4, *port);
}

namespace {
std::mutex g_socket_path_mutex;
std::string g_socket_path(kSystemMuxSocketPath);
}  // namespace

// Returns a copy made under the lock, so a caller never holds a reference to a string that the
// setter may be replacing on another thread.
std::string system_mux_socket_path() {
  std::lock_guard lock(g_socket_path_mutex);
  return g_socket_path;
}

void set_system_mux_socket_path(std::string path) {
  std::lock_guard lock(g_socket_path_mutex);
  g_socket_path = std::move(path);
}

MuxAddress default_mux_address() {
  return MuxAddress::unix_socket(system_mux_socket_path());
}

namespace {
// Guards g_programs alone. No function here holds this mutex and the socket path's together, so
// there is no lock order to keep.
std::mutex g_programs_mutex;
std::vector<std::string> g_programs{"/usr/sbin/usbmuxd", "/sbin/usbmuxd", "/usr/bin/usbmuxd"};
}  // namespace

std::vector<std::string> system_mux_programs() {
  std::lock_guard lock(g_programs_mutex);
  return g_programs;
}

void set_system_mux_programs(std::vector<std::string> paths) {
  std::lock_guard lock(g_programs_mutex);
  g_programs = std::move(paths);
}

// One existing program is enough. The loop runs over a copy of the list, so the mutex is not held
// during file system calls. With an error code passed in, a path that cannot be examined counts as
// absent and does not throw.
bool system_mux_installed() {
  std::error_code ec;
  for (const auto& p : system_mux_programs()) {
    if (std::filesystem::exists(std::filesystem::path(p), ec)) return true;
  }
  return false;
}

bool system_mux_waiting_for_cable() {
  std::error_code ec;
  // symlink_status: a dangling link at the socket's place is still "there".
  const auto status = std::filesystem::symlink_status(system_mux_socket_path(), ec);
  // The type is tested and not `ec`, because a missing file sets both. Other failures, such as a
  // folder that may not be searched, give a different type and so answer false: the socket's
  // absence has not been established.
  if (status.type() != std::filesystem::file_type::not_found) return false;
  return system_mux_installed();
}

std::optional<MuxAddress> mux_address_in_env() {
  // The name is a string_view, which promises no terminating NUL, so it is copied into a string
  // for getenv. The copy lives until the call has finished.
  const char* env = std::getenv(std::string(kMuxAddressEnv).c_str());
  if (!env || !text::is_valid_utf8(env)) return std::nullopt;
  return parse_mux_address(env);
}

MuxAddress mux_address_from_env() {
  // The argument of value_or is evaluated in either case, so the system path setting is read,
  // under its lock, even when the environment supplies the address.
  return mux_address_in_env().value_or(default_mux_address());
}

namespace {

// Where a socket path leads, whether the socket is there now or not: the
// links among its folders followed (Debian's /var/run is a link to /run, so
// "/run/usbmuxd" is the system socket too), the rest taken as written.
std::filesystem::path socket_place(const std::string& path) {
  std::error_code ec;
  auto place = std::filesystem::weakly_canonical(path, ec);
  // Taken when the links cannot be resolved, for example because they form a loop. Only the text
  // is tidied then ("/a/../b" becomes "/b"), so two spellings joined by a link no longer compare
  // equal.
  if (ec) return std::filesystem::path(path).lexically_normal();
  return place;
}

}  // namespace

bool is_system_mux_address(const MuxAddress& address) {
  const auto* unix_socket = std::get_if<MuxAddress::UnixSocket>(&address.where);
  if (!unix_socket) return false;
  // Read once, so both comparisons below use the same setting even if another thread changes it
  // meanwhile.
  const std::string system = system_mux_socket_path();
  // Equal text settles the answer without touching the file system; only differing spellings need
  // their links followed.
  return unix_socket->path == system || socket_place(unix_socket->path) == socket_place(system);
}

// ---- transport ----

asio::awaitable<Result<PlainStream>> mux_open(const MuxAddress& address) {
  auto ex = co_await asio::this_coro::executor;
  // Makes a failed connect come back as an error code in a tuple instead of an exception, so it
  // can be returned as a Result.
  auto token = asio::as_tuple(asio::use_awaitable);
  if (const auto* tcp = std::get_if<MuxAddress::TcpSocket>(&address.where)) {
    asio::ip::tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(tcp->endpoint, token);
    if (ec) co_return mobrix_fail(MobrixError::socket(ec));
    // Requests and replies are small and strictly alternate; waiting to
    // coalesce the tail of a request would stall every round trip.
    boost::system::error_code ignored;
    // A failure here costs only speed, so the connected socket is returned anyway.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return PlainStream(std::move(socket));
  }
  // A reference into `address`, which is itself a reference parameter: the caller must keep the
  // address alive until this coroutine has finished.
  const auto& path = std::get<MuxAddress::UnixSocket>(address.where).path;
  asio::local::stream_protocol::socket socket(ex);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), token);
  if (ec) co_return mobrix_fail(MobrixError::socket(ec));
  co_return PlainStream(std::move(socket));
}

Result<std::vector<std::uint8_t>> mux_frame(const plist::Dict& request, std::uint32_t tag) {
  auto written = plist::to_xml(plist::Value(request));
  if (!written) return mobrix_fail(MobrixError::plist_writer(written.error()));
  const std::string& body = *written;
  std::vector<std::uint8_t> packet(kMuxHeaderSize + body.size());
  // The length field counts the header too: a 300-byte body gives 316. mux_read_plist expects the
  // same convention and subtracts the header again.
  put_le32(packet.data(), static_cast<std::uint32_t>(packet.size()));
  put_le32(packet.data() + 4, kMuxVersion);
  put_le32(packet.data() + 8, kMuxPlistMessage);
  put_le32(packet.data() + 12, tag);
  std::copy(body.begin(), body.end(), packet.begin() + kMuxHeaderSize);
  return packet;
}

asio::awaitable<Status> mux_send_plist(MuxConnection& connection, plist::Dict request) {
  auto packet = mux_frame(request, connection.tag);
  if (!packet) co_return fail(std::move(packet).error());
  // The packet is a local of this coroutine, so its bytes stay in place while the write is
  // suspended. It also means the write has to be awaited here and not handed on to the caller.
  co_return co_await connection.stream.write_all(*packet);
}

namespace {

// `n` bytes, the buffer grown as they arrive (doubling from 64 KiB): a peer
// that announces a large message and then sends little costs only about
// what it sent.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_growing(DeviceStream& stream,
                                                                std::size_t n) {
  constexpr std::size_t kFirstChunk = 64 * 1024;
  std::vector<std::uint8_t> buf;
  while (buf.size() < n) {
    const std::size_t at = buf.size();
    // Adds as much as is already there, but at least 64 KiB and never more than is still due. For
    // 200 KiB the buffer grows to 64, 128 and then 200 KiB. When `n` is 0 the loop does not run
    // and the result is empty.
    buf.resize(at + std::min(n - at, std::max(at, kFirstChunk)));
    // The span is made anew in each round because resize may have moved the buffer; subspan(at)
    // covers just the part added now.
    if (auto r = co_await stream.read_exact(std::span(buf).subspan(at)); !r)
      co_return fail(std::move(r).error());
  }
  co_return buf;
}

}  // namespace

asio::awaitable<Result<plist::Dict>> mux_read_plist(MuxConnection& connection) {
  DeviceStream& stream = connection.stream;
  std::array<std::uint8_t, kMuxHeaderSize> header{};
  if (auto r = co_await stream.read_exact(header); !r) co_return fail(std::move(r).error());
  const std::uint32_t length = get_le32(header.data());
  // Must come before the subtraction below, which is unsigned: a length of 10 would wrap to a body
  // of 4294967290 bytes.
  if (length < kMuxHeaderSize) {
    co_return mobrix_fail(MobrixError::unexpected_response(
        fmt::format("multiplexer packet length {} is shorter than its 16-byte header", length)));
  }
  const std::uint32_t body_length = length - kMuxHeaderSize;
  // A body of exactly 16 MiB still passes. A refused body stays unread in the stream, so the
  // connection cannot be used for a further request: the next read would take body bytes for a
  // header.
  if (body_length > kMuxMaxBody) {
    co_return mobrix_fail(MobrixError::unexpected_response(fmt::format(
        "multiplexer reply body of {} bytes is over the {} byte limit", body_length, kMuxMaxBody)));
  }
  usbmux_log()->debug("Reading {} bytes from muxer", body_length);
  auto read = co_await read_growing(stream, body_length);
  if (!read) co_return fail(std::move(read).error());
  const std::vector<std::uint8_t>& body = *read;
  // A length of exactly 16 is a well-formed packet without a body; it gets its own message and
  // never reaches the parser.
  if (body.empty()) co_return mobrix_fail(MobrixError::plist("empty property list"));
  auto parsed = plist::parse(std::span<const std::uint8_t>(body));
  if (!parsed) co_return mobrix_fail(MobrixError::plist(parsed.error().one_line()));
  plist::Dict* dict = parsed->dict();
  if (!dict) {
    co_return mobrix_fail(MobrixError::plist("expected a dictionary at the top level"));
  }
  // The level is checked first so that the whole dictionary is not formatted for a message that
  // would be dropped.
  if (auto log = usbmux_log(); log->should_log(spdlog::level::debug)) {
    log->debug("Read from muxer: {}", pretty_plist_dict(*dict));
  }
  // `dict` points into `parsed`, which ends with this coroutine, so the contents are moved out to
  // the caller.
  co_return std::move(*dict);
}

// ---- requests ----

std::string debug_string(const MuxConnectionType& t) {
  switch (t.kind) {
    case MuxConnectionType::Kind::Usb:
      return "Usb";
    case MuxConnectionType::Kind::Network:
      return "Network(" + t.address.to_string() + ")";
    case MuxConnectionType::Kind::Unknown:
      return "Unknown(" + debug_quote(t.text) + ")";
  }
  // Reached only if `kind` holds a value outside the enum; the switch covers every named one.
  return {};
}

plist::Dict mux_list_devices_request() {
  plist::Dict d;
  d.set("MessageType", plist::Value("ListDevices"));
  d.set("ClientVersionString", plist::Value("mobrix-lib"));
  d.set("kLibUSBMuxVersion", plist::Value(3));
  return d;
}

plist::Dict mux_read_pair_record_request(const std::string& udid) {
  plist::Dict d;
  d.set("MessageType", plist::Value("ReadPairRecord"));
  d.set("PairRecordID", plist::Value(udid));
  return d;
}

plist::Dict mux_save_pair_record_request(const std::string& udid,
                                         std::vector<std::uint8_t> record) {
  plist::Dict d;
  d.set("MessageType", plist::Value("SavePairRecord"));
  // The bytes travel as opaque data, under the same key that mux_read_pair_record looks up in its
  // reply.
  d.set("PairRecordData", plist::Value(plist::Data(std::move(record))));
  d.set("PairRecordID", plist::Value(udid));
  return d;
}

plist::Dict mux_delete_pair_record_request(const std::string& udid) {
  plist::Dict d;
  d.set("MessageType", plist::Value("DeletePairRecord"));
  d.set("PairRecordID", plist::Value(udid));
  return d;
}

plist::Dict mux_read_buid_request() {
  plist::Dict d;
  d.set("MessageType", plist::Value("ReadBUID"));
  return d;
}

plist::Dict mux_connect_request(std::uint32_t device_id, std::uint16_t port) {
  // The multiplexer reads the port in network byte order out of a
  // little-endian integer, so the two bytes go swapped.
  const auto swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
  plist::Dict d;
  d.set("MessageType", plist::Value("Connect"));
  d.set("DeviceID", plist::Value(static_cast<std::int64_t>(device_id)));
  // Port 62078 is 0xF27E, so the integer sent is 0x7EF2, or 32498. Callers pass the port in host
  // order and must not swap it themselves.
  d.set("PortNumber", plist::Value(static_cast<std::int64_t>(swapped)));
  return d;
}

namespace {

// The return type is left to mobrix_fail because the callers return different Result types; the
// failure converts to either one.
auto missing_field(std::string_view key) {
  return mobrix_fail(MobrixError::plist(fmt::format("missing field `{}`", key)));
}
auto wrong_type(std::string_view key, const plist::Value& v, std::string_view expected) {
  return mobrix_fail(MobrixError::plist(fmt::format("invalid type: {} for `{}`, expected {}",
                                                    plist::kind_name(v.kind()), key, expected)));
}

// Checks the fields one after another and stops at the first problem, so the error names a single
// key. Keys not looked up here are ignored.
Result<MuxDeviceRecord> parse_device_record(const plist::Value& entry) {
  const plist::Dict* record = entry.dict();
  if (!record) return wrong_type("DeviceList", entry, "a dictionary per device");
  MuxDeviceRecord out;
  const plist::Value* id = record->find("DeviceID");
  if (!id) return missing_field("DeviceID");
  if (!id->integer()) return wrong_type("DeviceID", *id, "u32");
  const auto id_value = id->uint64();
  // An integer that has no unsigned 64-bit value or lies above 4294967295 is reported as a bad
  // value, apart from the wrong-type error above. The check also keeps the narrowing cast below
  // from losing bits.
  if (!id_value || *id_value > UINT32_MAX) {
    return mobrix_fail(MobrixError::plist("invalid value for `DeviceID`, expected u32"));
  }
  out.device_id = static_cast<std::uint32_t>(*id_value);
  const plist::Value* props_value = record->find("Properties");
  if (!props_value) return missing_field("Properties");
  const plist::Dict* props = props_value->dict();
  if (!props) return wrong_type("Properties", *props_value, "a dictionary");
  const plist::Value* type = props->find("ConnectionType");
  if (!type) return missing_field("ConnectionType");
  if (!type->string()) return wrong_type("ConnectionType", *type, "a string");
  out.connection_type = *type->string();
  // The only optional key, since a cable-attached phone needs no address. When it is present it
  // must still be data; whether a network device may lack it is decided in mux_device_from_record.
  if (const plist::Value* addr = props->find("NetworkAddress")) {
    if (!addr->data()) return wrong_type("NetworkAddress", *addr, "data");
    out.network_address = *addr->data();
  }
  const plist::Value* serial = props->find("SerialNumber");
  if (!serial) return missing_field("SerialNumber");
  if (!serial->string()) return wrong_type("SerialNumber", *serial, "a string");
  out.serial_number = *serial->string();
  return out;
}

}  // namespace

Result<std::vector<MuxDeviceRecord>> mux_parse_device_list(const plist::Dict& reply) {
  const plist::Value* list = reply.find("DeviceList");
  if (!list) return missing_field("DeviceList");
  if (!list->array()) return wrong_type("DeviceList", *list, "an array");
  std::vector<MuxDeviceRecord> records;
  records.reserve(list->array()->size());
  for (const auto& entry : *list->array()) {
    // ZV_TRY returns the error at once, so one malformed entry fails the whole reply. That differs
    // from mux_device_from_record, which drops a single device. An empty array gives an empty
    // list.
    records.push_back(ZV_TRY(parse_device_record(entry)));
  }
  return records;
}

// Turns a raw record into a device, with two degrees of trouble. A network address that is absent
// or too short rejects the record, while an unfamiliar connection type or address family keeps the
// device as Unknown, so it is still listed with its udid and id.
std::optional<MuxDevice> mux_device_from_record(MuxDeviceRecord record) {
  MuxConnectionType type;
  // The comparison is exact, case included: "usb" ends up as Unknown with that text.
  if (record.connection_type == "USB") {
    type.kind = MuxConnectionType::Kind::Usb;
  } else if (record.connection_type == "Network") {
    if (!record.network_address) {
      usbmux_log()->warn("Device is network attached, but has no network info");
      return std::nullopt;
    }
    const auto& b = *record.network_address;
    // Eight bytes cover the fixed positions read below without a further check: the first two and
    // the IPv4 address at 4 to 7.
    if (b.size() < 8) {
      usbmux_log()->warn("Device address bytes len < 8");
      return std::nullopt;
    }
    // Keeps the offending byte as text for display: 0x1E gives "Network 1E".
    auto unknown = [&](std::uint8_t byte) {
      type.kind = MuxConnectionType::Kind::Unknown;
      type.text = fmt::format("Network {:02X}", byte);
    };
    // The address is a raw socket address in one of two layouts: the family comes first, or a
    // length byte comes first and the family second. 0x02 is the IPv4 family and 0x10 the
    // structure's length, 16. In both layouts the address itself starts at byte 4.
    if (b[0] == 0x02 || (b[0] == 0x10 && b[1] == 0x02)) {
      if (b.size() < 16) {
        usbmux_log()->warn("IPv4 address is less than 16 bytes");
        return std::nullopt;
      }
      type.kind = MuxConnectionType::Kind::Network;
      // For example, 10 02 00 00 C0 A8 01 14 and eight more bytes give 192.168.1.20.
      type.address = asio::ip::address_v4({b[4], b[5], b[6], b[7]});
    } else if (b[0] == 0x10) {
      // The length byte fits IPv4 but the family does not, so the family byte is the one reported.
      // This branch has to follow the one above, which takes the matching pair.
      usbmux_log()->warn("Expected IPv4 family ({:02X}) but got {:02X} for length 0x10", 0x02,
                         b[1]);
      unknown(b[1]);
    } else if (b[0] == 0x17 || (b[0] == 0x1C && b[1] == 0x17)) {
      // The same two layouts for IPv6: family 0x17, or length 0x1C (28) followed by that family.
      if (b.size() < 28) {
        usbmux_log()->warn("IPv6 address is less than 28 bytes");
        return std::nullopt;
      }
      asio::ip::address_v6::bytes_type v6{};
      // The sixteen address bytes are at 8 to 23; the check for 28 bytes keeps this range inside
      // the buffer.
      std::copy(b.begin() + 8, b.begin() + 24, v6.begin());
      type.kind = MuxConnectionType::Kind::Network;
      type.address = asio::ip::address_v6(v6);
    } else if (b[0] == 0x1C) {
      usbmux_log()->warn("Expected IPv6 family ({:02X}) but got {:02X} for length 0x1C", 0x17,
                         b[1]);
      unknown(b[1]);
    } else {
      usbmux_log()->warn("Unknown IP address protocol: {:02X}", b[0]);
      unknown(b[0]);
    }
  } else {
    type.kind = MuxConnectionType::Kind::Unknown;
    type.text = record.connection_type;
  }
  // Logged before the return, which moves `type` away.
  usbmux_log()->debug("Connection type: {}", debug_string(type));
  return MuxDevice{std::move(type), std::move(record.serial_number), record.device_id};
}

namespace {

// One request and its reply on the same connection.
asio::awaitable<Result<plist::Dict>> round_trip(MuxConnection& connection, plist::Dict request) {
  // A failed write returns without reading, since no reply can be expected for a request that was
  // not fully sent.
  if (auto sent = co_await mux_send_plist(connection, std::move(request)); !sent) {
    co_return fail(std::move(sent).error());
  }
  co_return co_await mux_read_plist(connection);
}

// "Number" when it is an integer that fits 64 signed bits.
std::optional<std::int64_t> result_number(const plist::Dict& reply) {
  const plist::Value* n = reply.find("Number");
  if (!n || !n->integer()) return std::nullopt;
  // Absent also for an integer outside the signed range, so a caller has to handle "no number"
  // even after finding that the key holds an integer.
  return n->int64();
}

}  // namespace

asio::awaitable<Result<std::vector<MuxDevice>>> mux_list_devices(MuxConnection& connection) {
  auto reply = co_await round_trip(connection, mux_list_devices_request());
  if (!reply) co_return fail(std::move(reply).error());
  auto records = mux_parse_device_list(*reply);
  if (!records) co_return fail(std::move(records).error());
  std::vector<MuxDevice> devices;
  for (auto& record : *records) {
    // Rejected records are skipped, so the list can be shorter than the multiplexer's, or empty,
    // without being an error.
    if (auto device = mux_device_from_record(std::move(record))) {
      devices.push_back(std::move(*device));
    }
  }
  co_return devices;
}

asio::awaitable<Result<PairingFile>> mux_read_pair_record(MuxConnection& connection,
                                                          std::string udid) {
  usbmux_log()->debug("Getting pair record for {}", udid);
  auto reply = co_await round_trip(connection, mux_read_pair_record_request(udid));
  if (!reply) co_return fail(std::move(reply).error());
  // The record's presence is the only sign of success looked for. A reply that carries just a
  // result number therefore ends in the error below, whatever the number is.
  const plist::Data* data = reply->get_data("PairRecordData");
  if (!data) {
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing PairRecordData in pair record response"));
  }
  co_return pairing_file_from_bytes(*data);
}

namespace {

// Shared by the requests whose reply is nothing but a result number. `what` is a view that is used
// after the coroutine has been suspended, so the text behind it must live that long; the callers
// pass string literals.
asio::awaitable<Status> expect_success(MuxConnection& connection, plist::Dict request,
                                       std::string_view what) {
  auto reply = co_await round_trip(connection, std::move(request));
  if (!reply) co_return fail(std::move(reply).error());
  const plist::Value* n = reply->find("Number");
  // A missing or non-integer Number counts as failure, not as success. Testing the raw bits
  // against zero needs no conversion to a signed or unsigned value.
  if (!n || !n->integer() || n->integer()->bits != 0) {
    co_return mobrix_fail(
        MobrixError::unexpected_response(fmt::format("{} did not return success", what)));
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> mux_save_pair_record(MuxConnection& connection, std::string udid,
                                             std::vector<std::uint8_t> record) {
  co_return co_await expect_success(
      connection, mux_save_pair_record_request(udid, std::move(record)), "SavePairRecord");
}

asio::awaitable<Status> mux_delete_pair_record(MuxConnection& connection, std::string udid) {
  co_return co_await expect_success(connection, mux_delete_pair_record_request(udid),
                                    "DeletePairRecord");
}

asio::awaitable<Result<std::string>> mux_read_buid(MuxConnection& connection) {
  auto reply = co_await round_trip(connection, mux_read_buid_request());
  if (!reply) co_return fail(std::move(reply).error());
  // As with the pair record, the key itself is the proof of success; a reply without a BUID string
  // is an error.
  const std::string* buid = reply->get_string("BUID");
  if (!buid) {
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing BUID string in ReadBUID response"));
  }
  co_return *buid;
}

// Takes the connection by value because it cannot serve further multiplexer requests after
// success. On failure it is destroyed with this coroutine, so a caller that wants another try has
// to open a new one.
asio::awaitable<Result<DeviceConnection>> mux_connect(MuxConnection connection,
                                                      std::uint32_t device_id, std::uint16_t port,
                                                      std::string label) {
  usbmux_log()->debug("Connecting to device {} on port {}", device_id, port);
  auto reply = co_await round_trip(connection, mux_connect_request(device_id, port));
  if (!reply) co_return fail(std::move(reply).error());
  const plist::Value* number = reply->find("Number");
  // Tells a reply without a usable Number from one with an unfamiliar code; the two get different
  // messages.
  if (!number || !number->integer()) {
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing Number field in usbmuxd connect response"));
  }
  const auto n = result_number(*reply);
  using MK = MuxdError::Kind;
  // A number too large for 64 signed bits becomes -1, which matches no case and ends in the
  // unknown-code error, as 4 or 5 would.
  switch (n.value_or(-1)) {
    case 0:
      // The same stream is passed on and not reopened: from here on its bytes go to the phone's
      // port, without multiplexer headers.
      co_return DeviceConnection{std::move(connection.stream), std::move(label), std::nullopt};
    case 1:
      co_return mobrix_fail(MobrixError::usbmuxd({MK::BadCommand}));
      break;
    case 2:
      co_return mobrix_fail(MobrixError::usbmuxd({MK::BadDevice}));
      break;
    case 3:
      co_return mobrix_fail(MobrixError::usbmuxd({MK::ConnectionRefused}));
      break;
    case 6:
      co_return mobrix_fail(MobrixError::usbmuxd({MK::BadVersion}));
      break;
    default:
      break;
  }
  co_return mobrix_fail(MobrixError::unexpected_response("unknown usbmuxd connect error code"));
}

// ---- device connection ----

asio::awaitable<Result<std::vector<std::uint8_t>>> read_raw(DeviceConnection& connection,
                                                            std::size_t n) {
  // A connection may have lost its stream, for instance after a failed start_tls, so this is
  // checked before the stream is dereferenced. The read itself fills exactly `n` bytes or fails.
  if (!connection.stream)
    co_return mobrix_fail(MobrixError::of(MobrixError::Kind::NoEstablishedConnection));
  co_return co_await read_growing(*connection.stream, n);
}

}  // namespace zovazizor::device
