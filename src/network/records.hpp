// The network subsystem's records that the shared state holds.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async.hpp"
#include "base/time_types.hpp"
#include "state/sentences.hpp"

namespace zovazizor::network {

// One "_apple-mobdev2._tcp.local." service instance as last resolved.
struct WifiSighting {
  std::string instance_name;
  std::vector<boost::asio::ip::address> addresses;
  std::vector<std::string> auth_tags;
  std::optional<std::string> identifier;
  MonoTime seen_at{};
};

// The computer's connectivity as the window, the status route and the
// presence report show it.
struct ComputerStatus {
  // Results of the last connectivity probe; absent until a first one ended.
  std::optional<bool> internet;
  std::optional<bool> apple;
  std::optional<bool> tolvo;
  bool vpn = false;
  std::optional<std::string> localNetwork;
  // The three USB flags of a fresh USB report.
  bool appleDevice = false;
  bool appleDriver = false;
  bool muxInterface = false;
  std::vector<std::string> subnets;  // hashed, at most 8
  friend bool operator==(const ComputerStatus&, const ComputerStatus&) = default;
};

// Why a paired phone could not be reached over the Wi-Fi.
enum class WifiReachFailure : std::uint8_t { NotOnThisWifi = 0, NoAnswer = 1, ForgotComputer = 2 };

// The person's sentence for a failed Wi-Fi reach.
inline std::string_view wifi_reach_message(WifiReachFailure failure) {
  switch (failure) {
    case WifiReachFailure::NoAnswer:
      return state::sentence::kWifiNoAnswer;
    case WifiReachFailure::ForgotComputer:
      return state::sentence::kPhoneForgotComputer;
    case WifiReachFailure::NotOnThisWifi:
      break;
  }
  return state::sentence::kNotOnThisWifi;
}

// Nonce text -> when it was last accepted. Kept on disk as well, so that a
// restart does not make a captured request new again (see lan_nonces.hpp).
using NonceCache = std::unordered_map<std::string, MonoTime>;

// The saves of the accepted nonces: one at a time, each taking in every
// nonce accepted before it began. `accepted` counts accepted nonces, `saved`
// how many of them the last finished save took in.
struct NonceSaves {
  AsyncMutex one_at_a_time;
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> saved{0};
};

}  // namespace zovazizor::network
