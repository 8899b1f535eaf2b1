// devservices-probe against the stand-alone fake-apple, both as real processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fakes/child.hpp"
#include "fakes/fake_apple_lines.hpp"
#include "fakes/temp_dir.hpp"
#include "signing/codesign/provisioning_profile.hpp"

namespace {

using zovazizor::testing::bin_dir;
using zovazizor::testing::Child;
using Output = zovazizor::testing::Output;

// Every test gets its own fake-apple process. The lines it prints at start, with addresses and
// file paths by name, are kept in a map, and probe() turns them into options for one run of the
// probe. Teams, devices and app ids therefore last across several probe() calls in a test, but not
// between tests.
class DevservicesProbe : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so the process is already running
  // when its output is read. Swapping the two fields would read from a child that does not exist
  // yet.
  DevservicesProbe()
      : apple({(bin_dir() / "fake-apple").string()}, {}),
        printed(zovazizor::testing::read_fake_apple_lines(apple.out_fd())) {}

  // The argument order is program, session options, command. A command may therefore begin with a
  // further option, as the keyring test does with --keyring before the subcommand.
  Output probe(std::vector<std::string> command) {
    std::vector<std::string> argv{(bin_dir() / "devservices-probe").string()};
    const auto options = zovazizor::testing::fake_apple_session_options(printed);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), command.begin(), command.end());
    return Child(argv, {}).finish();
  }

  // Expects one JSON document per line. The parser throws on an empty line or on other text, so a
  // stray message on standard output fails the test.
  static std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(nlohmann::json::parse(line));
    return v;
  }

  Child apple;
  std::map<std::string, std::string> printed;
};

TEST_F(DevservicesProbe, TeamsAndRegisteringADeviceTwice) {
  // Checked first because operator[] on the map would quietly insert an empty value for a missing
  // name.
  ASSERT_TRUE(printed.contains("developer")) << "fake-apple printed no developer address";
  std::string token;
  // The token is read from the file so that the probe's output can be searched for it below.
  std::getline(std::ifstream(printed["token-file"]), token);
  ASSERT_FALSE(token.empty());

  auto teams = probe({"teams"});
  ASSERT_EQ(teams.status, 0) << teams.err;
  // Compares the whole vector, so an extra team, an extra line or an extra key would fail as well.
  EXPECT_EQ(
      json_lines(teams.out),
      std::vector<nlohmann::json>{nlohmann::json::parse(
          R"({"teamId":"TEAM123456","name":"Ana Example","type":"Individual","status":"active"})")});

  auto team = probe({"team"});
  ASSERT_EQ(team.status, 0) << team.err;
  EXPECT_EQ(json_lines(team.out).at(0).at("teamId"), "TEAM123456");

  // The second run registers a device that is already there. It must also exit with 0, and the
  // listing afterwards must still hold a single device.
  for (int i = 0; i < 2; ++i) {
    auto reg =
        probe({"register-device", "TEAM123456", "00008110-000A1C2E3F40801E", "Ana's iPhone"});
    ASSERT_EQ(reg.status, 0) << reg.err;
    EXPECT_EQ(reg.out.find(token), std::string::npos);
    EXPECT_EQ(reg.err.find(token), std::string::npos);
  }
  auto devices = probe({"devices", "TEAM123456"});
  ASSERT_EQ(devices.status, 0) << devices.err;
  auto listed = json_lines(devices.out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("deviceNumber"), "00008110-000A1C2E3F40801E");
  EXPECT_EQ(listed[0].at("name"), "Ana's iPhone");

  auto unknown = probe({"devices", "NOSUCHTEAM"});
  EXPECT_NE(unknown.status, 0);
  // Log lines come first on standard error; the error text is the last line.
  std::string last = unknown.err.substr(0, unknown.err.find_last_not_of('\n') + 1);
  // First the trailing newlines are cut, then everything up to the last remaining newline. For
  // "log\nFailed\n" that leaves "log\nFailed" and then "Failed". With a single line find_last_of
  // gives npos, npos + 1 wraps to 0, and the line is kept whole.
  last = last.substr(last.find_last_of('\n') + 1);
  EXPECT_THAT(last,
              ::testing::StartsWith("Failed to list developer devices: Developer error 1100"));
  // A failed command prints nothing on standard output, so a reader of the JSON lines never sees a
  // partial result.
  EXPECT_TRUE(unknown.out.empty());

  // Comes last, so that complaints about any of the requests above are included.
  auto finished = apple.finish();
  EXPECT_EQ(finished.err, "") << "the fake saw faulty requests";
}

// An anisette server instead of a headers file: the probe provisions with
// the server and the authentication service, as a sign-in does, and the
// developer services see that server's client texts.
TEST_F(DevservicesProbe, AnisetteFromAServerLikeTheProgram) {
  // Spelled out by hand instead of going through probe(), whose session options would be added to
  // these.
  const std::vector<std::string> argv{(bin_dir() / "devservices-probe").string(),
                                      "--developer-url",
                                      printed["developer"],
                                      "--ca",
                                      printed["root"],
                                      "--adsid",
                                      printed["adsid"],
                                      "--token-file",
                                      printed["token-file"],
                                      "--anisette-url",
                                      printed["anisette"],
                                      "--auth-url",
                                      printed["auth"],
                                      "team"};
  auto team = Child(argv, {}).finish();
  ASSERT_EQ(team.status, 0) << team.err;
  EXPECT_EQ(json_lines(team.out).at(0).at("teamId"), "TEAM123456");

  // Without the authentication service there is nothing to provision with.
  auto partial = argv;
  // The last three items are --auth-url, its value and "team". The range from end - 3 up to but
  // not including end - 1 removes the first two and keeps the command.
  partial.erase(partial.end() - 3, partial.end() - 1);  // --auth-url URL
  EXPECT_EQ(Child(partial, {}).finish().status, 2);
  EXPECT_EQ(apple.finish().err, "") << "the fakes saw faulty requests";
}

// The steps build on each other: the app id returned first is used by the later commands, and the
// group is assigned before the profile is fetched, because the profile's entitlements are expected
// to name it.
TEST_F(DevservicesProbe, AppIdGroupAndProfile) {
  zovazizor::testing::TempDir dir;
  auto added = probe({"add-app-id", "TEAM123456", "one.tolvo.probe.TEAM123456", "Probe App!"});
  ASSERT_EQ(added.status, 0) << added.err;
  auto app = json_lines(added.out).at(0);
  // The space and the exclamation mark of "Probe App!" are gone from the name that was registered.
  EXPECT_EQ(app.at("name"), "ProbeApp");
  const std::string id = app.at("appIdId");

  ASSERT_EQ(probe({"enable-groups", "TEAM123456", id}).status, 0);
  auto group = probe({"ensure-group", "TEAM123456", "group.one.tolvo.probe", "Probe"});
  ASSERT_EQ(group.status, 0) << group.err;
  auto assigned = probe({"assign-group", "TEAM123456", "group.one.tolvo.probe", id});
  ASSERT_EQ(assigned.status, 0) << assigned.err;
  ASSERT_EQ(probe({"memory-limit", "TEAM123456", id}).status, 0);

  const std::string out = (dir / "probe.mobileprovision").string();
  auto profile = probe({"profile", "TEAM123456", id, "--out", out});
  ASSERT_EQ(profile.status, 0) << profile.err;
  EXPECT_EQ(json_lines(profile.out).at(0).at("appIdId"), id);

  std::ifstream in(out, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  // Reads the written file with the program's own decoder, so the file must be a complete profile
  // and not just any output.
  auto decoded = zovazizor::signing::decode_provisioning_profile(bytes);
  ASSERT_TRUE(decoded) << decoded.error().full_text();
  EXPECT_EQ(decoded->team_id, "TEAM123456");
  const auto* groups = decoded->entitlements.get_array("com.apple.security.application-groups");
  // get_array gives a pointer that is dereferenced on the next line, so the test has to stop here
  // if the entitlement is absent.
  ASSERT_TRUE(groups);
  EXPECT_EQ(*(*groups)[0].string(), "group.one.tolvo.probe");
  // Decoding shows the content; this checks the signature and its chain up to the root that the
  // fake printed. The option -purpose any lifts the default demand for an S/MIME certificate.
  const std::string verify = "openssl cms -verify -inform DER -in '" + out + "' -CAfile '" +
                             printed["developer-root"] +
                             "' -purpose any -out /dev/null 2>/dev/null";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  EXPECT_EQ(apple.finish().err, "");
}

// The probe is started without any session options: making a request needs only a key file. Key
// creation and the check of the result are left to openssl, so the probe is not measured against
// itself.
TEST_F(DevservicesProbe, CertificateRequestOffline) {
  zovazizor::testing::TempDir dir;
  const std::string key = (dir / "key.pem").string(), out = (dir / "req.pem").string();
  ASSERT_EQ(std::system(("openssl genrsa -out '" + key + "' 2048 2>/dev/null").c_str()), 0);
  Child csr({(bin_dir() / "devservices-probe").string(), "csr", "--key", key, "--out", out}, {});
  auto r = csr.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::system(("openssl req -in '" + out + "' -verify -noout 2>/dev/null").c_str()), 0);
}

// Under a private keyring (see run_with_keyring.sh): the second run finds
// the stored key and reuses the certificate issued in the first.
TEST_F(DevservicesProbe, KeyringIdentityIsReused) {
  // Skips before the first probe run, so no keyring is touched unless the wrapper's variable is
  // set.
  if (!std::getenv("ZV_REAL_KEYRING")) GTEST_SKIP() << "needs the private keyring wrapper";
  std::vector<std::string> runs;
  for (int i = 0; i < 2; ++i) {
    auto r = probe({"--keyring", "identity", "TEAM123456", "--email", "probe@example.com"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = json_lines(r.out).at(0);
    EXPECT_EQ(j.at("machineName"), "Tolvo Zovazedez");
    // The header line of a private key in PEM form contains this word, so its absence from the
    // whole JSON record shows that no such key was printed.
    EXPECT_EQ(j.dump().find("PRIVATE"), std::string::npos);
    runs.push_back(j.at("certificate"));
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"new", "reused"}));
}

}  // namespace
