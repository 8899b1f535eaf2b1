// sign-app-probe against the stand-alone fake-apple, both as real processes:
// an .ipa made here goes in, the signed .ipa that comes out is read back with
// unzip and checked by recomputing its signatures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fakes/child.hpp"
#include "fakes/fake_apple_lines.hpp"
#include "signing/app_fixtures.hpp"
#include "signing/signed_bundle_checks.hpp"
#include "signing/signing_test_env.hpp"

namespace zovazizor::signing {
namespace {

namespace t = zovazizor::signing::testing;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Given to the tool as the device to register, then expected as the single device in each profile.
constexpr const char* kUdid = "00008110-000A1C2E3F40801E";

// A status of -1 means that the program did not start or was ended by a signal, including the kill
// at the deadline.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a program of the build with its output in files (a signing run logs
// more than a pipe holds), an empty pipe as input, and `env` added; waits at
// most five minutes.
Ran run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const fs::path& work) {
  // Each run in the same folder overwrites these two files, which is why their contents are copied
  // into the result.
  const fs::path out = work / "stdout.txt", err = work / "stderr.txt";
  int in[2];
  if (::pipe(in) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child keeps the read end as its standard input and closes both original descriptors. Once
  // the parent closes its write end too, the child reads end of file at once instead of waiting
  // for input.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, in[0]);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Owns the strings that envp points into. It must be complete before the first pointer is taken,
  // because growing the vector can move them.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The first argument is used as a path, with no search through PATH. Failure comes back as the
  // return value, so it is kept until the cleanup below is done.
  const int spawned = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(in[1]);
  if (spawned != 0) return {};
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // waitpid has no time limit of its own, so it is polled: with WNOHANG it returns 0 for as long
  // as the child runs.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // After the kill a blocking wait collects the child, and its status then reads as a signal,
    // giving -1 below.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Ran r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read only after the child has ended, so both files are complete.
  const t::Bytes o = t::read_bytes(out), e = t::read_bytes(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}

// Each line must be a JSON document of its own. Anything else, even an empty line, makes parse
// throw and fails the test.
std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) v.push_back(nlohmann::json::parse(line));
  return v;
}

// Every test starts its own fake-apple process, so the account begins afresh in each, while
// several tool runs inside one test share it.
class SignAppProbe : public ::testing::Test {
 protected:
  SignAppProbe()
      : apple({(zovazizor::testing::bin_dir() / "fake-apple").string()}, {}),
        printed(zovazizor::testing::read_fake_apple_lines(apple.out_fd())) {}

  // The options that lead to the fake session go before the caller's arguments. The program is
  // chosen by name so that a test can inspect, with another probe, the account that the signing
  // run changed.
  Ran tool(const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> argv{(zovazizor::testing::bin_dir() / name).string()};
    const auto options = zovazizor::testing::fake_apple_session_options(printed);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), args.begin(), args.end());
    // The archive unpacks in the temporary folder under its own name: a
    // private one keeps runs of other test processes apart.
    return run_program(argv, {"TMPDIR=" + tmp.path.string()}, work.path);
  }

  // The embedded profile of a bundle, its signature checked by openssl.
  plist::Dict profile(const fs::path& bundle) {
    const fs::path out = work.path / "profile.plist";
    // On success openssl writes the signed content, the plist itself, to the output file. The only
    // root given is the fake developer service's, and "-purpose any" lifts the demand for a
    // mail-signing certificate.
    EXPECT_EQ(t::run("openssl cms -verify -binary -inform DER -in " +
                     t::q(bundle / "embedded.mobileprovision") + " -CAfile " +
                     t::q(printed["developer-root"]) + " -purpose any -out " + t::q(out)),
              0);
    // A profile that does not parse becomes an empty dictionary, so the caller fails on the first
    // key it looks for.
    auto v = plist::parse(std::span<const std::uint8_t>(t::read_bytes(out)));
    return v && v->dict() ? *v->dict() : plist::Dict{};
  }
  static plist::Dict info(const fs::path& bundle) {
    auto v = plist::parse(std::span<const std::uint8_t>(t::read_bytes(bundle / "Info.plist")));
    return v && v->dict() ? *v->dict() : plist::Dict{};
  }

  // Must stay declared before `printed`: members are initialised in declaration order, and
  // `printed` is read from this process's output.
  zovazizor::testing::Child apple;
  std::map<std::string, std::string> printed;
  // `work` holds archives, results and captured output; `tmp` is handed to the tools as their
  // temporary folder.
  t::ScratchDir work, tmp;
};

TEST_F(SignAppProbe, SignsAnArchiveIntoAnIpaThatVerifies) {
  ASSERT_TRUE(printed.contains("developer")) << "fake-apple printed no developer address";
  t::ScratchDir src, unpacked;
  const fs::path app = t::make_app(src.path / "Payload");
  // A relative link inside the app, to show that unpacking, signing and packing keep it a link.
  fs::create_symlink("readme.txt", app / "assets/current.txt");
  const fs::path ipa = work.path / "Demo.ipa", out_ipa = work.path / "Signed.ipa";
  t::make_ipa(ipa, src.path);

  const Ran ran =
      tool("sign-app-probe", {"--email", "ana@example.com", "--udid", kUdid, "--device-name",
                              "Ana's iPhone", "--out", out_ipa.string(), ipa.string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const auto lines = json_lines(ran.out);
  // Six progress lines, then one each for the unpacked folder, the special app and the output, in
  // that order.
  ASSERT_EQ(lines.size(), 9u) << ran.out;
  std::vector<double> points;
  for (int i = 0; i < 6; ++i) points.push_back(lines[i].at("progress"));
  // The comparison is exact, so the tool must print 0.1 and not a float widened to 0.10000000149.
  EXPECT_THAT(points, ElementsAre(0.1, 0.15, 0.2, 0.3, 0.4, 0.5));
  EXPECT_THAT(lines[6].at("folder").get<std::string>(), HasSubstr("Demo.ipa_extracted/Payload/"));
  EXPECT_TRUE(lines[7].at("specialApp").is_null());
  EXPECT_EQ(lines[8].at("output"), out_ipa.string());

  // Read back with unzip: one app under Payload, modes and the link kept.
  const std::string listing = t::run_capture("zipinfo " + t::q(out_ipa));
  EXPECT_THAT(listing, HasSubstr("-rwxr-xr-x"));
  // With -1 zipinfo prints bare names, one a line. Each must lie inside the app folder, so a stray
  // entry beside it fails the test.
  std::istringstream entries(t::run_capture("zipinfo -1 " + t::q(out_ipa)));
  for (std::string name; std::getline(entries, name);)
    EXPECT_TRUE(name.starts_with("Payload/Demo.app/")) << name;
  ASSERT_EQ(t::run("unzip -q " + t::q(out_ipa) + " -d " + t::q(unpacked.path)), 0);
  const fs::path signed_app = unpacked.path / "Payload/Demo.app";
  // read_symlink throws when the path is not a link, so a copy of the target's content would not
  // pass.
  EXPECT_EQ(fs::read_symlink(signed_app / "assets/current.txt"), "readme.txt");
  EXPECT_NE(fs::status(signed_app / "Demo").permissions() & fs::perms::owner_exec, fs::perms::none);

  const fs::path root = printed["developer-root"];
  const fs::path share = signed_app / "PlugIns/Share.appex";
  const fs::path kit = signed_app / "Frameworks/Kit.framework";
  // The team goes after the main identifier: the app gains ".TEAM123456" at its end, and the
  // extension has it before ".share". The framework keeps its identifier, and the loose library,
  // which has no bundle, is named by its file.
  t::expect_signed(signed_app / "Demo", "com.example.demo.TEAM123456", signed_app, root, work.path);
  t::expect_signed(share / "Share", "com.example.demo.TEAM123456.share", share, root, work.path);
  t::expect_signed(kit / "Kit", "com.example.kit", kit, root, work.path);
  t::expect_signed(signed_app / "libextra.dylib", "libextra.dylib", std::nullopt, root, work.path);
  // The main executable is expected to be absent from the seal: its signature holds the seal's
  // digest, so the seal cannot hold a digest of the executable in turn. Nested executables are
  // listed like other files.
  t::expect_seal_matches(signed_app,
                         {"libextra.dylib", "assets/readme.txt", "embedded.mobileprovision",
                          "PlugIns/Share.appex/Share", "Frameworks/Kit.framework/Kit"},
                         {"Demo"});
  t::expect_seal_matches(share, {"embedded.mobileprovision"}, {"Share"});
  EXPECT_EQ(*info(signed_app).get_string("CFBundleIdentifier"), "com.example.demo.TEAM123456");

  // The device was registered before the profiles were made, so they name it.
  for (const auto& [bundle, exe] :
       std::vector<std::pair<fs::path, std::string>>{{signed_app, "Demo"}, {share, "Share"}}) {
    const plist::Dict p = profile(bundle);
    const plist::Array* devices = p.get_array("ProvisionedDevices");
    ASSERT_TRUE(devices);
    EXPECT_EQ(*devices, (plist::Array{plist::Value(kUdid)}));
    ASSERT_TRUE(p.get_dict("Entitlements"));
    // Each bundle is compared with its own profile, so swapping the profiles of the app and the
    // extension would show.
    EXPECT_EQ(t::signed_entitlements(bundle / exe), *p.get_dict("Entitlements"));
  }

  // A second run registers nothing new.
  const Ran again = tool("sign-app-probe", {"--email", "ana@example.com", "--out",
                                            (work.path / "again.ipa").string(), ipa.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  // Asks the same fake account for its app IDs. Exactly two after two runs shows that the second
  // reused those of the first.
  const Ran ids = tool("devservices-probe", {"app-ids", "TEAM123456"});
  ASSERT_EQ(ids.status, 0) << ids.err;
  std::vector<std::string> identifiers;
  for (const auto& line : json_lines(ids.out))
    if (line.contains("identifier")) identifiers.push_back(line.at("identifier"));
  EXPECT_THAT(identifiers, ::testing::UnorderedElementsAre("com.example.demo.TEAM123456",
                                                           "com.example.demo.TEAM123456.share"));

  // The fake reports requests it finds faulty on its error output, so that must be empty once it
  // has finished.
  apple.close_stdin();
  EXPECT_EQ(apple.finish().err, "") << "the fake saw faulty requests";
}

TEST_F(SignAppProbe, AFailureIsTheLastLineAndNoOutputIsWritten) {
  t::ScratchDir src;
  // "com.example.application" begins with the text of the main identifier "com.example.app", but
  // no dot follows it. A plain prefix test would wrongly take the extension as belonging to the
  // app.
  t::make_app(src.path / "Payload", "com.example.app", "com.example.application");
  const fs::path ipa = work.path / "Demo.ipa", out_ipa = work.path / "Signed.ipa";
  t::make_ipa(ipa, src.path);
  const Ran ran = tool("sign-app-probe",
                       {"--email", "ana@example.com", "--out", out_ipa.string(), ipa.string()});
  EXPECT_NE(ran.status, 0);
  EXPECT_THAT(ran.err, HasSubstr("Invalid bundle: Extension Share is not part of the main app "
                                 "bundle identifier: com.example.application\n"));
  // The failed run must not leave even a partial archive at the output path.
  EXPECT_FALSE(fs::exists(out_ipa));
  apple.close_stdin();
  EXPECT_EQ(apple.finish().err, "");
}

}  // namespace
}  // namespace zovazizor::signing
