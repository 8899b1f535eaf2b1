// Reaching a phone that was once paired over the cable, over the local
// network: the addresses worth trying (its last address, its mDNS
// announcement, ARP neighbours, a sweep of the computer's own private
// networks), a port probe of each, and an identity check over lockdown.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/locked.hpp"
#include "device/pairing_file.hpp"
#include "devices/records.hpp"
#include "network/network.hpp"
#include "network/records.hpp"
#include "network/wifi.hpp"

namespace zovazizor::device {
class DeviceProvider;
}
namespace zovazizor::state {
class AppState;
}

namespace zovazizor::network {

inline constexpr std::uint16_t kLockdownPort = 62078;
inline constexpr std::size_t kProbeGroup = 64;
inline constexpr std::chrono::milliseconds kProbeLimit{600};
inline constexpr std::chrono::seconds kIdentityLimit{6};
inline constexpr std::chrono::seconds kSwitchRefreshLimit{4};
inline constexpr std::chrono::seconds kRecordLimit{8};
inline constexpr std::chrono::seconds kSightingLife{600};
inline constexpr std::size_t kSweepBudget = 2048;
inline constexpr const char* kDirectLabel = "tolvo-companion";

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

// 0 accepted, 1 refused, 2 host or network unreachable, 3 anything else.
std::uint8_t probe_code(const boost::system::error_code& ec);

// Where the reach gets what lies outside it; tests replace each.
struct ReachSources {
  // The pair record the multiplexer keeps for the phone.
  std::function<asio::awaitable<Result<device::PairingFile>>(std::string udid)> pair_record;
  // The phone's record over a direct connection (udid, the provider, the
  // address).
  std::function<asio::awaitable<Result<devices::ConnectedDevice>>(
      std::string, std::shared_ptr<device::DeviceProvider>, boost::asio::ip::address)>
      read_record;
  // The Wi-Fi switch over a direct connection.
  std::function<asio::awaitable<Result<bool>>(std::shared_ptr<device::DeviceProvider>)>
      enable_wifi;
  std::function<std::vector<LocalNetwork>()> networks;
  std::function<std::vector<ArpNeighbour>()> arp;
  // One probe's code; empty: a TCP connect to the lockdown port.
  std::function<asio::awaitable<std::uint8_t>(boost::asio::ip::address)> probe;
  std::uint16_t port = kLockdownPort;
};

// The sources of a real run (the multiplexer, the phone reader, the system's
// interfaces and neighbour table).
ReachSources default_reach_sources(Clock& clock);

asio::awaitable<std::expected<devices::ConnectedDevice, WifiReachFailure>> reach_phone_on_wifi(
    state::AppState& state, std::string udid, bool use_arp, ReachSources sources);
asio::awaitable<std::expected<devices::ConnectedDevice, WifiReachFailure>> reach_phone_on_wifi(
    state::AppState& state, std::string udid, bool use_arp);

// "ok" once any reach got an answer or a refusal from an address.
std::optional<std::string> read_reach_state(state::AppState& state);

}  // namespace zovazizor::network
