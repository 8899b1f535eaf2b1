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

// The program's path goes in front because the child's argument list starts with the program
// itself. `args` is taken by value, so the insertion does not touch the caller's list.
std::vector<std::string> with_program(std::vector<std::string> args) {
  args.insert(args.begin(), (bin_dir() / "fake-apple").string());
  return args;
}

// fake-apple's addresses, read from its first lines.
struct FakeApple {
  Child process;
  std::string anisette, auth, root;

  explicit FakeApple(std::vector<std::string> args = {})
      : process(with_program(std::move(args)), {}) {
    // Waits for the "root" line and for a final newline. Without the newline check a read that
    // stopped in the middle of the line would give a cut-off path.
    std::string text = testing::read_until(process.out_fd(), [](const std::string& t) {
      return t.find("root ") != std::string::npos && t.ends_with("\n");
    });
    std::istringstream lines(text);
    std::string key, value;
    // Takes the text as pairs of words and ignores keys it does not know. An address that was
    // never printed stays empty, which is why the first test checks `auth` before using it.
    while (lines >> key >> value) {
      if (key == "anisette") anisette = value;
      if (key == "auth") auth = value;
      if (key == "root") root = value;
    }
  }
};

// Expects one JSON value per line. A line that is not JSON, even an empty one, makes `parse`
// throw, which fails the test that called it.
std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Passes the arguments as a list without a shell, so paths need no quoting. `apple` has to stay
// alive during the run, as the probe talks to its process.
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
  // Nothing is typed in this mode; with its input closed, the probe would meet the end of the
  // input instead of waiting for the test.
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
  // The probe prints header lengths instead of the values: 36 here is a number, equal to the
  // length of the device ID checked above.
  EXPECT_EQ(lines[2]["headers"]["X-Mme-Device-Id"], 36);
  EXPECT_GT(lines[2]["headers"]["X-Apple-I-MD"].get<int>(), 0);
  // Values never leave the probe.
  EXPECT_THAT(out.out, ::testing::Not(::testing::HasSubstr("OTP-")));

  // An unreachable authentication service is an error with its text.
  FakeApple other;
  // Only the authentication address is replaced; the anisette address and the root stay good, so
  // the failure can come from nothing else. Port 1 on the loopback address is expected to have no
  // listener.
  other.auth = "https://127.0.0.1:1";
  auto failed = run_probe(other, false);
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, ::testing::HasSubstr("Failed to fetch URL Bag"));
}

// The password goes in on standard input, never as an argument; further
// lines answer the prompts.
Output run_login(const FakeApple& apple, const std::string& email, const std::string& input,
                 std::vector<std::string> extra = {}) {
  // A shell builds the pipe that feeds the probe. `printf '%s'` passes the input on without
  // reading escapes or percent signs in it. Each value stands in single quotes, so none may
  // contain a single quote itself. The pipeline's exit status is that of its last command, the
  // probe, so callers can check it as if they had started the probe directly.
  std::string command = "printf '%s' '" + input + "' | '" + (bin_dir() / "signin-probe").string() +
                        "' login '" + email + "' --auth-url '" + apple.auth + "' --anisette-url '" +
                        apple.anisette + "' --ca '" + apple.root + "'";
  for (const auto& e : extra) command += " '" + e + "'";
  Child probe({"/bin/sh", "-c", command}, {});
  // Closes the shell's own input; the probe reads from the pipe and reaches its end after the last
  // line of `input`.
  probe.close_stdin();
  return probe.finish();
}

TEST(SigninProbe, LoginRunsToTheAppToken) {
  // One server holds all three accounts, so the runs below differ only in the account and the
  // input. The code given here is the one the SMS run answers with.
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

  // The code comes as an argument, so standard input holds just the password. The prompt is still
  // printed, which gives two lines: the prompt, then the token.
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
  // "pw" is the password and "000000" answers the first prompt. The wrong code brings a second
  // prompt whose note starts with -21669, and the input ends there. So both lines are prompts, no
  // token follows, and the exit status is 1.
  EXPECT_EQ(device.status, 1);
  lines = json_lines(device.out);
  ASSERT_EQ(lines.size(), 2u) << device.out;
  EXPECT_TRUE(lines[1]["prompt"]["note"].get<std::string>().starts_with("-21669"));
  EXPECT_THAT(device.err, ::testing::HasSubstr("No 2FA code provided, aborting"));

  auto wrong = run_login(apple, "anna@example.com", "nope\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.err, ::testing::HasSubstr("GrandSlam error during proof login request"));
}

// Runs only inside run_with_keyring.sh (a private keyring on a private bus).
TEST(SigninProbe, ASecondKeyringRunReusesTheIdentity) {
  // Skipped unless the variable is set, so an ordinary test run does not write to the person's own
  // keyring.
  if (!std::getenv("ZV_REAL_KEYRING")) GTEST_SKIP() << "needs a private Secret Service";
  FakeApple apple;
  auto first = run_probe(apple, true);
  ASSERT_EQ(first.status, 0) << first.err;
  // A new process against the same server: what it knows of the first run has to come from the
  // keyring.
  auto second = run_probe(apple, true);
  ASSERT_EQ(second.status, 0) << second.err;
  auto a = json_lines(first.out);
  auto b = json_lines(second.out);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(a[1]["provisioned"], true);
  // False here, with the device ID equal to the first run's, shows that the stored identity was
  // read back and not made anew.
  EXPECT_EQ(b[1]["provisioned"], false);
  EXPECT_EQ(a[1]["deviceId"], b[1]["deviceId"]);
}

}  // namespace
}  // namespace zovazizor
