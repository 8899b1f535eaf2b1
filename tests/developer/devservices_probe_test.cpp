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

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "signing/codesign/provisioning_profile.hpp"

extern char** environ;

namespace {

std::filesystem::path bin_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// Reads until EOF, until `stop` holds, or for at most 60 seconds.
std::string read_fd(int fd, const std::function<bool(const std::string&)>& stop = {}) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!stop || !stop(text)) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in) | ::pipe(out) | ::pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ), 0) << argv[0];
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    ::close(err_);
  }
  int out_fd() const { return out_; }

  struct Result {
    int status = -1;
    std::string out, err;
  };
  Result finish() {
    ::close(in_);
    in_ = -1;
    Result r;
    r.out = read_fd(out_);
    r.err = read_fd(err_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

class DevservicesProbe : public ::testing::Test {
 protected:
  DevservicesProbe() : apple({(bin_dir() / "fake-apple").string()}) {
    const std::string text = read_fd(apple.out_fd(), [](const std::string& t) {
      return t.find("anisette-headers ") != std::string::npos && t.ends_with("\n");
    });
    std::istringstream lines(text);
    std::string key, value;
    while (lines >> key >> value) printed[key] = value;
  }

  Child::Result probe(std::vector<std::string> command) {
    std::vector<std::string> argv{(bin_dir() / "devservices-probe").string(),
                                  "--developer-url",
                                  printed["developer"],
                                  "--ca",
                                  printed["root"],
                                  "--adsid",
                                  printed["adsid"],
                                  "--token-file",
                                  printed["token-file"],
                                  "--anisette-headers",
                                  printed["anisette-headers"],
                                  "--client-info",
                                  kClientInfo,
                                  "--user-agent",
                                  kUserAgent};
    argv.insert(argv.end(), command.begin(), command.end());
    return Child(argv).finish();
  }

  static std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(nlohmann::json::parse(line));
    return v;
  }

  static constexpr const char* kClientInfo =
      "<MacBookPro13,2> <macOS;13.1;22C65> <com.apple.AuthKit/1 (com.apple.dt.Xcode/3594.4.19)>";
  static constexpr const char* kUserAgent = "akd/1.0 CFNetwork/808.1.4";

  Child apple;
  std::map<std::string, std::string> printed;
};

TEST_F(DevservicesProbe, TeamsAndRegisteringADeviceTwice) {
  ASSERT_TRUE(printed.contains("developer")) << "fake-apple printed no developer address";
  std::string token;
  std::getline(std::ifstream(printed["token-file"]), token);
  ASSERT_FALSE(token.empty());

  auto teams = probe({"teams"});
  ASSERT_EQ(teams.status, 0) << teams.err;
  EXPECT_EQ(
      json_lines(teams.out),
      std::vector<nlohmann::json>{nlohmann::json::parse(
          R"({"teamId":"TEAM123456","name":"Ana Example","type":"Individual","status":"active"})")});

  auto team = probe({"team"});
  ASSERT_EQ(team.status, 0) << team.err;
  EXPECT_EQ(json_lines(team.out).at(0).at("teamId"), "TEAM123456");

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
  last = last.substr(last.find_last_of('\n') + 1);
  EXPECT_THAT(last,
              ::testing::StartsWith("Failed to list developer devices: Developer error 1100"));
  EXPECT_TRUE(unknown.out.empty());

  auto finished = apple.finish();
  EXPECT_EQ(finished.err, "") << "the fake saw faulty requests";
}

TEST_F(DevservicesProbe, AppIdGroupAndProfile) {
  zovazizor::testing::TempDir dir;
  auto added = probe({"add-app-id", "TEAM123456", "one.tolvo.probe.TEAM123456", "Probe App!"});
  ASSERT_EQ(added.status, 0) << added.err;
  auto app = json_lines(added.out).at(0);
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
  auto decoded = zovazizor::signing::decode_provisioning_profile(bytes);
  ASSERT_TRUE(decoded) << decoded.error().full_text();
  EXPECT_EQ(decoded->team_id, "TEAM123456");
  const auto* groups = decoded->entitlements.get_array("com.apple.security.application-groups");
  ASSERT_TRUE(groups);
  EXPECT_EQ(*(*groups)[0].string(), "group.one.tolvo.probe");
  const std::string verify = "openssl cms -verify -inform DER -in '" + out + "' -CAfile '" +
                             printed["developer-root"] +
                             "' -purpose any -out /dev/null 2>/dev/null";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  EXPECT_EQ(apple.finish().err, "");
}

TEST_F(DevservicesProbe, CertificateRequestOffline) {
  zovazizor::testing::TempDir dir;
  const std::string key = (dir / "key.pem").string(), out = (dir / "req.pem").string();
  ASSERT_EQ(std::system(("openssl genrsa -out '" + key + "' 2048 2>/dev/null").c_str()), 0);
  Child csr({(bin_dir() / "devservices-probe").string(), "csr", "--key", key, "--out", out});
  auto r = csr.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::system(("openssl req -in '" + out + "' -verify -noout 2>/dev/null").c_str()), 0);
}

// Under a private keyring (see run_with_keyring.sh): the second run finds
// the stored key and reuses the certificate issued in the first.
TEST_F(DevservicesProbe, KeyringIdentityIsReused) {
  if (!std::getenv("ZV_REAL_KEYRING")) GTEST_SKIP() << "needs the private keyring wrapper";
  std::vector<std::string> runs;
  for (int i = 0; i < 2; ++i) {
    auto r = probe({"--keyring", "identity", "TEAM123456", "--email", "probe@example.com"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = json_lines(r.out).at(0);
    EXPECT_EQ(j.at("machineName"), "Tolvo Zovazedez");
    EXPECT_EQ(j.dump().find("PRIVATE"), std::string::npos);
    runs.push_back(j.at("certificate"));
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"new", "reused"}));
}

}  // namespace
