// The install pipeline's records that every install source hands to the
// shared state's job starter.
#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time_types.hpp"
#include "devices/records.hpp"

namespace zovazizor::plist {
class ReadBudget;
}

namespace zovazizor::install {

// A build address that passed the address check, in parsed form.
struct DownloadSource {
  boost::urls::url url;
};
// An .ipa this computer kept from an earlier install.
struct LocalSource {
  std::filesystem::path path;
};
using IpaSource = std::variant<DownloadSource, LocalSource>;

// One install, moved whole into the job's task and never changed there.
struct InstallRequest {
  std::string ipa_url;  // empty when the source has none
  std::string app_name;
  IpaSource source;
  std::optional<std::string> bundle_id;
  std::optional<std::string> udid;  // the target phone; absent: the one phone found
  std::optional<std::string> app_id;
};

// The unpacked app of one job, as the unpacking left it in the work folder.
struct UnpackedApp {
  std::filesystem::path app_dir;  // "Payload/<name>.app" inside the work folder
  std::string bundle_id;          // the identifier the app now carries
  std::string app_name;
  std::optional<std::string> version;
  // What the build's property lists may still take: every later reading of
  // them (and what is written back) is charged here, on the install side
  // and the signing side alike. Absent, each reading has a budget of its own.
  std::shared_ptr<plist::ReadBudget> plist_budget;
  // What the build unpacked to of what is signed and sent: its files' bytes
  // and names, each bundle's "SC_Info" aside (the count walk's listing).
  // The upload to the phone is bounded by it.
  std::uint64_t unpacked_bytes = 0;
};

// The phone-side app and its extensions.
inline bool is_tolvo_app_bundle_id(std::string_view bundle_id) {
  constexpr std::string_view kTolvoApp = "one.tolvo.ios";
  return bundle_id == kTolvoApp ||
         (bundle_id.size() > kTolvoApp.size() && bundle_id.starts_with(kTolvoApp) &&
          bundle_id[kTolvoApp.size()] == '.');
}

// The bundle id part of a profile's application identifier: without the
// team identifier and its "." when the team is known (none when the
// identifier does not begin with them), else the part after the first ".".
inline std::optional<std::string> bundle_id_suffix(const devices::PhoneProfile& profile) {
  if (!profile.applicationIdentifier) return std::nullopt;
  const std::string& id = *profile.applicationIdentifier;
  if (profile.teamIdentifier) {
    const std::string prefix = *profile.teamIdentifier + ".";
    if (!id.starts_with(prefix)) return std::nullopt;
    return id.substr(prefix.size());
  }
  const auto dot = id.find('.');
  if (dot == std::string::npos) return std::nullopt;
  return id.substr(dot + 1);
}

// Whole days from a profile's creation to its expiry, to the nearest day
// (whole hours, plus 12, divided by 24); none when a date is missing.
inline std::optional<std::int64_t> days_between(const devices::PhoneProfile& profile) {
  if (!profile.creationDate || !profile.expirationDate) return std::nullopt;
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(*profile.expirationDate -
                                                                    *profile.creationDate)
                         .count();
  return (hours + 12) / 24;
}

// A free Apple ID's profiles last at most 7 days (and an hour of slack).
inline constexpr std::chrono::seconds kFreeProfileLifetime{608400};

// The distinct application identifiers among the unexpired profiles that
// have both dates and a free account's lifetime.
inline std::uint32_t count_free_apps(const std::vector<devices::PhoneProfile>& profiles,
                                     UtcTime now) {
  std::set<std::string> ids;
  for (const auto& p : profiles) {
    if (!p.applicationIdentifier || !p.creationDate || !p.expirationDate) continue;
    if (*p.expirationDate - *p.creationDate > kFreeProfileLifetime) continue;
    if (*p.expirationDate <= now) continue;
    ids.insert(*p.applicationIdentifier);
  }
  return static_cast<std::uint32_t>(ids.size());
}

}  // namespace zovazizor::install
