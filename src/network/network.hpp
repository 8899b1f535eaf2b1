// The computer's side of the local network: its private IPv4 networks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "platform/network_interfaces.hpp"

namespace zovazizor::network {

// One local private network: this computer's own address on it and the
// network's prefix length.
struct LocalNetwork {
  boost::asio::ip::address_v4 address;
  std::uint8_t prefix_length = 0;
  friend bool operator==(const LocalNetwork&, const LocalNetwork&) = default;
};

// Tunnels, VPNs, virtual switches and the like, by name (case and
// surrounding white space ignored).
bool is_virtual_interface(std::string_view name);

// The private IPv4 networks of the real interfaces that are up, the one of
// the outgoing address first; the outgoing address with /24 when no
// interface qualifies. Never fails: failures only shorten the list.
std::vector<LocalNetwork> local_ipv4_networks(
    const platform::NetworkInterfaces& interfaces = platform::system_network_interfaces());

// True for 10/8, 172.16/12 and 192.168/16.
bool is_private_v4(const boost::asio::ip::address_v4& a);
// True when `a` lies in the network (address and prefix of `n`).
bool in_network(const LocalNetwork& n, const boost::asio::ip::address_v4& a);

}  // namespace zovazizor::network
