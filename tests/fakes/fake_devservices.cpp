/*
 * Answers a client's developer-services calls over a local TLS server from teams, devices, App IDs
 * and certificates held in memory. A POST goes through handle(), which checks target, credentials,
 * headers and body, looks the action up by name and runs it against a team; a fault set by the
 * test may then alter or replace the reply. A PATCH goes to handle_patch(), which compares a JSON
 * document and records a capability. Setters, getters and both request paths share state under
 * mutex_. Actions run while it is held, so they append to problems_ directly instead of calling
 * reject(), which takes the lock itself.
 */
#include "fakes/fake_devservices.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/openssl.hpp"
#include "fakes/dev_pki.hpp"

namespace zovazizor::fakes {

namespace {

using Kind = plist::Value::Kind;

// The action name is what remains between these two:
// "/services/QH65B2/ios/listDevices.action?clientId=XABBG36SBA" leaves "ios/listDevices", from
// which handle() then splits off the platform segment.
constexpr std::string_view kPrefix = "/services/QH65B2/";
constexpr std::string_view kSuffix = ".action?clientId=XABBG36SBA";

// The size comparison has to come first, because std::equal with three iterators reads as many
// characters of b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower() is undefined for negative values other than EOF, so a char above 0x7F goes
           // through unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Counting shows a header sent twice, which looking up one value by name would not. Header names
// are matched without regard to case.
int count_fields(const Fields& fields, std::string_view name) {
  return static_cast<int>(std::count_if(fields.begin(), fields.end(),
                                        [&](const auto& f) { return iequals(f.first, name); }));
}

// 8-4-4-4-12 upper-case hex digits, version 4, RFC 4122 variant.
bool is_upper_uuid_v4(const std::string& s) {
  // With the length fixed at 36, the reads of s[14] and s[19] at the end stay inside the string.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // The version is the first digit of the third group and the variant the first digit of the
  // fourth. In 6A1B2C3D-0000-4000-8000-000000000001 these are '4' at index 14 and '8' at index 19.
  // The variant's two top bits are 10, which leaves 8, 9, A or B.
  return s[14] == '4' && std::string_view("89AB").find(s[19]) != std::string_view::npos;
}

// A refusal in the service's own terms: a property list with a non-zero code. It differs from
// reject(), which answers 400 and records a problem, so a test can provoke a refusal without
// having it counted as a malformed request.
plist::Dict result_code(std::int64_t code, std::string user_string) {
  return plist::Dict{{"resultCode", plist::Value(code)},
                     {"userString", plist::Value(std::move(user_string))},
                     {"resultString", plist::Value("Refused")}};
}

}  // namespace

// The server's handler calls back into this object, and the actions set up here are closures over
// it too. An action's `keys` name what must follow the four leading body keys, in that order and
// of that kind. A run function may dereference those keys unchecked, so a key it reads that way
// has to stay in the list.
FakeDeveloperServices::FakeDeveloperServices(const TestCa& ca, Account account)
    : account_(std::move(account)),
      server_([this](const HttpExchange& e) { return handle(e); },
              FakeHttpServer::Options{.tls = &ca}) {
  // This action has no team: with team_bound false its Team pointer is null and must not be used.
  // With platform false, a target carrying the "ios/" segment is rejected.
  actions_["listTeams"] = Action{
      .platform = false, .keys = {}, .team_bound = false, .run = [this](const plist::Dict&, Team*) {
        plist::Array teams;
        for (const auto& t : teams_) teams.emplace_back(t.record);
        return success(plist::Dict{{"teams", plist::Value(std::move(teams))}});
      }};
  actions_["listDevices"] =
      Action{.keys = {{"teamId", Kind::String}}, .run = [](const plist::Dict&, Team* team) {
               plist::Array devices(team->devices.begin(), team->devices.end());
               return success(plist::Dict{{"devices", plist::Value(std::move(devices))}});
             }};
  actions_["addDevice"] = Action{
      .keys = {{"teamId", Kind::String}, {"name", Kind::String}, {"deviceNumber", Kind::String}},
      .run = [this](const plist::Dict& keys, Team* team) {
        // No null check is needed, since check_body() has already required deviceNumber to be
        // present and a string.
        const std::string& udid = *keys.get_string("deviceNumber");
        // Numbers differing in case name the same device, so adding "ABCD" after "abcd" gets code
        // 35. The test's own add_device() makes no such comparison.
        for (const auto& d : team->devices)
          if (iequals(*d.get_string("deviceNumber"), udid))
            return result_code(
                35, fmt::format("A device with number '{}' already exists on this team.", udid));
        plist::Dict device{{"deviceId", plist::Value(fmt::format("DV{:08d}", next_device_++))},
                           {"name", plist::Value(*keys.get_string("name"))},
                           {"deviceNumber", plist::Value(udid)},
                           {"devicePlatform", plist::Value("ios")},
                           {"status", plist::Value("c")}};
        // The team stores a copy, because the reply on the next line moves the dictionary away.
        team->devices.push_back(device);
        return success(plist::Dict{{"device", plist::Value(std::move(device))}});
      }};
  install_app_id_actions();
  install_certificate_actions();
}

// Puts the action's own keys beside the fields that successful replies share. An empty result, as
// in success({}), is therefore a bare acknowledgement with resultCode 0.
plist::Dict FakeDeveloperServices::success(plist::Dict result) {
  plist::Dict out{
      {"creationTimestamp", plist::Value(plist::Date{std::chrono::system_clock::now()})},
      {"resultCode", plist::Value(0)},
      {"userLocale", plist::Value("en_US")},
      {"protocolVersion", plist::Value("QH65B2")}};
  for (auto& [k, v] : result) out.set(k, v);
  return out;
}

// The record must hold a string teamId, because the lookups by team dereference it without a
// check. Devices, App IDs, groups and certificates start out empty.
void FakeDeveloperServices::add_team(plist::Dict team) {
  std::lock_guard lock(mutex_);
  teams_.push_back(Team{std::move(team), {}});
}

// Uses the same next_device_ counter as the addDevice action, so ids from both sources stay
// distinct: counter value 7 gives DV00000007. An unknown team id adds nothing and is not reported.
void FakeDeveloperServices::add_device(const std::string& team_id, std::string udid,
                                       std::string name) {
  std::lock_guard lock(mutex_);
  for (auto& t : teams_)
    if (*t.record.get_string("teamId") == team_id)
      t.devices.push_back(
          plist::Dict{{"deviceId", plist::Value(fmt::format("DV{:08d}", next_device_++))},
                      {"name", plist::Value(std::move(name))},
                      {"deviceNumber", plist::Value(std::move(udid))},
                      {"devicePlatform", plist::Value("ios")},
                      {"status", plist::Value("c")}});
}

// Returns a copy made under the lock, so a test can go through it while the server handles further
// requests. An unknown team gives the same empty list as a team without devices.
std::vector<plist::Dict> FakeDeveloperServices::devices(const std::string& team_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : teams_)
    if (*t.record.get_string("teamId") == team_id) return t.devices;
  return {};
}

// Holds one fault per action, a later one replacing the earlier. It is used up in handle() after
// the request checks and the team lookup, so a rejected request or an unknown team does not count
// against its `times`.
void FakeDeveloperServices::set_fault(const std::string& action, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[action] = std::move(fault);
}

void FakeDeveloperServices::clear_fault(const std::string& action) {
  std::lock_guard lock(mutex_);
  faults_.erase(action);
}

// Holds the POSTs that passed the target, credential, header and body checks and named a known
// action, in order of arrival, including those then dropped, refused or answered with a fault.
// PATCH requests are counted by patches() instead.
std::vector<FakeDeveloperServices::Request> FakeDeveloperServices::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeDeveloperServices::actions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.action);
  return out;
}

// Lists what was malformed in the client's requests. Refusals such as a duplicate device or a full
// team leave no entry, and neither does a 401.
std::vector<std::string> FakeDeveloperServices::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

// Takes mutex_ itself, so callers use it before they lock. The same text is sent to the client and
// kept for problems().
HttpReply FakeDeveloperServices::reject(std::string problem) {
  std::lock_guard lock(mutex_);
  problems_.push_back(problem);
  return HttpReply::with_status(400, problem);
}

// The HTTP status is separate from the resultCode inside the list, which lets a fault send a
// well-formed property list with an error status.
HttpReply FakeDeveloperServices::answer(const plist::Dict& dict, int status) {
  return HttpReply::with_status(status, plist::to_xml(plist::Value(dict)).value(),
                                {{"Content-Type", "text/x-xml-plist"}});
}

// Returns the first problem found, or nothing when the headers are as expected. It reads only the
// exchange and account_, so it needs no lock.
std::optional<std::string> FakeDeveloperServices::check_headers(const HttpExchange& e) const {
  struct Want {
    const char* name;
    std::string value;
  };
  // Values are compared exactly: "text/x-xml-plist; charset=utf-8" would be refused as a
  // Content-Type.
  const Want wants[] = {
      {"Content-Type", "text/x-xml-plist"},
      {"Accept", "text/x-xml-plist"},
      {"X-Mme-Client-Info", account_.client_info},
      {"User-Agent", account_.user_agent},
      {"X-Xcode-Version", "27.0 (27A5218g)"},
      {"X-Apple-App-Info", "com.apple.gs.xcode.auth"},
      {"Connection", "close"},
  };
  for (const auto& w : wants) {
    if (int n = count_fields(e.fields, w.name); n != 1)
      return fmt::format("{} sent {} times", w.name, n);
    if (e.field(w.name) != w.value)
      return fmt::format("{} is \"{}\", not \"{}\"", w.name, e.field(w.name), w.value);
  }
  // These values vary from client to client, so the check stops at one non-empty occurrence of
  // each.
  for (const char* name : {"X-Apple-I-MD", "X-Apple-I-MD-M", "X-Mme-Device-Id"}) {
    if (int n = count_fields(e.fields, name); n != 1)
      return fmt::format("anisette header {} sent {} times", name, n);
    if (e.field(name).empty()) return fmt::format("anisette header {} is empty", name);
  }
  return std::nullopt;
}

// Walks the body once, front to back, so position matters as much as presence. For listDevices the
// order is clientId, protocolVersion, requestId, userLocale, teamId; with teamId placed before
// userLocale the answer is that userLocale is not in fourth place. It locks mutex_ for a moment
// and must be called without it.
std::optional<std::string> FakeDeveloperServices::check_body(const plist::Dict& body,
                                                             const KeySpec& keys, bool open_tail) {
  auto it = body.begin();
  // Moves on only when the key matches, and otherwise gives null with the iterator left in place.
  // The pointer it returns refers into `body`.
  auto next = [&](std::string_view key) -> const plist::Value* {
    if (it == body.end() || it->first != key) return nullptr;
    return &(it++)->second;
  };
  const plist::Value* client = next("clientId");
  if (!client || !client->string() || *client->string() != "XABBG36SBA")
    return "body does not start with clientId XABBG36SBA";
  const plist::Value* version = next("protocolVersion");
  if (!version || !version->string() || *version->string() != "QH65B2")
    return "protocolVersion QH65B2 missing or out of place";
  const plist::Value* request_id = next("requestId");
  if (!request_id || !request_id->string() || !is_upper_uuid_v4(*request_id->string()))
    return "requestId missing, out of place or not an upper-case version-4 UUID";
  {
    // The lock covers just the shared set of ids. An id is used up here even if a later check
    // refuses the body, so a client that tries again needs a fresh requestId.
    std::lock_guard lock(mutex_);
    if (!request_ids_.insert(*request_id->string()).second) return "requestId repeated";
  }
  const plist::Value* locale = next("userLocale");
  // The order of the tests matters: kind, then size, then the first element, so nothing is
  // dereferenced before it is known to exist.
  if (!locale || !locale->array() || locale->array()->size() != 1 ||
      !(*locale->array())[0].string() || *(*locale->array())[0].string() != "en_US")
    return "userLocale is not [\"en_US\"] in fourth place";
  for (const auto& [key, kind] : keys) {
    const plist::Value* v = next(key);
    if (!v) return fmt::format("key {} missing or out of order", key);
    if (v->kind() != kind)
      return fmt::format("key {} is {}, not {}", key, plist::kind_name(v->kind()),
                         plist::kind_name(kind));
  }
  // Whatever is left over is an error unless the action has an open tail, as updateAppId does for
  // its feature keys. Tail values are not checked for kind.
  if (it != body.end() && !open_tail) return fmt::format("unexpected key {}", it->first);
  return std::nullopt;
}

// `normal` is the reply the action would have given, and some faults alter one part of it while
// others discard it. Scripted faults come with an empty one, since handle() does not run the
// action for them.
HttpReply FakeDeveloperServices::apply_fault(const Fault& fault, plist::Dict normal) {
  using K = Fault::Kind;
  switch (fault.kind) {
    case K::Status:
      // With an answer given, the error status carries a property list; without one, it carries
      // plain text that a client cannot parse as such.
      return fault.answer ? answer(*fault.answer, fault.status)
                          : HttpReply::with_status(fault.status, "Service unavailable");
    case K::HtmlOk:
      return HttpReply::ok("<!DOCTYPE html><html><body><h1>Service unavailable</h1></body></html>",
                           {{"Content-Type", "text/html"}});
    case K::Garbage:
      return HttpReply::garbage("\x01\x02 not http at all\r\n\r\n");
    case K::NoResultCode:
      // The other fields stay in place, so a client that looks only for its payload would take
      // this for a success.
      normal.erase("resultCode");
      return answer(normal);
    case K::ResultCodeString:
      // The text "0" in place of the integer 0, to see whether a client checks the kind of the
      // value.
      normal.set("resultCode", plist::Value("0"));
      return answer(normal);
    case K::UserStringNumber:
      // A refusal with the fault's own code whose userString is a number, so a client has to cope
      // with a message that is not text.
      normal.set("resultCode", plist::Value(fault.code));
      normal.set("userString", plist::Value(12));
      normal.set("resultString", plist::Value("Refused"));
      return answer(normal);
    case K::Scripted:
      return answer(fault.answer.value_or(plist::Dict{}));
    case K::Stall:
      return HttpReply::stall();
    case K::Drop:
      return HttpReply::drop();
    case K::Raw:
      return fault.raw.value_or(HttpReply::drop());
  }
  // Reached by a kind without a case above, which gets the unaltered reply.
  return answer(normal);
}

// The first failed check decides the answer. Wrong credentials get 401 with no problem recorded, a
// malformed request gets 400 through reject(), and a well-formed request the service would turn
// down gets a property list with a non-zero code.
HttpReply FakeDeveloperServices::handle(const HttpExchange& e) {
  if (e.method == "PATCH") return handle_patch(e);
  // The computer's connectivity check asks for the head of the host's root
  // page; the host answers it as any web server does.
  if (e.method == "HEAD" && e.target == "/") return HttpReply::with_status(200);
  if (e.method != "POST") return reject("unexpected method " + e.method);
  std::string_view target = e.target;
  if (!target.starts_with(kPrefix) || !target.ends_with(kSuffix))
    return reject("unexpected target " + e.target);
  // Both removals stay inside the target: the prefix ends in a slash and the suffix contains none,
  // so the two matches cannot overlap.
  target.remove_prefix(kPrefix.size());
  target.remove_suffix(kSuffix.size());
  // "ios/listDevices" sets the flag and leaves "listDevices", while "listTeams" passes unchanged.
  // Whether the segment belongs there is settled once the action is known.
  const bool ios = target.starts_with("ios/");
  if (ios) target.remove_prefix(4);
  const std::string name(target);

  // Tested before the other headers, so an expired or wrong token shows up as 401 and not as a
  // malformed request. A credential header sent twice is refused in the same way.
  if (e.field("X-Apple-GS-Token") != account_.token ||
      e.field("X-Apple-I-Identity-Id") != account_.adsid ||
      count_fields(e.fields, "X-Apple-GS-Token") != 1 ||
      count_fields(e.fields, "X-Apple-I-Identity-Id") != 1)
    return HttpReply::with_status(401, "Unauthorized");
  if (auto problem = check_headers(e)) return reject(*problem);
  if (!e.body.starts_with("<?xml")) return reject("body is not an XML property list");
  auto parsed = plist::parse_xml(e.body);
  if (!parsed || !parsed->dict()) return reject("body is not a property-list dictionary");
  // Refers into `parsed`, which has to stay alive as long as `body` is used.
  const plist::Dict& body = *parsed->dict();

  auto action = actions_.find(name);
  if (action == actions_.end()) {
    // Even an unknown name needs the four leading keys in order before it is answered with code 3.
    if (auto problem = check_body(body, {})) return reject(*problem);
    return answer(result_code(3, "The action " + name + " is not known."));
  }
  if (ios != action->second.platform)
    return reject(fmt::format("{} sent {} a platform segment", name, ios ? "with" : "without"));
  if (auto problem = check_body(body, action->second.keys, action->second.open_tail))
    return reject(*problem);

  // check_body() has confirmed the four leading keys, so stepping over them cannot pass the end.
  // What is recorded and given to the action starts at its own first key.
  plist::Dict keys;
  for (auto it = std::next(body.begin(), 4); it != body.end(); ++it)
    keys.set(it->first, it->second);

  // Held until the reply is built, because the action changes teams_ and the counters. It cannot
  // be taken earlier: check_body() and reject() lock the same mutex.
  std::lock_guard lock(mutex_);
  // Recorded before anything can drop or alter the reply, so a test sees attempts that the client
  // believes have failed.
  requests_.push_back(Request{name, keys, e.fields});
  // The connection is dropped before the action runs: no certificate is issued and submissions()
  // does not move.
  if (name == "submitDevelopmentCSR" && drop_submissions_ > 0) {
    --drop_submissions_;
    return HttpReply::drop();
  }
  // Stays null for an action that is not bound to a team. One that is bound must list teamId among
  // its keys, because the search dereferences it.
  Team* team = nullptr;
  if (action->second.team_bound) {
    for (auto& t : teams_)
      if (*t.record.get_string("teamId") == *keys.get_string("teamId")) team = &t;
    if (!team)
      return answer(result_code(1100, "No team with ID '" + *keys.get_string("teamId") + "'."));
  }
  std::optional<Fault> fault;
  if (auto found = faults_.find(name); found != faults_.end()) {
    // Copied, because the entry itself may be erased on the next line.
    fault = found->second;
    // With times at 2, the first request lowers it to 1 and the second to 0, which removes the
    // entry, so the third is answered normally. A fault set with times at 0 stays until
    // clear_fault().
    if (found->second.times > 0 && --found->second.times == 0) faults_.erase(found);
  }
  // Answered without running the action, so a scripted reply leaves the team unchanged.
  if (fault && fault->kind == Fault::Kind::Scripted) return apply_fault(*fault, {});
  // For the other kinds the action runs first and its effect stays. An addDevice with a Drop fault
  // adds the device although the client hears nothing, and sending it again gets code 35.
  plist::Dict normal = action->second.run(keys, team);
  if (fault) return apply_fault(*fault, std::move(normal));
  return answer(normal);
}

}  // namespace zovazizor::fakes

// App IDs, app groups, profiles and the bundle-ID PATCH.
namespace zovazizor::fakes {

namespace {

// Spelled-out ranges keep the result independent of the locale and refuse bytes outside ASCII:
// "App1" passes, "My App" does not. Empty input is tested separately because all_of is true for
// it.
bool ascii_alnum(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Gives the text quoted and escaped, so a name containing a quotation mark can be put into the
// expected document without breaking its syntax. dump() throws on text that is not valid UTF-8.
std::string json_string(const std::string& s) {
  return nlohmann::json(s).dump();
}

}  // namespace

// Having a maximum at all is what marks a team as free: it limits addAppId, gives new App IDs an
// expiry date and sets isFreeProvisioningProfile.
void FakeDeveloperServices::set_free(const std::string& team_id, std::uint64_t max_app_ids) {
  std::lock_guard lock(mutex_);
  for (auto& t : teams_)
    if (t.id() == team_id) t.max_app_ids = max_app_ids;
}

// While on, listAppIds reports -1 available whatever the real count, and does so for teams without
// a maximum too. The limit in addAppId is unaffected.
void FakeDeveloperServices::set_negative_quantity(bool on) {
  std::lock_guard lock(mutex_);
  negative_quantity_ = on;
}

void FakeDeveloperServices::set_profile_without_optional_keys(bool on) {
  std::lock_guard lock(mutex_);
  profile_without_optional_ = on;
}

// Read when a profile is downloaded, so earlier downloads keep their dates. A negative lifetime
// gives a profile that has already expired.
void FakeDeveloperServices::set_profile_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  profile_lifetime_ = lifetime;
}

// From 400 upward a correct document is refused and nothing is recorded. Below that the capability
// is stored, and 204 is sent without a body.
void FakeDeveloperServices::set_patch_status(int status) {
  std::lock_guard lock(mutex_);
  patch_status_ = status;
}

std::vector<plist::Dict> FakeDeveloperServices::app_ids(const std::string& team_id) const {
  std::lock_guard lock(mutex_);
  std::vector<plist::Dict> out;
  for (const auto& t : teams_)
    if (t.id() == team_id)
      for (const auto& a : t.app_ids) out.push_back(a.record);
  return out;
}

std::vector<plist::Dict> FakeDeveloperServices::groups(const std::string& team_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : teams_)
    if (t.id() == team_id) return t.groups;
  return {};
}

// Gives the group identifiers, not the GR ids that the assign action takes. App ID ids come from
// one counter, so there is no need to name the team.
std::vector<std::string> FakeDeveloperServices::assigned_groups(
    const std::string& app_id_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : teams_)
    for (const auto& a : t.app_ids)
      if (*a.record.get_string("appIdId") == app_id_id) return a.groups;
  return {};
}

// Comes before set_patch_status(), and the App ID stays as it was even when the status given here
// is a success.
void FakeDeveloperServices::set_capability_reply(const std::string& capability, int status,
                                                 std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  capability_replies_[capability] = {status, std::move(body), std::move(content_type)};
}

// Listed in the order they were accepted. A capability accepted twice appears twice.
std::vector<std::string> FakeDeveloperServices::capabilities(const std::string& app_id_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& team : teams_)
    for (const auto& a : team.app_ids)
      if (*a.record.get_string("appIdId") == app_id_id) return a.capabilities;
  return {};
}

bool FakeDeveloperServices::increased_memory_limit(const std::string& app_id_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : teams_)
    for (const auto& a : t.app_ids)
      if (*a.record.get_string("appIdId") == app_id_id) return a.increased_memory_limit;
  return false;
}

// Counts PATCHes that got past the credential and header checks, including those with a wrong
// document or an unknown App ID.
int FakeDeveloperServices::patches() const {
  std::lock_guard lock(mutex_);
  return patches_;
}

// The pointer refers into the team's own list, so use it while mutex_ is held and do not keep it
// across the adding of another App ID.
FakeDeveloperServices::AppIdEntry* FakeDeveloperServices::find_app_id(
    Team& team, const std::string& app_id_id) {
  for (auto& a : team.app_ids)
    if (*a.record.get_string("appIdId") == app_id_id) return &a;
  return nullptr;
}

// Built from the team and App ID as they stand at this moment: a device, certificate or group
// added later needs a new download. Called from an action, with mutex_ already held.
std::vector<std::uint8_t> FakeDeveloperServices::make_profile(const Team& team,
                                                              const AppIdEntry& app) const {
  const std::string team_id = team.id();
  const auto now = std::chrono::system_clock::now();
  plist::Dict entitlements{
      {"application-identifier",
       plist::Value(team_id + "." + *app.record.get_string("identifier"))},
      {"com.apple.developer.team-identifier", plist::Value(team_id)},
      {"get-task-allow", plist::Value(true)},
      {"keychain-access-groups", plist::Value(plist::Array{plist::Value(team_id + ".*")})}};
  // Without groups the entitlement is left out altogether, not sent as an empty array.
  if (!app.groups.empty()) {
    plist::Array groups;
    for (const auto& g : app.groups) groups.emplace_back(g);
    entitlements.set("com.apple.security.application-groups", plist::Value(std::move(groups)));
  }
  if (app.increased_memory_limit)
    entitlements.set("com.apple.developer.kernel.increased-memory-limit", plist::Value(true));
  plist::Array devices, certificates;
  for (const auto& d : team.devices) devices.emplace_back(*d.get_string("deviceNumber"));
  // A record put in with plant_certificate() may have no certContent, and such a record is passed
  // over.
  for (const auto& c : team.certificates)
    if (const auto* content = c.get_data("certContent")) certificates.emplace_back(*content);
  // TimeToLive is in whole days and at least 1: 168 hours / 24 gives 7, 36 hours gives 1, and one
  // hour gives 0, which is raised to 1. ExpirationDate keeps the exact lifetime. The UUID reads
  // next_id_ without advancing it, so that it agrees with the one in the download reply.
  plist::Dict profile{
      {"AppIDName", plist::Value(*app.record.get_string("name"))},
      {"ApplicationIdentifierPrefix", plist::Value(plist::Array{plist::Value(team_id)})},
      {"CreationDate", plist::Value(plist::Date{now})},
      {"Platform", plist::Value(plist::Array{plist::Value("iOS")})},
      {"DeveloperCertificates", plist::Value(std::move(certificates))},
      {"Entitlements", plist::Value(std::move(entitlements))},
      {"ExpirationDate", plist::Value(plist::Date{now + profile_lifetime_})},
      {"Name",
       plist::Value("iOS Team Provisioning Profile: " + *app.record.get_string("identifier"))},
      {"ProvisionedDevices", plist::Value(std::move(devices))},
      {"TeamIdentifier", plist::Value(plist::Array{plist::Value(team_id)})},
      {"TeamName",
       plist::Value(team.record.get_string("name") ? *team.record.get_string("name") : team_id)},
      {"TimeToLive",
       plist::Value(std::max<std::int64_t>(
           1, std::chrono::duration_cast<std::chrono::hours>(profile_lifetime_).count() / 24))},
      {"UUID", plist::Value(fmt::format("6A1B2C3D-0000-4000-8000-{:012d}", next_id_))},
      {"Version", plist::Value(1)}};
  const std::string xml = plist::to_xml(plist::Value(std::move(profile))).value();
  return DevPki::shared().sign_profile(std::vector<std::uint8_t>(xml.begin(), xml.end()));
}

void FakeDeveloperServices::install_app_id_actions() {
  actions_["listAppIds"] =
      Action{.keys = {{"teamId", Kind::String}}, .run = [this](const plist::Dict&, Team* team) {
               plist::Array ids;
               for (const auto& a : team->app_ids) ids.emplace_back(a.record);
               plist::Dict result{{"appIds", plist::Value(std::move(ids))}};
               // Quantities are reported for free teams: a maximum of 10 with 3 App IDs leaves 7.
               // Both numbers are made signed before subtracting, so a maximum lowered to 3 under
               // 5 existing App IDs gives -2 and does not wrap.
               if (team->max_app_ids) {
                 result.set("maxQuantity", plist::Value(*team->max_app_ids));
                 const auto available = static_cast<std::int64_t>(*team->max_app_ids) -
                                        static_cast<std::int64_t>(team->app_ids.size());
                 result.set("availableQuantity", plist::Value(negative_quantity_ ? -1 : available));
               } else if (negative_quantity_) {
                 result.set("availableQuantity", plist::Value(-1));
               }
               return success(std::move(result));
             }};
  actions_["addAppId"] = Action{
      .keys = {{"teamId", Kind::String}, {"identifier", Kind::String}, {"name", Kind::String}},
      .run = [this](const plist::Dict& keys, Team* team) {
        const std::string identifier = *keys.get_string("identifier");
        const std::string name = *keys.get_string("name");
        // The order of the checks decides the code when several apply: an invalid name first, then
        // a taken identifier, then the limit. A taken identifier on a full team therefore gets
        // 9401, not 9402.
        if (!ascii_alnum(name))
          return result_code(9120, "The name '" + name + "' is not a valid app ID name.");
        for (const auto& a : team->app_ids)
          if (*a.record.get_string("identifier") == identifier)
            return result_code(9401, "An App ID with Identifier '" + identifier +
                                         "' is not available. Please enter a different string.");
        if (team->max_app_ids && team->app_ids.size() >= *team->max_app_ids)
          return result_code(9402, "You have reached the maximum number of App IDs.");
        // APG3427HIY starts as false, and assignApplicationGroupToAppId refuses the App ID until
        // updateAppId has set it to true.
        plist::Dict record{
            {"appIdId", plist::Value(fmt::format("AI{:08d}", next_id_++))},
            {"identifier", plist::Value(identifier)},
            {"name", plist::Value(name)},
            {"prefix", plist::Value(team->id())},
            {"features", plist::Value(plist::Dict{{"push", plist::Value(true)},
                                                  {"APG3427HIY", plist::Value(false)},
                                                  {"dataProtection", plist::Value("")},
                                                  {"SKC3T5S89Y", plist::Value(false)}})},
            {"isWildCard", plist::Value(false)}};
        if (team->max_app_ids)
          record.set("expirationDate", plist::Value(plist::Date{std::chrono::system_clock::now() +
                                                                std::chrono::hours(24 * 7)}));
        team->app_ids.push_back(AppIdEntry{record});
        return success(plist::Dict{{"appId", plist::Value(std::move(record))}});
      }};
  actions_["updateAppId"] =
      Action{.keys = {{"teamId", Kind::String}, {"appIdId", Kind::String}},
             .open_tail = true,
             .run = [this](const plist::Dict& keys, Team* team) {
               AppIdEntry* app = find_app_id(*team, *keys.get_string("appIdId"));
               if (!app) return result_code(9500, "No App ID with that identifier.");
               // Works on a copy of the present features, so those the request does not name keep
               // their values.
               plist::Dict features = *app->record.get_dict("features");
               // Steps over teamId and appIdId, which check_body() has confirmed to be the first
               // two; the open tail after them is taken as feature values.
               for (auto it = std::next(keys.begin(), 2); it != keys.end(); ++it)
                 features.set(it->first, it->second);
               app->record.set("features", plist::Value(std::move(features)));
               return success(plist::Dict{{"appId", plist::Value(app->record)}});
             }};
  actions_["listApplicationGroups"] = Action{
      .keys = {{"teamId", Kind::String}}, .run = [](const plist::Dict&, Team* team) {
        plist::Array groups(team->groups.begin(), team->groups.end());
        return success(plist::Dict{{"applicationGroupList", plist::Value(std::move(groups))}});
      }};
  actions_["addApplicationGroup"] = Action{
      .keys = {{"teamId", Kind::String}, {"name", Kind::String}, {"identifier", Kind::String}},
      .run = [this](const plist::Dict& keys, Team* team) {
        const std::string identifier = *keys.get_string("identifier");
        const std::string name = *keys.get_string("name");
        if (!ascii_alnum(name)) return result_code(9120, "Invalid group name.");
        for (const auto& g : team->groups)
          if (*g.get_string("identifier") == identifier)
            return result_code(35, "The app group '" + identifier + "' already exists.");
        // The group has two names: the generated applicationGroup id, which the assign action
        // expects, and the identifier, which ends up in a profile's entitlements.
        plist::Dict group{{"name", plist::Value(name)},
                          {"prefix", plist::Value(team->id())},
                          {"identifier", plist::Value(identifier)},
                          {"status", plist::Value("current")},
                          {"applicationGroup", plist::Value(fmt::format("GR{:08d}", next_id_++))}};
        team->groups.push_back(group);
        return success(plist::Dict{{"applicationGroup", plist::Value(std::move(group))}});
      }};
  actions_["assignApplicationGroupToAppId"] = Action{
      .keys = {{"teamId", Kind::String},
               {"applicationGroups", Kind::String},
               {"appIdId", Kind::String}},
      .run = [this](const plist::Dict& keys, Team* team) {
        AppIdEntry* app = find_app_id(*team, *keys.get_string("appIdId"));
        if (!app) return result_code(9500, "No App ID with that identifier.");
        const plist::Dict* features = app->record.get_dict("features");
        if (!features || features->get_bool("APG3427HIY") != true)
          return result_code(9600, "App Groups are not enabled for this App ID.");
        const std::string wanted = *keys.get_string("applicationGroups");
        for (const auto& g : team->groups) {
          if (*g.get_string("applicationGroup") != wanted) continue;
          const std::string identifier = *g.get_string("identifier");
          // Assigning the same group again succeeds but is stored once, so a client may repeat the
          // call.
          if (std::find(app->groups.begin(), app->groups.end(), identifier) == app->groups.end())
            app->groups.push_back(identifier);
          return success({});
        }
        return result_code(9601, "No app group " + wanted + ".");
      }};
  actions_["downloadTeamProvisioningProfile"] = Action{
      .keys = {{"teamId", Kind::String}, {"appIdId", Kind::String}},
      .run = [this](const plist::Dict& keys, Team* team) {
        AppIdEntry* app = find_app_id(*team, *keys.get_string("appIdId"));
        if (!app) return result_code(9500, "No App ID with that identifier.");
        const auto expires = std::chrono::system_clock::now() + profile_lifetime_;
        // The initialisers run from top to bottom, so the UUID sees next_id_ after the profile id
        // has advanced it. Starting from 5, the id is PP00000005 and the UUID ends in
        // 000000000006, and make_profile() then reads the same 6. Moving the increment or the UUID
        // would make the listed and the signed UUID differ.
        plist::Dict profile{
            {"provisioningProfileId", plist::Value(fmt::format("PP{:08d}", next_id_++))},
            {"name", plist::Value("iOS Team Provisioning Profile: " +
                                  *app->record.get_string("identifier"))},
            {"status", plist::Value("Active")},
            {"type", plist::Value("iOS Development")},
            {"distributionMethod", plist::Value("limited")},
            {"proProPlatorm", plist::Value("ios")},
            {"UUID", plist::Value(fmt::format("6A1B2C3D-0000-4000-8000-{:012d}", next_id_))},
            {"dateExpire", plist::Value(plist::Date{expires})},
            {"appIdId", plist::Value(*keys.get_string("appIdId"))},
            {"isTemplateProfile", plist::Value(false)},
            {"isTeamProfile", plist::Value(true)},
            {"isFreeProvisioningProfile", plist::Value(team->max_app_ids.has_value())},
            {"encodedProfile", plist::Value(make_profile(*team, *app))},
            {"filename", plist::Value("iOS_Team_Provisioning_Profile_.mobileprovision")}};
        // Leaves the encoded profile, its UUID and dateExpire in place, so a client can still use
        // the reply if it treats the erased keys as optional.
        if (profile_without_optional_)
          for (const char* k :
               {"proProPlatorm", "managingApp", "isTeamProfile", "isFreeProvisioningProfile"})
            profile.erase(k);
        return success(plist::Dict{{"provisioningProfile", plist::Value(std::move(profile))}});
      }};
}

// Has its own checks, since this call takes JSON and its App ID sits in the path. Neither the
// request nor its fields go into requests(), and faults set by action name do not apply here.
HttpReply FakeDeveloperServices::handle_patch(const HttpExchange& e) {
  constexpr std::string_view kBundleIds = "/services/v1/bundleIds/";
  if (!e.target.starts_with(kBundleIds)) return reject("PATCH to " + e.target);
  const std::string app_id_id = e.target.substr(kBundleIds.size());
  if (e.field("X-Apple-GS-Token") != account_.token ||
      e.field("X-Apple-I-Identity-Id") != account_.adsid)
    return HttpReply::with_status(401, "Unauthorized");
  struct Want {
    const char* name;
    std::string value;
  };
  const Want wants[] = {{"Content-Type", "application/vnd.api+json"},
                        {"Accept", "application/vnd.api+json"},
                        {"X-Mme-Client-Info", account_.client_info},
                        {"User-Agent", account_.user_agent},
                        {"X-Xcode-Version", "27.0 (27A5218g)"},
                        {"X-Apple-App-Info", "com.apple.gs.xcode.auth"},
                        {"Connection", "close"}};
  for (const auto& w : wants) {
    if (int n = count_fields(e.fields, w.name); n != 1)
      return reject(fmt::format("PATCH: {} sent {} times", w.name, n));
    if (e.field(w.name) != w.value)
      return reject(fmt::format("PATCH: {} is \"{}\"", w.name, e.field(w.name)));
  }
  for (const char* name : {"X-Apple-I-MD", "X-Apple-I-MD-M", "X-Mme-Device-Id"})
    if (count_fields(e.fields, name) != 1 || e.field(name).empty())
      return reject(fmt::format("PATCH: anisette header {} missing", name));

  // Taken after the last reject(), which locks the same mutex. The mismatch further down is for
  // that reason added to problems_ directly.
  std::lock_guard lock(mutex_);
  ++patches_;
  for (auto& team : teams_) {
    // The path does not name a team, so all of them are searched. The team found here supplies the
    // teamId and seedId that the document must contain.
    AppIdEntry* app = find_app_id(team, app_id_id);
    if (!app) continue;
    // The document as the service reads it: members in any order, each one
    // as the service expects it.
    const auto got = nlohmann::json::parse(e.body, nullptr, false);
    // Gives an empty string whenever the path is absent, is not text or the body did not parse.
    // The comparison below refuses an empty name or capability, so no separate error is needed.
    auto text_at = [&](const char* pointer) -> std::string {
      try {
        const nlohmann::json::json_pointer p(pointer);
        if (!got.is_discarded() && got.contains(p) && got.at(p).is_string())
          return got.at(p).get<std::string>();
      } catch (const std::exception&) {
      }
      return "";
    };
    const std::string capability =
        text_at("/data/relationships/bundleIdCapabilities/data/0/relationships/capability/data/id");
    static const std::set<std::string> kKnown = {"HEALTHKIT",
                                                 "PUSH_NOTIFICATIONS",
                                                 "NFC_TAG_READING",
                                                 "APPLE_ID_AUTH",
                                                 "WEATHERKIT",
                                                 "SIRIKIT",
                                                 "HOMEKIT",
                                                 "ICLOUD",
                                                 "INCREASED_MEMORY_LIMIT"};
    const std::string name = text_at("/data/attributes/name");
    // Capability and name are taken from the client's document, while the App ID id, team and
    // identifier come from the stored record. Equality thus requires the right ids and no missing
    // or extra member, in whatever order the members come. Doubled braces are fmt's way of writing
    // a literal brace.
    const auto expected = nlohmann::json::parse(fmt::format(
        R"({{"data":{{"relationships":{{"bundleIdCapabilities":{{"data":[{{"relationships":{{"capability":{{"data":{{"id":{},"type":"capabilities"}}}}}},"type":"bundleIdCapabilities","attributes":{{"settings":[],"enabled":true}}}}]}}}},"id":{},"attributes":{{"hasExclusiveManagedCapabilities":false,"teamId":{},"bundleType":"bundle","identifier":{},"seedId":{},"name":{}}},"type":"bundleIds"}}}})",
        json_string(capability), json_string(app_id_id), json_string(team.id()),
        json_string(*app->record.get_string("identifier")), json_string(team.id()),
        json_string(name)));
    // The ordered parser keeps the members as sent, so writing them out again gives the same bytes
    // only if the body had no optional white space: {"a":1} passes and {"a": 1} does not.
    const auto in_order = nlohmann::ordered_json::parse(e.body, nullptr, false);
    const bool compact = !in_order.is_discarded() && in_order.dump() == e.body;
    if (got.is_discarded() || !kKnown.contains(capability) || name.empty() || got != expected ||
        !compact) {
      problems_.push_back("PATCH document differs: " + e.body);
      return HttpReply::with_status(400, "bad document");
    }
    // A reply set for this capability is sent only once the document has passed, so it cannot hide
    // a malformed request.
    if (auto reply = capability_replies_.find(capability); reply != capability_replies_.end())
      return HttpReply::with_status(reply->second.status, reply->second.body,
                                    {{"Content-Type", reply->second.content_type}});
    if (patch_status_ >= 400)
      return HttpReply::with_status(patch_status_,
                                    R"({"errors":[{"status":"409","code":"ENTITY_ERROR"}]})",
                                    {{"Content-Type", "application/vnd.api+json"}});
    if (capability == "INCREASED_MEMORY_LIMIT") app->increased_memory_limit = true;
    app->capabilities.push_back(capability);
    if (patch_status_ == 204) return HttpReply::with_status(204);
    return HttpReply::with_status(
        patch_status_, R"({"data":{"type":"bundleIds","id":)" + json_string(app_id_id) + "}}",
        {{"Content-Type", "application/vnd.api+json"}});
  }
  // No team has this App ID. The request still counts in patches() but is not recorded as a
  // problem.
  return HttpReply::with_status(404, "no such bundle ID");
}

}  // namespace zovazizor::fakes

// Development certificates.
namespace zovazizor::fakes {

namespace {

// Upper-case hex without leading zeros: bytes 00 85 5D give "855D", a single 05 gives "5", and all
// zeros give "0". Revoking compares against this exact text.
std::string serial_text(const std::vector<std::uint8_t>& serial) {
  std::string out;
  for (std::uint8_t b : serial) out += fmt::format("{:02X}", b);
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

bool is_upper_uuid(const std::string& s) {
  return is_upper_uuid_v4(s);
}

}  // namespace

// Applies to later submissions and removes nothing already issued. A limit of 0 refuses every new
// certificate.
void FakeDeveloperServices::set_certificate_limit(const std::string& team_id, std::size_t limit) {
  std::lock_guard lock(mutex_);
  for (auto& t : teams_)
    if (t.id() == team_id) t.cert_limit = limit;
}

// Skips the limit and all checks, so the record may lack certContent or serialNumber; code that
// reads those two from a stored certificate has to allow for that.
void FakeDeveloperServices::plant_certificate(const std::string& team_id, plist::Dict record) {
  std::lock_guard lock(mutex_);
  for (auto& t : teams_)
    if (t.id() == team_id) t.certificates.push_back(std::move(record));
}

// Sets the count and does not add to it, so a second call replaces what was left and 0 turns
// dropping off.
void FakeDeveloperServices::drop_next_submissions(int n) {
  std::lock_guard lock(mutex_);
  drop_submissions_ = n;
}

std::vector<plist::Dict> FakeDeveloperServices::certificates(const std::string& team_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : teams_)
    if (t.id() == team_id) return t.certificates;
  return {};
}

// Counts submissions with a valid request and machine id, including those then refused for the
// limit. Dropped ones are not counted.
int FakeDeveloperServices::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

// The seed goes into the second, sixth and seventh bytes. Seed 5 gives 00 85 5D 21 07 00 05 and
// seed 4 gives 3C 84 5D 21 07 00 04. The last two bytes hold the seed's low 16 bits, so serials
// differ for seeds up to 65535.
std::vector<std::uint8_t> FakeDeveloperServices::issue_certificate(
    EVP_PKEY* key, const std::string& team_id, std::chrono::system_clock::time_point not_after,
    int serial_seed) {
  // Every other serial starts with a high bit, so DER needs a leading zero.
  std::vector<std::uint8_t> serial{static_cast<std::uint8_t>(serial_seed % 2 ? 0x00 : 0x3C),
                                   static_cast<std::uint8_t>(0x80 | (serial_seed & 0x7F)),
                                   0x5D,
                                   0x21,
                                   0x07,
                                   static_cast<std::uint8_t>(serial_seed >> 8),
                                   static_cast<std::uint8_t>(serial_seed)};
  return DevPki::shared().issue(key, serial, "Apple Development: Ana Example (" + team_id + ")",
                                team_id, not_after);
}

// The request as the service takes it: PEM with CR LF line ends, a valid
// signature, RSA 2048 with exponent 65537, the fixed subject in UTF8String
// values, no attributes.
std::optional<std::string> FakeDeveloperServices::check_csr(const std::string& pem) const {
  // The test for i == 0 comes first, so the character before the start is never read.
  for (std::size_t i = 0; i < pem.size(); ++i)
    if (pem[i] == '\n' && (i == 0 || pem[i - 1] != '\r')) return "CSR has a bare line feed";
  if (!pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\r\n") ||
      !pem.ends_with("-----END CERTIFICATE REQUEST-----\r\n"))
    return "CSR is not PEM of a certificate request";
  // The memory BIO reads straight from `pem` without copying it, so the string must outlive the
  // BIO.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  OpensslPtr<X509_REQ, X509_REQ_free> req(
      PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return "CSR does not decode";
  // Borrowed from the request, which still owns it, so it must not be freed here.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != 2048)
    return "CSR key is not RSA 2048";
  // Starts as null so that a failed lookup ends in the exponent error; BN_free() accepts null. On
  // success the call allocates the number, and it has to be freed here.
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, "e", &e);
  const bool f4 = e && BN_is_word(e, 65537);
  BN_free(e);
  if (!f4) return "CSR key exponent is not 65537";
  // The request is signed with the key it contains, so this shows that the sender holds the
  // private half.
  if (X509_REQ_verify(req.get(), key) != 1) return "CSR signature does not verify";
  if (X509_REQ_get_attr_count(req.get()) != 0) return "CSR carries attributes";
  const X509_NAME* name = X509_REQ_get_subject_name(req.get());
  const std::pair<int, const char*> want[] = {{NID_countryName, "US"},
                                              {NID_stateOrProvinceName, "STATE"},
                                              {NID_localityName, "LOCAL"},
                                              {NID_organizationName, "ORGNIZATION"},
                                              {NID_commonName, "CN"}};
  // Settles the count before the loop, which then reads entries 0 to 4 without checking that they
  // exist.
  if (X509_NAME_entry_count(name) != 5) return "CSR subject does not have five entries";
  for (int i = 0; i < 5; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    // The string type is part of the test: the same letters in a PrintableString are refused.
    // Entries must also come in the order of `want`.
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != want[i].first ||
        ASN1_STRING_type(value) != V_ASN1_UTF8STRING ||
        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                    static_cast<std::size_t>(ASN1_STRING_length(value))) != want[i].second)
      return fmt::format("CSR subject entry {} is not the UTF8String {}", i, want[i].second);
  }
  return std::nullopt;
}

void FakeDeveloperServices::install_certificate_actions() {
  actions_["listAllDevelopmentCerts"] =
      Action{.keys = {{"teamId", Kind::String}}, .run = [](const plist::Dict&, Team* team) {
               plist::Array certs(team->certificates.begin(), team->certificates.end());
               return success(plist::Dict{{"certificates", plist::Value(std::move(certs))}});
             }};
  actions_["submitDevelopmentCSR"] = Action{
      .keys = {{"teamId", Kind::String},
               {"csrContent", Kind::String},
               {"machineName", Kind::String},
               {"machineId", Kind::String}},
      .run = [this](const plist::Dict& keys, Team* team) {
        const std::string pem = *keys.get_string("csrContent");
        if (auto problem = check_csr(pem)) {
          // Added directly because handle() already holds mutex_. The client gets a refusal code,
          // while the test sees the exact cause.
          problems_.push_back(*problem);
          return result_code(7200, "The certificate request is invalid.");
        }
        if (!is_upper_uuid(*keys.get_string("machineId"))) {
          problems_.push_back("machineId is not an upper-case version-4 UUID");
          return result_code(7201, "Invalid machine id.");
        }
        // Counted before the limit is looked at, so a test can tell a refused submission from one
        // that was never made.
        ++submissions_;
        if (team->certificates.size() >= team->cert_limit) {
          plist::Dict refusal =
              result_code(7460,
                          "You already have a current iOS Development certificate or a pending "
                          "certificate request.");
          return refusal;
        }
        // Parsed a second time because check_csr() gives back only a verdict; that it decodes is
        // already known from there.
        BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        OpensslPtr<X509_REQ, X509_REQ_free> req(
            PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
        // One number ties the pair together: it goes into the certificate's serial and into its
        // certificateId, so seed 5 gives CR00000005.
        const int seed = next_id_++;
        const auto expires = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
        auto der = issue_certificate(X509_REQ_get0_pubkey(req.get()), team->id(), expires, seed);
        // d2i_X509() moves the pointer it is given past the data, so it gets a separate one and
        // `der` is left intact for certContent.
        const unsigned char* p = der.data();
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        // Read back from the issued certificate, so the listed serial is the one a client finds by
        // decoding certContent. The integer belongs to `cert`, hence the copy of its bytes.
        const ASN1_INTEGER* sn = X509_get0_serialNumber(cert.get());
        std::vector<std::uint8_t> serial(sn->data, sn->data + sn->length);
        const std::string id = fmt::format("CR{:08d}", seed);
        team->certificates.push_back(plist::Dict{
            {"name", plist::Value("Apple Development: Ana Example")},
            {"certificateId", plist::Value(id)},
            {"serialNumber", plist::Value(serial_text(serial))},
            {"machineId", plist::Value(*keys.get_string("machineId"))},
            {"machineName", plist::Value(*keys.get_string("machineName"))},
            {"certContent", plist::Value(der)},
            {"certificatePlatform", plist::Value("ios")},
            {"certificateType",
             plist::Value(plist::Dict{{"certificateTypeDisplayId", plist::Value("83Q87W3TGH")},
                                      {"name", plist::Value("Apple Development")},
                                      {"platform", plist::Value("ios")},
                                      {"maxActiveCerts", plist::Value(2)}})},
            {"status", plist::Value("Issued")},
            {"statusCode", plist::Value(0)},
            {"expirationDate", plist::Value(plist::Date{expires})},
            {"ownerName", plist::Value("Ana Example")}});
        // The reply holds no certificate, just the request's id and state; a client gets the
        // certContent from listAllDevelopmentCerts.
        return success(plist::Dict{
            {"certRequest", plist::Value(plist::Dict{{"certRequestId", plist::Value(id)},
                                                     {"statusString", plist::Value("Issued")},
                                                     {"csrPlatform", plist::Value("ios")}})}});
      }};
  actions_["revokeDevelopmentCert"] =
      Action{.keys = {{"teamId", Kind::String}, {"serialNumber", Kind::String}},
             .run = [](const plist::Dict& keys, Team* team) {
               const std::string serial = *keys.get_string("serialNumber");
               // A serial number names one certificate: a record planted
               // twice is that certificate listed twice, and goes with it.
               const auto gone = std::erase_if(team->certificates, [&](const plist::Dict& c) {
                 // A planted record without a serial number never matches and is kept. The text
                 // must be exactly as listed, so lower case or added leading zeros find nothing.
                 const std::string* s = c.get_string("serialNumber");
                 return s && *s == serial;
               });
               if (gone == 0)
                 return result_code(7252, "No certificate with serial number " + serial + ".");
               return success(plist::Dict{{"certRequests", plist::Value(plist::Array{})}});
             }};
}

}  // namespace zovazizor::fakes
