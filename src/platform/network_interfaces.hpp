// The computer's network interfaces as the network subsystem needs them:
// every address with its prefix, whether the interface is up and whether it
// is a point-to-point link; and the address outgoing traffic would use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace zovazizor::platform {

struct InterfaceAddress {
  std::string name;
  boost::asio::ip::address address;
  std::uint8_t prefix_length = 0;
  bool up = false;
  bool point_to_point = false;
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  // In the system's order; empty when the list cannot be read.
  virtual std::vector<InterfaceAddress> addresses() const = 0;
  // The local address of a UDP socket "connected" to 192.0.2.1 port 9
  // (nothing is sent); none on any failure.
  virtual std::optional<boost::asio::ip::address> primary_address() const = 0;
};

// Up: operstate "up", or "unknown" while the interface runs (drivers that
// report no state, such as many tunnels and some Wi-Fi cards).
bool interface_is_up(std::string_view operstate, bool running);
// Point-to-point: the flag, or a link type of PPP, tunnels and the like
// (ARPHRD_PPP, TUNNEL, TUNNEL6, SIT, IPGRE, IP6GRE, NONE).
bool interface_is_point_to_point(bool flag, int link_type);

// getifaddrs with the states from `sysfs_net` (normally /sys/class/net).
class SystemNetworkInterfaces final : public NetworkInterfaces {
 public:
  explicit SystemNetworkInterfaces(std::filesystem::path sysfs_net = "/sys/class/net")
      : sysfs_net_(std::move(sysfs_net)) {}
  std::vector<InterfaceAddress> addresses() const override;
  std::optional<boost::asio::ip::address> primary_address() const override;

 private:
  std::filesystem::path sysfs_net_;
};

// A fixed list for tests.
class MemoryNetworkInterfaces final : public NetworkInterfaces {
 public:
  std::vector<InterfaceAddress> entries;
  std::optional<boost::asio::ip::address> primary;
  std::vector<InterfaceAddress> addresses() const override { return entries; }
  std::optional<boost::asio::ip::address> primary_address() const override { return primary; }
};

// The process-wide system list.
const NetworkInterfaces& system_network_interfaces();

}  // namespace zovazizor::platform
