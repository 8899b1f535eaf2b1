// A program of the build run as a child process with pipes on its standard
// streams, for tests of the command-line tools against the simulated peers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zovazizor::testing {

inline std::filesystem::path bin_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

struct Output {
  int status = -1;
  std::string out, err;
  // The child's peak resident memory, as the kernel counted it: for a child
  // started by posix_spawn, which shares the spawner's memory until its
  // exec, at least the spawner's own peak up to then. A child that must be
  // measured alone reports its peak itself.
  std::int64_t peak_rss_bytes = 0;
  // The processor time the child used (user and system): unlike the wall
  // time, it hardly grows on a machine busy with other work.
  std::chrono::microseconds cpu_time{0};
  // What the child read through read() and its kin (files, pipes and
  // sockets; not what it mapped), as the kernel counted it; -1 when the
  // kernel would not tell.
  std::int64_t bytes_read = -1;
};

// A process's count of bytes read (the "rchar" of /proc/<pid>/io); absent
// when the kernel does not tell. It stays readable while the process is a
// zombie.
inline std::optional<std::int64_t> bytes_read_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  std::int64_t value = 0;
  while (io >> name >> value)
    if (name == "rchar:") return value;
  return std::nullopt;
}

// Reads from fd until `done(text)` holds, EOF, or the deadline.
inline std::string read_until(int fd, const std::function<bool(const std::string&)>& done) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Whether a process has ended; a zombie whose parent has not reaped it yet
// counts as ended.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  return !stat || !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
}

// Waits for a process to end, up to a minute: a busy machine may take
// seconds to end and reap one.
inline bool wait_gone(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A child process with pipes on its standard streams.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int in[2], out[2], err[2];
    // Close-on-exec, so that a child started later does not hold this one's
    // standard input open (it would never see the end of it).
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[1], out[0], err[0], in[0], out[1], err[1]}) {
      posix_spawn_file_actions_addclose(&fa, fd);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    // A variable given in `extra_env` replaces the inherited one.
    auto overridden = [&](std::string_view inherited) {
      for (const auto& e : extra_env) {
        const auto eq = e.find('=');
        if (eq != std::string::npos && inherited.starts_with(std::string_view(e).substr(0, eq + 1)))
          return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("USBMUXD_SOCKET_ADDRESS=") || overridden(*e)) continue;
      env_store.emplace_back(*e);
    }
    for (const auto& e : extra_env) env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Child() {
    close_stdin();
    if (pid_ > 0) wait();
    ::close(stdout_);
    ::close(stderr_);
  }
  int out_fd() const { return stdout_; }
  pid_t pid() const { return pid_; }
  void write_stdin(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(stdin_, text.data(), text.size());
      if (n <= 0) break;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Lets the child end: its input is closed first (a peer that runs until its
  // input closes would otherwise never end), then both outputs are read
  // together (a child blocked on a full standard error would otherwise never
  // close its standard output) until both end; past `limit` the child is
  // killed.
  Output finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
    close_stdin();
    Output o;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
      pollfd p[2] = {{out_open ? stdout_ : -1, POLLIN, 0}, {err_open ? stderr_ : -1, POLLIN, 0}};
      if (::poll(p, 2, 500) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          (i == 0 ? out_open : err_open) = false;
          continue;
        }
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    if (out_open || err_open) ::kill(pid_, SIGKILL);
    o.status = wait(&o);
    return o;
  }

 private:
  int wait(Output* usage_out = nullptr) {
    int status = 0;
    struct rusage usage {};
    if (usage_out) {
      // Counted once it has ended, before it is reaped.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0)
        usage_out->bytes_read = bytes_read_by(pid_).value_or(-1);
    }
    ::wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    if (usage_out) {
      usage_out->peak_rss_bytes = static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
      auto micros = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
      };
      usage_out->cpu_time = micros(usage.ru_utime) + micros(usage.ru_stime);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

}  // namespace zovazizor::testing
