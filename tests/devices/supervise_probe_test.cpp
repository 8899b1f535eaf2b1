// phone-probe's supervisor passes and USB report as real processes: the
// supervisor runs fake-netmuxd through a "netmuxd" script in a folder of the
// test's own, on a port the test chose, and looks for the system multiplexer
// at a UNIX socket the test controls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "fakes/child.hpp"
#include "fakes/fake_netmuxd.hpp"
#include "fakes/fake_sysfs.hpp"
#include "fakes/files.hpp"
#include "fakes/ports.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::devices::supervise_probe_tests {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using zovazizor::testing::bin_dir;
using zovazizor::testing::Child;
using zovazizor::testing::process_gone;
using zovazizor::testing::wait_gone;

constexpr const char* kStoppedSentence =
    "Zovazedez's iPhone connection stopped, so unplug your iPhone, plug it back in, or restart "
    "Zovazedez.";

// The JSON lines of a running probe, one at a time as they come.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  std::optional<nlohmann::json> next() {
    if (buffer_.find('\n') == std::string::npos) {
      buffer_ += zovazizor::testing::read_until(
          fd_, [](const std::string& t) { return t.find('\n') != std::string::npos; });
    }
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    auto line = nlohmann::json::parse(buffer_.substr(0, end));
    buffer_.erase(0, end + 1);
    return line;
  }

 private:
  int fd_;
  std::string buffer_;
};

struct SidecarSetup {
  zovazizor::testing::TempDir dir;
  fs::path sidecar_dir = dir / "bin";
  fs::path data = dir / "data";
  fs::path system_socket = dir / "system-mux.sock";
  zovazizor::testing::ReservedPort port;

  SidecarSetup() {
    fs::create_directories(sidecar_dir);
    const fs::path script = sidecar_dir / "netmuxd";
    std::ofstream(script) << "#!/bin/sh\nexec '" << (bin_dir() / "fake-netmuxd").string()
                          << "' \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  std::vector<std::string> supervise(int passes, std::vector<std::string> more = {}) const {
    std::vector<std::string> argv = {(bin_dir() / "phone-probe").string(),
                                     "supervise",
                                     "--data-dir",
                                     data.string(),
                                     "--sidecar-dir",
                                     sidecar_dir.string(),
                                     "--passes",
                                     std::to_string(passes),
                                     "--system-mux",
                                     "UNIX:" + system_socket.string(),
                                     "--ports",
                                     std::to_string(port.port())};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  fs::path log() const { return data / "logs" / "netmuxd.log"; }
  // The process ids the sidecar's log names (a line per start, written
  // once the sidecar is all set up), waiting a bounded time for at least one.
  std::vector<pid_t> logged_pids() const {
    std::vector<pid_t> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; out.empty() && std::chrono::steady_clock::now() < end; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::string text = zovazizor::testing::slurp(log());
      const std::regex line("\\(pid ([0-9]+)\\)");
      for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
           it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1]));
    }
    return out;
  }
};

TEST(SuperviseProbe, AKilledSidecarIsReplacedNoSoonerThanTenSecondsAfterItsStart) {
  SidecarSetup s;
  const auto launched = std::chrono::steady_clock::now();
  // Passes until the test closes the probe's input: the restarted sidecar
  // lives however long a busy machine takes for what follows.
  Child probe(s.supervise(1000, {"--until-input-closes"}), {});
  Lines lines(probe.out_fd());
  auto first = lines.next();
  ASSERT_TRUE(first);
  // The sidecar was started between the launch and this line.
  const auto first_seen = std::chrono::steady_clock::now();
  EXPECT_EQ((*first)["route"], "builtIn");
  EXPECT_EQ((*first)["port"], s.port.port());
  EXPECT_EQ((*first)["sentence"], nullptr);

  // Killed at once. How the pass that finds it gone ends depends on how long
  // after its start that pass runs, which a busy machine decides: inside the
  // ten seconds, passes on no route that tell the person, then a new sidecar
  // once those seconds are over; after them, a new one at once. Either ending
  // is taken here (the supervisor's own tests hold its clock for each); the
  // new one never starts sooner than ten seconds after the killed one did.
  const auto pids = s.logged_pids();
  ASSERT_EQ(pids.size(), 1u);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  // Whether the log names a sidecar other than the killed one (it starts
  // afresh with each start).
  const auto replaced = [&] {
    const std::string text = zovazizor::testing::slurp(s.log());
    const std::regex line("\\(pid ([0-9]+)\\)");
    std::smatch m;
    return std::regex_search(text, m, line) && std::stoi(m[1]) != pids[0];
  };

  std::optional<nlohmann::json> stopped, restarted;
  // Two minutes of passes at most.
  while (auto line = lines.next()) {
    if ((*line)["pass"].get<int>() > 40) break;
    if ((*line)["route"] == "none") {
      if (!stopped) stopped = line;
    } else if ((*line)["route"] == "builtIn" && (stopped || replaced())) {
      restarted = line;
      break;
    }
  }
  const auto restart_seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(restarted);
  EXPECT_GE(restart_seen - launched, 10s);
  if (stopped) {
    EXPECT_EQ((*stopped)["sentence"], kStoppedSentence);
    // A sidecar killed ten seconds or more after its start is replaced in
    // the pass that finds it gone.
    EXPECT_LT(killed - first_seen, 10s);
  }
  EXPECT_EQ((*restarted)["sentence"], nullptr);
  // The new one has set itself up (the supervisor keeps a sidecar that is
  // slow to open its port, as a busy machine's may be).
  const auto again = s.logged_pids();
  ASSERT_EQ(again.size(), 1u);  // the log starts afresh with each start
  EXPECT_NE(again[0], pids[0]);
  // The program's phone list goes through the new one.
  const std::string env =
      "USBMUXD_SOCKET_ADDRESS=127.0.0.1:" + std::to_string((*restarted)["port"].get<int>());
  auto listed = Child({(bin_dir() / "phone-probe").string(), "list"}, {env}).finish(120s);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, ::testing::HasSubstr(fakes::kNetmuxdPhoneUdid));

  auto out = probe.finish(120s);
  EXPECT_EQ(out.status, 0) << out.err;
  // The probe stops its sidecar when it ends.
  EXPECT_TRUE(process_gone(again[0]));
}

TEST(SuperviseProbe, TheSidecarEndsWithTheProgram) {
  SidecarSetup s;
  Child probe(s.supervise(100), {});
  Lines lines(probe.out_fd());
  auto first = lines.next();
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["route"], "builtIn");
  const auto pids = s.logged_pids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(probe.pid(), SIGKILL), 0);
  EXPECT_TRUE(wait_gone(pids[0]));
}

TEST(SuperviseProbe, TheSystemMultiplexerOrNoBuiltInStartsNothing) {
  struct Case {
    bool system_mux;
    bool no_builtin;
    bool sidecar_there;
    std::string route;
  };
  for (const Case& c : {Case{true, false, true, "apple"}, Case{false, true, true, "none"},
                        Case{false, false, false, "none"}}) {
    SidecarSetup s;
    asio::io_context io;
    std::optional<asio::local::stream_protocol::acceptor> system_mux;
    if (c.system_mux)
      system_mux.emplace(io, asio::local::stream_protocol::endpoint(s.system_socket.string()));
    if (!c.sidecar_there) fs::remove(s.sidecar_dir / "netmuxd");
    auto out = Child(s.supervise(1, c.no_builtin ? std::vector<std::string>{"--no-builtin"}
                                                 : std::vector<std::string>{}),
                     {})
                   .finish();
    ASSERT_EQ(out.status, 0) << out.err;
    const auto line = nlohmann::json::parse(out.out);
    EXPECT_EQ(line["route"], c.route);
    EXPECT_EQ(line["port"], nullptr);
    // Without a sidecar beside the program there is nothing to tell the person.
    EXPECT_EQ(line["sentence"], nullptr);
    EXPECT_FALSE(fs::exists(s.data / "logs" / "netmuxd.log"));
  }
}

TEST(SuperviseProbe, UsbReportFromASysfsTree) {
  fakes::FakeSysfsUsb sysfs;
  sysfs.add_device("1-1", "05ac", "12a8", "00008101000A1B2C3D4E5F60");
  sysfs.add_interface("1-1", "4.1", "01", "ff", "fe", "02", "usbfs");
  auto out =
      Child({(bin_dir() / "phone-probe").string(), "usb", "--sysfs", sysfs.bus().string()}, {})
          .finish();
  ASSERT_EQ(out.status, 0) << out.err;
  const auto report = nlohmann::json::parse(out.out);
  EXPECT_EQ(report["appleDevice"], true);
  EXPECT_EQ(report["appleDriver"], true);
  EXPECT_EQ(report["muxInterface"], true);
  EXPECT_EQ(report["appleDeviceSeconds"], 0);
  // Nothing set a route in this process.
  EXPECT_EQ(report["path"], "none");
  EXPECT_EQ(report["starting"], true);
  EXPECT_EQ(report["helperError"], nullptr);

  auto misuse = Child({(bin_dir() / "phone-probe").string(), "list", "--sysfs", "/"}, {}).finish();
  EXPECT_EQ(misuse.status, 2);
}

}  // namespace
}  // namespace zovazizor::devices::supervise_probe_tests
