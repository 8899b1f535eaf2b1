// phone-probe against the stand-alone fake-phone, both as real processes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fakes/child.hpp"

namespace {

using namespace zovazizor::testing;

TEST(PhoneProbe, ListPrintsTheSimulatedPhones) {
  Child phone({(bin_dir() / "fake-phone").string(), "--phones", "2", "--network"}, {});
  const std::string first = read_until(
      phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  const std::string address = first.substr(0, first.find('\n'));
  ASSERT_FALSE(address.empty());

  Child probe({(bin_dir() / "phone-probe").string(), "list"},
              {"USBMUXD_SOCKET_ADDRESS=" + address});
  const Output o = probe.finish();
  ASSERT_EQ(o.status, 0) << o.err;
  const auto json = nlohmann::json::parse(o.out);
  const auto expected = nlohmann::json::parse(R"([
    {"udid": "00008030-001A2B3C4D5E6F70", "device_id": 1, "connection_type": "usb"},
    {"udid": "00008030-001A2B3C4D5E6F70", "device_id": 2, "connection_type": "network",
     "network_address": "192.168.1.20"},
    {"udid": "00008030-001A2B3C4D5E6F71", "device_id": 3, "connection_type": "usb"},
    {"udid": "00008030-001A2B3C4D5E6F71", "device_id": 4, "connection_type": "network",
     "network_address": "192.168.1.21"}
  ])");
  EXPECT_EQ(json, expected);
}

TEST(PhoneProbe, ListOverAUnixSocket) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zv-probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    Child phone({(bin_dir() / "fake-phone").string(), "--unix", (dir / "mux").string()}, {});
    const std::string first = read_until(
        phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
    const std::string address = first.substr(0, first.find('\n'));
    EXPECT_EQ(address, "UNIX:" + (dir / "mux").string());
    Child probe({(bin_dir() / "phone-probe").string(), "list"},
                {"USBMUXD_SOCKET_ADDRESS=" + address});
    const Output o = probe.finish();
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(nlohmann::json::parse(o.out).size(), 1u);
  }
  std::filesystem::remove_all(dir);
}

TEST(PhoneProbe, UnreachableMultiplexerFailsWithTheDisplayText) {
  // A UNIX socket path that does not exist: nothing can answer.
  Child probe({(bin_dir() / "phone-probe").string(), "list"},
              {"USBMUXD_SOCKET_ADDRESS=UNIX:/nonexistent/zv/usbmuxd"});
  const Output o = probe.finish();
  EXPECT_NE(o.status, 0);
  EXPECT_TRUE(o.out.empty());
  EXPECT_TRUE(o.err.starts_with("device socket io failed")) << o.err;
}

}  // namespace

namespace {

TEST(PhoneProbe, PairThenReadAValueInASession) {
  Child phone({(bin_dir() / "fake-phone").string()}, {});
  const std::string first = read_until(
      phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  const std::string env = "USBMUXD_SOCKET_ADDRESS=" + first.substr(0, first.find('\n'));
  const std::string probe_bin = (bin_dir() / "phone-probe").string();
  const std::string udid = "00008030-001A2B3C4D5E6F70";

  // No pair record yet: a session cannot start.
  Output before = Child({probe_bin, "value", udid, "ProductVersion"}, {env}).finish();
  EXPECT_EQ(before.status, 1);

  Output paired = Child({probe_bin, "pair", udid}, {env}).finish();
  ASSERT_EQ(paired.status, 0) << paired.err;
  const auto host_id = nlohmann::json::parse(paired.out).at("host_id").get<std::string>();
  EXPECT_EQ(host_id.size(), 36u);
  EXPECT_EQ(host_id[14], '4');

  Output version = Child({probe_bin, "value", udid, "ProductVersion"}, {env}).finish();
  ASSERT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(nlohmann::json::parse(version.out), "17.2");

  Output missing =
      Child({probe_bin, "value", udid, "Nope", "--domain", "com.example"}, {env}).finish();
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("MissingValue"), std::string::npos) << missing.err;
}

}  // namespace

namespace {

TEST(PhoneProbe, UploadInstallAndListApps) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zv-probe-upload-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "local/Demo.app/Sub");
  {
    std::ofstream(dir / "local/Demo.app/Demo", std::ios::binary) << std::string(1500000, 'x');
    std::ofstream(dir / "local/Demo.app/Sub/a.txt") << "hello";
  }
  {
    Child phone({(bin_dir() / "fake-phone").string(), "--afc-root", (dir / "phone").string()}, {});
    const std::string first = read_until(
        phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
    const std::string env = "USBMUXD_SOCKET_ADDRESS=" + first.substr(0, first.find('\n'));
    const std::string probe_bin = (bin_dir() / "phone-probe").string();
    const std::string udid = "00008030-001A2B3C4D5E6F70";
    ASSERT_EQ(Child({probe_bin, "pair", udid}, {env}).finish().status, 0);
    Output up = Child({probe_bin, "upload", udid, (dir / "local/Demo.app").string(),
                       "PublicStaging/Demo.app"},
                      {env})
                    .finish();
    ASSERT_EQ(up.status, 0) << up.err;
    std::vector<double> fractions;
    std::istringstream lines(up.out);
    for (std::string line; std::getline(lines, line);) {
      const auto j = nlohmann::json::parse(line);
      if (j.contains("progress")) fractions.push_back(j["progress"].get<double>());
    }
    ASSERT_EQ(fractions.size(), 3u);  // 1 MiB, the rest of Demo, a.txt
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    const auto copied = dir / "phone" / udid / "PublicStaging/Demo.app";
    EXPECT_EQ(std::filesystem::file_size(copied / "Demo"), 1500000u);
    EXPECT_EQ(std::filesystem::file_size(copied / "Sub/a.txt"), 5u);

    // Without an Info.plist the phone refuses the package.
    Output refused = Child({probe_bin, "install", udid, "PublicStaging/Demo.app"}, {env}).finish();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Could not find Info.plist"), std::string::npos) << refused.err;
    {
      // What the phone checks before it installs: the identifier, the
      // signature and the profile.
      std::ofstream(copied / "Info.plist")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>CFBundleIdentifier</key><string>com.example.demo</string></dict></plist>\n";
      std::filesystem::create_directories(copied / "_CodeSignature");
      std::ofstream(copied / "_CodeSignature/CodeResources") << "<plist/>";
      std::ofstream(copied / "embedded.mobileprovision") << "profile";
    }
    Output installed =
        Child({probe_bin, "install", udid, "PublicStaging/Demo.app"}, {env}).finish();
    ASSERT_EQ(installed.status, 0) << installed.err;
    std::vector<nlohmann::json> steps;
    std::istringstream install_lines(installed.out);
    for (std::string line; std::getline(install_lines, line);)
      steps.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0]["percent"], 5);
    EXPECT_EQ(steps[3]["status"], "Complete");
    Output apps = Child({probe_bin, "apps", udid}, {env}).finish();
    ASSERT_EQ(apps.status, 0) << apps.err;
    const auto listed = nlohmann::json::parse(apps.out);
    EXPECT_TRUE(listed.contains("com.example.demo"));
    EXPECT_EQ(listed["com.apple.Preferences"]["CFBundleName"], "Settings");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// The phone's faults reach the person as the device error's own words.
TEST(PhoneProbe, UploadFailsNamingAFullDiskOrALockedPhone) {
  struct Case {
    std::vector<std::string> faults;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--afc-space", "1000000"}, "afc error: No space left"},
      {{"--locked"}, "device is locked"},
  };
  const auto dir =
      std::filesystem::temp_directory_path() / ("zv-probe-faults-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "local/Demo.app");
  { std::ofstream(dir / "local/Demo.app/Demo", std::ios::binary) << std::string(1500000, 'x'); }
  const std::string probe_bin = (bin_dir() / "phone-probe").string();
  const std::string udid = "00008030-001A2B3C4D5E6F70";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults.front());
    std::filesystem::remove_all(dir / "phone");
    std::vector<std::string> argv = {(bin_dir() / "fake-phone").string(), "--afc-root",
                                     (dir / "phone").string()};
    argv.insert(argv.end(), c.faults.begin(), c.faults.end());
    Child phone(argv, {});
    const std::string first = read_until(
        phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
    const std::string env = "USBMUXD_SOCKET_ADDRESS=" + first.substr(0, first.find('\n'));
    // Pairing needs no service, so a locked phone still pairs.
    ASSERT_EQ(Child({probe_bin, "pair", udid}, {env}).finish().status, 0);
    Output up = Child({probe_bin, "upload", udid, (dir / "local/Demo.app").string(),
                       "PublicStaging/Demo.app"},
                      {env})
                    .finish();
    EXPECT_EQ(up.status, 1);
    EXPECT_NE(up.err.find(c.error), std::string::npos) << up.err;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
