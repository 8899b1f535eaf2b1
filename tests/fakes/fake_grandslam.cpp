/*
 * Plays a sign-in and provisioning server over TLS for tests, checking requests strictly before
 * giving a scripted or computed answer. handle() is the entry point: it checks the headers first,
 * then picks a handler by method and target. A failed check goes through reject(), which notes the
 * problem for problems() and answers 400. A POST to the main service is recorded, then held,
 * answered from the queue that push() fills, or passed on by its "o" value, in that order. The
 * test and the server share this state under mutex_. To hold a request, call hold_next_post(),
 * wait_for_held() and release_held() in turn.
 */
#include "fakes/fake_grandslam.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

#include "fakes/provisioning_tokens.hpp"

namespace zovazizor::fakes {

// The handler captures `this`, so the object must stay at the same address while the server runs.
FakeGrandSlam::FakeGrandSlam(const TestCa& ca, Expected expected)
    : expected_(std::move(expected)),
      server_([this](const HttpExchange& e) { return handle(e); },
              FakeHttpServer::Options{.tls = &ca}) {}

namespace {

// Upper-cases the first letter and each letter after a dash and lowers the rest, so
// "X-Apple-I-MD-LU" becomes "X-Apple-I-Md-Lu". check_headers() demands this form of the names
// received, and provisioning() uses it to compare names without regard to case.
std::string title_cased(std::string_view name) {
  std::string out(name);
  bool start = true;
  for (char& c : out) {
    c = static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    start = c == '-';
  }
  return out;
}

std::string lower_hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The identifier bytes behind a device id ("00010203-0405-..."), when it is one.
std::optional<std::vector<unsigned char>> device_id_bytes(const std::string& id) {
  // 32 hex digits and 4 dashes.
  if (id.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both ways: a dash missing from its place, or one where a digit belongs.
    if (dash_place != (id[i] == '-')) return std::nullopt;
    if (!dash_place) {
      // Upper-case digits are refused. isupper() runs only once isxdigit() has accepted the
      // character, so it never sees a negative char.
      if (!std::isxdigit(static_cast<unsigned char>(id[i])) || std::isupper(id[i]))
        return std::nullopt;
      hex += id[i];
    }
  }
  std::vector<unsigned char> out;
  // Two digits make one byte ("1f" gives 31), 16 bytes in all. stoi() cannot throw here, because
  // each character has been checked as a hex digit.
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

// The faults stay in force for later requests until another call replaces them.
void FakeGrandSlam::set_provisioning_faults(ProvisioningFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

int FakeGrandSlam::provisioning_requests() const {
  std::lock_guard lock(mutex_);
  return provisioning_requests_;
}

plist::Dict FakeGrandSlam::url_bag() const {
  bool no_finish;
  {
    // Held only to copy the flag; the bag is built after the lock is released.
    std::lock_guard lock(mutex_);
    no_finish = faults_.no_finish_in_bag;
  }
  plist::Dict bag{
      {"gsService", plist::Value(gs_service_url())},
      {"trustedDeviceSecondaryAuth", plist::Value(url("/auth/verify/trusteddevice"))},
      {"validateCode", plist::Value(url("/grandslam/GsService2/validate"))},
      {"midStartProvisioning", plist::Value(url("/grandslam/MidService/startMachineProvisioning"))},
      {"midFinishProvisioning",
       plist::Value(url("/grandslam/MidService/finishMachineProvisioning"))},
  };
  if (no_finish) bag.erase("midFinishProvisioning");
  return bag;
}

// Replies are used up first in, first out, one per POST to the main service that passes the header
// and body checks. Requests to other targets leave the queue alone.
void FakeGrandSlam::push(HttpReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

std::string FakeGrandSlam::answer_xml(const plist::Dict& response) {
  return plist::to_xml(plist::Value(plist::Dict{{"Response", plist::Value(response)}})).value();
}

void FakeGrandSlam::push_response(const plist::Dict& response, int status) {
  push(
      HttpReply::with_status(status, answer_xml(response), {{"Content-Type", "text/x-xml-plist"}}));
}

// Holds the whole bodies of main service POSTs, including those then held or answered from the
// queue, and of provisioning requests that passed their checks.
std::vector<plist::Dict> FakeGrandSlam::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::vector<std::string> FakeGrandSlam::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

// Takes the lock itself, so a caller must not hold it.
HttpReply FakeGrandSlam::reject(std::string problem) {
  std::lock_guard lock(mutex_);
  problems_.push_back(problem);
  return HttpReply::with_status(400, problem);
}

std::optional<std::string> FakeGrandSlam::check_headers(const HttpExchange& e) const {
  struct Want {
    const char* name;
    std::string value;
  };
  // Covers all fields received, not just the wanted ones below.
  for (const auto& [k, v] : e.fields)
    if (k != title_cased(k)) return "header name " + k + " is not in title case";
  // The lookup request must carry a client info value of its own, not the one expected elsewhere.
  const bool url_bag = e.method == "GET" && e.target == "/grandslam/GsService2/lookup";
  // The two-factor pages take JSON; the trusted-device push does not.
  const bool json_page = e.target == "/auth" || e.target.starts_with("/auth/verify/phone");
  const std::string content = json_page ? "application/json" : "text/x-xml-plist";
  const Want wants[] = {
      {"Content-Type", content},
      {"Accept", content},
      {"X-Mme-Client-Info", url_bag ? kUrlBagClientInfo : expected_.client_info},
      {"User-Agent", expected_.user_agent},
      {"X-Xcode-Version", "27.0 (27A5218g)"},
      {"X-Apple-App-Info", "com.apple.gs.xcode.auth"},
      {"Connection", "close"},
  };
  for (const auto& w : wants) {
    int count = 0;
    // The sizes are compared first because std::equal reads as many characters from w.name as k
    // has. A wanted header must come exactly once, so both 0 and 2 are problems.
    for (const auto& [k, v] : e.fields)
      if (k.size() == std::string_view(w.name).size() &&
          std::equal(k.begin(), k.end(), w.name,
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        ++count;
    if (count != 1) return std::string(w.name) + " sent " + std::to_string(count) + " times";
    if (e.field(w.name) != w.value)
      return std::string(w.name) + " is \"" + e.field(w.name) + "\", not \"" + w.value + "\"";
  }
  return std::nullopt;
}

HttpReply FakeGrandSlam::handle(const HttpExchange& e) {
  if (auto problem = check_headers(e)) return reject(*problem);
  if (e.method == "GET" && e.target == "/grandslam/GsService2/lookup") {
    plist::Dict bag{{"urls", plist::Value(url_bag())}};
    return HttpReply::ok(plist::to_xml(plist::Value(std::move(bag))).value(),
                         {{"Content-Type", "text/x-xml-plist"}});
  }
  if (e.method == "GET" && e.target == "/auth") return auth_page(e);
  if (e.method == "GET" && e.target == "/auth/verify/trusteddevice") return device_push(e);
  if (e.method == "GET" && e.target == "/grandslam/GsService2/validate") return device_check(e);
  if (e.method == "PUT" && e.target == "/auth/verify/phone") return sms_request(e);
  if (e.method == "POST" && e.target == "/auth/verify/phone/securitycode") return sms_check(e);
  if (e.method == "POST" && e.target == "/grandslam/MidService/startMachineProvisioning")
    return provisioning(e, false);
  if (e.method == "POST" && e.target == "/grandslam/MidService/finishMachineProvisioning")
    return provisioning(e, true);
  // Other targets have been dealt with above; what remains must be a POST to the main service.
  if (e.method != "POST" || e.target != "/grandslam/GsService2")
    return reject("unexpected " + e.method + " " + e.target);
  if (!e.body.starts_with("<?xml")) return reject("POST body is not an XML property list");
  auto body = plist::parse_xml(e.body);
  if (!body || !body->dict()) return reject("POST body is not a property-list dictionary");
  std::optional<HttpReply> reply;
  {
    std::unique_lock lock(mutex_);
    // Recorded before the hold and the queue, so posted() shows the request while it is still
    // waiting for its reply.
    posted_.push_back(*body->dict());
    // The flag is cleared at once, so one call holds one request. Waiting gives up the lock, which
    // lets release_held() store the reply. After two minutes without one, the connection is
    // dropped. A held request takes nothing from the queue.
    if (hold_next_) {
      hold_next_ = false;
      holding_ = true;
      held_changed_.notify_all();
      held_changed_.wait_for(lock, std::chrono::minutes(2),
                             [&] { return held_reply_.has_value(); });
      holding_ = false;
      HttpReply given = held_reply_ ? std::move(*held_reply_) : HttpReply::drop();
      held_reply_.reset();
      return given;
    }
    if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  // A queued reply wins over the computed answers below.
  if (reply) return *reply;
  if (const plist::Dict* request = body->dict()->get_dict("Request")) {
    const std::string* o = request->get_string("o");
    if (o && *o == "init") return srp_init(e, *request);
    if (o && *o == "complete") return srp_complete(e, *request);
    if (o && *o == "apptokens") return app_tokens(*request);
  }
  // A request with no known "o" value still gets a success status, ec 0.
  return HttpReply::ok(answer_xml(plist::Dict{{"Status", plist::Value(plist::Dict{{"ec", 0}})}}),
                       {{"Content-Type", "text/x-xml-plist"}});
}

HttpReply FakeGrandSlam::provisioning(const HttpExchange& e, bool finish) {
  const char* step = finish ? "finish provisioning" : "start provisioning";
  auto count = [&](std::string_view name) {
    int n = 0;
    for (const auto& [k, v] : e.fields)
      if (title_cased(k) == title_cased(name)) ++n;
    return n;
  };
  // A header sent twice is refused like a missing one, since e.field() gives a single value.
  if (count("X-Mme-Device-Id") != 1 || count("X-Apple-I-MD-LU") != 1)
    return reject(std::string(step) + ": identity headers missing or repeated");
  const std::string device_id = e.field("X-Mme-Device-Id");
  auto id = device_id_bytes(device_id);
  if (!id) return reject(std::string(step) + ": device id \"" + device_id + "\" is not a UUID");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash is taken over the 16 identifier bytes, not the 36-character text, and compared as 64
  // lower-case hex digits.
  SHA256(id->data(), id->size(), digest);
  if (e.field("X-Apple-I-MD-LU") != lower_hex(digest, sizeof digest))
    return reject(std::string(step) + ": local user id does not belong to the device id");
  if (!e.body.starts_with("<?xml")) return reject(std::string(step) + ": body is not XML");
  auto body = plist::parse_xml(e.body);
  const plist::Dict* root = body ? body->dict() : nullptr;
  // Exactly two entries here, with both names found below, rules out extra keys.
  if (!root || root->size() != 2)
    return reject(std::string(step) + ": body is not {Header, Request}");
  const plist::Dict* header = root->get_dict("Header");
  const plist::Dict* request = root->get_dict("Request");
  if (!header || !header->empty() || !request)
    return reject(std::string(step) + ": Header must be an empty dictionary beside Request");
  if (!finish && !request->empty()) return reject("start provisioning: Request is not empty");
  if (finish) {
    const std::string* cpim = request->get_string("cpim");
    if (request->size() != 1 || !cpim)
      return reject("finish provisioning: Request must hold only cpim");
    // The expected cpim is worked out from the device id alone, so no state from the start step is
    // needed to check it.
    if (*cpim != fake_cpim(fake_spim(device_id)))
      return reject("finish provisioning: cpim \"" + *cpim + "\" was not made for this device");
  }
  ProvisioningFaults faults;
  {
    std::lock_guard lock(mutex_);
    // Counts requests that passed the checks, including those then answered with the 500 fault.
    ++provisioning_requests_;
    faults = faults_;
    posted_.push_back(*root);
  }
  if (faults.server_error) return HttpReply::with_status(500, "server error");
  plist::Dict response{{"Status", plist::Value(plist::Dict{{"ec", 0}})}};
  // A fault leaves its key out while the status stays ec 0, so the client sees a success that
  // lacks a value.
  if (!finish && !faults.no_spim) response.set("spim", plist::Value(fake_spim(device_id)));
  if (finish && !faults.no_ptm) response.set("ptm", plist::Value(fake_ptm(device_id)));
  if (finish && !faults.no_tk) response.set("tk", plist::Value(fake_tk(device_id)));
  return HttpReply::ok(answer_xml(response), {{"Content-Type", "text/x-xml-plist"}});
}

int FakeGrandSlam::init_requests() const {
  std::lock_guard lock(mutex_);
  return init_requests_;
}

int FakeGrandSlam::failed_proofs() const {
  std::lock_guard lock(mutex_);
  return failed_proofs_;
}

void FakeGrandSlam::pass_two_factor(const std::string& email) {
  std::lock_guard lock(mutex_);
  two_factor_passed_.insert(email);
}

// Finds the account by encoding each identity again and comparing it with the header; gives an
// empty string when none matches. It does not take the lock itself.
std::string FakeGrandSlam::email_of_identity(const HttpExchange& e) const {
  for (const auto& [email, account] : accounts_) {
    const std::string identity = account.adsid + ":idms-" + account.adsid;
    // Base64 turns each 3 bytes, or part of 3, into 4 characters: adsid "abc" gives a 12-byte
    // identity and 16 characters. The zero byte that EVP_EncodeBlock adds lands on the string's
    // own terminator.
    std::string b64(4 * ((identity.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                    reinterpret_cast<const unsigned char*>(identity.data()),
                    static_cast<int>(identity.size()));
    if (e.field("X-Apple-Identity-Token") == b64) return email;
  }
  return {};
}

// Returns nothing when the request is in order. The first four headers need only be present, while
// the identity token must also match a known account.
std::optional<std::string> FakeGrandSlam::check_two_factor_headers(const HttpExchange& e) const {
  for (const char* name : {"X-Apple-I-MD", "X-Apple-I-MD-M", "X-Mme-Device-Id",
                           "X-Apple-I-MD-RINFO", "X-Apple-Identity-Token"})
    if (!e.has_field(name)) return std::string("two-factor header ") + name + " missing";
  std::lock_guard lock(mutex_);
  for (const auto& [email, account] : accounts_) {
    const std::string identity = account.adsid + ":idms-" + account.adsid;
    std::string b64(4 * ((identity.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                    reinterpret_cast<const unsigned char*>(identity.data()),
                    static_cast<int>(identity.size()));
    if (e.field("X-Apple-Identity-Token") == b64) return std::nullopt;
  }
  return "X-Apple-Identity-Token names no account";
}

HttpReply FakeGrandSlam::auth_page(const HttpExchange& e) {
  // Done before locking, because both the check and reject() take the lock themselves.
  if (auto problem = check_two_factor_headers(e)) return reject("/auth: " + *problem);
  std::lock_guard lock(mutex_);
  if (login_faults_.auth_page_fails) return HttpReply::with_status(503, "<html>busy</html>");
  // Two masked numbers with different ids, so a test can tell which one the client chose.
  return HttpReply::with_status(
      200,
      R"({"trustedPhoneNumbers":[{"numberWithDialCode":"+1 (•••) •••-••12","lastTwoDigits":"12","pushMode":"sms","id":1},)"
      R"({"numberWithDialCode":"+49 ••• •••••34","lastTwoDigits":"34","pushMode":"sms","id":2}]})",
      {{"Content-Type", "application/json"}});
}

}  // namespace zovazizor::fakes

namespace zovazizor::fakes {

void FakeGrandSlam::hold_next_post() {
  std::lock_guard lock(mutex_);
  hold_next_ = true;
}

// Returns true at once if a request is already held, and false when the limit passes first.
bool FakeGrandSlam::wait_for_held(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return held_changed_.wait_for(lock, limit, [&] { return holding_; });
}

void FakeGrandSlam::release_held(HttpReply reply) {
  {
    std::lock_guard lock(mutex_);
    // The reply is kept until a held request takes it; one stored early answers the next held
    // request without a wait.
    held_reply_ = std::move(reply);
  }
  // The server's wait and wait_for_held() share this condition variable, so all waiters are woken
  // and each checks its own condition.
  held_changed_.notify_all();
}

}  // namespace zovazizor::fakes
