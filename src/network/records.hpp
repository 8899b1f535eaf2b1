// The network subsystem's records that the shared state holds.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time_types.hpp"

namespace zovazizor::network {

// One "_apple-mobdev2._tcp.local." service instance as last resolved.
struct WifiSighting {
  std::string instance_name;
  std::vector<boost::asio::ip::address> addresses;
  std::vector<std::string> auth_tags;
  std::optional<std::string> identifier;
  MonoTime seen_at{};
};

// Nonce text -> when it was last accepted. In memory only.
using NonceCache = std::unordered_map<std::string, MonoTime>;

}  // namespace zovazizor::network
