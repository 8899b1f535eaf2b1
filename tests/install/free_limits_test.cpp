// A free account's limits: three own apps per phone and the weekly app-ID
// budget.
#include "install/free_limits.hpp"

#include <gtest/gtest.h>

#include "state/problem_codes.hpp"
#include "state/sentences.hpp"

namespace zovazizor::install {
namespace {

using namespace std::chrono_literals;
using devices::PhoneProfile;

// 2027-01-15T08:00:00Z
const UtcTime kNow = UtcTime{} + std::chrono::seconds(1'800'000'000);

// Builds a profile by its dates relative to kNow: `lifetime` is the span from creation to expiry,
// and a negative `expires_in` gives one already expired.
PhoneProfile profile(std::string app, std::chrono::seconds lifetime,
                     std::chrono::seconds expires_in) {
  PhoneProfile p;
  p.uuid = app;
  // The profile carries the team prefix, as in "TEAM.a.one.TEAM", while the rows below ask about
  // the bare "a.one.TEAM".
  p.applicationIdentifier = "TEAM." + app;
  p.teamIdentifier = "TEAM";
  p.expirationDate = kNow + expires_in;
  // Counted back from the expiry, so the lifetime is exact: a week-long profile with a day left
  // was created six days before kNow.
  p.creationDate = *p.expirationDate - lifetime;
  return p;
}

constexpr std::chrono::seconds kWeek{7 * 86400};

TEST(FreeAppLimit, ThreeOtherFreeAppsFillThePhone) {
  const auto a = profile("a.one.TEAM", kWeek, 86400s);
  const auto b = profile("b.two.TEAM", kWeek, 86400s);
  const auto c = profile("c.three.TEAM", kWeek, 86400s);
  // `reached` is the expected answer, and `what` names the row when it fails.
  struct Row {
    std::string what;
    std::vector<PhoneProfile> profiles;
    std::string app_id;
    bool reached;
  };
  // Its lifetime is still a week, so only the expiry can rule it out.
  auto expired = profile("c.three.TEAM", kWeek, -1s);
  auto paid = profile("c.three.TEAM", 365 * 86400s, 86400s);
  // A week and an hour (604,800 + 3,600 s) is the longest lifetime that still counts as free;
  // `over` is one second past it.
  auto exact = profile("c.three.TEAM", 608'400s, 86400s);
  auto over = profile("c.three.TEAM", 608'401s, 86400s);
  auto over_fraction = exact;
  // Moving the creation back lengthens the lifetime by a nanosecond, which a comparison cut to
  // whole seconds would miss.
  over_fraction.creationDate = *over_fraction.creationDate - 1ns;
  // This is the very app its row asks about, so it must be found on the phone even without an
  // expiry date.
  auto no_expiry = profile("d.four.TEAM", kWeek, 86400s);
  no_expiry.expirationDate.reset();
  const Row rows[] = {
      {"a fourth app", {a, b, c}, "d.four.TEAM", true},
      {"a re-install of one of the three", {a, b, c}, "b.two.TEAM", false},
      {"one of the three expired a second ago", {a, b, expired}, "d.four.TEAM", false},
      {"a paid profile never counts", {a, b, paid}, "d.four.TEAM", false},
      {"608,400 s counts", {a, b, exact}, "d.four.TEAM", true},
      {"608,401 s does not", {a, b, over}, "d.four.TEAM", false},
      {"608,400 s and a nanosecond does not", {a, b, over_fraction}, "d.four.TEAM", false},
      {"the same app twice counts once", {a, b, b}, "d.four.TEAM", false},
      {"an undated profile of this app is current", {a, b, c, no_expiry}, "d.four.TEAM", false},
      {"a different app that only ends like it", {a, b, c}, "three.TEAM", false},
      {"no profiles", {}, "d.four.TEAM", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(free_app_limit_reached(row.profiles, row.app_id, kNow), row.reached) << row.what;
}

TEST(NewAppIds, CountsWhatIsNotRegisteredYet) {
  EXPECT_EQ(count_new_app_ids({"a.b.T"}, {"a.b.T"}), 0u);
  // An extension's ID takes its own place in the budget beside its app's.
  EXPECT_EQ(count_new_app_ids({}, {"a.b.T", "a.b.T.share"}), 2u);
  EXPECT_EQ(count_new_app_ids({"a.b.T"}, {"a.b.T", "x.T", "x.T"}), 1u);  // repeats count once
  // Four entries hold two distinct IDs, and the repeats need not be adjacent.
  EXPECT_EQ(count_new_app_ids({}, {"a.b.T", "a.b.T.w", "a.b.T.w", "a.b.T"}), 2u);
  EXPECT_EQ(count_new_app_ids({"A.B.T"}, {"a.b.T"}), 1u);  // byte for byte
  EXPECT_EQ(count_new_app_ids({"a"}, {}), 0u);
}

TEST(NewAppIds, TheSentenceNamesTheUtcDay) {
  // 2027-01-31T23:30:00Z: still January in UTC whatever the zone.
  const UtcTime late = UtcTime{} + std::chrono::seconds(1'801'438'200);
  const std::string with_date = free_app_id_limit_sentence(late);
  EXPECT_EQ(with_date,
            "A free Apple ID can register only 10 new apps a week and this one has used them up, "
            "so try again on Jan 31.");
  // Twenty days after Jan 15 is Feb 4, written without a leading zero.
  EXPECT_EQ(free_app_id_limit_sentence(kNow + 24h * 20),
            "A free Apple ID can register only 10 new apps a week and this one has used them up, "
            "so try again on Feb 4.");
  // With no date known, the fixed sentence is used.
  EXPECT_EQ(free_app_id_limit_sentence(std::nullopt), state::sentence::kFreeAppIdLimit);
  // The code must be recognised whatever day the sentence names, so its wording and this lookup
  // have to change together.
  EXPECT_EQ(state::problem_code_for(with_date), "freeAppIdLimit");
}

}  // namespace
}  // namespace zovazizor::install
