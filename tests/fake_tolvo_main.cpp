// fake-tolvo: the simulated Tolvo web service for manual runs and the tool
// tests. Prints "base URL" and "root PATH" (the test root its certificate
// chains to) as its first two lines, then serves until standard input
// closes.
//
//   fake-tolvo [--script FILE] [--tls-name HOST]...
//
// --tls-name: the server's certificate also covers HOST (for runs where a
// private hosts file sends the service's real names here).
//
// The script is a JSON object, every key optional:
//   {"tokens": ["<64 hex>", ...],          tokens accepted from the start
//    "builds": {"<app id>": {...}, ...},   device builds ("tolvo-app" too)
//    "updates": {...}, "apps": {...},      the two list replies
//    "heartbeat": {...},                   the heartbeat's answer
//    "confirmAfterClaims": 2,              a code confirms itself after
//                                          this many pending claims
//    "account": "person@example.com"}
//
// While it serves, each line on standard input is a command, answered by one
// line "ok WORD", "records JSON" or "error WHY":
//   token HEX                  a token the service accepts (as if linked)
//   file PATH FILE             GET of PATH answers FILE's bytes (a build)
//   page PATH FILE             GET of PATH answers FILE as HTML (the site's page)
//   build APP_ID JSON          the device build answered for APP_ID
//   updates JSON | apps JSON | heartbeat JSON   the lists' and heartbeat's answers
//   records                    what it received: install reports, failed
//                              requests, heartbeats, device builds asked for,
//                              files served, the page log, refusals, counts
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "base/json.hpp"
#include "fakes/fake_tolvo.hpp"
#include "fakes/test_ca.hpp"

namespace {

using zovazizor::fakes::FakeTolvo;
using zovazizor::json::Json;

// The next space-separated word of `rest`, taken off it.
std::string next_word(std::string& rest) {
  const auto space = rest.find(' ');
  std::string word = rest.substr(0, space);
  rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
  return word;
}

Json parsed_all(const std::vector<std::string>& bodies) {
  Json out = Json::array();
  for (const auto& b : bodies) {
    auto parsed = zovazizor::json::parse_strict(b);
    out.push_back(parsed ? *parsed : Json(b));
  }
  return out;
}

std::string command(FakeTolvo& tolvo, std::string rest) {
  const std::string word = next_word(rest);
  auto json_arg = [&rest]() { return zovazizor::json::parse_strict(rest); };
  if (word == "token" && !rest.empty()) {
    tolvo.accept_token(rest);
  } else if ((word == "file" || word == "page") && rest.starts_with('/')) {
    const std::string path = next_word(rest);
    if (rest.empty()) return "error " + word + " needs PATH FILE";
    if (word == "file") {
      tolvo.serve_file(path, rest);
    } else {
      std::ifstream in(rest, std::ios::binary);
      std::stringstream html;
      html << in.rdbuf();
      if (!in) return "error cannot read " + rest;
      tolvo.set_page(path, html.str());
    }
  } else if (word == "build") {
    const std::string id = next_word(rest);
    auto body = json_arg();
    if (id.empty() || !body) return "error build needs APP_ID JSON";
    tolvo.set_build(id, body->dump());
  } else if (word == "updates" || word == "apps" || word == "heartbeat") {
    auto body = json_arg();
    if (!body || !body->is_object()) return "error " + word + " needs a JSON object";
    if (word == "updates") tolvo.set_updates(body->dump());
    if (word == "apps") tolvo.set_apps(body->dump());
    if (word == "heartbeat") tolvo.set_heartbeat_reply(body->dump());
  } else if (word == "records") {
    Json counts = Json::object();
    for (auto endpoint :
         {FakeTolvo::kConnect, FakeTolvo::kClaim, FakeTolvo::kRevoke, FakeTolvo::kBuild,
          FakeTolvo::kInstalls, FakeTolvo::kUpdates, FakeTolvo::kApps, FakeTolvo::kRequestFailed,
          FakeTolvo::kHeartbeat, FakeTolvo::kHealth, FakeTolvo::kDownload})
      counts[std::string(endpoint)] = tolvo.count(endpoint);
    Json records{{"installReports", parsed_all(tolvo.install_reports())},
                 {"failedRequests", parsed_all(tolvo.failed_requests())},
                 {"heartbeats", parsed_all(tolvo.heartbeats())},
                 {"builtAppIds", tolvo.built_app_ids()},
                 {"downloads", tolvo.downloads()},
                 {"pageLog", parsed_all(tolvo.page_log())},
                 {"problems", tolvo.problems()},
                 {"counts", counts}};
    return "records " + records.dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    return "error unknown command " + word;
  }
  return "ok " + word;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zovazizor;
  using namespace zovazizor::fakes;
  json::Json script = json::Json::object();
  std::vector<std::string> tls_names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tls-name" && i + 1 < argc) {
      tls_names.emplace_back(argv[++i]);
    } else if (arg == "--script" && i + 1 < argc) {
      const char* file = argv[++i];
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      auto parsed = json::parse_strict(text.str());
      if (!in || !parsed || !parsed->is_object()) {
        std::cerr << "cannot read the script " << file << "\n";
        return 2;
      }
      script = *parsed;
    } else {
      std::cerr << "usage: fake-tolvo [--script FILE] [--tls-name HOST]...\n";
      return 2;
    }
  }

  TestCa::name_shared_server(std::move(tls_names));
  const TestCa& ca = TestCa::shared();
  auto root = std::filesystem::temp_directory_path() /
              ("zovazizor-fake-tolvo-root-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(root) << ca.root_pem;

  FakeTolvo::Options options{.ca = &ca,
                             .confirm_after_claims = script.value("confirmAfterClaims", 2)};
  if (script.contains("account")) options.account = script["account"].get<std::string>();
  FakeTolvo tolvo(options);
  const json::Json tokens = script.value("tokens", json::Json::array());
  for (const auto& t : tokens) tolvo.accept_token(t.get<std::string>());
  const json::Json builds = script.value("builds", json::Json::object());
  for (const auto& [id, build] : builds.items()) tolvo.set_build(id, build.dump());
  if (script.contains("updates")) tolvo.set_updates(script["updates"].dump());
  if (script.contains("apps")) tolvo.set_apps(script["apps"].dump());
  if (script.contains("heartbeat")) tolvo.set_heartbeat_reply(script["heartbeat"].dump());

  std::cout << "base " << tolvo.base() << "\n"
            << "root " << root.string() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto reply = command(tolvo, line);
    std::cout << reply << std::endl;
  }
  for (const auto& p : tolvo.problems()) std::cerr << "refused: " << p << "\n";
  std::filesystem::remove(root);
  return 0;
}
