// The state snapshot the window reads through get_state, and the writers of
// its records (shared with the status route and the presence report).
//
// Record writers give objects with their keys in declared order; the
// snapshot itself is a JSON value whose objects list their keys in ascending
// byte order at every depth.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time_types.hpp"
#include "devices/records.hpp"
#include "network/records.hpp"
#include "service/records.hpp"
#include "state/installs.hpp"
#include "state/records.hpp"
#include "state/version.hpp"

namespace zovazizor::state {

class AppState;

// Objects keyed in ascending byte order (std::map of std::string).
using StateSnapshot = nlohmann::json;

inline constexpr std::string_view kSnapshotPlatform = "windows";
inline constexpr std::uint16_t kApiPort = 47821;
// A pending open request older than this is dropped by the snapshot.
inline constexpr std::chrono::seconds kOpenRequestLifetime{60};
inline constexpr std::size_t kSnapshotJobs = 5;
inline constexpr std::size_t kMaxDeviceApps = 20;
inline constexpr std::uint32_t kFreeAppsPerPhone = 3;
inline constexpr std::string_view kOwnBundlePrefix = "one.tolvo.";

// Builds the snapshot afresh; waits only for the phone list.
boost::asio::awaitable<StateSnapshot> state_snapshot(AppState& state);
// The same from a phone list already read (no suspension).
StateSnapshot build_snapshot(AppState& state, const PhoneList& phones);

// The same object with every object's keys in ascending byte order.
StateSnapshot sorted_json(const json::Json& value);
StateSnapshot sorted_json(json::Json&& value);

// The snapshot's "signIn" value.
StateSnapshot serialize_sign_in_status(const SignInStatus& status);

// ---- Check-up caches (read under their own locks) ----
// The details of the phone whose udid matches with same_id.
std::optional<devices::PhoneDetails> phone_details_for(AppState& state, std::string_view udid);
// Replaces that phone's details: the entry that matches with same_id keeps
// its key (one phone, one entry, however its udid is spelled), else a new
// entry under this udid. True when that counts as a change: no record
// before, storage in another 50 MiB step, or other profiles, apps, crash
// times or on-phone answers.
bool store_phone_details(AppState& state, std::string_view udid, devices::PhoneDetails details);
devices::AppleAccountCheck apple_check(AppState& state);
// Marks the phone's details as set by an install now: the check-up keeps
// them for kInstallHoldsDetailsFor instead of reading them over.
inline constexpr std::chrono::seconds kInstallHoldsDetailsFor{600};
void hold_phone_details(AppState& state, std::string_view udid);
// Stores a new account check; true when its answers (not its time) differ
// from the ones held. With `sign_outs_before` (the state's `sign_outs` when
// the check began), a check that a sign-out has overtaken is dropped.
bool store_apple_check(AppState& state, devices::AppleAccountCheck check,
                       std::optional<std::uint64_t> sign_outs_before = std::nullopt);

// ---- Devices ----
struct DeviceApp {
  std::string bundleId;
  std::optional<std::string> build;
  std::optional<bool> installed;
  std::optional<UtcTime> expiresAt;
  bool profile = false;
  std::optional<UtcTime> lastCrashAt;
  bool removed = false;
  friend bool operator==(const DeviceApp&, const DeviceApp&) = default;
};
struct FreeApps {
  std::uint32_t used = 0;
  std::uint32_t max = 0;
  friend bool operator==(const FreeApps&, const FreeApps&) = default;
};
struct PhoneStorage {
  std::optional<std::uint64_t> freeStorageMb;
  std::optional<FreeApps> freeApps;
  std::optional<std::vector<DeviceApp>> apps;
};

std::vector<std::string> device_install_bundle_ids(
    const std::vector<InstallRecord>& records, std::string_view udid,
    const std::vector<devices::PhoneProfile>& profiles);
std::vector<std::string> device_install_set(const std::vector<InstallRecord>& records,
                                            std::string_view udid,
                                            const devices::PhoneDetails& details);
PhoneStorage device_app_statuses(AppState& state, std::string_view udid,
                                 const std::vector<InstallRecord>& records, UtcTime now);
json::Json serialize_device_apps(const std::vector<DeviceApp>& apps);
// Adds freeStorageMb, freeApps and apps to `object`.
void serialize_phone_storage(const PhoneStorage& storage, json::Json& object);
json::Json serialize_connected_device(const devices::ConnectedDevice& d);
std::vector<json::Json> device_statuses(AppState& state, const PhoneList& list);
std::vector<json::Json> restarting_devices(AppState& state, const PhoneList& list);
std::vector<json::Json> paired_devices(AppState& state);
std::vector<json::Json> set_up_devices(AppState& state);

// ---- Installs and jobs ----
std::vector<json::Json> install_statuses(AppState& state);

struct JobSummary {
  std::string id;
  std::optional<std::string> appId;
  JobState state = JobState::connecting;
  double progress = 0;  // rounded to one decimal; NaN when not finite
  std::optional<std::string> code;
};
std::optional<JobSummary> current_job(AppState& state);
json::Json serialize_job_summary(const JobSummary& summary);

// ---- Account, computer, updater, problem ----
struct AppleStatus {
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> team;
  std::optional<std::int64_t> appIdsLeft;
  std::optional<std::uint64_t> appIdsMax;
  std::optional<UtcTime> nextAppIdAt;
  std::optional<bool> certificateOk;
};
AppleStatus apple_status(AppState& state);
json::Json serialize_apple_status(const AppleStatus& s);
json::Json serialize_computer_status(const network::ComputerStatus& s);
json::Json serialize_usb_report(const devices::UsbReport& r);
service::UpdaterStatus clone_updater_status(AppState& state);
json::Json serialize_waiting_updates(const std::vector<service::WaitingUpdate>& waiting);
json::Json serialize_updater_status(const service::UpdaterStatus& s);
json::Json serialize_problem(const Problem& p);

// The producers of later subsystems, through the state's hooks; an empty
// hook gives what the producer gives before it has learned anything.
devices::UsbReport detect_usb(AppState& state);
network::ComputerStatus computer_status(AppState& state);
std::optional<std::string> cached_wifi_name(AppState& state);
std::vector<devices::RestartingDevice> collect_restarting_devices(AppState& state);
std::optional<Problem> current_problem(AppState& state);

}  // namespace zovazizor::state
