/*
 * Checks the command-line layer the probes share, at three depths. The ProbeArgs tests hand word
 * lists to the parser and look at the values or the exact error text. The ProbeMain tests call the
 * common main in this process with a stub body, capturing both output streams, to pin down how a
 * result, an error or an exception becomes text and an exit status. The last test starts the built
 * programs themselves, so it needs them in the test binary folder.
 */
#include "tools/probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/child.hpp"

namespace zovazizor::probe {
namespace {

// The third field lets an option be repeated: --chain may come twice and keeps both values in
// order, while a second --key is refused. The named entries are the shared options that common()
// reads back.
constexpr Option kOptions[] = {
    {"--key", "FILE"},
    {"--chain", "FILE", true},
    kCa,
    kDataDir,
    kAuthUrl,
    kAnisetteUrl,
    kDeveloperUrl,
    kBase,
    kAdsid,
    kTokenFile,
    kKeyring,
};

// The default limits accept zero to two positionals, so a test about options alone need not supply
// any.
Result<Args> parse_words(std::vector<std::string> words, std::size_t min = 0, std::size_t max = 2) {
  return parse(words, kOptions, min, max);
}

TEST(ProbeArgs, ReadsValuesFlagsRepeatsAndPositionalsInAnyOrder) {
  auto args = parse_words(
      {"a", "--key", "k.pem", "--chain=one.pem", "--keyring", "--chain", "two.pem", "b"});
  ASSERT_TRUE(args) << args.error().one_line();
  EXPECT_EQ(args->get("--key"), "k.pem");
  EXPECT_EQ(args->all("--chain"), (std::vector<std::string>{"one.pem", "two.pem"}));
  EXPECT_TRUE(args->has("--keyring"));
  EXPECT_FALSE(args->has("--ca"));
  EXPECT_EQ(args->get("--ca"), std::nullopt);
  EXPECT_EQ(args->positional(), (std::vector<std::string>{"a", "b"}));
}

// An option that needs a value takes the next word whatever it looks like, so --odd-name becomes
// the value of --key instead of an unknown option. The "--" itself is dropped, and the --keyring
// after it is a positional, leaving the flag unset.
TEST(ProbeArgs, DoubleDashEndsOptionsAndAValueMayLookLikeAnOption) {
  auto args = parse_words({"--key", "--odd-name", "--", "--keyring"});
  ASSERT_TRUE(args) << args.error().one_line();
  EXPECT_EQ(args->get("--key"), "--odd-name");
  EXPECT_FALSE(args->has("--keyring"));
  EXPECT_EQ(args->positional(), (std::vector<std::string>{"--keyring"}));
}

TEST(ProbeArgs, RefusesMalformedCommandLines) {
  const struct {
    std::vector<std::string> words;
    std::size_t min;
    // The whole one-line message is compared, so rewording a parser error means changing it here
    // too.
    std::string error;
  } cases[] = {
      {{"--nope"}, 0, "unknown option --nope"},
      {{"--key"}, 0, "--key needs FILE"},
      {{"--key", "a", "--key", "b"}, 0, "--key given twice"},
      {{"--keyring=yes"}, 0, "--keyring takes no value"},
      {{}, 1, "too few arguments"},
      {{"a", "b", "c"}, 0, "too many arguments"},
  };
  for (const auto& c : cases) {
    auto args = parse_words(c.words, c.min);
    ASSERT_FALSE(args) << c.error;
    EXPECT_EQ(args.error().one_line(), c.error);
  }
}

// The adsid stays text: "000123" keeps its leading zeros, which a number would lose.
TEST(ProbeArgs, SharedOptionsAreReadOneWay) {
  auto args =
      parse_words({"--ca", "roots.pem", "--data-dir", "/d", "--auth-url", "https://a",
                   "--anisette-url", "https://n", "--developer-url", "https://dev", "--base",
                   "https://b", "--adsid", "000123", "--token-file", "t", "--keyring"});
  ASSERT_TRUE(args) << args.error().one_line();
  const Common c = common(*args);
  EXPECT_EQ(c.ca, "roots.pem");
  EXPECT_EQ(c.data_dir, "/d");
  EXPECT_EQ(c.auth_url, "https://a");
  EXPECT_EQ(c.anisette_url, "https://n");
  EXPECT_EQ(c.developer_url, "https://dev");
  EXPECT_EQ(c.base, "https://b");
  EXPECT_EQ(c.adsid, "000123");
  EXPECT_EQ(c.token_file, "t");
  EXPECT_TRUE(c.keyring);
  // An empty command line is valid here because the minimum is zero, and the flag then reads as
  // false.
  EXPECT_FALSE(common(*parse_words({})).keyring);
}

struct Run {
  int status;
  std::string out, err;
};

// Runs the probes' main with exactly one positional allowed, which is why a body may read
// positional()[0] unchecked. The program word is a full path, yet usage errors are expected to
// start with just "some-probe".
Run run_main(std::vector<std::string> words,
             const std::function<Result<nlohmann::json>(const Args&)>& body,
             const DisplayText& text = {}) {
  words.insert(words.begin(), "/usr/bin/some-probe");
  std::vector<char*> argv;
  // These pointers lead into the strings of words, so the program name has to be inserted before
  // this loop and words must stay unchanged until main returns.
  for (auto& w : words) argv.push_back(w.data());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = main(static_cast<int>(argv.size()), argv.data(), "usage: some-probe X\n",
                          kOptions, 1, 1, body, text);
  Run r{status, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return r;
}

TEST(ProbeMain, TurnsTheResultIntoOutputAndExitStatus) {
  const auto ok = run_main({"x"}, [](const Args& a) -> Result<nlohmann::json> {
    print_json({{"progress", 0.5}});
    // The byte c3 opens a two-byte UTF-8 sequence that never finishes. It must come out as the
    // replacement character, bytes ef bf bd, and not make the JSON output fail.
    return nlohmann::json{{"done", a.positional()[0]}, {"text", std::string("caf\xc3")}};
  });
  EXPECT_EQ(ok.status, 0);
  // One JSON value per line; bytes that are not UTF-8 come out replaced.
  EXPECT_EQ(ok.out, "{\"progress\":0.5}\n{\"done\":\"x\",\"text\":\"caf\xef\xbf\xbd\"}\n");
  EXPECT_EQ(ok.err, "");

  const auto failed = run_main({"x"}, [](const Args&) -> Result<nlohmann::json> {
    // Context added later is printed first, giving "pairing: the phone said no".
    return fail(ErrorChain::message("the phone said no").context("pairing"));
  });
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "pairing: the phone said no\n");

  // A display function passed to main takes over the wording of the error; main still adds the
  // line end.
  const auto shown = run_main(
      {"x"}, [](const Args&) -> Result<nlohmann::json> { return fail_msg("raw"); },
      [](const ErrorChain& e) { return "shown: " + e.text(); });
  EXPECT_EQ(shown.err, "shown: raw\n");

  // An exception leaving the body is caught in main and reported like a returned error, with
  // status 1.
  const auto thrown = run_main(
      {"x"}, [](const Args&) -> Result<nlohmann::json> { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.status, 1);
  EXPECT_EQ(thrown.err, "boom\n");
}

// A usage error can arise before the body, when parsing fails, or inside it, through bad_usage.
// Both give status 2 and the usage text, but only the second has run the body, so ran is checked
// after each call.
TEST(ProbeMain, MalformedCommandLinesGetTheUsageAndStatusTwo) {
  bool ran = false;
  const auto body = [&](const Args&) -> Result<nlohmann::json> {
    ran = true;
    return bad_usage("--key is needed");
  };
  const auto unknown = run_main({"x", "--what"}, body);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_FALSE(ran);
  EXPECT_EQ(unknown.err, "some-probe: unknown option --what\nusage: some-probe X\n");

  const auto late = run_main({"x"}, body);
  EXPECT_TRUE(ran);
  EXPECT_EQ(late.status, 2);
  EXPECT_EQ(late.err, "some-probe: --key is needed\nusage: some-probe X\n");
}

// Every probe answers --help, wherever it stands before "--", with its usage
// on standard output and status 0.
TEST(Probes, HelpPrintsTheUsageAndSucceeds) {
  const std::vector<std::vector<std::string>> lines = {
      {"codesign-probe", "--help"},
      {"devservices-probe", "--help"},
      {"devservices-probe", "teams", "--help"},
      {"install-probe", "--help"},
      {"lan-probe", "--help"},
      {"net-probe", "--help"},
      {"phone-probe", "list", "--help"},
      {"service-probe", "--help"},
      {"sign-app-probe", "--help"},
      {"signin-probe", "--help"},
  };
  // Each list is copied because its first word is replaced by the full path of the program; the
  // bare name is kept for the expected usage line.
  for (auto words : lines) {
    const std::string name = words[0];
    words[0] = (zovazizor::testing::bin_dir() / name).string();
    ASSERT_TRUE(std::filesystem::exists(words[0])) << name;
    zovazizor::testing::Child child(words, {});
    // With its input closed, a probe that tried to read would meet end of file instead of waiting.
    child.close_stdin();
    const auto out = child.finish();
    EXPECT_EQ(out.status, 0) << name << ": " << out.err;
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // output begins with the usage line.
    EXPECT_EQ(out.out.rfind("usage: " + name, 0), 0u) << name << ": " << out.out;
    EXPECT_EQ(out.err, "") << name;
  }
  // After "--" it is a word like any other.
  zovazizor::testing::Child child(
      {(zovazizor::testing::bin_dir() / "net-probe").string(), "--", "--help"}, {});
  child.close_stdin();
  // Only failure is required, not a particular status, since --help is now an ordinary argument to
  // the program.
  EXPECT_NE(child.finish().status, 0);
}

}  // namespace
}  // namespace zovazizor::probe
