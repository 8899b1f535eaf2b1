#include "devices/mux_sidecar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "fakes/temp_dir.hpp"

namespace zovazizor::devices {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path script(const testing::TempDir& dir, const std::string& body) {
  const fs::path p = dir / "netmuxd";
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls until the sidecar has ended (bounded).
std::optional<std::string> ended(Sidecar& s) {
  for (int i = 0; i < 500; ++i) {
    if (auto t = s.exit_text()) return t;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(MuxSidecar, RunsWithItsEnvironmentAndLogAndReportsItsExitCode) {
  testing::TempDir dir;
  const fs::path log = dir / "netmuxd.log";
  std::ofstream(log) << "left from an earlier run\n";
  SidecarLaunch launch{script(dir, "echo \"$RUST_LOG $*\" >&2; exit 1"),
                       {"--port", "27115"},
                       {{"RUST_LOG", "warn"}},
                       log};
  auto s = launch_sidecar(launch);
  ASSERT_TRUE(s) << s.error().full_text();
  EXPECT_EQ(ended(**s), "netmuxd stopped (exit code 0x00000001)");
  EXPECT_EQ(read_all(log), "warn --port 27115\n");
}

TEST(MuxSidecar, AKillSignalReadsAs128PlusTheSignal) {
  testing::TempDir dir;
  auto s = launch_sidecar({script(dir, "kill -9 $$"), {}, {}, dir / "log"});
  ASSERT_TRUE(s);
  EXPECT_EQ(ended(**s), "netmuxd stopped (exit code 0x00000089)");
}

// Stopping ends the sidecar and whatever it started, within the bounded wait.
TEST(MuxSidecar, StopEndsTheWholeGroup) {
  testing::TempDir dir;
  const fs::path pid_file = dir / "grandchild";
  auto s = launch_sidecar(
      {script(dir, "sleep 60 & echo $! > '" + pid_file.string() + "'; wait"), {}, {}, dir / "log"});
  ASSERT_TRUE(s);
  std::string pid;
  for (int i = 0; i < 500 && pid.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    pid = read_all(pid_file);
  }
  ASSERT_FALSE(pid.empty());
  const auto before = std::chrono::steady_clock::now();
  (*s)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, kSidecarStopWait);
  const std::string proc = "/proc/" + std::to_string(std::stoi(pid));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat(proc + "/stat");
    std::string line;
    gone = !stat || !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(MuxSidecar, ProbesAndPortBinder) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  EXPECT_TRUE(probe_loopback_port(port));
  EXPECT_FALSE(loopback_port_free(port));
  acceptor.close();
  EXPECT_FALSE(probe_loopback_port(port));
  EXPECT_TRUE(loopback_port_free(port));

  testing::TempDir dir;
  const std::string path = (dir / "mux.sock").string();
  EXPECT_FALSE(probe_mux_address(device::MuxAddress{device::MuxAddress::UnixSocket{path}}));
  boost::asio::local::stream_protocol::acceptor unix_acceptor(
      io, boost::asio::local::stream_protocol::endpoint(path));
  EXPECT_TRUE(probe_mux_address(device::MuxAddress{device::MuxAddress::UnixSocket{path}}));
}

TEST(MuxSidecar, ExecutableFolderIsTheTestBinarys) {
  auto folder = executable_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::exists(*folder));
}

}  // namespace
}  // namespace zovazizor::devices
