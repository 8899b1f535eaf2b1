// Free or paid developer account: what Apple's team list says, weighed
// against the team's app-ID quota and a provisioning profile's lifetime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/plist.hpp"

namespace zovazizor::signin {

// The kind of Apple developer account.
enum class AccountTier { Free, Paid };

// "Free", "Paid".
std::string_view to_string(AccountTier tier);

// The lower-cased (full Unicode mapping) "name" of every membership
// dictionary that has one, in order.
std::vector<std::string> collect_names(const plist::Array& memberships);

// The tier the team list states for `team_id`; none when it cannot be told.
std::optional<AccountTier> account_tier_from_teams(const plist::Dict& teams_answer,
                                                   std::string_view team_id);

// The tier to go by, from the team list's tier, the team's app-ID maximum and
// a profile's lifetime in whole days.
std::optional<AccountTier> resolve_account_tier(std::optional<AccountTier> teams_tier,
                                                std::optional<std::uint64_t> app_id_maximum,
                                                std::optional<std::int64_t> profile_days);

}  // namespace zovazizor::signin
