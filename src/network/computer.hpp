// What the program knows of the computer's connectivity: the last probe, a
// VPN carrying the outgoing traffic, the local-network word and hashes of
// the local networks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http.hpp"
#include "network/records.hpp"
#include "platform/network_interfaces.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::network {

// Reads the last probe and gathers the rest locally; never probes.
ComputerStatus computer_status(state::AppState& state);
// A HEAD request; true when any answer arrived within 6 seconds.
boost::asio::awaitable<bool> probe_url(const http::Client& client, std::string url);
// True when the interface carrying the outgoing address is a tunnel or VPN.
bool vpn_active(
    const platform::NetworkInterfaces& interfaces = platform::system_network_interfaces());
// SHA-256 hex of each local network ("192.168.1.0/24"), neighbouring
// duplicates dropped, the first 8.
std::vector<std::string> hashed_subnets(
    const platform::NetworkInterfaces& interfaces = platform::system_network_interfaces());

}  // namespace zovazizor::network
