#include "network/network.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace zovazizor::network {

namespace ip = boost::asio::ip;

bool is_private_v4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool in_network(const LocalNetwork& n, const ip::address_v4& a) {
  if (n.prefix_length == 0) return true;
  const std::uint32_t mask =
      n.prefix_length >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - n.prefix_length)) - 1u);
  return (n.address.to_uint() & mask) == (a.to_uint() & mask);
}

bool is_virtual_interface(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
    name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
    name.remove_suffix(1);
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 17> kPrefixes = {
      "utun", "tun",  "tap",     "wg",    "zt",   "ppp",    "ipsec", "bridge", "awdl",
      "llw",  "anpi", "vboxnet", "vmnet", "veth", "docker", "br-",   "virbr"};
  static constexpr std::array<std::string_view, 17> kParts = {
      "virtual",   "vethernet", "vmware",    "hyper-v",  "wsl",     "vpn",
      "tailscale", "zerotier",  "wireguard", "nordlynx", "openvpn", "loopback",
      "npcap",     "bluetooth", "parallels", "teredo",   "isatap"};
  for (auto p : kPrefixes)
    if (lower.starts_with(p)) return true;
  for (auto p : kParts)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

std::vector<LocalNetwork> local_ipv4_networks(const platform::NetworkInterfaces& interfaces) {
  std::optional<ip::address_v4> primary;
  if (auto p = interfaces.primary_address(); p && p->is_v4()) {
    const auto v4 = p->to_v4();
    const auto b = v4.to_bytes();
    if (is_private_v4(v4) || (b[0] == 169 && b[1] == 254)) primary = v4;
  }
  std::vector<LocalNetwork> out;
  for (const auto& e : interfaces.addresses()) {
    if (!e.address.is_v4() || !e.up || e.point_to_point) continue;
    const auto v4 = e.address.to_v4();
    if (!is_private_v4(v4) || e.prefix_length < 8 || e.prefix_length > 30) continue;
    if (is_virtual_interface(e.name)) continue;
    out.push_back({v4, e.prefix_length});
  }
  std::stable_partition(out.begin(), out.end(),
                        [&](const LocalNetwork& n) { return primary && n.address == *primary; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty() && primary) out.push_back({*primary, 24});
  return out;
}

}  // namespace zovazizor::network
