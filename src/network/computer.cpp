/*
 * Fills one connectivity record from stored probe results, interface checks, the reach state and
 * USB detection. The two interface checks take the interface list as a parameter that defaults to
 * the system's, so computer_status calls them bare while another list can be passed in. The URL
 * probe stands apart: it is a coroutine that reports its result to its caller and stores nothing
 * here.
 */
#include "network/computer.hpp"

#include <algorithm>
#include <array>

#include "base/crypto.hpp"
#include "devices/probe_results.hpp"
#include "network/lan.hpp"
#include "network/network.hpp"
#include "network/reach.hpp"
#include "service/api_client.hpp"
#include "state/app_state.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::network {

ComputerStatus computer_status(state::AppState& state) {
  ComputerStatus s;
  // The age of the results plays no part here.
  if (const auto probe = devices::probe_results(); probe.checked_at) {
    // Without a finished probe these three fields keep the defaults of ComputerStatus.
    s.internet = probe.internet;
    s.apple = probe.apple;
    s.tolvo = probe.tolvo;
  }
  s.vpn = vpn_active();
  s.localNetwork = read_reach_state(state);
  const auto usb = state::detect_usb(state);
  s.appleDevice = usb.appleDevice;
  s.appleDriver = usb.appleDriver;
  s.muxInterface = usb.muxInterface;
  s.subnets = hashed_subnets();
  return s;
}

// The client is held by reference across the wait, so it must outlive the coroutine; the URL is
// taken by value and lives in its frame.
boost::asio::awaitable<bool> probe_url(const http::Client& client, std::string url) {
  http::Request request;
  request.method = "HEAD";
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(6);
  request.discard_body = true;
  request = service::with_user_agent(std::move(request));
  auto response = co_await client.send(std::move(request));
  // Any status counts: the host answered.
  co_return response.has_value();
}

bool vpn_active(const platform::NetworkInterfaces& interfaces) {
  const auto outgoing = interfaces.primary_address();
  if (!outgoing) return false;
  static constexpr std::array<std::string_view, 7> kPrefixes = {"utun", "tun",   "tap", "wg",
                                                                "ppp",  "ipsec", "zt"};
  static constexpr std::array<std::string_view, 8> kParts = {
      "vpn",      "tailscale", "zerotier",   "wireguard",
      "nordlynx", "openvpn",   "anyconnect", "globalprotect"};
  for (const auto& e : interfaces.addresses()) {
    // An idle tunnel does not count: its address differs from the outgoing one.
    if (e.address != *outgoing) continue;
    if (e.point_to_point) return true;
    const std::string lower = interface_name_key(e.name);
    for (auto p : kPrefixes)
      if (lower.starts_with(p)) return true;
    for (auto p : kParts)
      if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> hashed_subnets(const platform::NetworkInterfaces& interfaces) {
  std::vector<std::string> out;
  for (const auto& n : local_ipv4_networks(interfaces)) {
    const std::uint32_t mask =
        n.prefix_length == 0
            ? 0u
            : (n.prefix_length >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - n.prefix_length)) - 1u));
    const boost::asio::ip::address_v4 network(n.address.to_uint() & mask);
    const std::string text = network.to_string() + "/" + std::to_string(n.prefix_length);
    std::string hash = to_hex(crypto::sha256(crypto::bytes_of(text)));
    if (!out.empty() && out.back() == hash) continue;
    out.push_back(std::move(hash));
  }
  // Cut after the loop, so dropped repeats take none of the eight places.
  if (out.size() > 8) out.resize(8);
  return out;
}

}  // namespace zovazizor::network
