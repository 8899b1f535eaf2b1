// The system mDNS daemon as a desktop runs it: Debian's avahi-daemon on a
// system bus of the test's own, in a network and mount namespace with a LAN
// interface (one end of a veth pair). Phones are played by avahi-publish,
// a client of the same daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async_test_util.hpp"
#include "base/log.hpp"
#include "fakes/child.hpp"
#include "fakes/files.hpp"
#include "fakes/netns.hpp"
#include "fakes/temp_dir.hpp"
#include "network/mdns.hpp"

namespace zovazizor::network {
namespace avahi_system_tests {

namespace fs = std::filesystem;
using zovazizor::testing::Child;

constexpr const char* kPhoneType = "_apple-mobdev2._tcp";

using zovazizor::testing::poll_until;

// A program that runs until it is told to end, its output in `log`.
class Daemon {
 public:
  Daemon(const std::string& command, const fs::path& log)
      : child_(std::in_place,
               std::vector<std::string>{"/bin/sh", "-c",
                                        "exec " + command + " >>'" + log.string() + "' 2>&1"},
               std::vector<std::string>{}) {}
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  void stop() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    child_.reset();  // waits for it
  }

 private:
  std::optional<Child> child_;
};

// What a browse reported, as it arrives on the daemon's thread.
struct Seen {
  std::mutex mutex;
  std::vector<BrowseEvent> events;
  std::function<void(const BrowseEvent&)> sink() {
    return [this](const BrowseEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
  }
  bool resolved(const std::string& instance) {
    std::lock_guard lock(mutex);
    for (const auto& e : events)
      if (e.kind == BrowseEvent::Kind::Resolved && e.instance == instance) return true;
    return false;
  }
};

class SystemAvahi : public ::testing::Test {
 protected:
  // In the namespace: a fresh /run with the system bus at its usual place,
  // a LAN interface, and the daemon on both.
  void SetUp() override {
    if (!fakes::in_netns_child()) return;
    for (const char* program : {"/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon",
                                "/usr/bin/avahi-publish", "/usr/bin/avahi-browse"})
      if (!fs::exists(program)) ZV_SKIP_MISSING(std::string(program) + " is not installed");
    ASSERT_EQ(fakes::sh("ip link set lo up"), 0);
    ASSERT_EQ(::mount("zv-run", "/run", "tmpfs", 0, "mode=0755"), 0);
    fs::create_directories("/run/dbus");
    zovazizor::testing::spit(dir.path() / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket", 1);
    bus.emplace("/usr/bin/dbus-daemon --config-file='" + (dir.path() / "bus.conf").string() +
                    "' --nofork --nopidfile",
                dir.path() / "bus.log");
    ASSERT_TRUE(poll_until([] { return fs::exists("/run/dbus/system_bus_socket"); },
                           std::chrono::seconds(20)));
    for (const char* command :
         {"ip link add zv-lan type veth peer name zv-far", "ip link set zv-far up",
          "ip addr add 192.168.77.1/24 dev zv-lan", "ip link set zv-lan multicast on up"})
      ASSERT_EQ(fakes::sh(command), 0) << command;
    start_avahi();
  }

  void TearDown() override {
    phones.clear();
    avahi.reset();
    bus.reset();
  }

  // Started (again); waits until it says it serves.
  void start_avahi() {
    const fs::path log = dir.path() / "avahi.log";
    auto started = [&] {
      const std::string text = fs::exists(log) ? zovazizor::testing::slurp(log) : "";
      std::size_t count = 0;
      for (auto at = text.find("Server startup complete"); at != std::string::npos;
           at = text.find("Server startup complete", at + 1))
        ++count;
      return count;
    };
    const std::size_t before = started();
    avahi.emplace("/usr/sbin/avahi-daemon --no-rlimits", log);
    ASSERT_TRUE(poll_until([&] { return started() > before; }, std::chrono::seconds(30)))
        << zovazizor::testing::slurp(log);
  }

  // A phone announced through the daemon by avahi-publish.
  void announce(const std::vector<std::string>& args) {
    std::string command = "/usr/bin/avahi-publish";
    for (const auto& a : args) command += " '" + a + "'";
    phones.push_back(std::make_unique<Daemon>(command, dir.path() / "publish.log"));
  }

  zovazizor::testing::TempDir dir;
  std::optional<Daemon> bus;
  std::optional<Daemon> avahi;
  std::vector<std::unique_ptr<Daemon>> phones;
  log::Capture logs;
};

#define ZV_RUN_AS_ROOT_IN_NETNS()                                                         \
  do {                                                                                    \
    if (!fakes::in_netns_child()) {                                                       \
      /* The daemon hands its files to its own user: no user namespace. */                \
      if (::geteuid() != 0) GTEST_SKIP() << "the system daemon's tests run only as root"; \
      const int code = fakes::rerun_in_netns(180, true);                                  \
      if (code == fakes::kNetnsUnavailable)                                               \
        ZV_SKIP_MISSING("network namespaces are not available here (unshare -nm)");       \
      ASSERT_EQ(code, 0) << "the test failed inside its network namespace";               \
      return;                                                                             \
    }                                                                                     \
  } while (false)

// The daemon restarts (a package upgrade): a browse asked for while it is
// away is kept and finds the phone once the daemon is back.
TEST_F(SystemAvahi, ABrowseAskedForWhileTheDaemonIsAwayStartsWhenItReturns) {
  ZV_RUN_AS_ROOT_IN_NETNS();
  // Declared before the daemon, whose thread hands it events until it ends.
  Seen seen;
  auto daemon = make_system_avahi_daemon();
  ASSERT_TRUE(daemon.has_value()) << daemon.error().one_line();

  avahi->stop();
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& line : logs.lines())
          if (line.find("the mDNS daemon went away") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(20)));
  auto browsed = (*daemon)->browse(kPhoneType, seen.sink());
  ASSERT_TRUE(browsed.has_value()) << browsed.error().one_line();

  start_avahi();
  announce({"-s", "Phone", kPhoneType, "62078"});
  EXPECT_TRUE(poll_until([&] { return seen.resolved("Phone"); }, std::chrono::seconds(40)));
}

// A phone whose first resolution timed out (its host's address not yet
// known) is still resolved once the address is announced: the failed
// resolution does not stand in the way.
TEST_F(SystemAvahi, APhoneWhoseResolutionFailedIsResolvedLater) {
  ZV_RUN_AS_ROOT_IN_NETNS();
  Seen seen;  // outlives the daemon's thread, as above
  auto daemon = make_system_avahi_daemon();
  ASSERT_TRUE(daemon.has_value()) << daemon.error().one_line();
  announce({"-s", "-H", "zv-phone.local", "Phone", kPhoneType, "62078"});
  ASSERT_TRUE((*daemon)->browse(kPhoneType, seen.sink()).has_value());

  // A second client started after the browse; once its resolution has
  // timed out, so has the program's (the daemon's limit is the same).
  Child watcher(
      {"/bin/sh", "-c", std::string("exec /usr/bin/avahi-browse -r -p ") + kPhoneType + " 2>&1"},
      {});
  const std::string said = zovazizor::testing::read_until(watcher.out_fd(), [](const auto& text) {
    return text.find("Failed to resolve") != std::string::npos;
  });
  ::kill(watcher.pid(), SIGTERM);
  ASSERT_NE(said.find("Failed to resolve"), std::string::npos) << said;
  ASSERT_FALSE(seen.resolved("Phone"));

  announce({"-a", "-R", "zv-phone.local", "192.168.77.5"});
  EXPECT_TRUE(poll_until([&] { return seen.resolved("Phone"); }, std::chrono::seconds(40)));
}

}  // namespace avahi_system_tests
}  // namespace zovazizor::network
