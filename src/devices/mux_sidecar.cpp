#include "devices/mux_sidecar.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "platform/child_process.hpp"

namespace zovazizor::devices {
namespace fs = std::filesystem;

namespace {

auto logger() {
  return log::module("mux-supervisor");
}

class ChildSidecar final : public Sidecar {
 public:
  explicit ChildSidecar(platform::ChildProcess child) : child_(std::move(child)) {}
  ~ChildSidecar() override { stop(); }

  std::optional<std::string> exit_text() override {
    if (code_) return text(*code_);
    auto r = child_.try_wait();
    if (!r) return "netmuxd cannot be checked: " + r.error().one_line();
    if (!*r) return std::nullopt;
    code_ = **r;
    return text(*code_);
  }

  void stop() override {
    if (code_ || stopped_) return;
    stopped_ = true;
    child_.kill_group();
    const auto deadline = std::chrono::steady_clock::now() + kSidecarStopWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = child_.try_wait();
      if (!r || *r) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Left unreaped here; the ChildProcess destructor reaps it if it has
    // ended by then, and the kernel reparents it otherwise.
    logger()->warn("netmuxd did not end within {} s of being stopped", kSidecarStopWait.count());
  }

 private:
  static std::string text(int code) {
    return fmt::format("netmuxd stopped (exit code 0x{:08X})", static_cast<unsigned>(code));
  }
  platform::ChildProcess child_;
  std::optional<int> code_;
  bool stopped_ = false;
};

// A non-blocking connect that must finish within 300 ms.
bool connect_within(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 300) != 1) return false;
  int err = 0;
  socklen_t n = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0;
}

}  // namespace

Result<std::unique_ptr<Sidecar>> launch_sidecar(const SidecarLaunch& launch) {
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
  return ok;
}

bool probe_mux_address(const device::MuxAddress& address) {
  if (const auto* tcp = std::get_if<device::MuxAddress::TcpSocket>(&address.where)) {
    if (!tcp->endpoint.address().is_loopback()) return false;
    return probe_loopback_port(tcp->endpoint.port());
  }
  const auto& path = std::get<device::MuxAddress::UnixSocket>(address.where).path;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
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
  const bool ok =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

Result<fs::path> executable_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail_file_io(ec, "reading /proc/self/exe");
  return exe.parent_path();
}

MuxSupervisorState& mux_supervisor_state() {
  static MuxSupervisorState state;
  return state;
}

SupervisorPieces system_supervisor_pieces(device::MuxAddress system_mux,
                                          std::function<MuxRoute()> current_route,
                                          std::function<void(MuxRoute)> set_route) {
  return SupervisorPieces{
      .clock = &default_clock(),
      .probe_system_mux = [system_mux] { return probe_mux_address(system_mux); },
      .probe_port = probe_loopback_port,
      .current_route = std::move(current_route),
      .set_route = std::move(set_route),
      .executable_folder = executable_folder,
      .port_free = loopback_port_free,
      .launch = launch_sidecar,
      // No such event on Linux.
      .hold_named_event = {},
      .sleep = [](Clock::Duration d) { std::this_thread::sleep_for(d); },
  };
}

void run_mux_supervisor(fs::path data_folder, bool builtin_enabled, SupervisorPieces pieces) {
  MuxSupervisor supervisor(std::move(data_folder), builtin_enabled, std::move(pieces),
                           mux_supervisor_state());
  for (;;) {
    supervisor.run_pass();
    std::this_thread::sleep_for(kSupervisorPause);
  }
}

}  // namespace zovazizor::devices
