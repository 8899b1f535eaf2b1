/*
 * Speaks the AFC file protocol with a device: folder listing, creation and removal, and writing
 * files. A request is a 40-byte header, a header payload and a payload, numbered from a counter
 * held in the connection. Callers send one request and read one reply before the next; replies are
 * paired with requests by order alone, so two operations must not overlap on one connection.
 * afc_read_packet turns a failing status into an error for all of them, and expect_status then
 * confirms that a plain acknowledgement came. An upload runs through afc_file_open, afc_file_write
 * and afc_file_close, in that order.
 */
#include "device/afc.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <string_view>

#include <fmt/format.h>

#include "base/log.hpp"
#include "device/mobrix_error.hpp"

namespace zovazizor::device {

namespace {

auto afc_logger() {
  return log::module("afc");
}

// Writes the lowest byte first by shifting, so the result doesn't depend on the host's byte order:
// 40 becomes the byte 40 followed by seven zeros. The caller must provide eight writable bytes.
void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  // Starts at the last byte, the highest one, so that each shift makes room for the next lower
  // byte.
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}
std::vector<std::uint8_t> le64(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  put_le64(out.data(), v);
  return out;
}

// Five 64-bit fields at offsets 0, 8, 16, 24 and 32 fill the 40 bytes exactly. Writing them one by
// one keeps the wire layout independent of the struct's own.
std::array<std::uint8_t, kAfcHeaderSize> header_bytes(const AfcPacketHeader& h) {
  std::array<std::uint8_t, kAfcHeaderSize> out{};
  put_le64(out.data(), h.magic);
  put_le64(out.data() + 8, h.entire_len);
  put_le64(out.data() + 16, h.header_payload_len);
  put_le64(out.data() + 24, h.packet_num);
  put_le64(out.data() + 32, h.operation);
  return out;
}

// Both lengths include the header itself. A Write with an 8-byte descriptor and 100 bytes of data
// has a header_payload_len of 48 and an entire_len of 148.
AfcPacketHeader request_header(AfcConnection& connection, AfcOpcode operation,
                               std::size_t header_payload_size, std::size_t payload_size) {
  AfcPacketHeader h;
  // The number is used up as soon as the header is made, even if sending then fails.
  h.packet_num = connection.packet_num++;
  h.operation = static_cast<std::uint64_t>(operation);
  h.header_payload_len = kAfcHeaderSize + header_payload_size;
  h.entire_len = h.header_payload_len + payload_size;
  return h;
}

asio::awaitable<Status> expect_status(AfcPacket reply) {
  // afc_read_packet has already turned a failing Status into an error; any
  // other reply to a request that wants a Status is a protocol error.
  if (reply.header.operation != static_cast<std::uint64_t>(AfcOpcode::Status)) {
    co_return mobrix_fail(MobrixError::unexpected_response(fmt::format(
        "AFC replied {} where a status was expected", opcode_name(reply.header.operation))));
  }
  co_return Status{};
}

}  // namespace

// The position in the table is the operation number, so the order of the names matters and a new
// one can't be put in the middle. The table ends at 30; 34 is handled apart, and the numbers
// between and beyond come out as "Unknown".
std::string_view opcode_name(std::uint64_t operation) {
  static constexpr std::array<std::string_view, 31> kNames = {
      "Unknown",       "Status",      "Data",        "ReadDir",     "ReadFile",    "WriteFile",
      "WritePart",     "Truncate",    "RemovePath",  "MakeDir",     "GetFileInfo", "GetDevInfo",
      "WriteFileAtom", "FileOpen",    "FileOpenRes", "Read",        "Write",       "FileSeek",
      "FileTell",      "FileTellRes", "FileClose",   "FileSetSize", "GetConInfo",  "SetConOptions",
      "RenamePath",    "SetFsBs",     "SetSocketBs", "FileLock",    "MakeLink",    "GetFileHash",
      "SetFileTime"};
  if (operation == 34) return "RemovePathAndContents";
  return operation < kNames.size() ? kNames[operation] : "Unknown";
}

std::string debug_string(const AfcPacketHeader& h) {
  return fmt::format(
      "AfcPacketHeader {{ magic: {}, entire_len: {}, header_payload_len: {}, packet_num: {}, "
      "operation: {} }}",
      h.magic, h.entire_len, h.header_payload_len, h.packet_num, opcode_name(h.operation));
}

// Both objects hold the same descriptor after the move. Marking the source closed leaves one
// owner, so its destructor doesn't report a descriptor that lives on in the new object.
AfcFile::AfcFile(AfcFile&& other) noexcept
    : connection_(other.connection_),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      closed_(other.closed_) {
  other.closed_ = true;
}

// A destructor can't await a reply from the device, so it can only report a descriptor left open.
// The owner has to await afc_file_close before the file goes away.
AfcFile::~AfcFile() {
  if (!closed_) {
    std::cerr << "error: AFC file descriptor dropped without calling .close().await (" << path_
              << ")\n";
  }
}

// Puts the parts in wire order and takes the header as it stands; the length fields are not worked
// out again from the vectors.
std::vector<std::uint8_t> afc_packet_to_bytes(const AfcPacket& packet) {
  const auto head = header_bytes(packet.header);
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.reserve(kAfcHeaderSize + packet.header_payload.size() + packet.payload.size());
  out.insert(out.end(), packet.header_payload.begin(), packet.header_payload.end());
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  return out;
}

AfcPacket afc_make_request(AfcConnection& connection, AfcOpcode operation,
                           std::vector<std::uint8_t> header_payload,
                           std::vector<std::uint8_t> payload) {
  AfcPacket p;
  // Must come before the two moves below, which empty the vectors whose sizes go into the header.
  p.header = request_header(connection, operation, header_payload.size(), payload.size());
  p.header_payload = std::move(header_payload);
  p.payload = std::move(payload);
  return p;
}

namespace {

// The packet's bytes leave in pieces of at most 64 KiB, straight from the
// caller's buffers: a 1 MiB Write is neither copied into a fresh packet nor
// zero-filled first. Only a piece that straddles the header, the header
// payload and the payload is put together in a small buffer.
asio::awaitable<Status> send_parts(DeviceConnection& connection, const AfcPacketHeader& header,
                                   std::span<const std::uint8_t> header_payload,
                                   std::span<const std::uint8_t> payload) {
  if (!connection.stream)
    co_return mobrix_fail(MobrixError::of(MobrixError::Kind::NoEstablishedConnection));
  const auto head = header_bytes(header);
  const std::span<const std::uint8_t> parts[] = {head, header_payload, payload};
  const std::size_t size = head.size() + header_payload.size() + payload.size();
  // Rounds up. The header alone makes size at least 40, so there is at least one piece and pieces
  // - 1 can't wrap. A 1 MiB Write with an 8-byte descriptor is 1,048,624 bytes: 16 full pieces of
  // 65,536 and a last one of 48.
  const std::size_t pieces = (size + kAfcSendPiece - 1) / kAfcSendPiece;
  std::vector<std::uint8_t> joined;
  std::size_t part = 0, offset = 0;  // where the next piece starts
  for (std::size_t i = 0; i < pieces; ++i) {
    afc_logger()->trace("Writing {}/{}", i, pieces - 1);
    // The last piece may be shorter, but n is never zero. Bytes are therefore still left when the
    // loop below steps over used-up or empty parts, and it stops before running off the end of the
    // array.
    const std::size_t n = std::min(kAfcSendPiece, size - i * kAfcSendPiece);
    while (offset == parts[part].size()) part++, offset = 0;
    std::span<const std::uint8_t> piece;
    // In the 1 MiB example the first piece takes the header, the descriptor and 65,488 payload
    // bytes, so it has to be joined; the later pieces lie wholly in the payload and are sent from
    // there.
    if (parts[part].size() - offset >= n) {
      piece = parts[part].subspan(offset, n);
      offset += n;
    } else {
      joined.clear();
      while (joined.size() < n) {
        while (offset == parts[part].size()) part++, offset = 0;
        // Takes what the piece still needs or what the part still has, whichever is less, so
        // neither is overrun.
        const std::size_t take = std::min(n - joined.size(), parts[part].size() - offset);
        const auto from = parts[part].subspan(offset, take);
        joined.insert(joined.end(), from.begin(), from.end());
        offset += take;
      }
      // Only a view of the buffer, which must stay unchanged until the write has finished; it is
      // cleared no earlier than the next joined piece.
      piece = joined;
    }
    if (auto r = co_await connection.stream->write_all(piece); !r) {
      co_return fail(std::move(r).error());
    }
  }
  co_return Status{};
}

}  // namespace

// The header's lengths must already match the two vectors, as they do in a packet from
// afc_make_request.
asio::awaitable<Status> afc_send_packet(DeviceConnection& connection, const AfcPacket& packet) {
  co_return co_await send_parts(connection, packet.header, packet.header_payload, packet.payload);
}

// Reads the fixed header, checks it, and only then reads as many bytes as it announces. When a
// header is refused, whatever follows it stays unread in the stream, so the next read on that
// connection would not begin at a packet boundary.
asio::awaitable<Result<AfcPacket>> afc_read_packet(DeviceConnection& connection) {
  auto raw = co_await read_raw(connection, kAfcHeaderSize);
  if (!raw) co_return fail(std::move(raw).error());
  AfcPacket p;
  p.header.magic = get_le64(raw->data());
  p.header.entire_len = get_le64(raw->data() + 8);
  p.header.header_payload_len = get_le64(raw->data() + 16);
  p.header.packet_num = get_le64(raw->data() + 24);
  p.header.operation = get_le64(raw->data() + 32);
  // RemovePathAndContents, 34, is accepted as a request only; a reply carrying that number is
  // refused here.
  if (p.header.operation < 1 || p.header.operation > 30) {
    co_return mobrix_fail(MobrixError::afc(AfcError::UnknownOpcode));
  }
  if (p.header.magic != kAfcMagic) co_return mobrix_fail(MobrixError::afc(AfcError::InvalidMagic));
  // Both lengths count the 40 header bytes; anything shorter would underflow,
  // anything huge would be allocated before a byte of it arrived.
  const auto& h = p.header;
  if (h.header_payload_len < kAfcHeaderSize || h.entire_len < h.header_payload_len ||
      h.header_payload_len - kAfcHeaderSize > kAfcMaxHeaderPayload ||
      h.entire_len - h.header_payload_len > kAfcMaxPayload) {
    co_return mobrix_fail(MobrixError::unexpected_response(
        fmt::format("AFC packet lengths out of range (entire {}, header {})", h.entire_len,
                    h.header_payload_len)));
  }
  // The debug texts are built only when they will be written: this runs once
  // per request, thousands of times for one app.
  const auto afc_log = afc_logger();
  const bool debug = afc_log->should_log(spdlog::level::debug);
  if (debug) afc_log->debug("afc header: {}", debug_string(h));
  // Lengths of 148 and 48 mean 8 bytes are read here and 100 below. When the two lengths are equal
  // there is no payload, and the second read is skipped.
  auto hp = co_await read_raw(connection, h.header_payload_len - kAfcHeaderSize);
  if (!hp) co_return fail(std::move(hp).error());
  p.header_payload = std::move(*hp);
  if (h.entire_len != h.header_payload_len) {
    auto body = co_await read_raw(connection, h.entire_len - h.header_payload_len);
    if (!body) co_return fail(std::move(body).error());
    p.payload = std::move(*body);
  }
  if (debug)
    afc_log->debug("Recv afc: {} header_payload {} bytes, payload {} bytes", debug_string(h),
                   p.header_payload.size(), p.payload.size());
  // Done here once so that callers see a refused operation as a failed result and need no look at
  // the code themselves.
  if (h.operation == static_cast<std::uint64_t>(AfcOpcode::Status)) {
    if (p.header_payload.size() < 8) {
      afc_logger()->error("AFC returned error opcode, but not a code");
      co_return mobrix_fail(
          MobrixError::unexpected_response("AFC error status response too short for error code"));
    }
    // Zero is success and returns the packet. The cast to AfcError is limited to the two listed
    // ranges; 1, 24 to 29 and everything above 36 become UnknownError.
    const std::uint64_t code = get_le64(p.header_payload.data());
    if (code == 0) co_return p;
    if ((code >= 2 && code <= 23) || (code >= 30 && code <= 36)) {
      co_return mobrix_fail(MobrixError::afc(static_cast<AfcError>(code)));
    }
    co_return mobrix_fail(MobrixError::afc(AfcError::UnknownError));
  }
  co_return p;
}

namespace {

// Takes views, so the caller's buffers must stay alive and unchanged until the reply has arrived.
// In return, file data goes out without first being copied into a packet.
asio::awaitable<Result<AfcPacket>> file_request(AfcFile& file, AfcOpcode operation,
                                                std::span<const std::uint8_t> header_payload,
                                                std::span<const std::uint8_t> payload) {
  AfcConnection& c = file.connection();
  const AfcPacketHeader header =
      request_header(c, operation, header_payload.size(), payload.size());
  if (auto sent = co_await send_parts(c.connection, header, header_payload, payload); !sent) {
    co_return fail(std::move(sent).error());
  }
  co_return co_await afc_read_packet(c.connection);
}

}  // namespace

// The vectors are held by value in this coroutine, which keeps the views passed on valid while it
// waits.
asio::awaitable<Result<AfcPacket>> afc_file_request(AfcFile& file, AfcOpcode operation,
                                                    std::vector<std::uint8_t> header_payload,
                                                    std::vector<std::uint8_t> payload) {
  co_return co_await file_request(file, operation, header_payload, payload);
}

namespace {

// For requests without a payload: everything they say, such as a path, goes in the header payload.
asio::awaitable<Result<AfcPacket>> round_trip(AfcConnection& c, AfcOpcode op,
                                              std::vector<std::uint8_t> header_payload) {
  const AfcPacket request = afc_make_request(c, op, std::move(header_payload), {});
  if (auto sent = co_await afc_send_packet(c.connection, request); !sent) {
    co_return fail(std::move(sent).error());
  }
  co_return co_await afc_read_packet(c.connection);
}

// The path's length follows from the header's length fields, so no terminator is added.
std::vector<std::uint8_t> path_bytes(const std::string& path) {
  return std::vector<std::uint8_t>(path.begin(), path.end());
}

}  // namespace

asio::awaitable<Result<AfcPacket>> afc_read_dir(AfcConnection& connection, std::string path) {
  co_return co_await round_trip(connection, AfcOpcode::ReadDir, path_bytes(path));
}

// The names are separated by zero bytes, and "." and ".." are passed over: ".\0..\0a\0b\0" gives
// "a" and "b". Each name is a view into the reply, so a callback that keeps it beyond the reply's
// life must copy it.
void afc_each_dir_name(const AfcPacket& reply, const std::function<bool(std::string_view)>& each) {
  const std::string_view listing(reinterpret_cast<const char*>(reply.payload.data()),
                                 reply.payload.size());
  for (std::size_t pos = 0; pos < listing.size();) {
    // Without a closing zero byte find returns npos; the smaller value makes the rest of the
    // listing the last name.
    const auto end = std::min(listing.find('\0', pos), listing.size());
    const auto name = listing.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == "." || name == "..") continue;
    if (!each(name)) return;
  }
}

std::vector<std::string> afc_dir_names(const AfcPacket& reply) {
  std::vector<std::string> names;
  std::size_t charged = 0;
  afc_each_dir_name(reply, [&](std::string_view name) {
    // Charges the string object as well as its characters, so a listing of many tiny names is
    // limited by the memory it takes. Where std::string is 32 bytes, a 10-character name costs 42.
    // The charge comes before the check, so a name that would pass the limit is not added.
    charged += name.size() + sizeof(std::string);
    if (names.size() == kAfcMaxDirNames || charged > kAfcMaxDirNameBytes) {
      afc_logger()->warn("the phone's folder listing is cut after {} names", names.size());
      return false;
    }
    names.emplace_back(name);
    return true;
  });
  return names;
}

asio::awaitable<Status> afc_make_dir(AfcConnection& connection, std::string path) {
  auto reply = co_await round_trip(connection, AfcOpcode::MakeDir, path_bytes(path));
  if (!reply) co_return fail(std::move(reply).error());
  co_return co_await expect_status(std::move(*reply));
}

// A path that doesn't exist already counts as removed, so the call can be repeated or made before
// anything was created there. Other failures are passed on.
asio::awaitable<Status> afc_remove_all(AfcConnection& connection, std::string path) {
  auto reply = co_await round_trip(connection, AfcOpcode::RemovePathAndContents, path_bytes(path));
  if (!reply) {
    const auto* m = reply.error().root().get<MobrixError>();
    if (m && m->afc_code() == AfcError::ObjectNotFound) co_return Status{};
    co_return fail(std::move(reply).error());
  }
  co_return co_await expect_status(std::move(*reply));
}

asio::awaitable<Result<AfcFile>> afc_file_open(AfcConnection& connection, std::string path) {
  // The header payload is a 64-bit 3 followed by the path, so the path "ab" makes 10 bytes.
  std::vector<std::uint8_t> hp(8 + path.size());
  put_le64(hp.data(), 3);
  std::copy(path.begin(), path.end(), hp.begin() + 8);
  auto reply = co_await round_trip(connection, AfcOpcode::FileOpen, std::move(hp));
  if (!reply) co_return fail(std::move(reply).error());
  if (reply->header_payload.size() < 8) {
    afc_logger()->error("Header payload fd is less than 8 bytes");
    co_return mobrix_fail(
        MobrixError::unexpected_response("AFC FileOpen response header payload too short for fd"));
  }
  // The file sends its later requests through this connection, which must outlive it. From here on
  // the caller has to close the descriptor.
  co_return AfcFile(connection, std::move(path), get_le64(reply->header_payload.data()));
}

// Sends the data in order, in pieces of at most kAfcMaxWrite, and waits for each to be
// acknowledged before sending the next. After a failure the earlier pieces have already been
// accepted by the device. Empty data sends nothing and succeeds.
asio::awaitable<Status> afc_file_write(AfcFile& file, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 8> fd{};
  put_le64(fd.data(), file.fd());
  for (std::size_t at = 0; at < data.size(); at += kAfcMaxWrite) {
    const auto piece = data.subspan(at, std::min(kAfcMaxWrite, data.size() - at));
    auto reply = co_await file_request(file, AfcOpcode::Write, fd, piece);
    if (!reply) co_return fail(std::move(reply).error());
    if (auto s = co_await expect_status(std::move(*reply)); !s) co_return s;
  }
  co_return Status{};
}

asio::awaitable<Status> afc_file_close(AfcFile& file) {
  auto reply = co_await afc_file_request(file, AfcOpcode::FileClose, le64(file.fd()), {});
  if (!reply) co_return fail(std::move(reply).error());
  if (auto s = co_await expect_status(std::move(*reply)); !s) co_return s;
  // Reached only once the device has confirmed the close. After a failed one the file still counts
  // as open, and its destructor will report it.
  file.mark_closed();
  co_return Status{};
}

}  // namespace zovazizor::device
