// The phone's services reached through lockdown, and the installation proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/plist.hpp"
#include "base/time_types.hpp"
#include "device/afc.hpp"
#include "device/device_connection.hpp"
#include "device/provider.hpp"

namespace zovazizor::device {

// Session, StartService, a fresh connection to the port, TLS when asked.
asio::awaitable<Result<DeviceConnection>> connect_service(const DeviceProvider& provider,
                                                          std::string service);
asio::awaitable<Result<DeviceConnection>> connect_installation_proxy(
    const DeviceProvider& provider);

asio::awaitable<Result<std::map<std::string, plist::Value>>> installation_proxy_lookup(
    DeviceConnection& connection, std::optional<std::string> application_type,
    std::optional<std::vector<std::string>> bundle_ids);

// Installs "PublicStaging/<name>"; `progress` gets each percentage the phone
// reports until "Complete".
asio::awaitable<Status> installation_proxy_install(DeviceConnection& connection, std::string name,
                                                   std::function<void(std::uint64_t)> progress);

asio::awaitable<Result<DeviceConnection>> connect_amfi(const DeviceProvider& provider);
// Shows the Developer Mode switch in the phone's settings.
asio::awaitable<Status> amfi_reveal_developer_mode(DeviceConnection& connection);
// Trusts the signer of the app whose provisioning profile has this UUID;
// returns the phone's "status".
asio::awaitable<Result<bool>> amfi_trust_app_signer(DeviceConnection& connection,
                                                    std::string profile_uuid);
// misagent CopyAll: the installed provisioning profiles, as the phone sends them.
asio::awaitable<Result<plist::Array>> misagent_copy_all(DeviceConnection& connection);

// The wait for the phone's next heartbeat message, given the "Interval" of the
// last one (none before the first message). The caller owns this policy.
using HeartbeatLimit = std::function<Clock::Duration(std::optional<std::uint64_t> last_interval)>;

// One heartbeat round: waits at most `limit` for the phone's message, answers
// "Polo" and returns the message's "Interval" in seconds. Fails with Heartbeat
// Timeout when the limit passes and Heartbeat SleepyTime when the phone says so.
asio::awaitable<Result<std::uint64_t>> heartbeat_round(DeviceConnection& connection, Clock& clock,
                                                       Clock::Duration limit);
// Rounds one after another until one fails; that failure is the result.
asio::awaitable<Status> heartbeat_loop(DeviceConnection& connection, Clock& clock,
                                       HeartbeatLimit limit);

// The executables whose crash reports one walk looks for. The program asks
// for its own apps on one phone: a lookup finds at most 20 of them (what a
// phone's view lists), and a phone's record may keep a few found before.
// Each is compared with every name of a listing that may name millions.
inline constexpr std::size_t kMaxCrashExecutables = 32;
// A report is a file named after its executable, and a file name on the
// phone is at most 255 bytes: a longer executable names no report.
inline constexpr std::size_t kMaxCrashExecutableBytes = 255;

// "<executable>-YYYY-MM-DD-HHMMSS..." read as UTC; none for any other name.
std::optional<UtcTime> crash_time_from_name(std::string_view executable,
                                            std::string_view file_name);

// Per executable, the newest time a name of the crash-report listing gives
// it, taken while walking the whole listing, so no cap on the names kept
// decides which report is seen. Only the first kMaxCrashExecutables
// distinct executables of at most kMaxCrashExecutableBytes are looked for;
// an executable with no report has no entry.
std::map<std::string, UtcTime> latest_crash_times(const AfcPacket& listing,
                                                  const std::vector<std::string>& executables);

// The same over the top folder of the phone's crash-report service (one
// ReadDir of "/").
asio::awaitable<Result<std::map<std::string, UtcTime>>> read_latest_crash_times(
    const DeviceProvider& provider, std::vector<std::string> executables);

}  // namespace zovazizor::device
