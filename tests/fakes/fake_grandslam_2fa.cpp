// The two-factor pages and the app-token exchange of the simulated
// authentication service, written from the service's side: the requests are
// checked as strictly as the service reads them, and the sealed token is
// made with OpenSSL directly.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/json.hpp"
#include "fakes/fake_grandslam.hpp"

namespace zovazizor::fakes {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Goes through answer_xml, the form used for the apptokens answer. bare_plist_reply differs in
// making its dictionary the root itself.
HttpReply plist_reply(const plist::Dict& response, int status = 200) {
  return HttpReply::with_status(status, FakeGrandSlam::answer_xml(response),
                                {{"Content-Type", "text/x-xml-plist"}});
}

// The device check's answers carry "Status" at the root of the property list, so the dictionary is
// serialized as it stands, without answer_xml.
HttpReply bare_plist_reply(const plist::Dict& root, int status = 200) {
  return HttpReply::with_status(status, plist::to_xml(plist::Value(root)).value(),
                                {{"Content-Type", "text/x-xml-plist"}});
}

HttpReply json_reply(int status, const std::string& body) {
  return HttpReply::with_status(status, body, {{"Content-Type", "application/json"}});
}

// Gives {"serviceErrors":[{...}]}: the client finds the code inside a list, here with one entry.
// The SMS endpoints send it with status 400.
std::string service_error(const std::string& code, const std::string& title,
                          const std::string& message) {
  json::Json e = json::Json::object();
  e["code"] = code;
  e["title"] = title;
  e["message"] = message;
  json::Json body = json::Json::object();
  body["serviceErrors"] = json::Json::array({e});
  return body.dump();
}

// Every id but 1 gives the entry of number 2. The success answer of sms_request gets here only
// with 1 or 2.
std::string trusted_number_json(std::uint32_t id) {
  return id == 1
             ? R"({"numberWithDialCode":"+1 (•••) •••-••12","lastTwoDigits":"12","pushMode":"sms","id":1})"
             : R"({"numberWithDialCode":"+49 ••• •••••34","lastTwoDigits":"34","pushMode":"sms","id":2})";
}

// The SMS bodies the service reads: compact JSON, keys in ascending order.
std::optional<std::pair<std::uint32_t, std::optional<std::string>>> read_sms_body(
    const std::string& body, bool with_code) {
  // Parsing only pulls out the values. The strict check is the text comparison at the end, which
  // also catches extra keys, another key order and white space.
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& j = *parsed;
  auto mode = j.find("mode");
  auto phone = j.find("phoneNumber");
  if (mode == j.end() || *mode != "sms" || phone == j.end() || !phone->is_object())
    return std::nullopt;
  auto id = phone->find("id");
  // Only a plain non-negative integer passes; "1" as a string, 1.0 and -1 are refused.
  if (id == phone->end() || !id->is_number_unsigned()) return std::nullopt;
  std::optional<std::string> code;
  // Rebuilds the one text accepted for these values. Id 2 gives
  // {"mode":"sms","phoneNumber":{"id":2}}, and with the code 012345 it ends in
  // ,"securityCode":{"code":"012345"}} instead.
  std::string expected =
      R"({"mode":"sms","phoneNumber":{"id":)" + std::to_string(id->get<std::uint64_t>()) + "}";
  if (with_code) {
    auto sc = j.find("securityCode");
    if (sc == j.end() || !sc->is_object() || sc->size() != 1) return std::nullopt;
    auto c = sc->find("code");
    if (c == sc->end() || !c->is_string()) return std::nullopt;
    code = c->get<std::string>();
    // dump() adds the quotes and escapes, so a code with odd characters is still compared as
    // proper JSON.
    expected += R"(,"securityCode":{"code":)" + json::Json(*code).dump() + "}";
  }
  expected += "}";
  if (body != expected) return std::nullopt;
  // The code is set whenever with_code was true, which lets sms_check dereference it without a
  // test.
  return std::make_pair(static_cast<std::uint32_t>(id->get<std::uint64_t>()), code);
}

// Seals with AES-256-GCM, so the key must have 32 bytes. The result is "XYZ", the 16-byte nonce,
// the ciphertext and the 16-byte tag: 100 bytes of plain text become 3 + 16 + 100 + 16 = 135.
Bytes seal_token(const Bytes& key, const Bytes& plain, bool bad_tag) {
  Bytes nonce(16);
  RAND_bytes(nonce.data(), 16);
  Bytes out = {'X', 'Y', 'Z'};
  out.insert(out.end(), nonce.begin(), nonce.end());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher is set without key and nonce first, because the nonce length has to be changed from
  // GCM's default of 12 to 16 before the nonce is given.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
  int n = 0;
  // A null output buffer makes this additional authenticated data: the prefix travels in clear,
  // but the tag covers it. A client that leaves it out when opening gets a tag failure.
  EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>("XYZ"), 3);
  Bytes cipher(plain.size() + 16);
  EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
  int tail = 0;
  EVP_EncryptFinal_ex(ctx, cipher.data() + n, &tail);
  cipher.resize(static_cast<std::size_t>(n + tail));
  Bytes tag(16);
  // The tag exists only after EncryptFinal, and must be read before the context is freed.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  // One flipped bit leaves the ciphertext intact, so only a client that really checks the tag
  // notices this fault.
  if (bad_tag) tag[0] ^= 1;
  out.insert(out.end(), cipher.begin(), cipher.end());
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

}  // namespace

// Fixed, so that srp_complete can hand it out as "sk" in the spd and app_tokens can use it later
// without looking up a login. It is not the key that the SRP exchange derives, which only seals
// the spd and enters the proofs.
std::vector<std::uint8_t> FakeGrandSlam::session_key() {
  return Bytes(32, 0x5a);
}

// For app "a.b" and adsid "77" this is "token-a.b-77", so a test can work out the expected token
// by itself.
std::string FakeGrandSlam::token_for(const std::string& adsid, const std::string& app) {
  return "token-" + app + "-" + adsid;
}

// Replaces the whole set, so a fault left out of the argument is switched off again.
void FakeGrandSlam::set_two_factor_faults(TwoFactorFaults faults) {
  std::lock_guard lock(mutex_);
  two_factor_faults_ = std::move(faults);
}

// Also restarts the http_failures countdown, which app_tokens uses up in place.
void FakeGrandSlam::set_token_faults(TokenFaults faults) {
  std::lock_guard lock(mutex_);
  token_faults_ = faults;
}

std::vector<std::string> FakeGrandSlam::codes_sent() const {
  std::lock_guard lock(mutex_);
  return codes_;
}

// new_code calls the listener while mutex_ is held. The mutex is not recursive, so the listener
// must not call codes_sent(), pushes() or any other method here that locks. An empty function
// turns the notice off.
void FakeGrandSlam::on_code(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  code_listener_ = std::move(listener);
}

int FakeGrandSlam::pushes() const {
  std::lock_guard lock(mutex_);
  return pushes_;
}

int FakeGrandSlam::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

int FakeGrandSlam::token_requests() const {
  std::lock_guard lock(mutex_);
  return token_requests_;
}

// An empty optional goes back to random codes. The text is used as given, with no check of its
// length or digits.
void FakeGrandSlam::set_fixed_code(std::optional<std::string> code) {
  std::lock_guard lock(mutex_);
  fixed_code_ = std::move(code);
}

// Called with mutex_ held.
std::string FakeGrandSlam::new_code() {
  // A fixed code is recorded and announced just like a random one, so codes_sent() still has one
  // entry per push or text.
  if (fixed_code_) {
    codes_.push_back(*fixed_code_);
    if (code_listener_) code_listener_(*fixed_code_);
    return *fixed_code_;
  }
  unsigned char r[4];
  RAND_bytes(r, 4);
  // Four random bytes form a big-endian number, reduced to 0..999999. The bytes 00 0F 42 47 are
  // 1000007, which gives 7.
  const std::uint32_t n =
      (std::uint32_t(r[0]) << 24 | std::uint32_t(r[1]) << 16 | std::uint32_t(r[2]) << 8 | r[3]) %
      1000000;
  std::string code = std::to_string(n);
  // Restores the leading zeros that to_string drops: "7" becomes "000007", and a six-digit number
  // gets none.
  code.insert(0, 6 - code.size(), '0');
  codes_.push_back(code);
  if (code_listener_) code_listener_(code);
  return code;
}

HttpReply FakeGrandSlam::device_push(const HttpExchange& e) {
  if (auto problem = check_two_factor_headers(e)) return reject("push: " + *problem);
  std::lock_guard lock(mutex_);
  // A failed push is not counted and makes no code, so a device check after it still meets "before
  // any push".
  if (two_factor_faults_.push_fails) return HttpReply::with_status(500, "push failed");
  ++pushes_;
  new_code();
  return HttpReply::ok("");
}

HttpReply FakeGrandSlam::device_check(const HttpExchange& e) {
  if (auto problem = check_two_factor_headers(e)) return reject("device code: " + *problem);
  if (!e.has_field("security-code")) return reject("device code: no security-code header");
  std::lock_guard lock(mutex_);
  // Checking a code that was never asked for is a mistake in the client's order of steps, so it is
  // rejected rather than answered as a wrong code.
  if (pushes_ == 0) return reject("device code checked before any push");
  // Comes before the comparison, so this fault refuses even the right code.
  if (two_factor_faults_.device_code_ec)
    return bare_plist_reply(plist::Dict{
        {"Status",
         plist::Value(plist::Dict{{"ec", plist::Value(*two_factor_faults_.device_code_ec)},
                                  {"em", plist::Value("The service refused.")}})}});
  // Only the newest code counts: after two pushes the first one is refused. codes_ is shared with
  // the SMS path, so a text sent after a push replaces the push's code too.
  if (codes_.empty() || e.field("security-code") != codes_.back())
    return bare_plist_reply(plist::Dict{
        {"Status",
         plist::Value(plist::Dict{{"ec", plist::Value(-21669)},
                                  {"em", plist::Value("Incorrect verification code.")}})}});
  // srp_complete looks in this set and then leaves "au" out of the account's next login answer.
  two_factor_passed_.insert(email_of_identity(e));
  return bare_plist_reply(
      plist::Dict{{"Status", plist::Value(plist::Dict{{"ec", plist::Value(0)}})}});
}

HttpReply FakeGrandSlam::sms_request(const HttpExchange& e) {
  if (auto problem = check_two_factor_headers(e)) return reject("sms request: " + *problem);
  auto body = read_sms_body(e.body, false);
  if (!body) return reject("sms request: body is not the compact sorted JSON expected: " + e.body);
  const std::uint32_t id = body->first;
  std::lock_guard lock(mutex_);
  const TwoFactorFaults& f = two_factor_faults_;
  // The fault answers come before anything is sent: they leave texts_, sms_phone_ and codes_ as
  // they were, so an earlier code stays valid.
  if (!f.sms_request_error.empty())
    return json_reply(400, service_error(f.sms_request_error, "Verification failed",
                                         "The code could not be sent."));
  if (f.sms_412_active || f.sms_412_cooling) {
    // With both 412 flags set, cooling wins.
    const std::string cooling = f.sms_412_cooling ? "true" : "false";
    // The padding follows the closing braces, where JSON allows white space, so the body still
    // parses however long it gets.
    return json_reply(
        412,
        R"({"mode":"sms","type":"verification","authenticationType":"hsa2",)"
        R"("trustedPhoneNumbers":[)" +
            trusted_number_json(1) + "," + trusted_number_json(2) + R"(],"trustedPhoneNumber":)" +
            trusted_number_json(id) +
            R"(,"securityCode":{"length":6,"tooManyCodesSent":false,"tooManyCodesValidated":false,)"
            R"("securityCodeLocked":false,"securityCodeCooldown":)" +
            cooling + "}}" + std::string(f.sms_412_padding, ' '));
  }
  if (id != 1 && id != 2)
    return json_reply(400,
                      service_error("-22410", "Unknown number", "That number is not trusted."));
  ++texts_;
  // sms_check accepts a code only together with this id, so both have to change with each text.
  sms_phone_ = id;
  new_code();
  return json_reply(200, R"({"trustedPhoneNumber":)" + trusted_number_json(id) + "}");
}

HttpReply FakeGrandSlam::sms_check(const HttpExchange& e) {
  if (auto problem = check_two_factor_headers(e)) return reject("sms code: " + *problem);
  auto body = read_sms_body(e.body, true);
  if (!body) return reject("sms code: body is not the compact sorted JSON expected: " + e.body);
  std::lock_guard lock(mutex_);
  if (!two_factor_faults_.sms_code_error.empty())
    return json_reply(400, service_error(two_factor_faults_.sms_code_error, "Verification failed",
                                         "The service refused the code."));
  // Before the first text sms_phone_ is empty and this is false. After a text to 1 and then one to
  // 2, a body naming 1 is refused even with the right digits.
  const bool sent_to_that_number = sms_phone_ && *sms_phone_ == body->first;
  if (!sent_to_that_number || codes_.empty() || *body->second != codes_.back())
    return json_reply(400, service_error("-21669", "Incorrect verification code",
                                         "Please enter the code again."));
  two_factor_passed_.insert(email_of_identity(e));
  return json_reply(200, "{}");
}

HttpReply FakeGrandSlam::app_tokens(const plist::Dict& request) {
  std::vector<std::string> keys;
  // Comparing the whole list catches a missing, an extra and a misplaced key alike. The order is
  // not purely alphabetical: "u" stands before "t".
  for (const auto& [k, v] : request) keys.push_back(k);
  if (keys != std::vector<std::string>{"app", "c", "checksum", "cpd", "o", "u", "t"})
    return reject("apptokens: request keys out of order or missing");
  if (auto problem = check_cpd(request.get_dict("cpd"))) return reject("apptokens: " + *problem);
  const plist::Array* app = request.get_array("app");
  const plist::Data* c = request.get_data("c");
  const plist::Data* checksum = request.get_data("checksum");
  const std::string* u = request.get_string("u");
  const std::string* t = request.get_string("t");
  // From here on the pointers can be dereferenced; the app list must hold exactly one string.
  if (!app || app->size() != 1 || !(*app)[0].string() || !c || !checksum || !u || !t)
    return reject("apptokens: a value is missing or of the wrong type");
  const std::string name = *(*app)[0].string();
  // This value and the "idms-" token below are what srp_complete put into the spd, so a client
  // passes only by sending back what it opened there.
  if (*c != Bytes(16, 0xc3)) return reject("apptokens: c is not the spd's");
  if (*t != "idms-" + *u) return reject("apptokens: t is not the account's identity token");
  const Bytes key = session_key();
  // The checksum is an HMAC-SHA256 over the three texts joined without separators: adsid "77" and
  // app "a.b" give "apptokens77a.b".
  const std::string summed = "apptokens" + *u + name;
  Bytes expected(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(summed.data()), summed.size(), expected.data(), &len);
  if (*checksum != expected)
    return reject("apptokens: checksum does not cover apptokens+adsid+app");

  // The checks above use only the request and fixed values; the shared state starts here.
  std::lock_guard lock(mutex_);
  bool known = false;
  // accounts_ is keyed by e-mail while "u" carries the adsid, so the accounts have to be walked.
  for (const auto& [email, account] : accounts_) known |= account.adsid == *u;
  if (!known) return reject("apptokens: u names no account");
  ++token_requests_;
  // A reference, so that the countdown below lasts between requests. With http_failures at 2, two
  // requests get http_status and the third gets a token; all three are counted.
  TokenFaults& f = token_faults_;
  if (f.http_failures > 0) {
    --f.http_failures;
    return HttpReply::with_status(f.http_status, "unavailable");
  }
  plist::Dict entry{{"token", plist::Value(token_for(*u, name))},
                    {"duration", plist::Value(1800)},
                    {"expiry", plist::Value(std::int64_t{1767225600000})}};
  plist::Dict tokens;
  // Without the entry, "t" is still sent, as an empty dictionary.
  if (!f.no_app_entry) tokens.set(name, plist::Value(std::move(entry)));
  // status_code goes inside the sealed part while the outer Status keeps ec 0, so the client sees
  // such a refusal only after opening "et".
  plist::Dict plain{{"status-code", plist::Value(f.status_code)},
                    {"t", plist::Value(std::move(tokens))}};
  const std::string xml = plist::to_xml(plist::Value(plain)).value();
  const Bytes sealed = seal_token(key, Bytes(xml.begin(), xml.end()), f.bad_tag);
  return plist_reply(plist::Dict{{"Status", plist::Value(plist::Dict{{"ec", plist::Value(0)}})},
                                 {"et", plist::Value(plist::Data(sealed))}});
}

}  // namespace zovazizor::fakes
