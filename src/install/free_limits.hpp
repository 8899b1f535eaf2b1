// A free Apple account's two limits an install can run into: three of the
// person's own apps on a phone, and a weekly budget of new app IDs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_types.hpp"
#include "developer/records.hpp"
#include "devices/records.hpp"
#include "install/app_id_usage.hpp"

namespace zovazizor::install {

// The free account keeps at most this many of the person's own apps.
inline constexpr std::size_t kFreeAppsPerPhone = 3;

// How many distinct identifiers of `needed` are not registered already.
std::size_t count_new_app_ids(const std::vector<std::string>& registered,
                              const std::vector<std::string>& needed);

// True when the phone holds no current profile of `app_id` (the identifier in
// the team) and already holds free profiles of three other apps.
bool free_app_limit_reached(const std::vector<devices::PhoneProfile>& profiles,
                            std::string_view app_id, UtcTime now);

// The sentence for a used-up app-ID budget, naming the UTC day the earliest
// registered app ID expires when it is known ("%b %-d", English months).
std::string free_app_id_limit_sentence(std::optional<UtcTime> next_expiry);

}  // namespace zovazizor::install
