// The computer's side of the local network: its private IPv4 networks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/locked.hpp"
#include "base/time_types.hpp"

#include "platform/network_interfaces.hpp"

namespace zovazizor::network {

// One local private network: this computer's own address on it and the
// network's prefix length.
struct LocalNetwork {
  boost::asio::ip::address_v4 address;
  std::uint8_t prefix_length = 0;
  friend bool operator==(const LocalNetwork&, const LocalNetwork&) = default;
};

// An interface name as the name checks compare it: without surrounding
// white space, ASCII letters in lower case.
std::string interface_name_key(std::string_view name);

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

inline constexpr std::chrono::seconds kReachCommandLimit{5};
inline constexpr std::chrono::seconds kWifiNameFresh{30};
inline constexpr std::size_t kChildOutputCap = 256 * 1024;

// Runs a program (its own process group) and collects its standard output;
// the whole run, from start to exit, within 5 seconds, else the group is
// killed and the result is a time-out. Waits without parking a thread.
boost::asio::awaitable<Result<std::string>> with_reach_timeout(const std::filesystem::path& program,
                                                               std::vector<std::string> args,
                                                               Clock& clock);

// One candidate Wi-Fi name as the program keeps it: trimmed, control
// characters dropped, at most 64 characters; none when that leaves nothing or
// the system hides the name ("<redacted>", "<hidden>", in any letter case).
std::optional<std::string> wifi_name_value(std::string_view raw);
// The name of the connected Wi-Fi from `nmcli -t -f IN-USE,SSID device wifi
// list` output: the first in-use line that gives a value.
std::optional<std::string> parse_nmcli_wifi_name(std::string_view output);

struct WifiNameRead {
  std::optional<MonoTime> at;
  std::optional<std::string> name;
};
using WifiNameCache = Locked<WifiNameRead>;
WifiNameCache& wifi_name_cache();

// The cached name while younger than 30 s, else nmcli is asked (never
// making the radio scan).
boost::asio::awaitable<std::optional<std::string>> read_wifi_name(
    Clock& clock, WifiNameCache& cache = wifi_name_cache());
// The last name read, whatever its age; never runs nmcli.
std::optional<std::string> cached_wifi_name(WifiNameCache& cache = wifi_name_cache());

}  // namespace zovazizor::network
