// Work on a listed phone starts here: the provider through which its
// lockdown and services are opened, and the heartbeat that keeps a phone
// reached over the Wi-Fi from dropping the connection.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "device/device_connection.hpp"
#include "device/pairing_file.hpp"
#include "devices/mux.hpp"
#include "devices/records.hpp"

namespace zovazizor::devices {

inline constexpr std::chrono::seconds kWifiPairRecordLimit{10};
inline constexpr std::chrono::seconds kHeartbeatOpenLimit{10};
inline constexpr std::chrono::milliseconds kHeartbeatStartPause{500};
// Added to the phone's last Interval (15 before the first message).
inline constexpr std::chrono::seconds kHeartbeatSlack{15};

// This computer's own copy of the pair record of each phone set up for the
// Wi-Fi, one "UDID.plist" per phone (the form the multiplexer keeps), so that
// such a phone is reached while the system multiplexer is away: it runs only
// while a phone is on the cable. Empty folder (the start): none are kept.
void set_pair_record_folder(std::filesystem::path folder);
// Saves the copy when it differs from the one kept (owner-only, whole).
Status keep_pair_record(const std::string& udid, const device::PairingFile& record);
Result<device::PairingFile> kept_pair_record(const std::string& udid);
// The multiplexer's pair record of the phone; the kept copy only when the
// multiplexer cannot be reached (a multiplexer that answers without one is
// believed). No time limit here.
asio::awaitable<Result<device::PairingFile>> wifi_pair_record(std::string udid,
                                                              Clock& clock = default_clock());

// The phone on the cable through the multiplexer, or, with a Wi-Fi address,
// straight there with its pair record (see wifi_pair_record). No phone
// traffic here.
asio::awaitable<std::expected<PhoneProvider, std::string>> open_phone_by_udid(
    ConnectedDevice device, Clock& clock = default_clock());

// For a phone over the Wi-Fi: opens its heartbeat service and leaves a
// detached task answering it. Never fails outward; a phone on the cable
// needs nothing.
asio::awaitable<void> start_wifi_heartbeat(PhoneProvider provider, Clock& clock = default_clock());

// Answers the phone's heartbeat messages until it sleeps, stays silent past
// the wait, says something unexpected or the connection breaks.
asio::awaitable<void> keep_heartbeat(device::DeviceConnection connection,
                                     Clock& clock = default_clock());

}  // namespace zovazizor::devices
