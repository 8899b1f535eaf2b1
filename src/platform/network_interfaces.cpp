/*
 * Lists the computer's IPv4 and IPv6 addresses by joining two sources: getifaddrs gives names,
 * addresses, masks and flags, while small sysfs files give the operating state and link type. The
 * two predicates turn those raw values into the up and point-to-point answers. The address for
 * outgoing traffic is found separately, by letting the kernel choose a route for a socket. Nothing
 * is cached, so each query reads the system afresh.
 */
#include "platform/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <fstream>

namespace zovazizor::platform {

namespace {

namespace ip = boost::asio::ip;

std::string read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  // A file that is missing or unreadable leaves the line empty, which callers see as an unknown
  // value and not as an error.
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

std::uint8_t prefix_of(const sockaddr* mask) {
  if (!mask) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    bits = std::popcount(static_cast<std::uint32_t>(m->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    for (unsigned char b : m->sin6_addr.s6_addr) bits += std::popcount(b);
  }
  return static_cast<std::uint8_t>(bits);
}

}  // namespace

bool interface_is_up(std::string_view operstate, bool running) {
  return operstate == "up" || (operstate == "unknown" && running);
}

bool interface_is_point_to_point(bool flag, int link_type) {
  switch (link_type) {
    case 512:    // PPP
    case 768:    // IPIP tunnel
    case 769:    // IPv6 tunnel
    case 776:    // SIT
    case 778:    // GRE
    case 823:    // IPv6 GRE
    case 65534:  // none (tun devices)
      return true;
    default:
      return flag;
  }
}

std::vector<InterfaceAddress> SystemNetworkInterfaces::addresses() const {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface with a null address, so this test must come before the
    // family is read.
    if (!i->ifa_addr || !i->ifa_name) continue;
    InterfaceAddress entry;
    entry.name = i->ifa_name;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &a->sin_addr, 4);
      entry.address = ip::address_v4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &a->sin6_addr, 16);
      // The scope id ties a link-local address to its interface; without it the address could not
      // be used to connect.
      entry.address = ip::address_v6(b, a->sin6_scope_id);
    } else {
      continue;
    }
    entry.prefix_length = prefix_of(i->ifa_netmask);
    const auto dir = sysfs_net_ / entry.name;
    entry.up = interface_is_up(read_line(dir / "operstate"), (i->ifa_flags & IFF_RUNNING) != 0);
    int type = 0;
    try {
      // stoi throws on an empty or non-numeric line; type 0 then matches no listed link type, so
      // the interface flag alone decides.
      type = std::stoi(read_line(dir / "type"));
    } catch (...) {
      type = 0;
    }
    entry.point_to_point = interface_is_point_to_point((i->ifa_flags & IFF_POINTOPOINT) != 0, type);
    out.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return out;
}

std::optional<ip::address> SystemNetworkInterfaces::primary_address() const {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Zeroed apart from the family, this binds to any local address and port 0, leaving both choices
  // to the kernel.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  std::optional<ip::address> out;
  // Connecting a UDP socket sends nothing: it only picks the route.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &local.sin_addr, 4);
    out = ip::address_v4(b);
  }
  ::close(fd);
  return out;
}

const NetworkInterfaces& system_network_interfaces() {
  // Built on first use; the language makes that initialisation happen once even when several
  // threads arrive together.
  static const SystemNetworkInterfaces interfaces;
  return interfaces;
}

}  // namespace zovazizor::platform
