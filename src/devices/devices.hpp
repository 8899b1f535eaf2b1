// The phone list: one record per iPhone the program can talk to now, with the
// rules for its trust and Developer Mode words, the pending Trust answers,
// and the refresh that builds the list (with its side tasks).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "device/provider.hpp"
#include "devices/records.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::devices {

// ---- limits ----

inline constexpr std::chrono::seconds kUsbReadLimit{8};
inline constexpr std::chrono::seconds kNetworkReadLimit{4};
inline constexpr std::chrono::seconds kWifiSwitchLimit{8};
inline constexpr std::chrono::seconds kAppLookupLimit{8};
// A Tolvo app status younger than this is not looked up again.
inline constexpr std::chrono::seconds kAppStatusFresh{300};
// After a failed look, the phone is left alone this long: the list is read
// every few seconds while the window is open.
inline constexpr std::chrono::seconds kAppLookupRetryAfter{60};
// A pending Trust answer shows for less than this.
inline constexpr std::chrono::seconds kTrustPromptLife{180};

// ---- the record's words ----

// The part of the version before its first "." as an unsigned 32-bit
// decimal (one leading "+" allowed); 0 when empty, malformed or too large.
std::uint32_t major_version(std::string_view ios_version);

// The phone's pending answer to the Trust question.
enum class TrustPrompt : std::uint8_t { Asking, Denied, LockedBeforeTrust };
std::string_view trust_prompt_word(TrustPrompt prompt);

// "yes", "lost", "no" or the pending answer's word.
std::string_view trust_word(bool trusted, bool trust_lost, std::optional<TrustPrompt> prompt);
// "notNeeded" below 16 (0 included), else "unknown", "on" or "off".
std::string_view developer_mode_word(std::uint32_t major, std::optional<bool> developer_mode);

// ---- pending Trust answers (process-wide, keyed by the exact udid) ----

// The phone's answer younger than 180 s; drops every older entry of any phone.
std::optional<TrustPrompt> trust_prompt_of(std::string_view udid, Clock& clock = default_clock());
// None removes the phone's entry; a prompt is stamped with the current time.
void set_trust_prompt(std::string_view udid, std::optional<TrustPrompt> prompt,
                      Clock& clock = default_clock());

// Whether the multiplexer keeps a pair record for the phone: no when it
// cannot be reached, refuses, or takes 10 s. Nothing is logged.
asio::awaitable<bool> read_pair_record(std::string udid, Clock& clock = default_clock());

// ---- reading phones ----

// One phone's record over lockdown; the caller bounds it. wifiUpdates,
// wifiUnavailable, developerModeRevealed and tolvoApp come out false.
asio::awaitable<Result<ConnectedDevice>> read_device(
    std::string udid, std::string connection, const device::DeviceProvider& provider,
    std::optional<boost::asio::ip::address> wifi_address, bool has_pair_record,
    Clock& clock = default_clock());

// The phone list, in list order (phones on the cable first), with the Wi-Fi
// switch, the Developer Mode reveal and the Tolvo app lookup done on the
// way. Fails only when the multiplexer's list cannot be read within 10 s.
asio::awaitable<Result<std::vector<ConnectedDevice>>> refresh_devices(state::AppState& state);

// One paired phone reached over the Wi-Fi, or the person's sentence.
asio::awaitable<std::expected<ConnectedDevice, std::string>> reach_phone_over_wifi(
    state::AppState& state, std::string udid);

// The display text of a device step's failure, as the log lines show it: the
// phone's own words in it are cut (log::cut).
std::string device_error_text(const ErrorChain& error);

}  // namespace zovazizor::devices
