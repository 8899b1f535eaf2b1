#include "fakes/fake_grandslam.hpp"

namespace zovazizor::fakes {

FakeGrandSlam::FakeGrandSlam(const TestCa& ca, Expected expected)
    : expected_(std::move(expected)),
      server_([this](const HttpExchange& e) { return handle(e); },
              FakeHttpServer::Options{.tls = &ca}) {}

plist::Dict FakeGrandSlam::url_bag() const {
  return plist::Dict{
      {"gsService", plist::Value(gs_service_url())},
      {"trustedDeviceSecondaryAuth", plist::Value(url("/auth/verify/trusteddevice"))},
      {"validateCode", plist::Value(url("/grandslam/GsService2/validate"))},
      {"midStartProvisioning", plist::Value(url("/grandslam/MidService/startMachineProvisioning"))},
      {"midFinishProvisioning",
       plist::Value(url("/grandslam/MidService/finishMachineProvisioning"))},
  };
}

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

std::vector<plist::Dict> FakeGrandSlam::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::vector<std::string> FakeGrandSlam::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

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
  const Want wants[] = {
      {"Content-Type", "text/x-xml-plist"},
      {"Accept", "text/x-xml-plist"},
      {"X-Mme-Client-Info", expected_.client_info},
      {"User-Agent", expected_.user_agent},
      {"X-Xcode-Version", "27.0 (27A5218g)"},
      {"X-Apple-App-Info", "com.apple.gs.xcode.auth"},
      {"Connection", "close"},
  };
  for (const auto& w : wants) {
    int count = 0;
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
  if (e.method != "POST" || e.target != "/grandslam/GsService2")
    return reject("unexpected " + e.method + " " + e.target);
  if (!e.body.starts_with("<?xml")) return reject("POST body is not an XML property list");
  auto body = plist::parse_xml(e.body);
  if (!body || !body->dict()) return reject("POST body is not a property-list dictionary");
  std::optional<HttpReply> reply;
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(*body->dict());
    if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  if (reply) return *reply;
  return HttpReply::ok(answer_xml(plist::Dict{{"Status", plist::Value(plist::Dict{{"ec", 0}})}}),
                       {{"Content-Type", "text/x-xml-plist"}});
}

}  // namespace zovazizor::fakes
