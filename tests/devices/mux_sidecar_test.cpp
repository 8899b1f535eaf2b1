// The sidecar as a real child process, and the supervisor's passes over this
// computer's pieces with the simulated sidecar multiplexer (fake-netmuxd)
// behind a "netmuxd" script in a folder of the test's own.
#include "devices/mux_sidecar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/plist.hpp"
#include "device/usbmux.hpp"
#include "fakes/child.hpp"
#include "fakes/co_run.hpp"
#include "fakes/eventually.hpp"
#include "fakes/fake_netmuxd.hpp"
#include "fakes/files.hpp"
#include "fakes/ports.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::devices::mux_sidecar_tests {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using zovazizor::testing::eventually;
using zovazizor::testing::process_gone;
using zovazizor::testing::wait_gone;
using Kind = MuxRoute::Kind;

void write_script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

// Polls until the sidecar has ended (bounded).
std::optional<std::string> ended(Sidecar& s) {
  std::optional<std::string> text;
  eventually([&] { return (text = s.exit_text()).has_value(); });
  return text;
}

TEST(MuxSidecar, RunsWithItsEnvironmentAndFreshLogAndReportsHowItEnded) {
  zovazizor::testing::TempDir dir;
  const fs::path log = dir / "netmuxd.log";
  struct Case {
    std::string body;
    std::string text;
  };
  for (const Case& c :
       {Case{"echo \"$RUST_LOG $*\" >&2; exit 1", "netmuxd stopped (exit code 0x00000001)"},
        Case{"echo \"$RUST_LOG $*\" >&2; kill -KILL $$", "netmuxd stopped (exit code 0x00000089)"},
        Case{"echo \"$RUST_LOG $*\" >&2; exit 255", "netmuxd stopped (exit code 0x000000FF)"}}) {
    std::ofstream(log) << "left from an earlier run, and longer than this one's\n";
    write_script(dir / "netmuxd", c.body);
    auto s = launch_sidecar({dir / "netmuxd", {"--port", "1"}, {{"RUST_LOG", "warn"}}, log});
    ASSERT_TRUE(s) << s.error().full_text();
    EXPECT_EQ(ended(**s), c.text);
    EXPECT_EQ(zovazizor::testing::slurp(log), "warn --port 1\n");
  }
  auto missing = launch_sidecar({dir / "nothing", {}, {}, log});
  EXPECT_FALSE(missing);
}

// Stopping ends the sidecar and whatever it started, within the bounded wait.
TEST(MuxSidecar, StopEndsTheWholeGroup) {
  zovazizor::testing::TempDir dir;
  const fs::path pid_file = dir / "grandchild";
  write_script(dir / "netmuxd", "sleep 60 & echo $! > '" + pid_file.string() + "'; wait");
  auto s = launch_sidecar({dir / "netmuxd", {}, {}, dir / "log"});
  ASSERT_TRUE(s);
  std::string pid;
  eventually(
      [&] { return (pid = zovazizor::testing::slurp(pid_file)).find('\n') != std::string::npos; });
  ASSERT_NE(pid.find('\n'), std::string::npos);
  EXPECT_EQ((*s)->exit_text(), std::nullopt);
  (*s)->stop();
  EXPECT_TRUE(wait_gone(std::stoi(pid)));
}

TEST(MuxSidecar, ProbesAndPortBinder) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  const auto at = device::MuxAddress::tcp(asio::ip::address_v4::loopback(), port);
  EXPECT_TRUE(probe_loopback_port(port));
  EXPECT_TRUE(probe_mux_address(at));
  EXPECT_FALSE(loopback_port_free(port));
  acceptor.close();
  EXPECT_FALSE(probe_loopback_port(port));
  EXPECT_FALSE(probe_mux_address(at));
  EXPECT_TRUE(loopback_port_free(port));

  zovazizor::testing::TempDir dir;
  const std::string path = (dir / "mux.sock").string();
  EXPECT_FALSE(probe_mux_address(device::MuxAddress::unix_socket(path)));
  asio::local::stream_protocol::acceptor unix_acceptor(
      io, asio::local::stream_protocol::endpoint(path));
  EXPECT_TRUE(probe_mux_address(device::MuxAddress::unix_socket(path)));
  // Only this computer's own addresses are ever probed.
  EXPECT_FALSE(probe_mux_address(device::MuxAddress::tcp(asio::ip::make_address("192.0.2.1"), 1)));
}

// The supervisor over this computer's pieces, except for the clock (manual),
// the route (kept here), the sidecar's folder and its one port.
struct RealWorld {
  zovazizor::testing::TempDir dir;
  fs::path sidecar_dir = dir / "bin";
  fs::path data = dir / "data";
  fs::path system_socket = dir / "system-mux.sock";
  ManualClock clock;
  MuxRoute route;
  zovazizor::testing::ReservedPort port;

  // A "netmuxd" that runs fake-netmuxd with these switches ("NAME=VALUE ...").
  void netmuxd(const std::string& switches = "") {
    write_script(sidecar_dir / "netmuxd",
                 (switches.empty() ? "" : "export " + switches + "\n") + "exec '" +
                     (zovazizor::testing::bin_dir() / "fake-netmuxd").string() + "' \"$@\"");
  }

  SupervisorPieces pieces() {
    auto p = system_supervisor_pieces(device::MuxAddress::unix_socket(system_socket.string()));
    p.clock = &clock;
    p.current_route = [this] { return route; };
    p.set_route = [this](MuxRoute r) { route = r; };
    p.executable_folder = [this]() -> Result<fs::path> { return sidecar_dir; };
    // The supervisor sleeps only while it waits for the sidecar's port: the
    // clock moves once the sidecar has set itself up or given up (its first
    // line in the log, written after its port opened), however long a busy
    // machine takes to start it.
    p.sleep = [this](Clock::Duration d) {
      EXPECT_TRUE(eventually([&] {
        return zovazizor::testing::slurp(log()).find('\n') != std::string::npos;
      })) << "the sidecar said nothing";
      clock.advance(d);
    };
    p.first_port = p.last_port = port;
    return p;
  }

  fs::path log() const { return data / "logs" / "netmuxd.log"; }
  // The process ids the sidecar's log names (a line per start, written
  // once the sidecar is all set up), waiting a bounded time for at least one.
  std::vector<pid_t> logged_pids() const {
    std::vector<pid_t> out;
    eventually([&] {
      const std::string text = zovazizor::testing::slurp(log());
      const std::regex line("\\(pid ([0-9]+)\\)");
      for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
           it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1]));
      return !out.empty();
    });
    return out;
  }
};

asio::awaitable<Result<std::vector<device::MuxDevice>>> list_at(device::MuxAddress address) {
  auto stream = co_await device::mux_open(address);
  if (!stream) co_return fail(std::move(stream).error());
  device::MuxConnection connection(std::move(*stream), 0);
  co_return co_await device::mux_list_devices(connection);
}

asio::awaitable<Status> save_record_at(device::MuxAddress address, std::string udid) {
  auto stream = co_await device::mux_open(address);
  if (!stream) co_return fail(std::move(stream).error());
  device::MuxConnection connection(std::move(*stream), 1);
  plist::Dict record;
  record.set("HostID", plist::Value("5B3C1B5E-0C5D-4F06-9E7B-3C5C3F0F7A11"));
  const std::string xml = plist::to_xml(plist::Value(std::move(record))).value();
  co_return co_await device::mux_save_pair_record(
      connection, std::move(udid), std::vector<std::uint8_t>(xml.begin(), xml.end()));
}

TEST(MuxSidecarLoop, TheSidecarServesPhonesUntilTheSystemMultiplexerAnswers) {
  RealWorld w;
  w.netmuxd();
  MuxSupervisorState state;
  MuxSupervisor s(w.data, true, w.pieces(), state);
  s.run_pass();
  ASSERT_EQ(w.route, (MuxRoute{Kind::BuiltIn, w.port}));
  EXPECT_EQ(state.sentence(), std::nullopt);
  EXPECT_EQ(fs::status(w.data / "lockdown").permissions() & fs::perms::all, fs::perms::owner_all);

  // The phone behind it, and its pair records in the data folder.
  asio::io_context io;
  const auto at = device::MuxAddress::tcp(asio::ip::address_v4::loopback(), w.port);
  auto listed = fakes::co_run(io, list_at(at));
  ASSERT_TRUE(listed) << listed.error().full_text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].udid, fakes::kNetmuxdPhoneUdid);
  auto saved = fakes::co_run(io, save_record_at(at, fakes::kNetmuxdPhoneUdid));
  ASSERT_TRUE(saved) << saved.error().full_text();
  EXPECT_TRUE(fs::exists(w.data / "lockdown" / (std::string(fakes::kNetmuxdPhoneUdid) + ".plist")));

  // Further passes keep it; then the system multiplexer comes up and the
  // sidecar goes.
  w.clock.advance(kSupervisorPause);
  s.run_pass();
  EXPECT_EQ(w.route, (MuxRoute{Kind::BuiltIn, w.port}));
  const auto pids = w.logged_pids();
  ASSERT_EQ(pids.size(), 1u);
  asio::local::stream_protocol::acceptor system_mux(
      io, asio::local::stream_protocol::endpoint(w.system_socket.string()));
  w.clock.advance(kSupervisorPause);
  s.run_pass();
  EXPECT_EQ(w.route, MuxRoute{Kind::Apple});
  EXPECT_TRUE(process_gone(pids[0]));
  EXPECT_FALSE(probe_loopback_port(w.port));
}

TEST(MuxSidecarLoop, AnEndedSidecarIsTheSentenceAndIsReplacedAfterTenSecondsWithAFreshLog) {
  RealWorld w;
  w.netmuxd(std::string(fakes::kNetmuxdExitCode) + "=1");
  fs::create_directories(w.log().parent_path());
  std::ofstream(w.log()) << "an earlier run (pid 1)\n";
  MuxSupervisorState state;
  MuxSupervisor s(w.data, true, w.pieces(), state);
  s.run_pass();
  ASSERT_EQ(w.route, (MuxRoute{Kind::BuiltIn, w.port}));
  auto pids = w.logged_pids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_NE(pids[0], 1);
  // It ends by itself once the pass has found it serving, however long that
  // took.
  ASSERT_EQ(::kill(pids[0], fakes::kNetmuxdEndSignal), 0);
  ASSERT_TRUE(wait_gone(pids[0]));

  w.clock.advance(kSupervisorPause);
  s.run_pass();
  EXPECT_EQ(w.route, MuxRoute{Kind::Unavailable});
  EXPECT_EQ(state.sentence(),
            "Zovazedez's iPhone connection stopped, so unplug your iPhone, plug it back in, or "
            "restart Zovazedez.");
  EXPECT_THAT(zovazizor::testing::slurp(w.log()), ::testing::HasSubstr("exiting with status 1"));

  // 6 s after the start: still waiting; 12 s: a new one, with a new log.
  w.clock.advance(kSupervisorPause);
  s.run_pass();
  EXPECT_EQ(w.route, MuxRoute{Kind::Unavailable});
  w.clock.advance(2 * kSupervisorPause);
  s.run_pass();
  EXPECT_EQ(w.route, (MuxRoute{Kind::BuiltIn, w.port}));
  EXPECT_EQ(state.sentence(), std::nullopt);
  const auto again = w.logged_pids();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], pids[0]);
}

TEST(MuxSidecarLoop, ASidecarThatNeverOpensItsPortIsKept) {
  RealWorld w;
  w.netmuxd(std::string(fakes::kNetmuxdNeverListen) + "=1");
  MuxSupervisorState state;
  state.set_problem("an older failure");
  MuxSupervisor s(w.data, true, w.pieces(), state);
  s.run_pass();
  EXPECT_EQ(w.route, (MuxRoute{Kind::BuiltIn, w.port}));
  EXPECT_EQ(state.sentence(), std::nullopt);
  w.clock.advance(kSupervisorPause);
  s.run_pass();
  EXPECT_EQ(w.route, (MuxRoute{Kind::BuiltIn, w.port}));
}

// fake-netmuxd is as strict as the sidecar the supervisor expects: exactly
// its command line and log filter.
TEST(FakeNetmuxd, RefusesAnyOtherCommandLine) {
  zovazizor::testing::TempDir dir;
  const std::string bin = (zovazizor::testing::bin_dir() / "fake-netmuxd").string();
  const std::string storage = dir.path().string();
  const std::vector<std::string> good = {bin,     "--host",         "127.0.0.1",       "--port",
                                         "27115", "--disable-mdns", "--plist-storage", storage};
  struct Case {
    std::vector<std::string> argv;
    std::string env;
  };
  auto with = [&](std::size_t at, std::string word) {
    auto argv = good;
    argv[at] = std::move(word);
    return argv;
  };
  auto without = [&](std::size_t at) {
    auto argv = good;
    argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(at));
    return argv;
  };
  auto plus = good;
  plus.push_back("--verbose");
  for (const Case& c : {
           Case{good, "RUST_LOG=info"},
           Case{good, "NOT_RUST_LOG=warn"},
           Case{with(2, "0.0.0.0"), "RUST_LOG=warn"},
           Case{with(4, "27115x"), "RUST_LOG=warn"},
           Case{with(4, "70000"), "RUST_LOG=warn"},
           Case{without(5), "RUST_LOG=warn"},
           Case{with(7, (dir / "missing").string()), "RUST_LOG=warn"},
           Case{plus, "RUST_LOG=warn"},
       }) {
    auto out = zovazizor::testing::Child(c.argv, {c.env}).finish();
    EXPECT_EQ(out.status, 2) << c.env;
    EXPECT_THAT(out.err, ::testing::StartsWith("fake-netmuxd: "));
  }
}

}  // namespace
}  // namespace zovazizor::devices::mux_sidecar_tests
