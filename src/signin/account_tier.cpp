#include "signin/account_tier.hpp"

#include "base/log.hpp"
#include "base/unicode_text.hpp"

namespace zovazizor::signin {

std::string_view to_string(AccountTier tier) {
  return tier == AccountTier::Free ? "Free" : "Paid";
}

std::vector<std::string> collect_names(const plist::Array& memberships) {
  std::vector<std::string> names;
  for (const plist::Value& m : memberships) {
    const plist::Dict* d = m.dict();
    if (!d) continue;
    if (const std::string* name = d->get_string("name")) names.push_back(text::to_lower(*name));
  }
  return names;
}

std::optional<AccountTier> account_tier_from_teams(const plist::Dict& teams_answer,
                                                   std::string_view team_id) {
  const plist::Array* teams = teams_answer.get_array("teams");
  if (!teams) return std::nullopt;
  const plist::Dict* team = nullptr;
  for (const plist::Value& t : *teams) {
    const plist::Dict* d = t.dict();
    const std::string* id = d ? d->get_string("teamId") : nullptr;
    if (id && *id == team_id) {
      team = d;
      break;
    }
  }
  if (!team) return std::nullopt;
  bool individual = false;
  if (const std::string* type = team->get_string("type")) {
    std::string lower = *type;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    individual = lower == "individual";
  }
  const plist::Array* memberships = team->get_array("memberships");
  if (!memberships) return std::nullopt;
  const std::vector<std::string> names = collect_names(*memberships);
  if (names.empty()) return std::nullopt;
  if (!individual) return AccountTier::Paid;
  for (const auto& n : names)
    if (n.find("free") != std::string::npos) return AccountTier::Free;
  return AccountTier::Paid;
}

std::optional<AccountTier> resolve_account_tier(std::optional<AccountTier> teams_tier,
                                                std::optional<std::uint64_t> app_id_maximum,
                                                std::optional<std::int64_t> profile_days) {
  std::optional<AccountTier> quota, lifetime;
  if (app_id_maximum) quota = *app_id_maximum > 10 ? AccountTier::Paid : AccountTier::Free;
  if (profile_days) lifetime = *profile_days > 7 ? AccountTier::Paid : AccountTier::Free;
  if (!teams_tier) {
    if (!quota) return lifetime;
    if (!lifetime) return quota;
    if (*quota == *lifetime) return quota;
    return std::nullopt;
  }
  if (!quota || !lifetime || *quota != *lifetime || *quota == *teams_tier) return teams_tier;
  log::module("signin")->warn("Apple listed the team as {}, but its quota and profile say {}",
                              to_string(*teams_tier), to_string(*quota));
  return quota;
}

}  // namespace zovazizor::signin
