#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "base/errors.hpp"

extern char** environ;

namespace zovazizor::platform {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Marks every descriptor above standard error close-on-exec. Asio's sockets
// and some libraries' descriptors are opened without O_CLOEXEC, and a child
// that holds our listening sockets keeps their ports taken after we close
// them (or after we end, for a child that outlives us). Close-on-exec rather
// than close keeps the exec-error pipe working up to the exec itself.
// Runs between fork and exec: async-signal-safe calls only.
void close_inherited_descriptors() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: walk the descriptor table up to its limit.
  rlimit limit{};
  rlim_t top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < top)
    top = limit.rlim_cur;
  for (int fd = 3; static_cast<rlim_t>(fd) < top; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = path.find(':');
    const auto dir = path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      auto candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      own_group_(other.own_group_),
      reaped_(std::exchange(other.reaped_, true)),
      ended_(other.ended_) {}

ChildProcess::~ChildProcess() {
  close_output();
  if (pid_ > 0 && !reaped_) {
    int status = 0;
    ::waitpid(pid_, &status, WNOHANG);
  }
}

Result<std::size_t> ChildProcess::read(std::span<char> buffer) {
  if (out_fd_ < 0) return 0;
  while (true) {
    const ssize_t n = ::read(out_fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail_io(last_error(), "reading a child process's output");
  }
}

Result<std::size_t> ChildProcess::read(std::span<char> buffer, std::stop_token stop) {
  if (out_fd_ < 0 || !stop.stop_possible()) return read(buffer);
  const auto stopped = [] {
    return fail_io(std::make_error_code(std::errc::operation_canceled),
                   "reading a child process's output");
  };
  if (stop.stop_requested()) return stopped();
  // The stop is turned into a descriptor that poll() watches beside the
  // output: the callback runs on the thread that requests the stop.
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return fail_io(last_error(), "reading a child process's output");
  struct CloseStopFd {
    int fd;
    ~CloseStopFd() { ::close(fd); }
  } close_stop_fd{stop_fd};
  // Declared after the descriptor's closer, so it is unregistered (and a
  // running callback waited for) before the descriptor closes.
  std::stop_callback on_stop(stop, [stop_fd] {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
  });
  while (true) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(last_error(), "reading a child process's output");
    }
    if (fds[1].revents != 0) return stopped();
    // Readable, at its end, or failed: the read itself tells which.
    if (fds[0].revents != 0) return read(buffer);
  }
}

void ChildProcess::close_output() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

Result<std::optional<int>> ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return fail_msg("the child process was already waited for");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno == EINTR) continue;
    return fail_io(last_error(), "waiting for a child process");
  }
  reaped_ = true;
  if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::optional<int>();
  return fail_msg("the child process ended in an unknown way");
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (ended_) return ended_;
  if (pid_ <= 0 || reaped_) return fail_msg("the child process was already waited for");
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return fail_io(last_error(), "looking at a child process");
  if (r == 0) return std::optional<int>();
  reaped_ = true;
  if (WIFEXITED(status))
    ended_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    ended_ = 128 + WTERMSIG(status);
  else
    return fail_msg("the child process ended in an unknown way");
  return ended_;
}

void ChildProcess::let_run_on() {
  close_output();
  if (pid_ <= 0 || reaped_) return;
  const pid_t pid = pid_;
  // From here on the reaping is the thread's: this object neither waits for
  // nor signals a process id that may soon belong to another process.
  reaped_ = true;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != 0) return;  // ended already: reaped now
  try {
    std::thread([pid] {
      int ended = 0;
      while (::waitpid(pid, &ended, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the child stays a zombie from its end to ours.
  }
}

Status ChildProcess::kill_group(int signal) {
  if (pid_ <= 0 || reaped_) return {};
  if (::kill(own_group_ ? -pid_ : pid_, signal) != 0 && errno != ESRCH)
    return fail_io(last_error(), "stopping a child process");
  return {};
}

Result<ChildProcess> spawn_process(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   const SpawnOptions& options) {
  // Everything the child needs is prepared before fork: between fork and exec
  // only async-signal-safe calls are allowed in a threaded program.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment: ours, with the extra names replaced or added.
  std::vector<std::string> env_owned;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : options.extra_env) replaced = replaced || n == name;
    if (!replaced) env_owned.emplace_back(entry);
  }
  for (const auto& [n, v] : options.extra_env) env_owned.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_owned) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Opened here, not in the child: a file that cannot be opened only means
  // the child's error output is dropped. Owner-only, like our own logs: a
  // child's errors may quote addresses and device names.
  int err_fd = -1;
  if (options.stderr_file) {
    err_fd = ::open(options.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A file left by an older version may be wider.
    if (err_fd >= 0) (void)::fchmod(err_fd, 0600);
  }
  struct CloseErrFd {
    int& fd;
    ~CloseErrFd() {
      if (fd >= 0) ::close(fd);
    }
  } close_err_fd{err_fd};

  int pipe_fds[2] = {-1, -1};
  if (options.capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return fail_io(last_error(), "making a pipe for a child process");
  }
  // Standard input is a pipe nobody writes to, so the child reads an empty
  // input: the null device is not always a device (some containers have a
  // plain file there, which may hold whatever was written to it).
  int in_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    const auto ec = last_error();
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]), ::close(pipe_fds[1]);
    return fail_io(ec, "making a pipe for a child process");
  }
  // Reports a failed exec back to the parent.
  int err_pipe[2] = {-1, -1};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const auto ec = last_error();
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]), ::close(pipe_fds[1]);
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return fail_io(ec, "making a pipe for a child process");
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const auto ec = last_error();
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]), ::close(pipe_fds[1]);
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return fail_io(ec, "starting " + program.string());
  }
  if (pid == 0) {
    auto die = [&](int e) {
      (void)!::write(err_pipe[1], &e, sizeof e);
      ::_exit(127);
    };
    if (options.runs_on_alone) {
      if (::setsid() < 0) die(errno);
    } else if (options.die_with_parent) {
      if (::setpgid(0, 0) != 0) die(errno);
    }
    if (options.die_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
      // The parent may have died before prctl took effect.
      if (::getppid() != parent) ::_exit(127);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) die(errno);
    if (::dup2(in_pipe[0], STDIN_FILENO) < 0) die(errno);
    if (::dup2(err_fd >= 0 ? err_fd : null_fd, STDERR_FILENO) < 0) die(errno);
    const int out = options.capture_stdout ? pipe_fds[1] : null_fd;
    if (::dup2(out, STDOUT_FILENO) < 0) die(errno);
    close_inherited_descriptors();
    // Signals ignored or blocked by this program must not be inherited; an
    // ignored SIGPIPE is kept by the program run (see runs_on_alone).
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, options.runs_on_alone ? SIG_IGN : SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    die(errno);
  }
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  ::close(in_pipe[1]);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(err_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(err_pipe[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return fail_io(std::error_code(child_errno, std::system_category()),
                   "starting " + program.string());
  }
  return ChildProcess(pid, pipe_fds[0], options.die_with_parent || options.runs_on_alone);
}

}  // namespace zovazizor::platform
