/*
 * Plays a USB multiplexer on a Unix socket or a loopback TCP port. One thread runs io_, where
 * accept_loop starts a session coroutine for each accepted connection. session reads a packet,
 * checks and records it, and then sends a scripted fault or reply, a refusal, or the answer worked
 * out from the phones and pair records. Tests change that state from their own threads under
 * mutex_. A successful Connect ends the packet protocol and hands the socket to the handler
 * registered for that phone and port.
 */
#include "fakes/fake_mux.hpp"

#include <array>
#include <cctype>
#include <fstream>
#include <future>
#include <iterator>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fakes/dict_keys.hpp"

namespace zovazizor::fakes {

namespace {

using Bytes = std::vector<std::uint8_t>;
// Errors come back as values instead of exceptions, so a client that hangs up ends its coroutine
// through a plain co_return.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// The real service refuses absurd packets long before this.
constexpr std::uint32_t kMaxRequest = 1 << 20;

// The multiplexer's result codes.
constexpr std::int64_t kOk = 0;
constexpr std::int64_t kBadCommand = 1;
// Also the answer to reading or deleting a pair record that does not exist.
constexpr std::int64_t kBadDevice = 2;
constexpr std::int64_t kConnectionRefused = 3;
constexpr std::int64_t kBadVersion = 6;

// Writes the lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void put_le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t get_le32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}

// Puts the 16-byte header before the body: total length, version 1, message 8 and the tag. The
// length counts the header, so a 100-byte body gives 116. Passing `length` changes only the number
// written, not the bytes produced, which lets a fault announce a false size.
Bytes packet(std::uint32_t tag, const Bytes& body, std::optional<std::uint32_t> length = {}) {
  Bytes out(16 + body.size());
  put_le32(out.data(), length.value_or(static_cast<std::uint32_t>(out.size())));
  put_le32(out.data() + 4, 1);
  put_le32(out.data() + 8, 8);
  put_le32(out.data() + 12, tag);
  std::copy(body.begin(), body.end(), out.begin() + 16);
  return out;
}

Bytes xml_bytes(const plist::Value& v) {
  const std::string xml = plist::to_xml(v).value();
  return Bytes(xml.begin(), xml.end());
}

plist::Dict result(std::int64_t number) {
  plist::Dict d;
  d.set("MessageType", plist::Value("Result"));
  d.set("Number", plist::Value(number));
  return d;
}

// A BSD socket address as the multiplexer stores it: length, family, the
// device's port 62078 big-endian, the address at `at`, the rest zero.
Bytes sockaddr_bytes(std::uint8_t length, std::uint8_t family, std::size_t at,
                     std::span<const std::uint8_t> address) {
  // The copy below has no bounds check, so `at` plus the address must fit in `length`: 4 + 4
  // within 16 for IPv4, 8 + 16 within 28 for IPv6.
  Bytes b(length, 0);
  b[0] = length;
  b[1] = family;
  b[2] = 0xF2;
  b[3] = 0x7E;
  std::copy(address.begin(), address.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

}  // namespace

// Holds the listening sockets. The constructor opens one of the two, depending on unix_path, and
// accept_loop chooses by whether tcp is set. After stop_listening both are empty.
struct FakeMux::Acceptors {
  std::optional<asio::ip::tcp::acceptor> tcp;
  std::optional<asio::local::stream_protocol::acceptor> unix_socket;
  // The thread keeps running while nothing listens (unplugged), so that
  // it can listen again.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
};

FakeMux::FakeMux() : FakeMux(Options{}) {}

// The socket is listening before the constructor returns, so a client can connect at once even if
// the thread has not yet reached its first accept.
FakeMux::FakeMux(Options options) : options_(std::move(options)), acceptors_(new Acceptors) {
  if (options_.unix_path) {
    std::error_code ignored;
    // A socket file left by an earlier run would make the bind fail.
    std::filesystem::remove(*options_.unix_path, ignored);
    acceptors_->unix_socket.emplace(
        io_, asio::local::stream_protocol::endpoint(options_.unix_path->string()));
    address_ = device::MuxAddress::unix_socket(options_.unix_path->string());
  } else {
    acceptors_->tcp.emplace(
        io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), options_.tcp_port));
    // Read back from the socket, because with port 0 the system picks the port.
    address_ = device::MuxAddress{device::MuxAddress::TcpSocket{acceptors_->tcp->local_endpoint()}};
  }
  // Without this guard, io_.run() would return once nothing is pending. A later listen_again would
  // then post work that no thread runs and wait for it forever.
  acceptors_->keep.emplace(io_.get_executor());
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

// The thread is joined first, so no coroutine is running when the socket file is removed and the
// members are destroyed.
FakeMux::~FakeMux() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
  if (options_.unix_path) {
    std::error_code ignored;
    std::filesystem::remove(*options_.unix_path, ignored);
  }
}

void FakeMux::add_phone(Phone phone) {
  std::lock_guard lock(mutex_);
  // A phone that left through remove_after_next_list is still in phones_, so dropping its mark
  // brings it back. The object passed in is then ignored and the stored one stays in use.
  if (unlisted_.erase(phone.device_id)) return;  // back in the list
  phones_.push_back(std::move(phone));
}

void FakeMux::remove_phone(std::uint32_t device_id) {
  std::lock_guard lock(mutex_);
  // Unlike an unlisted phone, a removed one is also unknown to Connect. Connections already handed
  // to a port handler go on.
  std::erase_if(phones_, [&](const Phone& p) { return p.device_id == device_id; });
}

// Queued for one message type and used in order, one entry per request, but only when the general
// queue in script_ is empty.
void FakeMux::inject_fault_for(std::string message_type, Fault fault) {
  std::lock_guard lock(mutex_);
  typed_script_[std::move(message_type)].push_back(Scripted{.fault = fault});
}

void FakeMux::script_reply_for(std::string message_type, plist::Dict reply) {
  std::lock_guard lock(mutex_);
  typed_script_[std::move(message_type)].push_back(Scripted{.reply = std::move(reply)});
}

// Takes effect when a DeletePairRecord for this udid arrives: the next device list then leaves the
// phone out, and the one after shows it again.
void FakeMux::hide_after_delete(std::string udid) {
  std::lock_guard lock(mutex_);
  hide_after_delete_.insert(std::move(udid));
}

// The next list still contains the phone and later ones do not. It stays in phones_, so Connect
// goes on finding it by its id.
void FakeMux::remove_after_next_list(std::uint32_t device_id) {
  std::lock_guard lock(mutex_);
  leaving_.push_back(device_id);
}

// Does its work on the io_ thread, where accept_loop uses the acceptor, and returns once the
// socket is closed. It must not be called from that thread, which would wait for itself. A TCP
// multiplexer ignores the call.
void FakeMux::stop_listening() {
  if (!options_.unix_path) return;
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    // The file goes first: a client that connects in between would find a
    // socket that refuses, which the program rightly takes for a broken
    // multiplexer rather than an unplugged phone.
    std::error_code gone;
    std::filesystem::remove(*options_.unix_path, gone);
    boost::system::error_code ignored;
    // Closing makes the pending accept finish with an error, which ends accept_loop; that is why
    // listen_again starts a new one.
    if (acceptors_->unix_socket) acceptors_->unix_socket->close(ignored);
    acceptors_->unix_socket.reset();
    done.set_value();
  });
  done.get_future().wait();
}

void FakeMux::listen_again() {
  if (!options_.unix_path) return;
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    // A call while already listening changes nothing; a second accept_loop on the same acceptor
    // would otherwise start.
    if (!acceptors_->unix_socket) {
      std::error_code stale;
      std::filesystem::remove(*options_.unix_path, stale);
      acceptors_->unix_socket.emplace(
          io_, asio::local::stream_protocol::endpoint(options_.unix_path->string()));
      asio::co_spawn(io_, accept_loop(), asio::detached);
    }
    done.set_value();
  });
  done.get_future().wait();
}

// Looked at once per request, after it is recorded. A connection already held silent stays so
// until its client leaves, even when this is turned off.
void FakeMux::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

// The port is in host byte order, as Connect looks it up after swapping the bytes. A second
// handler for the same phone and port replaces the first.
void FakeMux::serve_port(const std::string& udid, std::uint16_t port, PortHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{udid, port}] = std::move(handler);
}

// Only letters, digits and hyphens pass, so the name can hold no separator or dot and the file
// stays directly inside the folder. A length of 64 is accepted and 65 is not. pair_record_dir is
// dereferenced unchecked, so callers must test it first.
std::optional<std::filesystem::path> FakeMux::record_file(const std::string& udid) const {
  if (udid.empty() || udid.size() > 64) return std::nullopt;
  for (char c : udid) {
    // The cast matters, since isalnum is undefined for the negative values a plain char may hold.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
  }
  return *options_.pair_record_dir / (udid + ".plist");
}

// With a record folder set, the files are the only store and pair_records_ stays unused;
// pair_record and erase_pair_record make the same choice.
void FakeMux::set_pair_record(const std::string& udid, std::vector<std::uint8_t> record) {
  std::lock_guard lock(mutex_);
  if (!options_.pair_record_dir) {
    pair_records_[udid] = std::move(record);
    return;
  }
  if (auto file = record_file(udid)) {
    std::ofstream(*file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(record.data()),
               static_cast<std::streamsize>(record.size()));
  }
}

std::optional<std::vector<std::uint8_t>> FakeMux::pair_record(const std::string& udid) const {
  // Held across the file read too, so a record that set_pair_record is still writing is not seen
  // half done.
  std::lock_guard lock(mutex_);
  if (options_.pair_record_dir) {
    const auto file = record_file(udid);
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
  }
  auto it = pair_records_.find(udid);
  if (it == pair_records_.end()) return std::nullopt;
  return it->second;
}

// Takes no lock, so the caller must hold mutex_, as the DeletePairRecord branch does; locking here
// as well would lock the mutex twice on one thread. Returns false when there was nothing to erase.
bool FakeMux::erase_pair_record(const std::string& udid) {
  if (options_.pair_record_dir) {
    const auto file = record_file(udid);
    std::error_code ec;
    return file && std::filesystem::remove(*file, ec);
  }
  return pair_records_.erase(udid) > 0;
}

void FakeMux::set_buid(std::string buid) {
  std::lock_guard lock(mutex_);
  buid_ = std::move(buid);
}

// The general queue applies to whichever request comes next, of any type and on any connection,
// and goes before the typed queues.
void FakeMux::inject_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  script_.push_back({fault, std::nullopt, std::nullopt});
}

void FakeMux::script_reply(plist::Dict reply) {
  std::lock_guard lock(mutex_);
  script_.push_back({Fault::None, std::move(reply), std::nullopt});
}

// The body is sent as it stands behind a normal header with the right length, so only its content
// can be wrong.
void FakeMux::script_reply_body(std::vector<std::uint8_t> body) {
  std::lock_guard lock(mutex_);
  script_.push_back({Fault::None, std::nullopt, std::move(body)});
}

std::vector<FakeMux::Request> FakeMux::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeMux::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

std::size_t FakeMux::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void FakeMux::violation(std::string text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(text));
}

std::vector<std::uint8_t> FakeMux::sockaddr_in_bytes(asio::ip::address_v4 address) {
  // The BSD sockaddr_in the multiplexer keeps: length 16, family 2, port, address, zero pad.
  return sockaddr_bytes(16, 2, 4, address.to_bytes());
}

std::vector<std::uint8_t> FakeMux::sockaddr_in6_bytes(asio::ip::address_v6 address) {
  // sockaddr_in6: length 28, family 23 (as the multiplexer writes it), port,
  // flow information, address, scope id.
  return sockaddr_bytes(28, 23, 8, address.to_bytes());
}

// Sends back exactly the n bytes of each read until the client closes. It captures nothing, so it
// does not depend on the FakeMux object.
FakeMux::PortHandler FakeMux::echo_handler() {
  return [](device::PlainStream stream) -> asio::awaitable<void> {
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kToken);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(buf.data(), n), kToken);
      if (wec) co_return;
    }
  };
}

// Counts a connection before its session starts, so one that never sends a byte is counted too.
// The first failed accept ends the loop for good.
asio::awaitable<void> FakeMux::accept_loop() {
  for (;;) {
    if (acceptors_->tcp) {
      auto [ec, socket] = co_await acceptors_->tcp->async_accept(kToken);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      asio::co_spawn(io_, session(device::PlainStream(std::move(socket))), asio::detached);
    } else {
      auto [ec, socket] = co_await acceptors_->unix_socket->async_accept(kToken);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      asio::co_spawn(io_, session(device::PlainStream(std::move(socket))), asio::detached);
    }
  }
}

// Handles requests one after another on a single connection. What is sent is chosen in a fixed
// order: silence, scripted fault, scripted dictionary, scripted body, refusal, and last the normal
// answer. Recording comes before all of them, so requests() also shows requests that got no reply.
asio::awaitable<void> FakeMux::session(device::PlainStream stream) {
  for (;;) {
    std::array<std::uint8_t, 16> header{};
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), kToken);
    // A client that closes between packets or inside a header ends the session without a
    // violation.
    if (ec) co_return;
    Request req;
    req.length = get_le32(header.data());
    req.version = get_le32(header.data() + 4);
    req.message = get_le32(header.data() + 8);
    req.tag = get_le32(header.data() + 12);
    // The length includes the header, so a value below 16 would wrap around in the subtraction
    // below, and the upper bound limits the allocation to 1048560 bytes. Exactly 16 is an empty
    // body and is let through to the parser.
    if (req.length < 16 || req.length > kMaxRequest) {
      violation("packet length " + std::to_string(req.length));
      co_return;
    }
    Bytes body(req.length - 16);
    auto [bec, bn] = co_await asio::async_read(stream, asio::buffer(body), kToken);
    if (bec) co_return;
    req.packet.assign(header.begin(), header.end());
    req.packet.insert(req.packet.end(), body.begin(), body.end());

    auto send = [&](const Bytes& bytes) -> asio::awaitable<bool> {
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes), kToken);
      co_return !wec;
    };
    auto reply_dict = [&](const plist::Dict& d) { return packet(req.tag, xml_bytes(d)); };

    // The framing rules the real service enforces.
    std::optional<std::int64_t> refusal;
    // Version is tested first, so a packet wrong in both fields reports only the version and is
    // refused with 6.
    if (req.version != 1) {
      violation("version " + std::to_string(req.version));
      refusal = kBadVersion;
    } else if (req.message != 8) {
      violation("message " + std::to_string(req.message));
      refusal = kBadCommand;
    }
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    // Only recorded, not refused: a dictionary in another form that plist::parse accepts still
    // gets its answer.
    if (!text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) {
      violation("request body is not an XML property list");
    }
    auto parsed = plist::parse(std::span<const std::uint8_t>(body));
    // An earlier refusal is kept, so the reply names the first thing found wrong.
    if (!refusal && (!parsed || !parsed->dict())) {
      violation("request body does not parse as a dictionary");
      refusal = kBadCommand;
    }
    // Done for refused packets as well, so the recorded request shows its contents.
    if (parsed && parsed->dict()) {
      req.body = *parsed->dict();
      if (const auto* t = req.body.get_string("MessageType")) req.message_type = *t;
    }
    bool silent = false;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      silent = silent_;
    }
    // Comes before the scripts are consulted, so a silent multiplexer uses up no scripted entry.
    if (silent) {
      // Holds the connection open, unanswered, until the client gives up.
      std::array<std::uint8_t, 256> sink{};
      for (;;) {
        auto [sec, sn] = co_await stream.async_read_some(asio::buffer(sink), kToken);
        if (sec) co_return;
      }
    }

    Scripted scripted;
    {
      std::lock_guard lock(mutex_);
      // One entry is taken per request. While the general queue has entries, the typed ones are
      // left for later requests.
      if (!script_.empty()) {
        scripted = std::move(script_.front());
        script_.erase(script_.begin());
      } else if (auto typed = typed_script_.find(req.message_type);
                 typed != typed_script_.end() && !typed->second.empty()) {
        scripted = std::move(typed->second.front());
        typed->second.erase(typed->second.begin());
      }
    }

    // The exact form this program's client writes: keys and their order.
    static const std::map<std::string, std::vector<std::string>> kForms = {
        {"ListDevices", {"MessageType", "ClientVersionString", "kLibUSBMuxVersion"}},
        {"ReadPairRecord", {"MessageType", "PairRecordID"}},
        {"SavePairRecord", {"MessageType", "PairRecordData", "PairRecordID"}},
        {"DeletePairRecord", {"MessageType", "PairRecordID"}},
        {"ReadBUID", {"MessageType"}},
        {"Connect", {"MessageType", "DeviceID", "PortNumber"}},
    };
    // Runs before any scripted reply is sent, so a malformed request is noted even when its answer
    // is scripted. Wrong or reordered keys are only a violation; an unknown type is also refused.
    if (!refusal) {
      auto form = kForms.find(req.message_type);
      if (form == kForms.end()) {
        violation("unknown MessageType \"" + req.message_type + "\"");
        refusal = kBadCommand;
      } else if (keys_of(req.body) != form->second) {
        violation(req.message_type + " keys " + join_keys(keys_of(req.body)));
      }
    }

    // Faults replace the reply entirely.
    const Bytes normal_probe = xml_bytes(plist::Value(result(kOk)));
    switch (scripted.fault) {
      case Fault::None:
        break;
      case Fault::CloseWithoutReply:
        co_return;
      case Fault::Silent: {
        std::array<std::uint8_t, 256> sink{};
        for (;;) {
          auto [sec, sn] = co_await stream.async_read_some(asio::buffer(sink), kToken);
          if (sec) co_return;
        }
      }
      case Fault::HalfHeader: {
        Bytes p = packet(req.tag, normal_probe);
        // Eight of the sixteen header bytes go out, and then the connection closes.
        p.resize(8);
        co_await send(p);
        co_return;
      }
      case Fault::HeaderOnly: {
        Bytes p = packet(req.tag, normal_probe);
        p.resize(16);
        co_await send(p);
        co_return;
      }
      case Fault::PartialBody: {
        Bytes p = packet(req.tag, normal_probe);
        // The length field was written before the cut and still promises the full body, of which
        // only half arrives.
        p.resize(16 + normal_probe.size() / 2);
        co_await send(p);
        co_return;
      }
      case Fault::LengthBelow16:
        // Announces 8 bytes, less than the header that carries the number.
        co_await send(packet(req.tag, {}, 8));
        co_return;
      case Fault::Oversized:
        // Announces 4294967295 bytes and sends only the header, so the client has nothing but the
        // length to judge by.
        co_await send(packet(req.tag, {}, 0xFFFFFFFFu));
        co_return;
      // The framing is correct here and in the next case, so the session goes on; `continue` moves
      // the outer loop to the next request.
      case Fault::GarbageBody: {
        const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't', 0xFF};
        if (!co_await send(packet(req.tag, garbage))) co_return;
        continue;
      }
      case Fault::ArrayBody: {
        const Bytes body_bytes = xml_bytes(plist::Value(plist::Array{plist::Value(1)}));
        if (!co_await send(packet(req.tag, body_bytes))) co_return;
        continue;
      }
    }
    // Tested before the refusal, so a scripted reply is sent even to a request that broke the
    // rules.
    if (scripted.reply) {
      if (!co_await send(reply_dict(*scripted.reply))) co_return;
      continue;
    }
    if (scripted.body) {
      if (!co_await send(packet(req.tag, *scripted.body))) co_return;
      continue;
    }
    if (refusal) {
      if (!co_await send(reply_dict(result(*refusal)))) co_return;
      continue;
    }

    const plist::Dict& b = req.body;
    // Notes a missing string and returns null; choosing the reply is left to the caller.
    auto need_string = [&](const char* key) -> const std::string* {
      const std::string* s = b.get_string(key);
      if (!s) violation(req.message_type + " without string " + key);
      return s;
    };

    if (req.message_type == "ListDevices") {
      plist::Array list;
      {
        std::lock_guard lock(mutex_);
        for (const auto& phone : phones_) {
          if (unlisted_.contains(phone.device_id)) continue;
          if (hidden_once_.contains(phone.udid)) continue;
          plist::Dict props;
          props.set("ConnectionType", plist::Value(phone.connection_type));
          props.set("DeviceID", plist::Value(static_cast<std::int64_t>(phone.device_id)));
          if (phone.connection_type == "USB") {
            props.set("ConnectionSpeed", plist::Value(std::int64_t{480000000}));
            props.set("LocationID", plist::Value(std::int64_t{0}));
            props.set("ProductID", plist::Value(std::int64_t{0x12A8}));
          }
          if (phone.network_address) {
            props.set("NetworkAddress", plist::Value(plist::Data(*phone.network_address)));
          }
          props.set("SerialNumber", plist::Value(phone.udid));
          plist::Dict entry;
          entry.set("DeviceID", plist::Value(static_cast<std::int64_t>(phone.device_id)));
          entry.set("MessageType", plist::Value("Attached"));
          entry.set("Properties", plist::Value(std::move(props)));
          list.push_back(plist::Value(std::move(entry)));
        }
        // Applied after the list is built and under the same lock, so a leaving phone appears in
        // this list and is missing from the next. Clearing hidden_once_ limits that absence to one
        // list.
        unlisted_.insert(leaving_.begin(), leaving_.end());
        leaving_.clear();
        hidden_once_.clear();
      }
      plist::Dict reply;
      reply.set("DeviceList", plist::Value(std::move(list)));
      if (!co_await send(reply_dict(reply))) co_return;
    } else if (req.message_type == "ReadPairRecord") {
      const std::string* id = need_string("PairRecordID");
      std::optional<Bytes> record;
      // Called without the lock, because pair_record takes it itself.
      if (id) record = pair_record(*id);
      if (!record) {
        if (!co_await send(reply_dict(result(id ? kBadDevice : kBadCommand)))) co_return;
      } else {
        plist::Dict reply;
        reply.set("PairRecordData", plist::Value(plist::Data(*record)));
        if (!co_await send(reply_dict(reply))) co_return;
      }
    } else if (req.message_type == "SavePairRecord") {
      const std::string* id = need_string("PairRecordID");
      const plist::Data* data = b.get_data("PairRecordData");
      if (!data) violation("SavePairRecord without data PairRecordData");
      // Stays a refusal unless both fields are present and the data parses; kOk is set only after
      // the record has been passed on for storing.
      std::int64_t number = kBadCommand;
      if (id && data) {
        // The service keeps only records that are property lists.
        if (plist::parse(std::span<const std::uint8_t>(*data))) {
          set_pair_record(*id, *data);
          number = kOk;
        } else {
          violation("SavePairRecord data is no property list");
        }
      }
      if (!co_await send(reply_dict(result(number)))) co_return;
    } else if (req.message_type == "DeletePairRecord") {
      const std::string* id = need_string("PairRecordID");
      std::int64_t number = kBadCommand;
      if (id) {
        // Covers the erase, which needs the lock held, and the hiding, so no device list can be
        // built between the two. The hiding applies even when there was no record to erase.
        std::lock_guard lock(mutex_);
        number = erase_pair_record(*id) ? kOk : kBadDevice;
        if (hide_after_delete_.erase(*id)) hidden_once_.insert(*id);
      }
      if (!co_await send(reply_dict(result(number)))) co_return;
    } else if (req.message_type == "ReadBUID") {
      plist::Dict reply;
      {
        std::lock_guard lock(mutex_);
        reply.set("BUID", plist::Value(buid_));
      }
      if (!co_await send(reply_dict(reply))) co_return;
    } else if (req.message_type == "Connect") {
      const plist::Value* id = b.find("DeviceID");
      const plist::Value* port = b.find("PortNumber");
      // The upper bound ensures that the cast to 16 bits below loses nothing.
      if (!id || !id->uint64() || !port || !port->uint64() || *port->uint64() > 0xFFFF) {
        violation("Connect without integer DeviceID and PortNumber");
        if (!co_await send(reply_dict(result(kBadCommand)))) co_return;
        continue;
      }
      const auto wire = static_cast<std::uint16_t>(*port->uint64());
      // The client sends the port with its bytes in network order, read as a plain integer. Port
      // 62078 is 0xF27E and arrives as 0x7EF2, or 32498; swapping the two bytes restores it.
      const auto host_port = static_cast<std::uint16_t>((wire >> 8) | (wire << 8));
      PortHandler handler;
      bool known = false;
      {
        std::lock_guard lock(mutex_);
        for (const auto& phone : phones_) {
          if (phone.device_id != *id->uint64()) continue;
          known = true;
          auto it = handlers_.find({phone.udid, host_port});
          // Copied, so the handler can run without the lock and keeps working if serve_port
          // replaces it meanwhile.
          if (it != handlers_.end()) handler = it->second;
        }
      }
      if (!known) {
        if (!co_await send(reply_dict(result(kBadDevice)))) co_return;
        continue;
      }
      if (!handler) {
        if (!co_await send(reply_dict(result(kConnectionRefused)))) co_return;
        continue;
      }
      // The reply has to go out before the stream is moved away. The session then returns, since
      // the moved-from stream can carry no further packets.
      if (!co_await send(reply_dict(result(kOk)))) co_return;
      // From here on the socket carries the phone service's own protocol.
      co_await handler(std::move(stream));
      co_return;
    }
  }
}

}  // namespace zovazizor::fakes
