// What the program asks a connected phone (free storage, installed
// profiles, which apps it holds), the reading of provisioning profiles, and
// the per-phone record the check-up keeps from those answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/plist.hpp"
#include "device/device_connection.hpp"
#include "device/provider.hpp"
#include "device/services.hpp"
#include "devices/records.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::devices {

// ---- phone queries ----

// Each question of the details reader (and the install pipeline's) has this.
inline constexpr std::chrono::seconds kQueryLimit{10};
// A provisioning profile is a few KiB; anything past this is not one.
inline constexpr std::size_t kMaxProfileBytes = 4 * 1024 * 1024;

// Whole MiB free, or none when the phone gave no usable number. The limit
// covers the whole question.
asio::awaitable<Result<std::optional<std::uint64_t>>> read_free_storage(
    const device::DeviceProvider& provider, std::chrono::seconds limit,
    Clock& clock = default_clock());

// The installed provisioning profiles in the phone's order; malformed ones
// are left out, a malformed reply fails the whole list.
asio::awaitable<Result<std::vector<PhoneProfile>>> list_phone_profiles(
    const device::DeviceProvider& provider, std::chrono::seconds limit,
    Clock& clock = default_clock());

// Which of the ids (empty and repeated ones dropped) the phone holds, in the
// asked order. Asks nothing when no id is left.
asio::awaitable<Result<std::vector<InstalledApp>>> lookup_installed_apps(
    device::DeviceConnection& connection, std::vector<std::string> bundle_ids);

std::optional<InstalledApp> find_app_in_lookup(const std::map<std::string, plist::Value>& reply,
                                               std::string_view bundle_id);

std::optional<std::size_t> find_bytes(std::span<const std::uint8_t> bytes,
                                      std::span<const std::uint8_t> needle);
// The XML property list inside a signed profile (the signature is not checked).
std::optional<plist::Dict> profile_plist_xml(std::span<const std::uint8_t> bytes);
std::optional<PhoneProfile> parse_profile(std::span<const std::uint8_t> bytes);
// The expiry of the app folder's embedded.mobileprovision; none on any failure.
std::optional<UtcTime> read_profile_expiry(const std::filesystem::path& app_dir);

// ---- the details reader ----

// The ids one own-app lookup asked for and the apps it found among them,
// and the bundle ids of every install record of the phone (asked or not).
struct OwnAppLookup {
  std::vector<std::string> asked;
  std::vector<InstalledApp> found;
  std::vector<std::string> recorded;
};

// A full read of a listed phone, starting from its stored record; the
// phone's sentence when it cannot be opened. Stores nothing.
asio::awaitable<std::expected<PhoneDetails, std::string>> read_phone_details(state::AppState& state,
                                                                             ConnectedDevice device,
                                                                             bool read_crashes);

// Asks the phone which of its own apps (by the install records and its
// profiles) it holds, within 10 s; the error's text on failure (logged).
asio::awaitable<std::expected<OwnAppLookup, std::string>> find_own_apps(
    state::AppState& state, std::string udid, std::vector<PhoneProfile> profiles,
    const device::DeviceProvider& provider);

// Folds a lookup into the record. Ids not asked keep their entries while
// the latest reads still name them: an own app's profile among the
// record's profiles, or an install record of the phone. Entries for any
// other id are dropped, as nothing reads them: the views and the check-up
// look only at the phone's install records and its own profiles' apps.
void record_own_app_lookup(PhoneDetails& details, const OwnAppLookup& lookup, MonoTime now);

// "<executable>-YYYY-MM-DD-HHMMSS..." read as UTC; none for any other name.
using device::crash_time_from_name;

// The lifetime in days of a profile made for one of the program's own apps.
std::optional<std::int64_t> own_profile_days(const PhoneProfile& profile);

}  // namespace zovazizor::devices
