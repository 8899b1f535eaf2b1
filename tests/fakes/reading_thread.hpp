// Which thread of this process does a blocking piece of work: the one that
// waits in a read of a descriptor the test holds still (a named pipe nobody
// writes to, a child's output that has not ended). Tells whether the work
// runs on the pool it was handed or on a thread of its own.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zovazizor::testing {

// The descriptors a thread of this process waits to read: that of a read(),
// or those of a poll() (read through the kernel, as the thread may leave the
// call and its frame while they are looked at).
inline std::vector<int> descriptors_awaited(const std::filesystem::path& task) {
  // "0 0x5 ...": the system call's number, then its arguments in hex.
  std::ifstream in(task / "syscall");
  long number = -1;
  std::string first, second;
  if (!(in >> number >> first >> second)) return {};
  if (number == SYS_read) return {static_cast<int>(std::stol(first, nullptr, 16))};
  if (number != SYS_poll && number != SYS_ppoll) return {};
  const auto count = std::stoull(second, nullptr, 16);
  if (count == 0 || count > 64) return {};
  std::vector<pollfd> polled(count);
  iovec here{polled.data(), count * sizeof(pollfd)};
  iovec there{reinterpret_cast<void*>(std::stoull(first, nullptr, 16)), here.iov_len};
  if (::process_vm_readv(::getpid(), &here, 1, &there, 1, 0) != static_cast<ssize_t>(here.iov_len))
    return {};
  std::vector<int> fds;
  for (const auto& p : polled) fds.push_back(p.fd);
  return fds;
}

// The task id of a thread that waits to read (in read(), or in poll() among
// other descriptors) a descriptor whose /proc/self/fd link `leads_to`
// accepts (a path, or "pipe:[inode]"); none while no thread does.
inline std::optional<pid_t> thread_reading(
    const std::function<bool(const std::filesystem::path&)>& leads_to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    for (const int fd : descriptors_awaited(task.path())) {
      const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      if (!ec && leads_to(target)) return static_cast<pid_t>(std::stol(task.path().filename()));
    }
  }
  return std::nullopt;
}

}  // namespace zovazizor::testing
