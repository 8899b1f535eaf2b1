// The phone's services reached through lockdown, and the installation proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/plist.hpp"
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

// The crash-report names in the top folder of the phone's crash-report
// service (one ReadDir of "/"; "." and ".." left out).
asio::awaitable<Result<std::vector<std::string>>> list_crash_reports(
    const DeviceProvider& provider);

}  // namespace zovazizor::device
