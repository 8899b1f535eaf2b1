// Which thread of this process does a blocking piece of work: the one that
// waits in a read of a descriptor the test holds still (a named pipe nobody
// writes to, a child's output that has not ended). Tells whether the work
// runs on the pool it was handed or on a thread of its own.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace zovazizor::testing {

// The task id of a thread that waits in read() on a descriptor whose
// /proc/self/fd link `leads_to` accepts (a path, or "pipe:[inode]"); none
// while no thread does.
inline std::optional<pid_t> thread_reading(
    const std::function<bool(const std::filesystem::path&)>& leads_to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    // "0 0x5 ...": the system call's number, then its arguments in hex.
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    std::string fd_text;
    if (!(in >> number >> fd_text) || number != SYS_read) continue;
    const long fd = std::stol(fd_text, nullptr, 16);
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec && leads_to(target)) return static_cast<pid_t>(std::stol(task.path().filename()));
  }
  return std::nullopt;
}

}  // namespace zovazizor::testing
