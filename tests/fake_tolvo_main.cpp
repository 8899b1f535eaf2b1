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
  }
  for (const auto& p : tolvo.problems()) std::cerr << "refused: " << p << "\n";
  std::filesystem::remove(root);
  return 0;
}
