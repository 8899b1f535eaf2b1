/*
 * Table-driven checks of how an account's tier is worked out, in two stages. The first reads the
 * team list for one team id and gives Free, Paid or nothing. The second weighs that answer against
 * a quota and a lifetime in days, and also checks when a warning is logged. Each row runs under a
 * trace, so a failure names its case.
 */
#include "signin/account_tier.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace zovazizor::signin {
namespace {

// Each name becomes a membership dictionary holding just that name. An empty list still writes an
// empty memberships array, which differs from leaving the key out.
plist::Value team(std::string id, std::string type, std::vector<std::string> names) {
  plist::Array memberships;
  for (auto& n : names) memberships.push_back(plist::Value(plist::Dict{{"name", plist::Value(n)}}));
  return plist::Value(plist::Dict{{"teamId", plist::Value(std::move(id))},
                                  {"type", plist::Value(std::move(type))},
                                  {"memberships", plist::Value(std::move(memberships))}});
}

TEST(AccountTier, FromTheTeamList) {
  using T = AccountTier;
  struct Case {
    const char* name;
    plist::Array teams;
    std::optional<T> tier;
  };
  // Built by hand because team() always writes the memberships key.
  plist::Value no_memberships(
      plist::Dict{{"teamId", plist::Value("T1")}, {"type", plist::Value("Individual")}});
  // One entry is not a dictionary and the other has no name, so neither yields a name and the tier
  // stays unknown instead of becoming Paid.
  plist::Value odd_memberships(plist::Dict{
      {"teamId", plist::Value("T1")},
      {"type", plist::Value("individual")},
      {"memberships", plist::Value(plist::Array{plist::Value("x"), plist::Value(plist::Dict{})})}});
  // The word is matched as a substring, so FREEDOM counts as Free. It counts only for individual
  // teams: a company with "Free" is Paid. With no names at all the result is empty, not Paid.
  const std::vector<Case> cases = {
      {"individual, FREE in any case", {team("T1", "INDIVIDUAL", {"Xcode FREE Program"})}, T::Free},
      {"individual, upper-case non-ASCII lowered",
       {team("T1", "Individual", {"ÄPPLE FREEDOM"})},
       T::Free},
      {"individual without the word",
       {team("T1", "Individual", {"Apple Developer Program"})},
       T::Paid},
      {"company with the word", {team("T1", "Company/Organization", {"Free"})}, T::Paid},
      {"empty memberships", {team("T1", "Individual", {})}, std::nullopt},
      {"no memberships", {no_memberships}, std::nullopt},
      {"memberships without names", {odd_memberships}, std::nullopt},
      {"the id matches no team", {team("T2", "Individual", {"free"})}, std::nullopt},
      {"first matching team counts",
       {team("T1", "Individual", {"paid"}), team("T1", "Individual", {"free"})},
       T::Paid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plist::Dict answer{{"teams", plist::Value(c.teams)}};
    EXPECT_EQ(account_tier_from_teams(answer, "T1"), c.tier);
  }
  // An answer without the teams key is treated like one where no team matches.
  EXPECT_EQ(account_tier_from_teams(plist::Dict{}, "T1"), std::nullopt);
  EXPECT_EQ(collect_names(plist::Array{}), std::vector<std::string>{});
  EXPECT_EQ(to_string(T::Free), "Free");
  EXPECT_EQ(to_string(T::Paid), "Paid");
}

TEST(AccountTier, ResolvedAgainstQuotaAndLifetime) {
  using T = AccountTier;
  struct Case {
    std::optional<T> teams;
    std::optional<std::uint64_t> max;
    std::optional<std::int64_t> days;
    std::optional<T> result;
    bool warns = false;
  };
  // The rows pin both limits: 7 days is Free and 8 is Paid, a quota of 10 is Free and 11 is Paid.
  // Quota 10 with 365 days disagree, so without a team tier nothing is decided. A Free team tier
  // is overruled only when both say Paid, as with 100 and 365; quota 100 alone leaves it Free.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, 7, T::Free},
      {std::nullopt, std::nullopt, 8, T::Paid},
      {std::nullopt, 10, std::nullopt, T::Free},
      {std::nullopt, 11, std::nullopt, T::Paid},
      {std::nullopt, 100, 365, T::Paid},
      {std::nullopt, 10, 365, std::nullopt},
      {T::Free, 100, std::nullopt, T::Free},
      {T::Free, 100, 7, T::Free},
      {T::Paid, 100, 365, T::Paid},
      {T::Free, 100, 365, T::Paid, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    // Made anew for each row, so a warning from one row cannot count for the next.
    log::Capture capture;
    EXPECT_EQ(resolve_account_tier(c.teams, c.max, c.days), c.result);
    bool warned = false;
    for (const auto& line : capture.lines())
      warned |= line.find("Apple listed the team as Free, but its quota and profile say Paid") !=
                std::string::npos;
    EXPECT_EQ(warned, c.warns);
  }
}

}  // namespace
}  // namespace zovazizor::signin
