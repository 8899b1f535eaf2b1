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
#include "network/candidates.hpp"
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
inline constexpr const char* kDirectLabel = "tolvo-companion";

// 0 accepted, 1 refused, 2 host or network unreachable, 3 anything else.
std::uint8_t probe_code(const boost::system::error_code& ec);

// Connects to the address's port within 600 ms and closes at once; the code.
asio::awaitable<std::uint8_t> probe_lockdown_port(boost::asio::ip::address address,
                                                  std::uint16_t port, Clock& clock);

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
  std::function<asio::awaitable<Result<bool>>(std::shared_ptr<device::DeviceProvider>)> enable_wifi;
  std::function<std::vector<LocalNetwork>()> networks;
  std::function<std::vector<ArpNeighbour>()> arp;
  // One probe's code; empty: a TCP connect to the lockdown port.
  std::function<asio::awaitable<std::uint8_t>(boost::asio::ip::address)> probe;
  std::uint16_t port = kLockdownPort;
  // The clock of the probe, identity and record limits; none: the state's.
  Clock* clock = nullptr;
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
