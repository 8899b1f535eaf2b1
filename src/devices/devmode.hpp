// Developer Mode: reading a paired phone's status, asking a phone on the
// cable to show its switch, and the phones taken to be restarting after the
// person turned the switch on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "device/provider.hpp"
#include "devices/records.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::devices {

enum class DevModeRead : std::uint8_t {
  Off = 0,
  On = 1,
  // The session was open but the value was missing or not a boolean.
  Unknown = 2,
  // The phone refused this computer's pair record at the session start.
  PairRecordRefused = 3,
  // The pair record, the connection or the session failed otherwise.
  Unreadable = 4,
};

// The first iOS major version that needs Developer Mode.
inline constexpr std::uint32_t kDeveloperModeMajor = 16;
inline constexpr std::chrono::seconds kRevealLimit{8};
// A restarting phone is listed for less than this.
inline constexpr std::chrono::seconds kRestartingFor{150};

// Never fails and has no limit of its own (callers put one around it).
asio::awaitable<DevModeRead> read_developer_mode_status(const device::DeviceProvider& provider);

// The major version as the reveal reads it: white space trimmed, the part
// before the first ".", an unsigned decimal with at most one leading "+".
// None when unreadable (no reveal then).
std::optional<std::uint32_t> reveal_major_version(std::string_view ios_version);

// Once per refresh, with the udids the refresh lists on the cable: drops
// restarting phones that came back or are 150 s old, and turns confirmed
// attempts of phones that left the cable into restarting phones.
void track_restarting_phones(state::AppState& state, const std::vector<std::string>& on_cable);

// Asks a trusted phone on the cable whose Developer Mode is known off to show
// its switch, once per stay on the cable; failed attempts count too.
asio::awaitable<void> reveal_developer_mode_if_needed(state::AppState& state,
                                                      const ConnectedDevice& device);

bool developer_mode_revealed(state::AppState& state, std::string_view udid);

// The restarting phones younger than 150 s, in udid order.
std::vector<RestartingDevice> collect_restarting_devices(state::AppState& state);

}  // namespace zovazizor::devices
