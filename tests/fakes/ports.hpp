// A loopback TCP port of the test's own, for a child that is told a port
// number to listen on, or for a place where nothing may listen.
//
// A port the kernel gave a socket bound to port 0 is free again once that
// socket closes, and the kernel hands it to the next socket bound to port 0
// or to a connection's own end, in any process: a child told that number
// afterwards may find it taken. The kernel hands out only ports of its
// ephemeral range (ip_local_port_range), so these are taken from below it,
// where nobody gets a port without asking for it by number; the test
// processes keep them apart with an abstract UNIX socket named after the
// port, held for the object's life (gone with the process, whatever ends it).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace zovazizor::testing {

class ReservedPort {
 public:
  ReservedPort() {
    std::uint32_t low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    // Clear of the well-known ports and of the program's own fixed ones
    // (the sidecar's 27115-27124).
    constexpr std::uint32_t kFirst = 20000, kSidecarFirst = 27100, kSidecarLast = 27199;
    if (low <= kFirst + 1000) throw std::runtime_error("no port range below the kernel's own");
    std::random_device rd;
    std::uniform_int_distribution<std::uint32_t> pick(kFirst, low - 1);
    for (int tries = 0; tries < 2000; ++tries) {
      const std::uint32_t port = pick(rd);
      if (port >= kSidecarFirst && port <= kSidecarLast) continue;
      if (!hold(static_cast<std::uint16_t>(port))) continue;
      if (bindable(static_cast<std::uint16_t>(port))) {
        port_ = static_cast<std::uint16_t>(port);
        return;
      }
      ::close(lock_);
      lock_ = -1;
    }
    throw std::runtime_error("no free loopback port below the kernel's range");
  }
  ~ReservedPort() {
    if (lock_ >= 0) ::close(lock_);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  std::uint16_t port() const { return port_; }
  operator std::uint16_t() const { return port_; }

 private:
  // Takes the port's name among the test processes.
  bool hold(std::uint16_t port) {
    lock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lock_ < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = "zovazizor-test-port-" + std::to_string(port);
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(lock_, reinterpret_cast<const sockaddr*>(&a), size) == 0) return true;
    ::close(lock_);
    lock_ = -1;
    return false;
  }
  // Nobody else (a program that asked for it by number) uses it.
  static bool bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  int lock_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zovazizor::testing
