#include "fakes/fake_devservices.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace zovazizor::fakes {

namespace {

using Kind = plist::Value::Kind;

constexpr std::string_view kPrefix = "/services/QH65B2/";
constexpr std::string_view kSuffix = ".action?clientId=XABBG36SBA";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int count_fields(const Fields& fields, std::string_view name) {
  return static_cast<int>(
      std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return iequals(f.first, name); }));
}

// 8-4-4-4-12 upper-case hex digits, version 4, RFC 4122 variant.
bool is_upper_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return s[14] == '4' && std::string_view("89AB").find(s[19]) != std::string_view::npos;
}

plist::Dict result_code(std::int64_t code, std::string user_string) {
  return plist::Dict{{"resultCode", plist::Value(code)},
                     {"userString", plist::Value(std::move(user_string))},
                     {"resultString", plist::Value("Refused")}};
}

}  // namespace

FakeDeveloperServices::FakeDeveloperServices(const TestCa& ca, Account account)
    : account_(std::move(account)),
      server_([this](const HttpExchange& e) { return handle(e); },
              FakeHttpServer::Options{.tls = &ca}) {
  actions_["listTeams"] = Action{
      .platform = false, .keys = {}, .team_bound = false, .run = [this](const plist::Dict&, Team*) {
        plist::Array teams;
        for (const auto& t : teams_) teams.emplace_back(t.record);
        return success(plist::Dict{{"teams", plist::Value(std::move(teams))}});
      }};
  actions_["listDevices"] = Action{
      .keys = {{"teamId", Kind::String}}, .run = [](const plist::Dict&, Team* team) {
        plist::Array devices(team->devices.begin(), team->devices.end());
        return success(plist::Dict{{"devices", plist::Value(std::move(devices))}});
      }};
  actions_["addDevice"] = Action{
      .keys = {{"teamId", Kind::String}, {"name", Kind::String}, {"deviceNumber", Kind::String}},
      .run = [this](const plist::Dict& keys, Team* team) {
        const std::string& udid = *keys.get_string("deviceNumber");
        for (const auto& d : team->devices)
          if (iequals(*d.get_string("deviceNumber"), udid))
            return result_code(35, fmt::format("A device with number '{}' already exists on this team.", udid));
        plist::Dict device{{"deviceId", plist::Value(fmt::format("DV{:08d}", next_device_++))},
                           {"name", plist::Value(*keys.get_string("name"))},
                           {"deviceNumber", plist::Value(udid)},
                           {"devicePlatform", plist::Value("ios")},
                           {"status", plist::Value("c")}};
        team->devices.push_back(device);
        return success(plist::Dict{{"device", plist::Value(std::move(device))}});
      }};
}

plist::Dict FakeDeveloperServices::success(plist::Dict result) {
  plist::Dict out{{"creationTimestamp", plist::Value(plist::Date{std::chrono::system_clock::now()})},
                  {"resultCode", plist::Value(0)},
                  {"userLocale", plist::Value("en_US")},
                  {"protocolVersion", plist::Value("QH65B2")}};
  for (auto& [k, v] : result) out.set(k, v);
  return out;
}

void FakeDeveloperServices::add_team(plist::Dict team) {
  std::lock_guard lock(mutex_);
  teams_.push_back(Team{std::move(team), {}});
}

void FakeDeveloperServices::add_device(const std::string& team_id, std::string udid,
                                       std::string name) {
  std::lock_guard lock(mutex_);
  for (auto& t : teams_)
    if (*t.record.get_string("teamId") == team_id)
      t.devices.push_back(plist::Dict{
          {"deviceId", plist::Value(fmt::format("DV{:08d}", next_device_++))},
          {"name", plist::Value(std::move(name))},
          {"deviceNumber", plist::Value(std::move(udid))},
          {"devicePlatform", plist::Value("ios")},
          {"status", plist::Value("c")}});
}

std::vector<plist::Dict> FakeDeveloperServices::devices(const std::string& team_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : teams_)
    if (*t.record.get_string("teamId") == team_id) return t.devices;
  return {};
}

void FakeDeveloperServices::set_fault(const std::string& action, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[action] = std::move(fault);
}

void FakeDeveloperServices::clear_fault(const std::string& action) {
  std::lock_guard lock(mutex_);
  faults_.erase(action);
}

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

std::vector<std::string> FakeDeveloperServices::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

HttpReply FakeDeveloperServices::reject(std::string problem) {
  std::lock_guard lock(mutex_);
  problems_.push_back(problem);
  return HttpReply::with_status(400, problem);
}

HttpReply FakeDeveloperServices::answer(const plist::Dict& dict, int status) {
  return HttpReply::with_status(status, plist::to_xml(plist::Value(dict)),
                                {{"Content-Type", "text/x-xml-plist"}});
}

std::optional<std::string> FakeDeveloperServices::check_headers(const HttpExchange& e) const {
  struct Want {
    const char* name;
    std::string value;
  };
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
  for (const char* name : {"X-Apple-I-MD", "X-Apple-I-MD-M", "X-Mme-Device-Id"}) {
    if (int n = count_fields(e.fields, name); n != 1)
      return fmt::format("anisette header {} sent {} times", name, n);
    if (e.field(name).empty()) return fmt::format("anisette header {} is empty", name);
  }
  return std::nullopt;
}

std::optional<std::string> FakeDeveloperServices::check_body(const plist::Dict& body,
                                                            const KeySpec& keys) {
  auto it = body.begin();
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
    std::lock_guard lock(mutex_);
    if (!request_ids_.insert(*request_id->string()).second) return "requestId repeated";
  }
  const plist::Value* locale = next("userLocale");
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
  if (it != body.end()) return fmt::format("unexpected key {}", it->first);
  return std::nullopt;
}

HttpReply FakeDeveloperServices::apply_fault(const Fault& fault, plist::Dict normal) {
  using K = Fault::Kind;
  switch (fault.kind) {
    case K::Status:
      return fault.answer ? answer(*fault.answer, fault.status)
                          : HttpReply::with_status(fault.status, "Service unavailable");
    case K::HtmlOk:
      return HttpReply::ok("<!DOCTYPE html><html><body><h1>Service unavailable</h1></body></html>",
                           {{"Content-Type", "text/html"}});
    case K::Garbage:
      return HttpReply::garbage("\x01\x02 not http at all\r\n\r\n");
    case K::NoResultCode:
      normal.erase("resultCode");
      return answer(normal);
    case K::ResultCodeString:
      normal.set("resultCode", plist::Value("0"));
      return answer(normal);
    case K::UserStringNumber:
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
  return answer(normal);
}

HttpReply FakeDeveloperServices::handle(const HttpExchange& e) {
  if (e.method != "POST") return reject("unexpected method " + e.method);
  std::string_view target = e.target;
  if (!target.starts_with(kPrefix) || !target.ends_with(kSuffix))
    return reject("unexpected target " + e.target);
  target.remove_prefix(kPrefix.size());
  target.remove_suffix(kSuffix.size());
  const bool ios = target.starts_with("ios/");
  if (ios) target.remove_prefix(4);
  const std::string name(target);

  if (e.field("X-Apple-GS-Token") != account_.token ||
      e.field("X-Apple-I-Identity-Id") != account_.adsid ||
      count_fields(e.fields, "X-Apple-GS-Token") != 1 ||
      count_fields(e.fields, "X-Apple-I-Identity-Id") != 1)
    return HttpReply::with_status(401, "Unauthorized");
  if (auto problem = check_headers(e)) return reject(*problem);
  if (!e.body.starts_with("<?xml")) return reject("body is not an XML property list");
  auto parsed = plist::parse_xml(e.body);
  if (!parsed || !parsed->dict()) return reject("body is not a property-list dictionary");
  const plist::Dict& body = *parsed->dict();

  auto action = actions_.find(name);
  if (action == actions_.end()) {
    if (auto problem = check_body(body, {})) return reject(*problem);
    return answer(result_code(3, "The action " + name + " is not known."));
  }
  if (ios != action->second.platform)
    return reject(fmt::format("{} sent {} a platform segment", name, ios ? "with" : "without"));
  if (auto problem = check_body(body, action->second.keys)) return reject(*problem);

  plist::Dict keys;
  for (auto it = std::next(body.begin(), 4); it != body.end(); ++it) keys.set(it->first, it->second);

  std::lock_guard lock(mutex_);
  requests_.push_back(Request{name, keys, e.fields});
  Team* team = nullptr;
  if (action->second.team_bound) {
    for (auto& t : teams_)
      if (*t.record.get_string("teamId") == *keys.get_string("teamId")) team = &t;
    if (!team)
      return answer(result_code(1100, "No team with ID '" + *keys.get_string("teamId") + "'."));
  }
  auto fault = faults_.find(name);
  if (fault != faults_.end() && fault->second.kind == Fault::Kind::Scripted)
    return apply_fault(fault->second, {});
  plist::Dict normal = action->second.run(keys, team);
  if (fault != faults_.end()) return apply_fault(fault->second, std::move(normal));
  return answer(normal);
}

}  // namespace zovazizor::fakes
