// signin-probe against the stand-alone fake-apple, both as real processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakes/child.hpp"

namespace zovazizor {
namespace {

using testing::bin_dir;
using testing::Child;
using testing::Output;

std::vector<std::string> with_program(std::vector<std::string> args) {
  args.insert(args.begin(), (bin_dir() / "fake-apple").string());
  return args;
}

// fake-apple's addresses, read from its first lines.
struct FakeApple {
  Child process;
  std::string anisette, auth, root, developer, adsid;

  explicit FakeApple(std::vector<std::string> args = {})
      : process(with_program(std::move(args)), {}) {
    std::string text = testing::read_until(process.out_fd(), [](const std::string& t) {
      return t.find("root ") != std::string::npos && t.ends_with("\n");
    });
    std::istringstream lines(text);
    std::string key, value;
    while (lines >> key >> value) {
      if (key == "anisette") anisette = value;
      if (key == "auth") auth = value;
      if (key == "root") root = value;
      if (key == "developer") developer = value;
      if (key == "adsid") adsid = value;
    }
  }
};

std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

Output run_probe(const FakeApple& apple, bool keyring) {
  std::vector<std::string> argv = {(bin_dir() / "signin-probe").string(),
                                   "anisette",
                                   "--auth-url",
                                   apple.auth,
                                   "--anisette-url",
                                   apple.anisette,
                                   "--ca",
                                   apple.root};
  if (keyring) argv.push_back("--keyring");
  Child probe(argv, {});
  probe.close_stdin();
  return probe.finish();
}

TEST(SigninProbe, ProvisionsAgainstTheSimulatedServices) {
  FakeApple apple;
  ASSERT_FALSE(apple.auth.empty());
  auto out = run_probe(apple, false);
  ASSERT_EQ(out.status, 0) << out.err;
  auto lines = json_lines(out.out);
  ASSERT_EQ(lines.size(), 3u) << out.out;
  EXPECT_EQ(lines[0]["userAgent"], "akd/1.0 CFNetwork/808.1.4");
  EXPECT_EQ(lines[1]["provisioned"], true);
  EXPECT_EQ(lines[1]["deviceId"].get<std::string>().size(), 36u);
  EXPECT_EQ(lines[2]["headers"]["X-Mme-Device-Id"], 36);
  EXPECT_GT(lines[2]["headers"]["X-Apple-I-MD"].get<int>(), 0);
  // Values never leave the probe.
  EXPECT_THAT(out.out, ::testing::Not(::testing::HasSubstr("OTP-")));

  // An unreachable authentication service is an error with its text.
  FakeApple other;
  other.auth = "https://127.0.0.1:1";
  auto failed = run_probe(other, false);
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, ::testing::HasSubstr("Failed to fetch URL Bag"));
}

// The password goes in on standard input, never as an argument; further
// lines answer the prompts.
Output run_login(const FakeApple& apple, const std::string& email, const std::string& input,
                 std::vector<std::string> extra = {}) {
  std::string command = "printf '%s' '" + input + "' | '" + (bin_dir() / "signin-probe").string() +
                        "' login '" + email + "' --auth-url '" + apple.auth + "' --anisette-url '" +
                        apple.anisette + "' --ca '" + apple.root + "'";
  for (const auto& e : extra) command += " '" + e + "'";
  Child probe({"/bin/sh", "-c", command}, {});
  probe.close_stdin();
  return probe.finish();
}

TEST(SigninProbe, LoginRunsToTheAppToken) {
  FakeApple apple({"--account", "anna@example.com:pw", "--account",
                   "dev@example.com:pw:s2k_fo:device", "--account", "sms@example.com:pw:sms",
                   "--code", "424242"});
  auto plain = run_login(apple, "anna@example.com", "pw\n");
  ASSERT_EQ(plain.status, 0) << plain.err;
  auto lines = json_lines(plain.out);
  ASSERT_EQ(lines.size(), 1u) << plain.out;
  EXPECT_EQ(lines[0]["appToken"]["app"], "com.apple.gs.xcode.auth");
  EXPECT_EQ(lines[0]["appToken"]["duration"], 1800);
  // The token text never leaves the probe.
  EXPECT_THAT(plain.out, ::testing::Not(::testing::HasSubstr("token-")));

  auto sms = run_login(apple, "sms@example.com", "pw\n", {"--code", "424242"});
  ASSERT_EQ(sms.status, 0) << sms.err;
  lines = json_lines(sms.out);
  ASSERT_EQ(lines.size(), 2u) << sms.out;
  EXPECT_EQ(lines[0]["prompt"]["sentBySms"], true);
  EXPECT_EQ(lines[0]["prompt"]["phoneNumbers"].size(), 2u);
  EXPECT_TRUE(lines[1].contains("appToken"));

  // A device prompt answered from standard input: a wrong code, then the end
  // of the input, which cancels.
  auto device = run_login(apple, "dev@example.com", "pw\n000000\n");
  EXPECT_EQ(device.status, 1);
  lines = json_lines(device.out);
  ASSERT_EQ(lines.size(), 2u) << device.out;
  EXPECT_TRUE(lines[1]["prompt"]["note"].get<std::string>().starts_with("-21669"));
  EXPECT_THAT(device.err, ::testing::HasSubstr("No 2FA code provided, aborting"));

  auto wrong = run_login(apple, "anna@example.com", "nope\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.err, ::testing::HasSubstr("GrandSlam error during proof login request"));
}

// A run of the program's own sign-in through the probe: the password and any
// answers go in on standard input.
Output run_signin(const FakeApple& apple, std::vector<std::string> args, const std::string& input) {
  std::vector<std::string> argv = {(bin_dir() / "signin-probe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const std::string& option :
       {std::string("--auth-url"), apple.auth, std::string("--ca"), apple.root})
    argv.push_back(option);
  Child probe(argv, {});
  probe.write_stdin(input);
  probe.close_stdin();
  return probe.finish();
}

std::vector<std::string> states(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.contains("signIn")) out.push_back(l["signIn"]["state"]);
  return out;
}

TEST(SigninProbe, SignInMovesPastARefusedServerAndAnswersTheCode) {
  FakeApple apple({"--account", "dev@example.com:pw:device", "--code", "424242"});
  auto out = run_signin(apple,
                        {"sign-in", "dev@example.com", "--anisette-url", "http://127.0.0.1:1",
                         "--anisette-url", apple.anisette + "/", "--code", "424242"},
                        "pw\n");
  ASSERT_EQ(out.status, 0) << out.err;
  auto lines = json_lines(out.out);
  EXPECT_EQ(states(lines),
            (std::vector<std::string>{"signingIn", "needsCode", "signingIn", "signedIn"}))
      << out.out;
  // Each status as the window's snapshot shows it.
  EXPECT_EQ(lines.at(0)["signIn"],
            nlohmann::json::parse(R"({"state":"signingIn","email":"dev@example.com",
                "message":null,"phoneNumbers":[],"codeSentBySms":false})"));
  ASSERT_TRUE(lines.back().contains("account")) << out.out;
  EXPECT_EQ(lines.back()["account"], (nlohmann::json{{"email", "dev@example.com"},
                                                     {"adsid", apple.adsid},
                                                     {"anisetteServer", apple.anisette}}));
  EXPECT_THAT(out.out, ::testing::Not(::testing::HasSubstr("token-")));

  // A wrong password: the failed status, and its sentence as the error.
  auto wrong =
      run_signin(apple, {"sign-in", "dev@example.com", "--anisette-url", apple.anisette}, "nope\n");
  EXPECT_EQ(wrong.status, 1);
  lines = json_lines(wrong.out);
  EXPECT_EQ(states(lines), (std::vector<std::string>{"signingIn", "failed"})) << wrong.out;
  ASSERT_FALSE(lines.empty());
  // The sentence ends the error output (the log lines go before it).
  EXPECT_TRUE(
      wrong.err.ends_with("\n" + lines.back()["signIn"]["message"].get<std::string>() + "\n"))
      << wrong.err;
}

TEST(SigninProbe, TheWindowsSignInReadsTheTeamAndItsTier) {
  FakeApple apple({"--account", "anna@example.com:pw"});
  auto out = run_signin(apple,
                        {"sign-in", "Anna@Example.com ", "--anisette-url", apple.anisette,
                         "--developer-url", apple.developer},
                        "pw\n");
  ASSERT_EQ(out.status, 0) << out.err;
  auto lines = json_lines(out.out);
  EXPECT_EQ(states(lines), (std::vector<std::string>{"signingIn", "signedIn"})) << out.out;
  ASSERT_TRUE(lines.back().contains("account")) << out.out;
  const auto& account = lines.back()["account"];
  EXPECT_EQ(account["email"], "anna@example.com");
  EXPECT_EQ(account["team"], "TEAM123456");
  EXPECT_EQ(account["names"], nlohmann::json::array({"xcode free provisioning program"}));
  EXPECT_EQ(account["tier"], "Free");
}

TEST(SigninProbe, CertificatesAreListedAndOneRevoked) {
  FakeApple apple({"--account", "anna@example.com:pw", "--certificate", "ours:Tolvo Zovazedez:S1",
                   "--certificate", "mac:Ana's Mac:S2", "--certificate",
                   "unnumbered:Tolvo Zovazedez"});
  const std::vector<std::string> common = {"anna@example.com", "--anisette-url", apple.anisette,
                                           "--developer-url", apple.developer};
  auto command = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = {"certificates"};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), tail.begin(), tail.end());
    return run_signin(apple, args, "pw\n");
  };
  auto list = command({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "{\"name\":\"ours\",\"machineName\":\"Tolvo Zovazedez\",\"serialNumber\":\"S1\","
            "\"madeByZovazizor\":true}\n"
            "{\"name\":\"mac\",\"machineName\":\"Ana's Mac\",\"serialNumber\":\"S2\","
            "\"madeByZovazizor\":false}\n"
            "{\"name\":\"unnumbered\",\"machineName\":\"Tolvo Zovazedez\",\"serialNumber\":null,"
            "\"madeByZovazizor\":true}\n");

  auto revoke = command({"revoke", "S2"});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "{\"revoked\":\"S2\"}\n");
  auto after = command({"list"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(json_lines(after.out).size(), 2u);
  EXPECT_EQ(after.out.find("S2"), std::string::npos);

  // Without the developer services' address the command line is refused.
  auto refused = run_signin(
      apple, {"certificates", "anna@example.com", "--anisette-url", apple.anisette, "list"},
      "pw\n");
  EXPECT_EQ(refused.status, 2);
}

// Runs only inside run_with_keyring.sh (a private keyring on a private bus).
TEST(SigninProbe, ASecondKeyringRunReusesTheIdentity) {
  if (!std::getenv("ZV_REAL_KEYRING")) GTEST_SKIP() << "needs a private Secret Service";
  FakeApple apple;
  auto first = run_probe(apple, true);
  ASSERT_EQ(first.status, 0) << first.err;
  auto second = run_probe(apple, true);
  ASSERT_EQ(second.status, 0) << second.err;
  auto a = json_lines(first.out);
  auto b = json_lines(second.out);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(a[1]["provisioned"], true);
  EXPECT_EQ(b[1]["provisioned"], false);
  EXPECT_EQ(a[1]["deviceId"], b[1]["deviceId"]);
}

}  // namespace
}  // namespace zovazizor
