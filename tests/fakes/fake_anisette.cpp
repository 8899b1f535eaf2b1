#include "fakes/fake_anisette.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

namespace zovazizor::fakes {

namespace {

std::string b64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict standard base64: padded, RFC 4648 alphabet, no white space.
std::optional<std::vector<std::uint8_t>> unb64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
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
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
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

std::string uuid_text(const std::vector<std::uint8_t>& id) {
  std::string h = hex(id.data(), id.size());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

HttpReply json_reply(const nlohmann::json& j) {
  return HttpReply::ok(j.dump(), {{"Content-Type", "application/json"}});
}

}  // namespace

FakeAnisetteServer::FakeAnisetteServer()
    : server_([this](const HttpExchange& e) { return handle(e); }) {}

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
  if (e.target == "/v3/client_info") return client_info(e);
  if (e.target == "/v3/get_headers") return get_headers(e);
  return reject("unknown path " + e.target);
}

HttpReply FakeAnisetteServer::client_info(const HttpExchange& e) {
  if (e.method != "GET") return reject("client_info: method " + e.method);
  if (!e.body.empty() || e.has_field("Content-Length") || e.has_field("Content-Type"))
    return reject("client_info: a GET with a body");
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
  if (!body.contains("adi_pb") || !body.contains("identifier"))
    return reject("get_headers: adi_pb or identifier missing");
  auto adi = unb64(body["adi_pb"]);
  auto id = unb64(body["identifier"]);
  if (!adi || !id || id->size() != 16) return reject("get_headers: bad base64 or identifier size");
  int sim_keys = body.contains("device_id") + body.contains("md_lu") + body.contains("sim");
  if (sim_keys != 0 && sim_keys != 3) return reject("get_headers: partial sim fields");
  if (sim_keys == 3) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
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
  if (it == identities_.end() || it->second != *adi)
    return json_reply(
        {{"result", "GetHeadersError"}, {"message", "ADI error: -45061 (device not provisioned)"}});
  ++served_;
  return json_reply({{"result", "Headers"},
                     {"X-Apple-I-MD", "OTP-" + std::to_string(served_)},
                     {"X-Apple-I-MD-M", "MID-" + body["identifier"].get<std::string>()},
                     {"X-Apple-I-MD-RINFO", "17106176"}});
}

}  // namespace zovazizor::fakes
