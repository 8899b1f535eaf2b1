// Runs a piece of a test in a forked child: for what may hang (the child is
// killed at its time limit, so the test fails instead of waiting for ever)
// or what changes process-wide limits the test itself should keep.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>

namespace zovazizor::testing {

// The child's exit status (0 to 255), or -1 when it was killed (by the
// time limit or a crash) or could not be started. `body` runs only in the
// child; its return value is the exit status.
inline int run_in_child(const std::function<int()>& body, unsigned limit_seconds) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::alarm(limit_seconds);
    int status = 250;
    try {
      status = body();
    } catch (...) {
      status = 251;
    }
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A user of the computer other than the tests' own: nobody.
inline constexpr uid_t kOtherUser = 65534;

// run_in_child with `body` run as `uid` (user and group, no supplementary
// groups); 100 when the child could not become that user (only root can).
inline int run_as_user(uid_t uid, const std::function<int()>& body, unsigned limit_seconds) {
  return run_in_child(
      [&]() -> int {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 100;
        return body();
      },
      limit_seconds);
}

}  // namespace zovazizor::testing
