// Runs the fake anisette server, the fake authentication service and the
// fake developer services for manual tries and the probes' tests. Prints
// their addresses, the developer account's directory id, and the paths of
// the test root, of the developer service's certificate root (profiles and
// development certificates chain to it), of a file holding the account's token and of a file
// holding anisette headers, all in a fresh private folder; serves until
// stdin closes, then removes the folder. Every two-factor code it sends is
// printed as a line "code NNNNNN"; --code makes every code that one.
// The first account is the developer account (its directory id), so a
// session signed in with it reaches the developer services with the token
// the sign-in handed out. The one team is an individual team with a free
// membership.
// "--app-token-failures N[:STATUS]": the first N app-token requests are
// answered with STATUS (503 unless given), as when Apple's server is failing;
// then the number of app-token requests is told on standard error at the end
// ("fake-apple: app-token requests N").
// "--count-developer-requests": the number of requests the developer
// services received (actions and capability changes alike, refused ones
// too; not the connectivity check's HEAD) is told on standard error at the end ("fake-apple:
// developer requests N").
//
// While it serves, a line "pass-two-factor EMAIL" on standard input lets that
// account's next logins through without a code, as for a computer that
// passed two-factor authentication before; answered "ok pass-two-factor" or
// "error WHY". A line "profile-hours N" makes the provisioning profiles
// issued from then on valid for N hours (7 days until then); answered
// "ok profile-hours".
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/dev_pki.hpp"
#include "fakes/fake_anisette.hpp"
#include "fakes/fake_devservices.hpp"
#include "fakes/fake_grandslam.hpp"
#include "fakes/test_ca.hpp"

std::vector<std::string> split_colons(const std::string& spec) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = spec.find(':', start)) != std::string::npos; start = at + 1)
    parts.push_back(spec.substr(start, at - start));
  parts.push_back(spec.substr(start));
  return parts;
}

// "--account EMAIL:PASSWORD[:s2k_fo][:device|:sms]", repeatable.
std::optional<zovazizor::fakes::FakeGrandSlam::Account> parse_account(const std::string& spec) {
  using zovazizor::fakes::FakeGrandSlam;
  const std::vector<std::string> parts = split_colons(spec);
  if (parts.size() < 2) return std::nullopt;
  FakeGrandSlam::Account a{.email = parts[0], .password = parts[1]};
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] == "s2k_fo")
      a.protocol = "s2k_fo";
    else if (parts[i] == "device")
      a.two_factor = FakeGrandSlam::TwoFactor::Device;
    else if (parts[i] == "sms")
      a.two_factor = FakeGrandSlam::TwoFactor::Sms;
    else
      return std::nullopt;
  }
  return a;
}

int main(int argc, char** argv) {
  using namespace zovazizor::fakes;
  // "--tls-name HOST" (repeatable): the servers' certificate also covers
  // HOST, for runs where a private hosts file sends Apple's names here.
  // "--anisette-tls": the anisette server speaks HTTPS too.
  std::vector<std::string> tls_names;
  std::vector<std::string> args;
  bool anisette_tls = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--tls-name" && i + 1 < argc)
      tls_names.emplace_back(argv[++i]);
    else if (std::string(argv[i]) == "--anisette-tls")
      anisette_tls = true;
    else
      args.emplace_back(argv[i]);
  }
  TestCa::name_shared_server(tls_names);
  const TestCa& ca = TestCa::shared();
  std::string pattern = (std::filesystem::temp_directory_path() / "zovazizor-fake-apple-XXXXXX");
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  const auto root = dir / "root.pem";
  const auto token_file = dir / "token";
  const auto headers_file = dir / "anisette-headers.json";
  const auto developer_root = dir / "developer-root.pem";
  std::ofstream(root) << ca.root_pem;
  std::ofstream(developer_root) << DevPki::shared().root_pem;

  FakeAnisetteServer anisette(anisette_tls ? &ca : nullptr);
  FakeGrandSlam grandslam(ca, {FakeAnisetteServer::kClientInfo, FakeAnisetteServer::kUserAgent});
  const std::string adsid = "000123-05-4a5b6c7d-aaaa-bbbb-cccc-0123456789ab";
  bool first_account_added = false;
  bool count_tokens = false;
  bool count_developer_requests = false;
  // "--certificate NAME:MACHINE[:SERIAL]", repeatable: development
  // certificates the team holds already (in this order).
  std::vector<std::vector<std::string>> certificates;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--code" && i + 1 < args.size()) {
      grandslam.set_fixed_code(args[++i]);
      continue;
    }
    if (arg == "--count-developer-requests") {
      count_developer_requests = true;
      continue;
    }
    if (arg == "--app-token-failures" && i + 1 < args.size()) {
      const auto parts = split_colons(args[++i]);
      char* end = nullptr;
      const long n = std::strtol(parts[0].c_str(), &end, 10);
      long status = 503;
      bool ok = parts.size() <= 2 && !parts[0].empty() && *end == '\0' && n >= 0 && n <= 100;
      if (ok && parts.size() == 2) {
        status = std::strtol(parts[1].c_str(), &end, 10);
        ok = !parts[1].empty() && *end == '\0' && status >= 100 && status <= 599;
      }
      if (ok) {
        count_tokens = true;
        grandslam.set_token_faults(
            {.http_failures = static_cast<int>(n), .http_status = static_cast<int>(status)});
        continue;
      }
    }
    if (arg == "--certificate" && i + 1 < args.size()) {
      auto parts = split_colons(args[++i]);
      if (parts.size() == 2 || parts.size() == 3) {
        certificates.push_back(std::move(parts));
        continue;
      }
    }
    auto account =
        arg == "--account" && i + 1 < args.size() ? parse_account(args[++i]) : std::nullopt;
    if (!account) {
      std::cerr << "usage: fake-apple [--account EMAIL:PASSWORD[:s2k_fo][:device|:sms]]... "
                   "[--certificate NAME:MACHINE[:SERIAL]]... [--code CODE] [--tls-name HOST]... "
                   "[--anisette-tls] [--app-token-failures N[:STATUS]] "
                   "[--count-developer-requests]\n";
      return 2;
    }
    if (!first_account_added) account->adsid = adsid;
    first_account_added = true;
    grandslam.add_account(*account);
  }
  // Each two-factor code, as the person would see it on a phone.
  grandslam.on_code([](const std::string& code) { std::cout << "code " << code << std::endl; });
  FakeDeveloperServices developer(
      ca, {.client_info = FakeAnisetteServer::kClientInfo,
           .user_agent = FakeAnisetteServer::kUserAgent,
           .adsid = adsid,
           .token = FakeGrandSlam::token_for(adsid, "com.apple.gs.xcode.auth")});
  using zovazizor::plist::Array;
  using zovazizor::plist::Dict;
  developer.add_team(
      Dict{{"name", "Ana Example"},
           {"teamId", "TEAM123456"},
           {"type", "Individual"},
           {"status", "active"},
           {"memberships", Array{Dict{{"name", "Xcode Free Provisioning Program"}}}}});
  if (!certificates.empty()) developer.set_certificate_limit("TEAM123456", certificates.size() + 2);
  for (std::size_t n = 0; n < certificates.size(); ++n) {
    const auto& c = certificates[n];
    Dict record{{"name", c[0]},
                {"certificateId", "CERT" + std::to_string(n + 1)},
                {"machineName", c[1]},
                {"machineId", "00000000-0000-4000-8000-00000000000" + std::to_string(n % 10)},
                {"certificatePlatform", "ios"},
                {"status", "Issued"}};
    if (c.size() == 3) record.set("serialNumber", c[2]);
    developer.plant_certificate("TEAM123456", std::move(record));
  }
  std::ofstream(token_file) << developer.account().token << "\n";
  std::ofstream(headers_file) << nlohmann::json{{"X-Apple-I-MD", "T1RQLTE="},
                                                {"X-Apple-I-MD-M", "TUFDSElORS1JRA=="},
                                                {"X-Mme-Device-Id",
                                                 "0F8FAD5B-D9CB-469F-A165-70867728950E"}}
                                     .dump();

  std::cout << "anisette " << anisette.url() << "\n"
            << "grandslam " << grandslam.url("/grandslam/GsService2/lookup") << "\n"
            << "auth " << grandslam.url() << "\n"
            << "developer " << developer.base_url() << "\n"
            << "adsid " << developer.account().adsid << "\n"
            << "root " << root.string() << "\n"
            << "token-file " << token_file.string() << "\n"
            << "developer-root " << developer_root.string() << "\n"
            << "anisette-headers " << headers_file.string() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    constexpr std::string_view kProfileHours = "profile-hours ";
    if (line.starts_with(kProfileHours)) {
      const std::string_view text = std::string_view(line).substr(kProfileHours.size());
      long hours = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), hours);
      if (ec == std::errc() && end == text.data() + text.size() && hours > 0) {
        developer.set_profile_lifetime(std::chrono::hours(hours));
        std::cout << "ok profile-hours" << std::endl;
      } else {
        std::cout << "error profile-hours needs a whole number of hours above 0" << std::endl;
      }
      continue;
    }
    constexpr std::string_view kPass = "pass-two-factor ";
    if (line.starts_with(kPass) && grandslam.account(line.substr(kPass.size()))) {
      grandslam.pass_two_factor(line.substr(kPass.size()));
      std::cout << "ok pass-two-factor" << std::endl;
    } else {
      std::cout << "error unknown command or account: " << line << std::endl;
    }
  }
  if (count_tokens)
    std::cerr << "fake-apple: app-token requests " << grandslam.token_requests() << "\n";
  if (count_developer_requests) {
    // The computer's connectivity check (a HEAD of the root page) is no
    // request of the developer services, and comes as often as it polls.
    std::size_t n = 0;
    for (const auto& e : developer.http().exchanges()) n += e.method != "HEAD";
    std::cerr << "fake-apple: developer requests " << n << "\n";
  }
  for (const auto& p : anisette.problems()) std::cerr << "anisette problem: " << p << "\n";
  for (const auto& p : grandslam.problems()) std::cerr << "grandslam problem: " << p << "\n";
  for (const auto& p : developer.problems()) std::cerr << "developer problem: " << p << "\n";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
