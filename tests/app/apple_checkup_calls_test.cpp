// The check-up's Apple calls against the simulated developer services, with a
// session made for them.
#include "app/apple_checkup_calls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/co_run.hpp"
#include "fakes/dev_session.hpp"
#include "signin/account_tier.hpp"
#include "signin/apple_session.hpp"

namespace zovazizor::app {
namespace {

using fakes::co_run;
using fakes::FakeDeveloperServices;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs one round of the check-up's calls against a simulated developer service and checks both the
// parsed answers and the exact order of requests. The constructor fills the fake with one free
// team, an App ID limit and one certificate, then wraps a signer that talks to that fake in the
// session both tests pass in. The session outlives a single round, so what the signer remembers
// from the first shows up as fewer requests in the second. The fake's action log accumulates
// across rounds.
class AppleCheckupCallsTest : public ::testing::Test {
 protected:
  AppleCheckupCallsTest() {
    fake.add_team(plist::Dict{
        {"name", plist::Value("Ana Example")},
        {"teamId", plist::Value("TEAM123456")},
        {"type", plist::Value("Individual")},
        {"status", plist::Value("active")},
        {"memberships",
         plist::Array{plist::Dict{{"name", plist::Value("Xcode Free Provisioning")}}}}});
    fake.set_free("TEAM123456", 10);
    fake.plant_certificate("TEAM123456",
                           plist::Dict{{"name", plist::Value("ours")},
                                       {"serialNumber", plist::Value("S1")},
                                       {"machineName", plist::Value("Tolvo Zovazedez")},
                                       {"status", plist::Value("Issued")}});
    signing::Sideloader signer{.session = fakes::make_developer_session(io, fake, ca),
                               .machine_name = "Tolvo Zovazedez",
                               .email = "anna@example.com"};
    session = std::make_shared<signin::AppleSession>(
        signin::AppleSession{std::move(signer), "anna@example.com", {}});
  }

  boost::asio::io_context io;
  // Must stay above `fake`, which is constructed from it; members are initialised in declaration
  // order.
  const fakes::TestCa& ca = fakes::TestCa::shared();
  FakeDeveloperServices fake{ca, fakes::test_developer_account()};
  // Declared last, so the fixture lets go of the session before the fake and the io context it was
  // built with are destroyed.
  std::shared_ptr<signin::AppleSession> session;
};

TEST_F(AppleCheckupCallsTest, ReadsTheTeamTheTeamListAppIdsAndCertificates) {
  auto answers = co_run(io, apple_checkup_calls(session));
  ASSERT_TRUE(answers) << answers.error().full_text();
  EXPECT_EQ(answers->team.team_id, "TEAM123456");
  // The team list comes as Apple sent it, so the tier can be read from it.
  EXPECT_EQ(signin::account_tier_from_teams(answers->teams, answers->team.team_id),
            signin::AccountTier::Free);
  EXPECT_EQ(answers->app_ids.max_quantity, 10u);
  EXPECT_THAT(answers->app_ids.app_ids, IsEmpty());
  // An ASSERT rather than an EXPECT, because the next line indexes element 0.
  ASSERT_EQ(answers->certificates.size(), 1u);
  EXPECT_EQ(answers->certificates[0].machine_name, "Tolvo Zovazedez");
  EXPECT_THAT(fake.actions(),
              ElementsAre("listTeams", "listTeams", "listAppIds", "listAllDevelopmentCerts"));
  EXPECT_THAT(fake.problems(), IsEmpty());

  // The chosen team is kept in the signer: a second round lists the teams once.
  auto again = co_run(io, apple_checkup_calls(session));
  ASSERT_TRUE(again);
  // Four requests from the first round plus three from the second: one listTeams, listAppIds and
  // listAllDevelopmentCerts.
  EXPECT_EQ(fake.actions().size(), 7u);
}

TEST_F(AppleCheckupCallsTest, TheFirstFailingCallEndsTheRound) {
  // Only the App ID listing fails, so both team listings before it still succeed.
  fake.set_fault("listAppIds", {.kind = FakeDeveloperServices::Fault::Kind::Status, .status = 503});
  auto answers = co_run(io, apple_checkup_calls(session));
  ASSERT_FALSE(answers);
  EXPECT_NE(answers.error().find<HttpError>(), nullptr) << answers.error().full_text();
  // The failing listing was asked; the certificates never were.
  EXPECT_THAT(fake.actions(), ElementsAre("listTeams", "listTeams", "listAppIds"));
}

}  // namespace
}  // namespace zovazizor::app
