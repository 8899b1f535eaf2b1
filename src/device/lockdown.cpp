/*
 * Talks to the phone's lockdown service in property lists, each sent as a 4-byte big-endian length
 * followed by XML. Every exchange is one send_plist and then one read_plist on the same
 * connection; replies carry no number to match them by, so two exchanges must not overlap.
 * read_plist turns a reply with an Error key into a typed error, which lets the request functions
 * look only at the fields they need. A session starts in plain text, moves to TLS once the phone
 * accepts it, and returns to plain text when stopped.
 */
#include "device/lockdown.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/log.hpp"
#include "device/tls.hpp"

namespace zovazizor::device {

namespace {

auto lockdown_log() {
  return log::module("lockdown");
}

using Kind = MobrixError::Kind;

// Each byte is widened to 32 unsigned bits before shifting, because a plain byte promotes to int
// and a top byte of 0x80 or more would reach its sign bit. The bytes 00 00 01 2C give 300.
std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::string value_debug(const plist::Value& v) {
  // Indexed by the numeric value of kind(), so the order and number of names must follow that
  // enumeration.
  static constexpr std::array<std::string_view, 9> kNames = {
      "Dictionary", "Array", "String", "Integer", "Real", "Boolean", "Date", "Data", "Uid"};
  return fmt::format("{}({})", kNames[static_cast<std::size_t>(v.kind())], pretty_plist(v, 0));
}

}  // namespace

asio::awaitable<Status> send_plist(DeviceConnection& connection, const plist::Value& value,
                                   PlistTrace trace) {
  // The stream is tested before anything is built or logged, so a call without a connection has no
  // effect beyond its error.
  if (!connection.stream) co_return mobrix_fail(MobrixError::of(Kind::NoEstablishedConnection));
  // Formatting a whole property list is costly, so it happens only when debug output is on.
  // Callers whose message holds keys must pass a trace other than Full, or the keys end up in the
  // log.
  if (auto log = lockdown_log(); log->should_log(spdlog::level::debug)) {
    if (trace == PlistTrace::Full) {
      log->debug("Sending plist: {}", pretty_plist(value, 0));
    } else {
      log->debug("Sending plist: (withheld: carries key material)");
    }
  }
  auto written = plist::to_xml(value);
  if (!written) co_return mobrix_fail(MobrixError::plist_writer(written.error()));
  const std::string& xml = *written;
  // Room for the length prefix and the body together: 300 bytes of XML make a 304-byte message
  // that begins 00 00 01 2C. The prefix counts the body only, not itself.
  std::vector<std::uint8_t> message(4 + xml.size());
  const auto n = static_cast<std::uint32_t>(xml.size());
  message[0] = static_cast<std::uint8_t>(n >> 24);
  message[1] = static_cast<std::uint8_t>(n >> 16);
  message[2] = static_cast<std::uint8_t>(n >> 8);
  message[3] = static_cast<std::uint8_t>(n);
  std::copy(xml.begin(), xml.end(), message.begin() + 4);
  // One write keeps the length and body in one TLS record on the phone's side.
  co_return co_await connection.stream->write_all(message);
}

// Reads the prefix, then exactly that many bytes, and hands back the dictionary only if it has no
// Error key. A top level that is not a dictionary is an error too.
asio::awaitable<Result<plist::Dict>> read_plist(DeviceConnection& connection, PlistTrace trace) {
  if (!connection.stream) co_return mobrix_fail(MobrixError::of(Kind::NoEstablishedConnection));
  lockdown_log()->debug("Reading response size");
  std::array<std::uint8_t, 4> header{};
  if (auto r = co_await connection.stream->read_exact(header); !r) {
    co_return fail(std::move(r).error());
  }
  const std::uint32_t length = get_be32(header.data());
  // The length comes from the other side, and read_raw leaves bounding it to its caller. After
  // this refusal the body is still unread, so another read_plist on this connection would take
  // body bytes for a length.
  if (length > kMaxPlistMessage) {
    co_return mobrix_fail(MobrixError::unexpected_response(
        fmt::format("message of {} bytes is over the {} byte limit", length, kMaxPlistMessage)));
  }
  auto body = co_await read_raw(connection, length);
  if (!body) co_return fail(std::move(body).error());
  auto parsed = plist::parse(std::span<const std::uint8_t>(*body));
  if (!parsed) co_return mobrix_fail(MobrixError::plist(parsed.error().one_line()));
  plist::Dict* dict = parsed->dict();
  if (!dict) co_return mobrix_fail(MobrixError::plist("expected a dictionary at the top level"));
  if (auto log = lockdown_log(); log->should_log(spdlog::level::debug)) {
    if (trace == PlistTrace::Full) {
      log->debug("Received plist: {}", pretty_plist_dict(*dict));
    } else {
      log->debug("Received plist: (withheld)");
    }
  }
  const plist::Value* error = dict->find("Error");
  if (!error) co_return std::move(*dict);

  std::string text;
  // A numeric Error says little by itself, so ErrorString is preferred when present. Error 5 with
  // ErrorString "Busy" gives "Busy"; without it the text is "5".
  if (error->integer()) {
    if (const auto* s = dict->get_string("ErrorString")) {
      text = *s;
    } else {
      const plist::Integer i = *error->integer();
      text = i.is_unsigned ? std::to_string(i.bits) : std::to_string(i.as_signed());
    }
  } else if (const auto* s = error->string()) {
    text = *s;
  } else {
    lockdown_log()->error("Error is not a string or integer from read_plist: {}",
                          log::cut(value_debug(*error)));
    co_return mobrix_fail(
        MobrixError::unexpected_response("error value is not a string or integer"));
  }
  // Known errors are tried before the description is appended, because most of them are matched
  // against the whole text. An unknown "Foo" with the description "bar" ends up as "Foo (bar)".
  if (auto named = device_error_from_reply(text, *dict)) co_return mobrix_fail(std::move(*named));
  if (const auto* description = dict->get_string("ErrorDescription")) {
    text = fmt::format("{} ({})", text, *description);
  }
  co_return mobrix_fail(MobrixError::with_text(Kind::UnknownErrorType, std::move(text)));
}

// Maps the error text to a specific kind, or returns nullopt so that the caller can choose a
// general one. The first two tests look for a phrase anywhere in a longer message and so come
// first; the names after them must match the whole text, case included.
std::optional<MobrixError> device_error_from_reply(std::string_view text,
                                                   const plist::Dict& reply) {
  if (text.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) {
    return MobrixError::of(Kind::CanceledByUser);
  }
  if (text.find("Developer mode is not enabled.") != std::string_view::npos) {
    return MobrixError::of(Kind::DeveloperModeNotEnabled);
  }
  static constexpr std::pair<std::string_view, Kind> kPlain[] = {
      {"DeviceLocked", Kind::DeviceLocked},
      {"GetProhibited", Kind::GetProhibited},
      {"InvalidHostID", Kind::InvalidHostID},
  };
  for (const auto& [name, kind] : kPlain) {
    if (text == name) return MobrixError::of(kind);
  }
  if (text == "InternalError") {
    // InternalError covers many causes, and only DetailedError tells them apart. The device map
    // phrase becomes ImageNotMounted; other details are kept as the error's text, with "No
    // context" when there are none.
    const auto* detail = reply.get_string("DetailedError");
    std::string d = detail ? *detail : "No context";
    if (d.find("There is no matching entry in the device map for") != std::string::npos) {
      return MobrixError::of(Kind::ImageNotMounted);
    }
    return MobrixError::with_text(Kind::InternalError, std::move(d));
  }
  static constexpr std::pair<std::string_view, Kind> kMore[] = {
      {"SessionInactive", Kind::SessionInactive},
      {"MalformedCommand", Kind::MalformedCommand},
      {"UserDeniedPairing", Kind::UserDeniedPairing},
      {"PasswordProtected", Kind::PasswordProtected},
      {"UnsupportedWatchKey", Kind::UnsupportedWatchKey},
      {"PairingDialogResponsePending", Kind::PairingDialogResponsePending},
  };
  for (const auto& [name, kind] : kMore) {
    if (text == name) return MobrixError::of(kind);
  }
  if (text == "ApplicationVerificationFailed") {
    const auto* d = reply.get_string("ErrorDescription");
    return MobrixError::with_text(Kind::ApplicationVerificationFailed, d ? *d : "No context");
  }
  return std::nullopt;
}

// True when the major version is below 5: "4.3.5" gives 4 and true, "17.0" gives 17 and false. A
// null, non-string or malformed version counts as not legacy.
bool legacy_from_product_version(const plist::Value* version) {
  if (!version || !version->string()) return false;
  std::string_view major = *version->string();
  // Without a dot, find returns npos and substr keeps the whole string, so "4" works like "4.3".
  major = major.substr(0, major.find('.'));
  if (major.starts_with('+')) major.remove_prefix(1);
  if (major.empty()) return false;
  for (char c : major) {
    if (c < '0' || c > '9') return false;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  // Majors above 255 are rejected like other malformed input. Since that also yields false, it
  // changes nothing for a caller.
  if (ec != std::errc{} || end != major.data() + major.size() || value > 255) return false;
  return value < 5;
}

// An absent key or domain is left out of the request altogether rather than sent as an empty
// string.
plist::Dict get_value_request(const std::string& label, const std::optional<std::string>& key,
                              const std::optional<std::string>& domain) {
  plist::Dict d{{"Label", plist::Value(label)}, {"Request", plist::Value("GetValue")}};
  if (key) d.set("Key", plist::Value(*key));
  if (domain) d.set("Domain", plist::Value(*domain));
  return d;
}

plist::Dict start_session_request(const std::string& label, const PairingFile& pairing_file) {
  return plist::Dict{{"Label", plist::Value(label)},
                     {"Request", plist::Value("StartSession")},
                     {"HostID", plist::Value(pairing_file.host_id)},
                     {"SystemBUID", plist::Value(pairing_file.system_buid)}};
}

// Unlike the other requests built here, this one carries no Label.
plist::Dict start_service_request(const std::string& service) {
  return plist::Dict{{"Request", plist::Value("StartService")}, {"Service", plist::Value(service)}};
}

// The result has no session id yet, which is how lockdown_stop_session knows that no session is
// open.
asio::awaitable<Result<LockdownConnection>> lockdown_connect(const DeviceProvider& provider) {
  auto connection = co_await provider.connect(kLockdownPort);
  if (!connection) co_return fail(std::move(connection).error());
  co_return LockdownConnection{std::move(*connection), std::nullopt};
}

asio::awaitable<Result<std::string>> lockdown_query_type(LockdownConnection& lockdown) {
  DeviceConnection& c = lockdown.connection;
  plist::Dict request{{"Label", plist::Value(c.label)}, {"Request", plist::Value("QueryType")}};
  if (auto sent = co_await send_plist(c, plist::Value(std::move(request))); !sent) {
    co_return fail(std::move(sent).error());
  }
  auto reply = co_await read_plist(c);
  if (!reply) co_return fail(std::move(reply).error());
  const auto* type = reply->get_string("Type");
  if (!type)
    co_return mobrix_fail(MobrixError::unexpected_response("missing Type in QueryType response"));
  co_return *type;
}

// Asks for the version, starts the session, then upgrades the connection to TLS. The version must
// come first because it decides how start_tls is called. The result tells the caller whether the
// phone counts as legacy.
asio::awaitable<Result<bool>> lockdown_start_session(LockdownConnection& lockdown,
                                                     const PairingFile& pairing_file) {
  DeviceConnection& c = lockdown.connection;
  if (!c.stream) co_return mobrix_fail(MobrixError::of(Kind::NoEstablishedConnection));
  bool legacy = false;
  // A phone that will not tell its version is treated as a current one.
  if (auto version = co_await lockdown_get_value(lockdown, "ProductVersion", std::nullopt)) {
    legacy = legacy_from_product_version(&*version);
  }
  if (auto sent =
          co_await send_plist(c, plist::Value(start_session_request(c.label, pairing_file)));
      !sent) {
    co_return fail(std::move(sent).error());
  }
  auto reply = co_await read_plist(c);
  if (!reply) co_return fail(std::move(reply).error());
  // The flag has three states: `!ssl` below means the key is missing, `!*ssl` means the phone said
  // no. Both end the call, as this client does not go on with a session without TLS.
  const auto ssl = reply->get_bool("EnableSessionSSL");
  if (!ssl) {
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing EnableSessionSSL in StartSession response"));
  }
  if (!*ssl) {
    co_return mobrix_fail(
        MobrixError::unexpected_response("EnableSessionSSL is false in StartSession response"));
  }
  if (const auto* id = reply->get_string("SessionID")) {
    lockdown.session_id = *id;
  } else {
    // Clears an id left from an earlier session, so that a later stop fails with SessionInactive
    // instead of naming the wrong session.
    lockdown.session_id.reset();
  }
  if (auto tls = co_await start_tls(c, pairing_file, legacy); !tls) {
    co_return fail(std::move(tls).error());
  }
  co_return legacy;
}

// Needs the id stored by lockdown_start_session; without one nothing is sent. If the exchange
// fails, both the id and the TLS stream are left as they were.
asio::awaitable<Status> lockdown_stop_session(LockdownConnection& lockdown) {
  DeviceConnection& c = lockdown.connection;
  if (!lockdown.session_id) co_return mobrix_fail(MobrixError::of(Kind::SessionInactive));
  plist::Dict request{{"Label", plist::Value(c.label)},
                      {"Request", plist::Value("StopSession")},
                      {"SessionID", plist::Value(*lockdown.session_id)}};
  if (auto sent = co_await send_plist(c, plist::Value(std::move(request))); !sent) {
    co_return fail(std::move(sent).error());
  }
  // The reply still arrives encrypted, so it has to be read in full before TLS is taken off the
  // stream.
  auto reply = co_await read_plist(c);
  if (!reply) co_return fail(std::move(reply).error());
  // The phone drops TLS without a close_notify and carries on in the clear.
  if (c.stream) c.stream->unwrap_tls();
  lockdown.session_id.reset();
  co_return Status{};
}

// The key and domain are taken by value because the coroutine may outlive the caller's temporaries
// while it is suspended. A reply without Value is an error, not an empty result.
asio::awaitable<Result<plist::Value>> lockdown_get_value(LockdownConnection& lockdown,
                                                         std::optional<std::string> key,
                                                         std::optional<std::string> domain) {
  DeviceConnection& c = lockdown.connection;
  if (auto sent = co_await send_plist(c, plist::Value(get_value_request(c.label, key, domain)));
      !sent) {
    co_return fail(std::move(sent).error());
  }
  auto reply = co_await read_plist(c);
  if (!reply) co_return fail(std::move(reply).error());
  plist::Value* value = reply->find("Value");
  if (!value) {
    co_return mobrix_fail(MobrixError::unexpected_response("missing Value in GetValue response"));
  }
  co_return std::move(*value);
}

asio::awaitable<Status> lockdown_set_value(LockdownConnection& lockdown, std::string key,
                                           plist::Value value, std::optional<std::string> domain) {
  DeviceConnection& c = lockdown.connection;
  plist::Dict request{{"Label", plist::Value(c.label)},
                      {"Request", plist::Value("SetValue")},
                      {"Key", plist::Value(std::move(key))},
                      {"Value", std::move(value)}};
  if (domain) request.set("Domain", plist::Value(std::move(*domain)));
  if (auto sent = co_await send_plist(c, plist::Value(std::move(request))); !sent) {
    co_return fail(std::move(sent).error());
  }
  // The reply's content is not used, but it must be read: it may hold an Error, and left unread it
  // would be taken as the answer to the next request.
  auto reply = co_await read_plist(c);
  if (!reply) co_return fail(std::move(reply).error());
  co_return Status{};
}

// Only asks the phone to start the service; connecting to the returned port, with TLS if the flag
// is set, is left to the caller.
asio::awaitable<Result<ServicePort>> lockdown_start_service(LockdownConnection& lockdown,
                                                            std::string service) {
  DeviceConnection& c = lockdown.connection;
  if (auto sent = co_await send_plist(c, plist::Value(start_service_request(service))); !sent) {
    co_return fail(std::move(sent).error());
  }
  auto reply = co_await read_plist(c);
  if (!reply) co_return fail(std::move(reply).error());
  // A missing EnableServiceSSL means a plain connection, not a malformed reply.
  const bool tls = reply->get_bool("EnableServiceSSL").value_or(false);
  const plist::Value* port = reply->find("Port");
  if (!port || !port->integer()) {
    lockdown_log()->error("Response didn't contain an integer port");
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing Port in StartService response"));
  }
  const auto wide = port->uint64();
  if (!wide) {
    lockdown_log()->error("Port isn't an unsigned integer!");
    co_return mobrix_fail(MobrixError::unexpected_response(
        "Port is not an unsigned integer in StartService response"));
  }
  // Taking the low 16 bits would silently connect to some other port.
  if (*wide > 0xFFFF) {
    lockdown_log()->error("Port {} is out of range", *wide);
    co_return mobrix_fail(MobrixError::unexpected_response(
        fmt::format("Port {} is out of range in StartService response", *wide)));
  }
  // The range check makes this cast lossless: 65535 passes, while 70000, which would have turned
  // into 4464, has already been refused.
  co_return ServicePort{static_cast<std::uint16_t>(*wide), tls};
}

}  // namespace zovazizor::device
