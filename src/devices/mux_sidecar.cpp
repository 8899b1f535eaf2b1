/*
 * Launches and stops the netmuxd child process, probes sockets and drives the supervisor loop. The
 * probes, the route accessors and the launcher are bundled as callbacks for MuxSupervisor, which
 * runs one pass at a time until the stop token is raised. Stopping a child kills its process group
 * and waits for it; a child that outlasts the wait goes to a shared list that the next launch
 * clears. The calls here block their thread.
 */
#include "devices/mux_sidecar.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "devices/mux.hpp"
#include "platform/child_process.hpp"

namespace zovazizor::devices {
namespace fs = std::filesystem;

namespace {

auto mux_sidecar_log() {
  return log::module("mux-supervisor");
}

// Stopped sidecars that had not ended within the stop wait; reaped at the
// next start attempt so that none stays a zombie for long.
struct Leftovers {
  // Guards the list, which a stopping sidecar extends and the next launch prunes, possibly on
  // different threads.
  std::mutex mutex;
  std::list<platform::ChildProcess> children;
};

Leftovers& leftovers() {
  static Leftovers l;
  return l;
}

void reap_leftovers() {
  auto& l = leftovers();
  std::lock_guard lock(l.mutex);
  l.children.remove_if([](platform::ChildProcess& c) {
    auto r = c.try_wait();
    // `try_wait` has three outcomes: an error or an exit status removes the entry, and an empty
    // value means the child still runs and stays listed.
    return !r || r->has_value();
  });
}

// Owns one running netmuxd. Once stopped it stays stopped, and `child_` may then have been moved
// to the leftovers, so `stopped_` has to be tested before the child is touched.
class ChildSidecar final : public Sidecar {
 public:
  explicit ChildSidecar(platform::ChildProcess child) : child_(std::move(child)) {}
  // Dropping the object ends the process, so an owner cannot leave netmuxd running by forgetting
  // to stop it. After an explicit stop this does nothing.
  ~ChildSidecar() override { stop(); }

  std::optional<std::string> exit_text() override {
    // A deliberate stop is not reported as an exit.
    if (stopped_) return std::nullopt;
    auto r = child_.try_wait();
    // A child whose state cannot be read is reported like one that ended; only a successful check
    // without a status means it is still running.
    if (!r) return "netmuxd cannot be checked: " + r.error().one_line();
    if (!*r) return std::nullopt;
    return sidecar_exit_text(**r);
  }

  void stop() override {
    if (stopped_) return;
    // Set before the work, so each early return below leaves the object stopped and a second call
    // returns at once.
    stopped_ = true;
    if (auto r = child_.try_wait(); !r || *r) return;  // ended already
    // SIGKILL cannot be caught or ignored, and sending it to the group also reaches processes
    // netmuxd started there. A failure is only logged, and the wait below still runs.
    if (auto killed = child_.kill_group(SIGKILL); !killed) {
      mux_sidecar_log()->warn("could not stop netmuxd: {}", killed.error().one_line());
    }
    const auto deadline = std::chrono::steady_clock::now() + kSidecarStopWait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Polled every 20 ms rather than waited for without limit, so a child that will not end
      // costs the caller at most about the stop wait. The successful call is also what reaps it.
      auto r = child_.try_wait();
      if (!r || *r) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mux_sidecar_log()->warn("netmuxd did not end within {} s of being stopped",
                            kSidecarStopWait.count());
    auto& l = leftovers();
    std::lock_guard lock(l.mutex);
    // Handing the child over keeps the means to reap it after this object is gone.
    l.children.push_back(std::move(child_));
  }

 private:
  platform::ChildProcess child_;
  bool stopped_ = false;
};

// A non-blocking connect that must finish within 300 ms.
bool connect_within(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return true;
  // EINPROGRESS and EAGAIN are the only errors that lead on to the wait; others, such as a refused
  // connection or a missing socket file, are final.
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  pollfd p{fd, POLLOUT, 0};
  int n;
  // A signal that interrupts the poll only restarts it and is not taken for a failure.
  while ((n = ::poll(&p, 1, 300)) < 0 && errno == EINTR) {
  }
  // 0 means that the time ran out, a negative number that the poll failed.
  if (n != 1) return false;
  int err = 0;
  socklen_t size = sizeof err;
  // A refused connect also makes the socket writable, so readiness alone proves nothing; SO_ERROR
  // holds the real result.
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) == 0 && err == 0;
}

}  // namespace

std::string sidecar_exit_text(int status) {
  // Always eight digits at least: status 1 gives "0x00000001". The cast shows a negative status as
  // its bit pattern, so -1 gives "0xFFFFFFFF".
  return fmt::format("netmuxd stopped (exit code 0x{:08X})", static_cast<unsigned>(status));
}

Result<std::unique_ptr<Sidecar>> launch_sidecar(const SidecarLaunch& launch) {
  // Done before the new child is spawned, so ended leftovers are cleared even when the spawn then
  // fails.
  reap_leftovers();
  platform::SpawnOptions options;
  options.die_with_parent = true;
  options.capture_stdout = false;
  options.stderr_file = launch.log_file;
  options.extra_env = launch.environment;
  auto child = platform::spawn_process(launch.program, launch.args, options);
  if (!child) return fail(std::move(child).error());
  return std::unique_ptr<Sidecar>(new ChildSidecar(std::move(*child)));
}

bool probe_loopback_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect_within(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ::close(fd);
  // True only says that something accepted a connection on the port, not that it is a multiplexer.
  return ok;
}

bool probe_mux_address(const device::MuxAddress& address) {
  if (const auto* tcp = std::get_if<device::MuxAddress::TcpSocket>(&address.where)) {
    const auto ip = tcp->endpoint.address();
    if (!ip.is_v4() || !ip.is_loopback()) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(tcp->endpoint.port());
    a.sin_addr.s_addr = htonl(ip.to_v4().to_uint());
    const bool ok = connect_within(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::close(fd);
    return ok;
  }
  const auto& path = std::get<device::MuxAddress::UnixSocket>(address.where).path;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The length must leave room for the closing zero, which the zeroed structure supplies. With
  // Linux's 108-byte `sun_path`, 107 characters fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect_within(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ::close(fd);
  return ok;
}

bool loopback_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both steps must work for the port to count as free. The socket is closed straight after, so
  // nothing is reserved and the answer holds only for that moment.
  const bool ok =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

Result<fs::path> executable_folder() {
  std::error_code ec;
  // On Linux this link leads to the running program itself, so the folder does not depend on the
  // working directory or on how the program was called.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail_file_io(ec, "reading /proc/self/exe");
  return exe.parent_path();
}

SupervisorPieces system_supervisor_pieces(std::optional<device::MuxAddress> system_mux) {
  return SupervisorPieces{
      .clock = &default_clock(),
      .probe_system_mux =
          [system_mux] {
            // With no address given, the default is asked for at each probe instead of being fixed
            // when the pieces are made.
            return probe_mux_address(system_mux.value_or(device::default_mux_address()));
          },
      .probe_port = probe_loopback_port,
      // Only where the system's own socket is looked for: a given address is
      // no system service that comes and goes.
      .system_mux_waiting_for_cable =
          [given = system_mux.has_value()] {
            return !given && device::system_mux_waiting_for_cable();
          },
      .current_route = current_mux_route,
      .set_route = set_mux_route,
      .executable_folder = executable_folder,
      .port_free = loopback_port_free,
      .launch = launch_sidecar,
      // This system has no such event: skipped quietly, never held.
      .hold_named_event = {},
      .sleep = [](Clock::Duration d) { std::this_thread::sleep_for(d); },
  };
}

void run_mux_supervisor(fs::path data_folder, bool builtin_enabled, SupervisorPieces pieces,
                        std::stop_token stop) {
  // Works on the shared supervisor state, the same one the check-up reads its sentence from.
  MuxSupervisor supervisor(std::move(data_folder), builtin_enabled, std::move(pieces),
                           mux_supervisor_state());
  std::mutex mutex;
  // Nothing here notifies it, and the mutex guards no data; the pair exists only to make a pause
  // that the stop token can cut short.
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    // The stop token is not handed to the pass, so a stop request made during one takes effect
    // once it has returned.
    supervisor.run_pass();
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wake-up goes back to waiting. The pause ends when
    // its time is up or at once on a stop request, which the loop condition then sees.
    pause.wait_for(lock, stop, kSupervisorPause, [] { return false; });
  }
}

// Keeps the calling thread busy until a stop is requested, so it needs a thread of its own.
void supervise_mux(fs::path data_folder, bool builtin_enabled, std::stop_token stop) {
  run_mux_supervisor(std::move(data_folder), builtin_enabled, system_supervisor_pieces(),
                     std::move(stop));
}

}  // namespace zovazizor::devices
