// The check-up's view of the computer: whether the internet, Apple's
// developer services and the web service answer (kept for 30 seconds), and
// the network and USB facts that tell whether anything changed.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::devices {

// Probes again unless the last probe is younger than 30 s, then takes the
// computer's snapshot; true when it differs from the stored one (or none was
// stored). No HTTP client: all three answers false and the probe record left
// as it was.
boost::asio::awaitable<bool> refresh_connectivity(state::AppState& state);

// "scheme://host[:port]/" of a base address; empty when it has no host.
std::string root_address(std::string_view base);

}  // namespace zovazizor::devices
