#include "install/free_limits.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "install/records.hpp"
#include "state/sentences.hpp"

namespace zovazizor::install {

std::size_t count_new_app_ids(const std::vector<std::string>& registered,
                              const std::vector<std::string>& needed) {
  // Registration takes one App ID per identifier, however many bundles of
  // the build carry it.
  const std::set<std::string_view> known(registered.begin(), registered.end());
  std::set<std::string_view> fresh;
  for (const std::string& id : needed)
    if (!known.contains(id)) fresh.insert(id);
  return fresh.size();
}

bool free_app_limit_reached(const std::vector<devices::PhoneProfile>& profiles,
                            std::string_view app_id, UtcTime now) {
  for (const auto& p : profiles) {
    const bool current = !p.expirationDate || *p.expirationDate > now;
    if (!current || !p.applicationIdentifier) continue;
    const std::string& id = *p.applicationIdentifier;
    // A profile of this app is on the phone already: an update or a
    // re-sign takes no new slot.
    if (id == app_id) return false;
    if (id.size() > app_id.size() && id.ends_with(app_id) &&
        id[id.size() - app_id.size() - 1] == '.')
      return false;
  }
  return count_free_apps(profiles, now) >= kFreeAppsPerPhone;
}

std::string free_app_id_limit_sentence(std::optional<UtcTime> next_expiry) {
  if (!next_expiry) return std::string(state::sentence::kFreeAppIdLimit);
  // Written by hand rather than through the C library, whose month names
  // follow the process locale.
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(*next_expiry)};
  const unsigned month = static_cast<unsigned>(day.month());
  return std::string(state::sentence::kFreeAppIdLimitStart) +
         " and this one has used them up, so try again on " +
         std::string(kMonths[(month + 11) % 12]) + " " +
         std::to_string(static_cast<unsigned>(day.day())) + ".";
}

}  // namespace zovazizor::install
