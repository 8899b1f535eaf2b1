// Runs a piece of a test in a forked child: for what may hang (the child is
// killed at its time limit, so the test fails instead of waiting for ever)
// or what changes process-wide limits the test itself should keep.
#pragma once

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

}  // namespace zovazizor::testing
