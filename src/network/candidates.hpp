// The addresses worth trying for a paired phone on the local network: its
// last address, its mDNS announcement, ARP neighbours and a sweep of the
// computer's own private networks.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/locked.hpp"
#include "base/time_types.hpp"
#include "device/pairing_file.hpp"
#include "network/network.hpp"
#include "network/wifi.hpp"

namespace zovazizor::network {

inline constexpr std::chrono::seconds kSightingLife{600};
inline constexpr std::size_t kSweepBudget = 2048;

struct ArpNeighbour {
  boost::asio::ip::address_v4 ip;
  std::string mac;  // six lower-case two-digit groups joined by ":"
  friend bool operator==(const ArpNeighbour&, const ArpNeighbour&) = default;
};

// Six groups of one or two hex digits, split at ":" or "-"; the normal form.
std::optional<std::string> parse_mac(std::string_view text);
// One line's neighbour: its first IPv4 token and first MAC token
// (parentheses around tokens ignored); none for broadcast and multicast.
std::optional<ArpNeighbour> parse_arp_line(std::string_view line);
// The rows of /proc/net/arp that are complete (flag 0x2), in order.
std::vector<ArpNeighbour> parse_proc_net_arp(std::string_view text);
// Reads the kernel's neighbour table; empty on any failure.
std::vector<ArpNeighbour> read_arp_table(const std::filesystem::path& path = "/proc/net/arp");

// The 8-byte tag a phone's announcement carries for this computer's HostID.
std::array<std::uint8_t, 8> sighting_auth_tag(std::string_view host_id,
                                              std::string_view identifier);

// The address of the phone's fresh announcement, matched by its Wi-Fi MAC or
// its auth tag.
std::optional<boost::asio::ip::address> find_phone_sighting(Locked<SightingMap>& sightings,
                                                            const device::PairingFile& pair_record,
                                                            MonoTime now);

// The hosts of the local networks (a /22 around the address at most, the
// address's own /24 first), 2048 at most in all.
std::vector<boost::asio::ip::address_v4> sweep_hosts(const std::vector<LocalNetwork>& networks);

std::vector<boost::asio::ip::address> collect_candidates(
    const std::optional<boost::asio::ip::address>& remembered,
    const std::optional<boost::asio::ip::address>& sighting,
    const std::vector<ArpNeighbour>& neighbours, const std::optional<std::string>& pair_mac,
    const std::vector<LocalNetwork>& networks, bool sweep);

}  // namespace zovazizor::network
