/*
 * Answers the anisette v3 requests over HTTP and plays the server side of the provisioning
 * dialogue over a websocket. Plain requests go by exact path to a check that replies 400 and
 * records a problem at the first fault; an upgrade runs a scripted session that takes the client
 * through identifier, spim, cpim and ptm/tk. A finished session stores an adi_pb under the base64
 * identifier, and a headers request succeeds when it presents that same pair. Tests steer and
 * inspect all this through members guarded by one mutex, which is not held while a coroutine waits
 * or an override runs.
 */
#include "fakes/fake_anisette.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "fakes/provisioning_tokens.hpp"

namespace zovazizor::fakes {

namespace {

std::string b64(const std::vector<std::uint8_t>& bytes) {
  // Four characters for each started group of three bytes: 16 bytes give 4 * (18 / 3) = 24.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator, and
  // returns the length without it.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict standard base64: padded, RFC 4648 alphabet, no white space.
std::optional<std::vector<std::uint8_t>> unb64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Inside the loop the text has at least four characters, so size() - 2 cannot wrap. The alphabet
  // is checked here because EVP_DecodeBlock tolerates white space at the ends.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool pad_ok = c == '=' && i >= text.size() - 2;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || pad_ok))
      return std::nullopt;
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so it is taken off here: 24 characters ending in
  // == decode to 18 bytes, and 2 less leaves a 16-byte identifier.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  // QR== decodes to the single byte 0x41, which encodes back as QQ==, so it is refused. Each
  // accepted value thus has one spelling, which lets identities_ use the text as its key.
  if (b64(out) != text) return std::nullopt;  // non-canonical padding bits
  return out;
}

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Groups the 32 lower-case hex digits of a 16-byte identifier as 8-4-4-4-12. Callers must check
// the size first.
std::string uuid_text(const std::vector<std::uint8_t>& id) {
  std::string h = hex(id.data(), id.size());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

HttpReply json_reply(const nlohmann::json& j) {
  return HttpReply::ok(j.dump(), {{"Content-Type", "application/json"}});
}

}  // namespace

FakeAnisetteServer::FakeAnisetteServer() : FakeAnisetteServer(nullptr) {}

// Both callbacks use mutex_ and the state it guards; these exist before the server starts because
// server_ is declared last.
FakeAnisetteServer::FakeAnisetteServer(const TestCa* tls)
    : server_([this](const HttpExchange& e) { return handle(e); },
              FakeHttpServer::Options{
                  .tls = tls,
                  .websocket = [this](const HttpExchange& upgrade,
                                      WsSession& ws) -> boost::asio::awaitable<void> {
                    co_await provisioning_session(upgrade, ws);
                  }}) {}

void FakeAnisetteServer::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = script;
}

void FakeAnisetteServer::set_expected_sim(std::optional<std::string> sim) {
  std::lock_guard lock(mutex_);
  expected_sim_ = std::move(sim);
}

int FakeAnisetteServer::resyncs() const {
  std::lock_guard lock(mutex_);
  return resyncs_;
}

void FakeAnisetteServer::set_forget_provisioned(bool forget) {
  std::lock_guard lock(mutex_);
  forget_provisioned_ = forget;
}

int FakeAnisetteServer::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<std::array<std::uint8_t, 16>> FakeAnisetteServer::provisioned() const {
  std::lock_guard lock(mutex_);
  return provisioned_;
}

// Set once a successful session has waited for the client's end, so DropAfterSuccess leaves the
// previous value in place.
std::optional<WsEnd> FakeAnisetteServer::last_close() const {
  std::lock_guard lock(mutex_);
  return last_close_;
}

// Records a fault where no HTTP reply can be given, as in a websocket session. The mutex is not
// recursive, so neither this nor reject() may be called while holding it.
void FakeAnisetteServer::note(std::string problem) {
  std::lock_guard lock(mutex_);
  problems_.push_back(std::move(problem));
}

// The key is the same base64 text a client sends as its identifier. An identity already known gets
// the new adi_pb.
void FakeAnisetteServer::provision(const std::array<std::uint8_t, 16>& identifier,
                                   std::vector<std::uint8_t> adi_pb) {
  std::lock_guard lock(mutex_);
  identities_[b64({identifier.begin(), identifier.end()})] = std::move(adi_pb);
}

void FakeAnisetteServer::forget_all() {
  std::lock_guard lock(mutex_);
  identities_.clear();
}

void FakeAnisetteServer::override_client_info(Override f) {
  std::lock_guard lock(mutex_);
  client_info_override_ = std::move(f);
}

void FakeAnisetteServer::override_get_headers(Override f) {
  std::lock_guard lock(mutex_);
  get_headers_override_ = std::move(f);
}

std::vector<std::string> FakeAnisetteServer::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

int FakeAnisetteServer::headers_served() const {
  std::lock_guard lock(mutex_);
  return served_;
}

HttpReply FakeAnisetteServer::reject(std::string problem) {
  std::lock_guard lock(mutex_);
  problems_.push_back(problem);
  return HttpReply::with_status(400, problem);
}

HttpReply FakeAnisetteServer::handle(const HttpExchange& e) {
  if (e.target == "/v3/provisioning_session") return reject("provisioning_session without upgrade");
  if (e.target == "/v3/client_info") return client_info(e);
  if (e.target == "/v3/get_headers") return get_headers(e);
  return reject("unknown path " + e.target);
}

HttpReply FakeAnisetteServer::client_info(const HttpExchange& e) {
  if (e.method != "GET") return reject("client_info: method " + e.method);
  if (!e.body.empty() || e.has_field("Content-Length") || e.has_field("Content-Type"))
    return reject("client_info: a GET with a body");
  // The override is copied under the lock and called without it, so it may use this server's own
  // methods without deadlock. An empty optional falls back to the standard answer.
  Override f;
  {
    std::lock_guard lock(mutex_);
    f = client_info_override_;
  }
  if (f)
    if (auto r = f(e)) return *r;
  return json_reply({{"client_info", kClientInfo}, {"user_agent", kUserAgent}});
}

HttpReply FakeAnisetteServer::get_headers(const HttpExchange& e) {
  if (e.method != "POST") return reject("get_headers: method " + e.method);
  if (e.field("Content-Type") != "application/json")
    return reject("get_headers: Content-Type \"" + e.field("Content-Type") + "\"");
  // With exceptions off, a failed parse gives a discarded value. A repeated key survives once in
  // the parsed object, so comparing the dump with the body also rejects duplicates.
  nlohmann::json body = nlohmann::json::parse(e.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return reject("get_headers: body is not an object");
  // nlohmann sorts keys by bytes and dumps compactly: the body must equal that.
  if (body.dump() != e.body)
    return reject("get_headers: body not compact and key-sorted: " + e.body);
  for (const auto& [k, v] : body.items()) {
    if (!v.is_string()) return reject("get_headers: non-string value for " + k);
    if (k != "adi_pb" && k != "identifier" && k != "device_id" && k != "md_lu" && k != "sim")
      return reject("get_headers: unknown key " + k);
  }
  // Presence is tested before the lookups because operator[] on a non-const object inserts a null
  // for a missing key.
  if (!body.contains("adi_pb") || !body.contains("identifier"))
    return reject("get_headers: adi_pb or identifier missing");
  auto adi = unb64(body["adi_pb"]);
  auto id = unb64(body["identifier"]);
  if (!adi || !id || id->size() != 16) return reject("get_headers: bad base64 or identifier size");
  // The three fields come together or not at all: device_id and sim without md_lu add up to 2 and
  // are refused.
  int sim_keys = body.contains("device_id") + body.contains("md_lu") + body.contains("sim");
  if (sim_keys != 0 && sim_keys != 3) return reject("get_headers: partial sim fields");
  if (sim_keys == 3) {
    std::optional<std::string> want_sim;
    {
      std::lock_guard lock(mutex_);
      want_sim = expected_sim_;
      // Counted before the values are compared, so a request refused for a wrong sim, device_id or
      // md_lu still counts.
      ++resyncs_;
    }
    if (want_sim && body["sim"] != *want_sim)
      return reject("get_headers: sim " + body["sim"].get<std::string>() +
                    " is not the one asked for");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // md_lu covers the 16 decoded bytes, not their base64 text, and has 64 hex digits. device_id
    // is the same bytes written as a UUID.
    SHA256(id->data(), id->size(), digest);
    if (body["device_id"] != uuid_text(*id)) return reject("get_headers: device_id mismatch");
    if (body["md_lu"] != hex(digest, sizeof digest)) return reject("get_headers: md_lu mismatch");
  }

  Override f;
  {
    std::lock_guard lock(mutex_);
    f = get_headers_override_;
  }
  if (f)
    if (auto r = f(e)) return *r;

  std::lock_guard lock(mutex_);
  auto it = identities_.find(body["identifier"].get<std::string>());
  // An unknown identifier and a known one with another adi_pb get the same error. It is an
  // ordinary reply rather than a reject(), so no problem is recorded.
  if (it == identities_.end() || it->second != *adi)
    return json_reply(
        {{"result", "GetHeadersError"}, {"message", "ADI error: -45061 (device not provisioned)"}});
  ++served_;
  return json_reply({{"result", "Headers"},
                     {"X-Apple-I-MD", "OTP-" + std::to_string(served_)},
                     {"X-Apple-I-MD-M", "MID-" + body["identifier"].get<std::string>()},
                     {"X-Apple-I-MD-RINFO", "17106176"}});
}

boost::asio::awaitable<void> FakeAnisetteServer::provisioning_session(const HttpExchange& upgrade,
                                                                      WsSession& ws) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    // Counted before the handshake is checked, so a refused handshake adds to sessions() too.
    ++sessions_;
    script = script_;
  }
  // The opening handshake carries what the protocol needs and nothing more.
  std::vector<std::string> names;
  for (const auto& [k, v] : upgrade.fields) names.push_back(k);
  std::vector<std::string> want = {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                   "Sec-WebSocket-Version"};
  // Names are compared without regard to case or order, but as complete lists: an added User-Agent
  // or Sec-WebSocket-Extensions fails just as a missing field does.
  auto sorted = [](std::vector<std::string> v) {
    for (auto& x : v)
      for (auto& c : x) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::sort(v.begin(), v.end());
    return v;
  };
  if (sorted(names) != sorted(want)) {
    std::string got;
    for (const auto& n : names) got += n + " ";
    note("provisioning handshake fields: " + got);
    co_return;
  }
  if (upgrade.method != "GET") {
    note("provisioning handshake method " + upgrade.method);
    co_return;
  }
  co_await run_script(ws, script);
}

// (Every message is built into a named string before it is sent: g++ 12
// cannot keep brace-initialised temporaries across a co_await.)
boost::asio::awaitable<bool> FakeAnisetteServer::run_script(WsSession& ws, Script script) {
  using S = Script;
  // Scripts that go wrong at the first message finish inside this switch. The others share the
  // normal dialogue below and branch off at the step they alter.
  switch (script) {
    case S::PingFirst:
      co_await ws.send_ping();
      // Waiting here keeps the connection open, so the client has to react to the frame itself and
      // not to a drop.
      co_await ws.wait_end();
      co_return false;
    case S::PongFirst:
      co_await ws.send_pong();
      co_await ws.wait_end();
      co_return false;
    case S::BinaryFirst: {
      const std::string binary = R"({"result":"GiveIdentifier"})";
      co_await ws.send_binary(binary);
      co_await ws.wait_end();
      co_return false;
    }
    case S::CloseFirst:
      co_await ws.send_close();
      co_await ws.wait_end();
      co_return false;
    case S::DropFirst:
      co_return false;
    case S::Silence:
      co_await ws.wait_end(120);
      co_return false;
    case S::Endless: {
      const std::string again = R"({"result":"GiveIdentifier"})";
      for (int round = 0; round < 100; ++round) {
        if (!co_await ws.send_text(again)) co_return false;
        if (!co_await ws.read_text()) co_return false;
      }
      co_return false;
    }
    case S::UnknownResult: {
      const std::string unknown = R"({"result":"Success"})";
      co_await ws.send_text(unknown);
      co_await ws.wait_end();
      co_return false;
    }
    default:
      break;
  }

  const bool extra = script == S::ExtraKeys;
  // "result" last and one more key of another type, when asked.
  auto message = [extra](const std::string& result, const std::string& key = {},
                         const std::string& value = {}) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!key.empty()) j[key] = value;
    // A nested object and array make the client skip a whole value, not just a string.
    // ordered_json keeps insertion order, so the end message reads cpim, extra, result.
    if (extra) j["extra"] = nlohmann::ordered_json::parse(R"({"n":1,"list":[1,2]})");
    j["result"] = result;
    return j.dump();
  };

  // The identity.
  std::string identifier;
  const std::string give_identifier = message("GiveIdentifier");
  for (int round = 0; round < (script == S::IdentifierTwice ? 2 : 1); ++round) {
    if (!co_await ws.send_text(give_identifier)) co_return false;
    auto text = co_await ws.read_text();
    // A missing answer becomes a JSON null, so the is_object() test fails first and *text is not
    // dereferenced.
    nlohmann::json j = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (!j.is_object() || j.size() != 1 || !j.contains("identifier") ||
        !j["identifier"].is_string() || j.dump() != *text) {
      note("identifier answer: " + text.value_or("(none)"));
      co_return false;
    }
    auto bytes = unb64(j["identifier"]);
    if (!bytes || bytes->size() != 16) {
      note("identifier is not 16 bytes of base64: " + *text);
      co_return false;
    }
    // A changed identifier is noted but does not end the session, which goes on with the newer
    // one.
    if (round == 1 && j["identifier"] != identifier) note("the identifier changed between asks");
    identifier = j["identifier"];
  }
  // The optional holds a value: the loop ran at least once and returned unless the identifier
  // decoded to 16 bytes.
  const std::vector<std::uint8_t> id_bytes = *unb64(identifier);
  const std::string device_id = uuid_text(id_bytes);

  if (script == S::Timeout || script == S::InvalidIdentifier) {
    const std::string end = script == S::Timeout ? R"({"result":"Timeout","waited":[30,"s"]})"
                                                 : R"({"result":"InvalidIdentifier"})";
    co_await ws.send_text(end);
    co_await ws.wait_end();
    co_return false;
  }

  // Start: the client relays Apple's spim.
  const std::string give_start = message("GiveStartProvisioningData");
  if (!co_await ws.send_text(give_start)) co_return false;
  auto spim_answer = co_await ws.read_text();
  // Computed again from the device id, so the exact text is known here. A lost connection gives an
  // empty optional, which differs from it too.
  const std::string want_spim = nlohmann::json{{"spim", fake_spim(device_id)}}.dump();
  if (spim_answer != want_spim) {
    note("spim answer: " + spim_answer.value_or("(none)"));
    co_return false;
  }
  // Comes after the spim check, so the client must relay the right data even when the session is
  // about to fail.
  if (script == S::StartError) {
    const std::string error =
        R"({"result":"StartProvisioningError","message":"start failed: -36607"})";
    co_await ws.send_text(error);
    co_await ws.wait_end();
    co_return false;
  }

  // End: the client relays our cpim to Apple and Apple's ptm and tk back.
  const std::string give_end =
      message("GiveEndProvisioningData", "cpim", fake_cpim(fake_spim(device_id)));
  if (!co_await ws.send_text(give_end)) co_return false;
  auto end_answer = co_await ws.read_text();
  // Key order matters to a strict reader: ptm, then tk.
  const std::string want_end =
      R"({"ptm":")" + fake_ptm(device_id) + R"(","tk":")" + fake_tk(device_id) + R"("})";
  if (end_answer != want_end) {
    note("ptm/tk answer: " + end_answer.value_or("(none)"));
    co_return false;
  }
  if (script == S::EndError) {
    const std::string error = R"({"result":"EndProvisioningError","message":"end failed: -45054"})";
    co_await ws.send_text(error);
    co_await ws.wait_end();
    co_return false;
  }

  if (script == S::BadBase64) {
    // Unused bits set in the last group: not what an encoder writes.
    const std::string bad = message("ProvisioningSuccess", "adi_pb", "QR==");
    // This path returns before identities_ and provisioned_ are touched, so the session makes no
    // identity known.
    co_await ws.send_text(bad);
    co_await ws.wait_end();
    co_return false;
  }
  // Built from the identifier alone: 4 + 16 = 20 bytes, or 28 base64 characters. Provisioning the
  // same identifier again gives the same adi_pb.
  std::vector<std::uint8_t> adi_pb = {'A', 'D', 'I', ':'};
  adi_pb.insert(adi_pb.end(), id_bytes.begin(), id_bytes.end());
  std::array<std::uint8_t, 16> id{};
  std::copy(id_bytes.begin(), id_bytes.end(), id.begin());
  {
    // Stored before the success message goes out; otherwise a client asking for headers at once
    // could be told it is not provisioned. The entry stays even if the send fails.
    std::lock_guard lock(mutex_);
    provisioned_.push_back(id);
    if (!forget_provisioned_) identities_[identifier] = adi_pb;
  }
  const std::string success = message("ProvisioningSuccess", "adi_pb", b64(adi_pb));
  if (!co_await ws.send_text(success)) co_return false;
  if (script == S::DropAfterSuccess) co_return true;
  WsEnd end = co_await ws.wait_end();
  {
    std::lock_guard lock(mutex_);
    last_close_ = end;
  }
  if (end.how != WsEnd::How::CloseFrame || end.code) {
    // Indexed by the numeric value of WsEnd::How, so the order must match that enum. A close frame
    // carrying 1000 is reported as "a close frame with status 1000".
    static constexpr const char* kHow[] = {"a close frame", "the connection's end", "a message",
                                           "silence"};
    std::string got = kHow[static_cast<int>(end.how)];
    if (end.code) got += " with status " + std::to_string(*end.code);
    if (!end.detail.empty()) got += " (" + end.detail + ")";
    note("the client did not end with a close frame without status code: " + got);
  }
  co_return true;
}

}  // namespace zovazizor::fakes
