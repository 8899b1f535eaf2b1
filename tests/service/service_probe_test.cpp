// service-probe against the stand-alone fake-tolvo, both as real processes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/child.hpp"
#include "fakes/temp_dir.hpp"
#include "service/library.hpp"
#include "state/installs.hpp"

namespace {

using zovazizor::testing::bin_dir;
using zovazizor::testing::Child;
using zovazizor::testing::Output;

// The one token the script lists. The tests use a token of 64 other letters to stand for a
// computer that is not linked.
const std::string kToken(64, 'c');

// Each line must be a whole JSON value: parse throws on anything else, an empty line included,
// which fails the test. Empty text gives no entries.
std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Starts a service process of its own for each test and runs the probe against it. Derived
// fixtures change the scripted reply by overriding updates(). That works because SetUp calls it: a
// virtual call from this class's constructor would not reach the override.
class ServiceProbe : public ::testing::Test {
 protected:
  // The service's updates reply.
  virtual std::string updates() const {
    // Only the first entry matches the record that one_installed writes. com.three is in no data
    // folder, so its offer must not show up in a plan.
    return R"({"installs": [
        {"udid": "U1", "appId": "a1", "appName": "One", "bundleId": "com.one",
         "latestBuildId": "b2", "updateAvailable": true},
        {"udid": "U1", "appId": "a3", "appName": "Three", "bundleId": "com.three",
         "updateAvailable": true}]})";
  }

  void SetUp() override {
    // The script must be complete before the service starts, since its path goes on the command
    // line. updates() is spliced in as raw JSON, so an override has to return a whole JSON value.
    std::ofstream(dir / "script.json") << R"({
      "tokens": [")" + kToken + R"("],
      "builds": {"tolvo-app": {"ipaUrl": "https://x.test/tolvo.ipa", "buildId": "t9"}},
      "apps": {"apps": [{"id": "a1", "name": "One", "bundleId": "com.one"},
                        {"id": "a2", "name": "Two", "bundleId": "com.two", "built": false}]},
      "updates": )" + updates() + R"(
    })";
    service.emplace(std::vector<std::string>{(bin_dir() / "fake-tolvo").string(), "--script",
                                             (dir / "script.json").string()},
                    std::vector<std::string>{});
    // Both lines may arrive in one read.
    std::istringstream head(zovazizor::testing::read_until(service->out_fd(), [](const auto& t) {
      // Reading goes on until two line ends have come, so neither line below can be cut short.
      return std::count(t.begin(), t.end(), '\n') >= 2;
    }));
    std::string line;
    std::getline(head, line);
    // Drops the first five characters, the line's label. The min matters when the service printed
    // too little: substr throws for a start past the end, whereas here base becomes empty and the
    // assertion below reports it.
    base = line.substr(std::min<std::size_t>(5, line.size()));
    std::getline(head, line);
    root = line.substr(std::min<std::size_t>(5, line.size()));
    // A fatal failure in SetUp keeps the test body from running, so no probe is started with a
    // useless address.
    ASSERT_TRUE(base.starts_with("https://127.0.0.1:")) << base;
    std::ofstream(dir / "token") << kToken << "\n";
  }

  // Runs one probe to its end and gives its exit status and both output texts. The address and
  // root come first, then the caller's options and command. Standard input is closed even when
  // nothing was written, so a probe that reads its token there meets the end of input instead of
  // waiting.
  Output probe(std::vector<std::string> args, std::string stdin_text = {}) {
    std::vector<std::string> argv = {(bin_dir() / "service-probe").string(), "--base", base, "--ca",
                                     root};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, {});
    child.write_stdin(stdin_text);
    child.close_stdin();
    return child.finish();
  }

  // Members are destroyed in reverse order, so the service's Child goes before the folder holding
  // its script. The Child is optional because its arguments exist only once SetUp has written that
  // script.
  zovazizor::testing::TempDir dir;
  std::optional<Child> service;
  std::string base, root;
};

TEST_F(ServiceProbe, LinksThenListsAndBuildsWithTheNewToken) {
  // The stand-alone service confirms a code after two pending claims.
  const auto token_file = (dir / "linked-token").string();
  Output linked = probe({"link", "--token-out", token_file});
  ASSERT_EQ(linked.status, 0) << linked.err;
  auto lines = json_lines(linked.out);
  // One line gives the code to confirm, the second the outcome.
  ASSERT_EQ(lines.size(), 2u) << linked.out;
  EXPECT_EQ(lines[0]["code"].get<std::string>().size(), 9u);
  EXPECT_EQ(lines[1], nlohmann::json::parse(R"({"linked":true,"account":"person@example.com"})"));
  std::ifstream in(token_file);
  std::string token;
  std::getline(in, token);
  EXPECT_EQ(token.size(), 64u);
  // The token belongs in the file alone and must not leak into the printed output.
  EXPECT_EQ(linked.out.find(token), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  Output apps = probe({"--token-file", token_file, "apps"});
  ASSERT_EQ(apps.status, 0) << apps.err;
  auto app_lines = json_lines(apps.out);
  ASSERT_EQ(app_lines.size(), 2u);
  EXPECT_EQ(app_lines[0]["id"], "a1");
  // The script gives a1 no "built", so the true printed here is the reader's default.
  EXPECT_EQ(app_lines[0]["built"], true);
  EXPECT_EQ(app_lines[1]["built"], false);

  // The token from standard input works as well as from a file.
  Output build = probe({"build", "tolvo-app"}, token + "\n");
  ASSERT_EQ(build.status, 0) << build.err;
  // The scripted build names no bundle id, and the probe prints the missing value as null instead
  // of leaving out the key.
  EXPECT_EQ(json_lines(build.out).at(0),
            nlohmann::json::parse(
                R"({"ipaUrl":"https://x.test/tolvo.ipa","buildId":"t9","bundleId":null})"));
}

TEST_F(ServiceProbe, FailuresPrintTheirDebugText) {
  // The service was never given this token. The probe reports that as a failure with status 1 and
  // the reason on standard error.
  Output unlinked = probe({"apps"}, std::string(64, 'd') + "\n");
  EXPECT_EQ(unlinked.status, 1);
  EXPECT_EQ(unlinked.err, "Unlinked\n");
  // The token is accepted here, but the script has no build called "nope", so the refusal carries
  // the status 404.
  Output missing = probe({"--token-file", (dir / "token").string(), "build", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Refused(404)\n");
  Output reported = probe({"--token-file", (dir / "token").string(), "report", "U1", "a1",
                           "com.one", "--expires", "2025-03-01T13:00:00+01:00", "--build", "b2"});
  EXPECT_EQ(reported.status, 0) << reported.err;
  // No token is given in any form: the health check has to work without one.
  Output health = probe({"health"});
  EXPECT_EQ(health.status, 0) << health.err;
}

// A data folder where One is installed on U1, expiring in a year: an update
// is due, no refresh.
std::filesystem::path one_installed(const std::filesystem::path& dir) {
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  // EXPECT instead of ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_TRUE(zovazizor::state::save_installs(
      data, {{.bundleId = "com.one",
              .appName = "One",
              .udid = "U1",
              .expiresAt = std::chrono::system_clock::now() + std::chrono::hours(24 * 365),
              .ipaUrl = "https://x.test/one.ipa",
              .ipaPath = data / "one.ipa"}}));
  return data;
}

TEST_F(ServiceProbe, PlansTheScriptedUpdateWithoutInstallingIt) {
  const auto data = one_installed(dir.path());
  const std::string token = (dir / "token").string();
  Output planned =
      probe({"--token-file", token, "plan", "--data-dir", data.string(), "--signed-in"});
  ASSERT_EQ(planned.status, 0) << planned.err;
  // The key joins the app id, the phone and the offered build. The comparison covers the whole
  // output, so it also shows that a3, which is not installed, was left out.
  EXPECT_EQ(json_lines(planned.out),
            std::vector{nlohmann::json::parse(
                R"({"kind":"update","key":"update:a1:U1:b2","udid":"U1","bundleId":"com.one"})")});
  // Signed out, or with automatic updates off, nothing is planned.
  for (std::vector<std::string> more :
       {std::vector<std::string>{},
        std::vector<std::string>{"--signed-in", "--auto-update", "off"}}) {
    // The first round leaves out --signed-in, the second has it but turns automatic updates off.
    // An empty plan is not a failure: the status stays 0 and nothing is printed.
    std::vector<std::string> args = {"--token-file", token, "plan", "--data-dir", data.string()};
    args.insert(args.end(), more.begin(), more.end());
    Output none = probe(args);
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");
  }
  Output told = probe({"--token-file", token, "request-failed", "U1", "a1", "It broke."});
  EXPECT_EQ(told.status, 0) << told.err;
  EXPECT_EQ(json_lines(told.out).at(0), nlohmann::json::parse(R"({"reported":true})"));
}

// The service lists One's update 520 times, under two app ids, and a
// request for Two thirty times.
class ServiceProbeRepeats : public ServiceProbe {
 protected:
  std::string updates() const override {
    std::string list;
    // Entries 0 to 499 come under a1 and the last 20 under a9, all for the same bundle, phone and
    // build.
    for (int n = 0; n < 520; ++n)
      list += std::string(n ? "," : "") + R"({"udid": "U1", "appId": ")" + (n < 500 ? "a1" : "a9") +
              R"(", "appName": "One", "bundleId": "com.one", "latestBuildId": "b2",
              "updateAvailable": true})";
    // And Two is asked for on U1 thirty times, the last asking the latest.
    std::string asked;
    // The minutes run from 12:00 to 12:29, so each entry is a different ask and the last is the
    // newest. Doubled braces are literal ones to fmt.
    for (int n = 0; n < 30; ++n)
      asked += fmt::format(
          R"({}{{"udid": "U1", "appId": "a2", "appName": "Two", "bundleId": "com.two",
              "requestedAt": "2025-03-01T12:{:02}:00Z"}})",
          n ? "," : "", n);
    return R"({"installs": [)" + list + R"(], "requests": [)" + asked + "]}";
  }
};

TEST_F(ServiceProbeRepeats, PlansOneUpdateForAnAppListedOverAndOver) {
  const auto data = one_installed(dir.path());
  Output planned = probe({"--token-file", (dir / "token").string(), "plan", "--data-dir",
                          data.string(), "--signed-in"});
  ASSERT_EQ(planned.status, 0) << planned.err;
  auto lines = json_lines(planned.out);
  // Sorting by text makes the check independent of the order printed. The dumped keys are in
  // alphabetical order, so bundleId decides: com.one comes before com.two.
  std::ranges::sort(lines, {}, [](const nlohmann::json& j) { return j.dump(); });
  // The update goes under a1, the first id listed, and the request under its newest ask, 12:29.
  EXPECT_EQ(lines, (std::vector{nlohmann::json::parse(R"({"kind":"update","key":"update:a1:U1:b2",
                           "udid":"U1","bundleId":"com.one"})"),
                                nlohmann::json::parse(R"({"kind":"request",
                           "key":"request:a2:U1:2025-03-01T12:29:00Z","udid":"U1",
                           "bundleId":"com.two"})")}));
}

// More requests than a pass keeps, each for another app: the probe plans
// from the reply as the pass keeps it.
class ServiceProbeLongReply : public ServiceProbe {
 protected:
  std::string updates() const override {
    std::string asked;
    // The <= makes one entry more than is kept: ids run from a0 to a{kRequestsKept}, and only the
    // last has to go.
    for (std::size_t n = 0; n <= zovazizor::service::kRequestsKept; ++n)
      asked += fmt::format(R"({}{{"udid": "U1", "appId": "a{}", "appName": "A", "bundleId":
              "com.a{}", "requestedAt": "2025-03-01T12:00:00Z"}})",
                           n ? "," : "", n, n);
    return R"({"requests": [)" + asked + "]}";
  }
};

TEST_F(ServiceProbeLongReply, PlansFromTheReplyAsThePassKeepsIt) {
  const auto data = one_installed(dir.path());
  Output planned = probe({"--token-file", (dir / "token").string(), "plan", "--data-dir",
                          data.string(), "--signed-in"});
  ASSERT_EQ(planned.status, 0) << planned.err;
  const auto lines = json_lines(planned.out);
  ASSERT_EQ(lines.size(), zovazizor::service::kRequestsKept);
  // Lines are compared unsorted here: the plan follows the reply's order, so the last line is the
  // last request kept and the cut fell on the end of the list.
  EXPECT_EQ(lines.back()["key"], fmt::format("request:a{}:U1:2025-03-01T12:00:00Z",
                                             zovazizor::service::kRequestsKept - 1));
}

}  // namespace
