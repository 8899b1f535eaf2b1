// Network namespaces for tests of LAN behaviour: the test runs again in a
// child process inside a new user, network and mount namespace (nothing it
// does there reaches the machine's network), and a thread of that child can
// move into a second network namespace to play a peer on the other end of a
// veth pair.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "fakes/under_ci.hpp"

namespace zovazizor::fakes {

inline bool in_netns_child() {
  return std::getenv("ZV_NETNS_CHILD") != nullptr;
}

// Runs a shell command (bounded by the caller's own `timeout`); its exit code.
inline int sh(const std::string& command) {
  const int r = std::system(command.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

inline constexpr int kNetnsUnavailable = -2;

// In the parent: runs the current test in a fresh namespace set, loopback
// up; the child's exit code, or kNetnsUnavailable where namespaces are
// refused. `as_root`: network and mount namespaces only, no user namespace,
// for system daemons that hand files to their own users (only where the
// tests run as root).
inline int rerun_in_netns(int limit_seconds = 120, bool as_root = false) {
  const std::string unshare = as_root ? "unshare -nm" : "unshare -rnm";
  if ((as_root && ::geteuid() != 0) || sh(unshare + " true >/dev/null 2>&1") != 0)
    return kNetnsUnavailable;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command =
      "ZV_NETNS_CHILD=1 DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent "
      "timeout " +
      std::to_string(limit_seconds) + " " + unshare + " '" + self + "' --gtest_filter=" + filter;
  return sh(command);
}

// For a program that is not a test (a benchmark): in the parent, runs the
// program again with its own arguments inside a fresh user, network and
// mount namespace, ended after `limit_seconds`, and never returns but with
// false where namespaces are refused; in the child, brings the loopback up
// and returns whether it is up.
inline bool reexec_in_netns(char** argv, int limit_seconds) {
  if (in_netns_child()) return sh("ip link set lo up") == 0;
  if (sh("unshare -rnm true >/dev/null 2>&1") != 0) return false;
  const std::string limit = std::to_string(limit_seconds);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<const char*> args{"timeout", limit.c_str(), "unshare", "-rnm", self.c_str()};
  for (char** a = argv + 1; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  ::setenv("ZV_NETNS_CHILD", "1", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  ::execvp("timeout", const_cast<char* const*>(args.data()));
  return false;
}

// A thread that moved into a network namespace of its own and runs the work
// it is handed there (sockets it opens, and processes it starts, live in
// that namespace).
class NetnsThread {
 public:
  NetnsThread() {
    std::promise<pid_t> started;
    auto tid = started.get_future();
    thread_ = std::thread([this, &started] {
      const bool moved = unshare(CLONE_NEWNET) == 0;
      started.set_value(moved ? static_cast<pid_t>(syscall(SYS_gettid)) : -1);
      loop();
    });
    tid_ = tid.get();
  }
  ~NetnsThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

  bool ok() const { return tid_ > 0; }
  pid_t tid() const { return tid_; }

  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      work_.push([&task] { task(); });
    }
    cv_.notify_all();
    return result.get();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stop_ || !work_.empty(); });
        if (work_.empty()) return;
        job = std::move(work_.front());
        work_.pop();
      }
      job();
    }
  }

  std::thread thread_;
  pid_t tid_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::queue<std::function<void()>> work_;
  bool stop_ = false;
};

}  // namespace zovazizor::fakes

// The first lines of a namespace test: in the parent, runs the test in the
// child and ends; in the child, goes on. Where no namespace may be made the
// test is skipped, or fails under CI. The child is ended after `limit_seconds`
// (a runaway's bound: a busy machine may need far longer than an idle one).
#define ZV_RUN_IN_NETNS() ZV_RUN_IN_NETNS_WITHIN(120)
#define ZV_RUN_IN_NETNS_WITHIN(limit_seconds)                                        \
  do {                                                                               \
    if (!::zovazizor::fakes::in_netns_child()) {                                     \
      const int code = ::zovazizor::fakes::rerun_in_netns(limit_seconds);            \
      if (code == ::zovazizor::fakes::kNetnsUnavailable)                             \
        ZV_SKIP_MISSING("network namespaces are not available here (unshare -rnm)"); \
      ASSERT_EQ(code, 0) << "the test failed inside its network namespace";          \
      return;                                                                        \
    }                                                                                \
    ASSERT_EQ(::zovazizor::fakes::sh("ip link set lo up"), 0);                       \
  } while (false)

// The first lines of a test that needs a second user of the computer: it runs
// again as root in network and mount namespaces of its own (a user namespace
// maps one user only), loopback up. Where the tests do not run as root or no
// namespace may be made, the test is skipped, or fails under CI.
#define ZV_RUN_WITH_OTHER_USERS_IN_NETNS()                                              \
  do {                                                                                  \
    if (!::zovazizor::fakes::in_netns_child()) {                                        \
      if (::geteuid() != 0)                                                             \
        ZV_SKIP_MISSING("a connection of another user needs the tests to run as root"); \
      const int code = ::zovazizor::fakes::rerun_in_netns(120, true);                   \
      if (code == ::zovazizor::fakes::kNetnsUnavailable)                                \
        ZV_SKIP_MISSING("network namespaces are not available here (unshare -nm)");     \
      ASSERT_EQ(code, 0) << "the test failed inside its network namespace";             \
      return;                                                                           \
    }                                                                                   \
    ASSERT_EQ(::zovazizor::fakes::sh("ip link set lo up"), 0);                          \
  } while (false)
