// phone-probe's phone list and lookup against the stand-alone fake-phone,
// both as real processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/plist.hpp"
#include "fakes/child.hpp"
#include "fakes/dev_pki.hpp"
#include "fakes/netns.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::devices {
namespace {

using zovazizor::testing::bin_dir;
using zovazizor::testing::Child;
using zovazizor::testing::read_until;

// No test passes this UDID to fake-phone on its command line, so it has to equal the one the fake
// reports by itself.
constexpr const char* kUdid = "00008030-001A2B3C4D5E6F70";

// Parses one JSON document per line. A line that isn't JSON makes parse throw, so a stray log line
// on standard output fails the test. Empty text gives an empty vector, and the closing newline
// adds no element.
std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(PhonesProbe, ShowsThePhoneTrustedAfterPairing) {
  // The phone stays up as a local while each probe below is a short process of its own, so
  // whatever one probe leaves for the next is held outside the probes.
  Child phone(
      {(bin_dir() / "fake-phone").string(), "--ios", "17.2", "--devmode", "on", "--tolvo-app"}, {});
  // Blocks until the fake has printed a whole line, its socket address. Starting a probe earlier
  // would leave it without an address to connect to.
  const std::string first = read_until(
      phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  // The text read may run past the first line, so only the part before the newline goes into the
  // variable.
  const std::string env = "USBMUXD_SOCKET_ADDRESS=" + first.substr(0, first.find('\n'));
  const auto probe = (bin_dir() / "phone-probe").string();
  zovazizor::testing::TempDir data;

  auto before = Child({probe, "phones", "--data-dir", data.path().string()}, {env}).finish();
  ASSERT_EQ(before.status, 0) << before.err;
  auto lines = json_lines(before.out);
  ASSERT_EQ(lines.size(), 1u);
  // The size checks are ASSERTs because the lines after them index the element, and indexing an
  // empty result would be undefined.
  ASSERT_EQ(lines[0]["devices"].size(), 1u);
  EXPECT_EQ(lines[0]["devices"][0]["udid"], kUdid);
  EXPECT_EQ(lines[0]["devices"][0]["trust"], "no");
  EXPECT_EQ(lines[0]["devices"][0]["connection"], "usb");
  EXPECT_EQ(lines[0]["devices"][0]["wifi_address"], nullptr);

  // Pairing runs in its own process, so the "yes" below shows that the trust outlives the probe
  // that made it.
  auto paired = Child({probe, "pair", kUdid}, {env}).finish();
  ASSERT_EQ(paired.status, 0) << paired.err;

  // Two passes print two lines, and both must tell the same story. The values checked mirror the
  // phone's options: 17.2, Developer Mode on and the app present.
  auto after = Child({probe, "phones", "--passes", "2"}, {env}).finish();
  ASSERT_EQ(after.status, 0) << after.err;
  lines = json_lines(after.out);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    ASSERT_EQ(line["devices"].size(), 1u);
    const auto& d = line["devices"][0];
    EXPECT_EQ(d["trust"], "yes");
    EXPECT_EQ(d["trusted"], true);
    EXPECT_EQ(d["developerModeState"], "on");
    EXPECT_EQ(d["iosVersion"], "17.2");
    EXPECT_EQ(d["tolvoApp"], true);
    EXPECT_EQ(line["restarting"], nlohmann::json::array());
  }

  auto found = Child({probe, "find", kUdid}, {env}).finish();
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("UsbmuxdProvider"), std::string::npos) << found.out;
  // A UDID that isn't attached gives exit status 1 and the user's sentence, not an empty result
  // with status 0.
  auto missing = Child({probe, "find", "00008030-NOT-THERE"}, {env}).finish();
  EXPECT_EQ(missing.status, 1);
  // Log lines may come first on standard error; the sentence ends it.
  EXPECT_THAT(
      missing.err,
      ::testing::EndsWith("\nYour iPhone was disconnected, so plug it back in and try again.\n"));
}

TEST(PhonesProbe, TheTrustFlowLeavesThePhoneTrusted) {
  Child phone({(bin_dir() / "fake-phone").string(), "--ios", "17.2", "--devmode", "on"}, {});
  const std::string first = read_until(
      phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  const std::string env = "USBMUXD_SOCKET_ADDRESS=" + first.substr(0, first.find('\n'));
  const auto probe = (bin_dir() / "phone-probe").string();

  // No "pair" comes first here: the trust command alone has to take the phone from untrusted to
  // trusted.
  auto trusted = Child({probe, "trust", kUdid}, {env}).finish();
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  auto lines = json_lines(trusted.out);
  ASSERT_EQ(lines.size(), 1u);
  // Compares the whole object, so an extra key in the output fails as well as a wrong value.
  EXPECT_EQ(lines[0], (nlohmann::json{{"udid", kUdid}, {"trusted", true}}));

  // Asks again from a new process, so the answer can't come from memory left by the trust command.
  auto listed = Child({probe, "phones"}, {env}).finish();
  ASSERT_EQ(listed.status, 0) << listed.err;
  lines = json_lines(listed.out);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0]["devices"].size(), 1u);
  EXPECT_EQ(lines[0]["devices"][0]["trust"], "yes");

  // The stored record opens the phone over the Wi-Fi too (no phone traffic yet).
  auto opened = Child({probe, "open", kUdid, "--wifi-address", "127.0.0.1"}, {env}).finish();
  ASSERT_EQ(opened.status, 0) << opened.err;
  // With an address given, the printed provider is the direct TCP one, where "find" in the test
  // above gets the UsbmuxdProvider.
  EXPECT_NE(opened.out.find("Direct(TcpProvider"), std::string::npos) << opened.out;
  auto unknown = Child({probe, "trust", "00008030-NOT-THERE"}, {env}).finish();
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(
      unknown.err,
      ::testing::EndsWith("\nYour iPhone was disconnected, so plug it back in and try again.\n"));
}

// Writes DIR/App.app/embedded.mobileprovision: a profile for an own app,
// signed as a phone stores it; its path.
std::filesystem::path write_own_profile(const std::filesystem::path& dir) {
  // The dates are midnight UTC, which is why the tests expect exactly 2024-05-08T00:00:00Z as the
  // expiry. The application identifier is the team identifier plus the bundle ID one.tolvo.a, the
  // same ID the tests give the phone's app.
  plist::Dict profile{
      {"UUID", plist::Value("UUID-A")},
      {"Entitlements", plist::Value(plist::Dict{
                           {"application-identifier", plist::Value("TEAM123456.one.tolvo.a")}})},
      {"TeamIdentifier", plist::Value(plist::Array{plist::Value("TEAM123456")})},
      {"CreationDate",
       plist::Value(plist::Date{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)})},
      {"ExpirationDate",
       plist::Value(plist::Date{std::chrono::sys_days(std::chrono::year(2024) / 5 / 8)})}};
  auto xml = plist::to_xml(plist::Value(std::move(profile)));
  // ASSERT needs a function returning void, so this check can't stop the helper. The value_or
  // below lets it run on with empty text while the test is already marked as failed.
  EXPECT_TRUE(xml.has_value());
  const std::string text = xml.value_or("");
  const auto signed_bytes =
      fakes::DevPki::shared().sign_profile(std::vector<std::uint8_t>(text.begin(), text.end()));
  // The folder has to exist first, because ofstream creates files but not directories.
  std::filesystem::create_directories(dir / "App.app");
  const auto path = dir / "App.app" / "embedded.mobileprovision";
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The file
  // is therefore complete before the path is returned and a phone is started on it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(signed_bytes.data()),
             static_cast<std::streamsize>(signed_bytes.size()));
  return path;
}

TEST(PhonesProbe, DetailsOfAPairedPhone) {
  // Declared before the phone, so it is destroyed after it and the phone's files outlast the phone
  // object.
  zovazizor::testing::TempDir dir;
  write_own_profile(dir.path());

  // Storage is given in bytes and read back in MiB: 3221225472 / 1048576 = 3072. The app option
  // packs bundle ID, version and executable. The crash file is named after the executable, MyApp,
  // while the result is keyed by bundle ID, so the two names must agree.
  Child phone({(bin_dir() / "fake-phone").string(), "--afc-root", (dir.path() / "afc").string(),
               "--storage", "3221225472", "--profile",
               (dir.path() / "App.app" / "embedded.mobileprovision").string(), "--app",
               "one.tolvo.a:5:MyApp", "--crash", "MyApp-2024-05-02-101500.ips"},
              {});
  const std::string first = read_until(
      phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  const std::string env = "USBMUXD_SOCKET_ADDRESS=" + first.substr(0, first.find('\n'));
  const auto probe = (bin_dir() / "phone-probe").string();
  ASSERT_EQ(Child({probe, "pair", kUdid}, {env}).finish().status, 0);

  auto read = Child({probe, "details", kUdid, "--crashes"}, {env}).finish();
  ASSERT_EQ(read.status, 0) << read.err;
  auto lines = json_lines(read.out);
  ASSERT_EQ(lines.size(), 1u);
  // Refers into lines, so lines must not be reassigned while d is in use.
  const auto& d = lines[0];
  EXPECT_EQ(d["storage"], 3072);
  ASSERT_EQ(d["profiles"].size(), 1u);
  EXPECT_EQ(d["profiles"][0]["uuid"], "UUID-A");
  EXPECT_EQ(d["profiles"][0]["expires"], "2024-05-08T00:00:00Z");
  // The version stays a string, "5", and the array must hold this one app with just these keys.
  EXPECT_EQ(d["apps"], nlohmann::json::parse(
                           R"([{"bundle_id":"one.tolvo.a","version":"5","executable":"MyApp"}])"));
  EXPECT_EQ(d["on_phone"], nlohmann::json::parse(R"({"one.tolvo.a":true})"));
  EXPECT_EQ(d["ever_found"], nlohmann::json::parse(R"(["one.tolvo.a"])"));
  // The time comes from the crash file's name: 2024-05-02-101500 becomes 10:15:00 on that day.
  EXPECT_EQ(d["last_crash"], nlohmann::json::parse(R"({"one.tolvo.a":"2024-05-02T10:15:00Z"})"));

  // Reads the app folder on disk, so it gets no socket address. The output is a JSON string, hence
  // the quotes in the expected text.
  auto expiry = Child({probe, "profile-expiry", (dir.path() / "App.app").string()}, {}).finish();
  ASSERT_EQ(expiry.status, 0) << expiry.err;
  EXPECT_EQ(expiry.out, "\"2024-05-08T00:00:00Z\"\n");
  // The profile lies in App.app, not directly in this folder, so the answer is null.
  auto none = Child({probe, "profile-expiry", dir.path().string()}, {}).finish();
  EXPECT_EQ(none.out, "null\n");
}

// Two active check-up passes with the program's hooks: the first reads the
// paired phone in full, the second finds it read a moment ago. The probe
// targets are loopback ones inside a namespace of the test's own.
TEST(PhonesProbe, CheckupPassesReadThePairedPhone) {
  // Comes before the phone, the sockets and the probes, so that all of them share the namespace's
  // loopback.
  ZV_RUN_IN_NETNS();
  zovazizor::testing::TempDir dir;
  Child phone({(bin_dir() / "fake-phone").string(), "--storage", "3221225472", "--profile",
               write_own_profile(dir.path()).string(), "--app", "one.tolvo.a:5:MyApp"},
              {});
  const std::string first = read_until(
      phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  const std::string env = "USBMUXD_SOCKET_ADDRESS=" + first.substr(0, first.find('\n'));
  const auto probe = (bin_dir() / "phone-probe").string();
  ASSERT_EQ(Child({probe, "pair", kUdid}, {env}).finish().status, 0);

  // Neither service answers (a closed port); a listener as the fallback does.
  boost::asio::io_context io;
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  // Port 0 lets the system pick a free port. The acceptor listens until the test ends, and the
  // kernel completes connections from its backlog, so nothing has to call accept or run the
  // io_context.
  boost::asio::ip::tcp::acceptor open(io, {loopback, 0});
  std::uint16_t closed = 0;
  {
    // Takes a free port and gives it up at the end of the block, so connections to it are refused.
    // It differs from the fallback's port, since that one is still held.
    boost::asio::ip::tcp::acceptor a(io, {loopback, 0});
    closed = a.local_endpoint().port();
  }
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(closed);
  auto run =
      Child({probe, "checkup", "--passes", "2", "--active", "--apple-url", nowhere + "/", "--base",
             nowhere, "--fallback", "127.0.0.1:" + std::to_string(open.local_endpoint().port())},
            {env})
          .finish();
  ASSERT_EQ(run.status, 0) << run.err;
  auto lines = json_lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  // Whole records are compared, so any further key in the phone's record would fail the test.
  const auto record = nlohmann::json::parse(R"({"storage":3072,
      "apps":[{"bundle_id":"one.tolvo.a","version":"5","executable":"MyApp"}],
      "on_phone":{"one.tolvo.a":true}})");
  EXPECT_EQ(lines[0]["changed"], true);
  EXPECT_EQ(lines[0]["worked"], nlohmann::json::array({kUdid}));
  EXPECT_EQ(lines[1]["changed"], false);
  EXPECT_EQ(lines[1]["worked"], nlohmann::json::array()) << "read a moment ago";
  // The second pass does no work on the phone yet must still show the full record. The internet
  // counts as present through the fallback alone, as both services refuse.
  for (const auto& line : lines) {
    EXPECT_EQ(line["phones"], (nlohmann::json{{kUdid, record}}));
    EXPECT_EQ(
        line["probes"],
        nlohmann::json::parse(R"({"checked":true,"internet":true,"apple":false,"tolvo":false})"));
    EXPECT_EQ(line["apple"]["checked"], false) << "nobody is signed in";
    EXPECT_EQ(line["problem"], nullptr);
  }
}

// The heartbeat through the stand-alone phone's Wi-Fi face. Lockdown's port
// is fixed, so the phone serves it inside a namespace of the test's own.
TEST(PhonesProbe, HeartbeatOverTheWifi) {
  ZV_RUN_IN_NETNS();
  // Marco every 2 s; after two answers the phone goes to sleep (at about 4 s).
  Child phone(
      {(bin_dir() / "fake-phone").string(), "--heartbeat-interval", "2", "--heartbeat-sleep-after",
       "2", "--wifi-address", "127.0.0.5", "--storage", "3221225472"},
      {});
  const std::string first = read_until(
      phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  // Without a newline the substr below would take whatever text had arrived as the address.
  ASSERT_NE(first.find('\n'), std::string::npos);
  const std::string env = "USBMUXD_SOCKET_ADDRESS=" + first.substr(0, first.find('\n'));
  const auto probe = (bin_dir() / "phone-probe").string();
  const auto heartbeat = [&](const char* address, const char* seconds) {
    return Child({probe, "heartbeat", kUdid, "--wifi-address", address, "--seconds", seconds},
                 {env})
        .finish();
  };

  // No pair record in the multiplexer yet.
  auto unpaired = heartbeat("127.0.0.5", "1");
  // Status 1 means the heartbeat could not even be tried, unlike the unanswered address further
  // down, which ends with 0.
  EXPECT_EQ(unpaired.status, 1);
  EXPECT_THAT(unpaired.err,
              ::testing::EndsWith("Zovazedez lost sight of your iPhone, so unlock it and try "
                                  "again.\n"));
  ASSERT_EQ(Child({probe, "pair", kUdid}, {env}).finish().status, 0);

  // One second ends before the first Marco at 2 s, so the heartbeat is still running and no log
  // line is printed.
  auto brief = heartbeat("127.0.0.5", "1");
  ASSERT_EQ(brief.status, 0) << brief.err;
  const nlohmann::json running = {{"udid", kUdid}, {"seconds", 1}, {"running", true}};
  EXPECT_THAT(json_lines(brief.out), ::testing::ElementsAre(running));

  // Eight seconds run well past the sleep at about 4 s, so the log line comes first and the final
  // state after it.
  auto slept = heartbeat("127.0.0.5", "8");
  ASSERT_EQ(slept.status, 0) << slept.err;
  auto lines = json_lines(slept.out);
  ASSERT_EQ(lines.size(), 2u) << slept.out;
  EXPECT_THAT(lines[0]["log"].get<std::string>(),
              ::testing::EndsWith(" INFO devices: the iPhone's heartbeat ended: device went to "
                                  "sleep"));
  EXPECT_EQ(lines[1]["running"], false);

  // Nothing answers lockdown there: one warning, no task.
  auto nowhere = heartbeat("127.0.0.6", "1");
  ASSERT_EQ(nowhere.status, 0) << nowhere.err;
  lines = json_lines(nowhere.out);
  ASSERT_EQ(lines.size(), 2u) << nowhere.out;
  // The reason for the failure follows the colon, so only the fixed part is matched.
  EXPECT_THAT(lines[0]["log"].get<std::string>(),
              ::testing::HasSubstr(
                  " WARN devices: could not start the iPhone's heartbeat over the Wi-Fi: "));
  EXPECT_EQ(lines[1]["running"], false);

  // The details read goes over the Wi-Fi face too.
  auto details = Child({probe, "details", kUdid, "--wifi-address", "127.0.0.5"}, {env}).finish();
  ASSERT_EQ(details.status, 0) << details.err;
  lines = json_lines(details.out);
  ASSERT_EQ(lines.size(), 1u) << details.out;
  EXPECT_EQ(lines[0]["storage"], 3072);

  // Leaving out the Wi-Fi address is a usage error, status 2, as opposed to 1 for a failed run.
  auto usage = Child({probe, "heartbeat", kUdid, "--seconds", "1"}, {env}).finish();
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
}  // namespace zovazizor::devices
