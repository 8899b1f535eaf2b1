/*
 * Checks how get_team picks a developer team and when it keeps the choice in the Sideloader's
 * cached_team. Each fixture test scripts the teams of a fake developer service, builds a
 * Sideloader with make() and runs the coroutine to its end with get(). The fake records its
 * requests, so the number of "listTeams" entries tells whether an answer came from the cache or
 * from a new listing. The last two tests need no service: they cover the text for each selection
 * mode and the builder's defaults.
 */
#include "signing/team_choice.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fakes/co_run.hpp"
#include "fakes/dev_session.hpp"
#include "fakes/fake_devservices.hpp"
#include "platform/memory_secret_store.hpp"

namespace zovazizor::signing {
namespace {

using fakes::FakeDeveloperServices;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Fault = FakeDeveloperServices::Fault;

class TeamChoice : public ::testing::Test {
 protected:
  TeamChoice() : fake(fakes::TestCa::shared(), fakes::test_developer_account()) {}
  // Runs after each test body, so a test also fails when its own checks held but the fake noted a
  // problem.
  ~TeamChoice() override { EXPECT_THAT(fake.problems(), IsEmpty()); }

  // Each call creates a new in-memory secret store, so two Sideloaders in one test share the fake
  // service but no stored secrets or cached team.
  Sideloader make(TeamSelection selection = {}) {
    return Sideloader::Builder(fakes::make_developer_session(io, fake, fakes::TestCa::shared()),
                               "ana@example.com")
        .storage(std::make_shared<signin::KeyringStorage>(
            "test", std::make_shared<platform::MemorySecretStore>()))
        .team_selection(selection)
        .build();
  }
  Result<DeveloperTeam> get(Sideloader& s) { return fakes::co_run(io, get_team(s)); }
  int multiple_lines(const log::Capture& c) {
    int n = 0;
    for (const auto& l : c.lines())
      if (l.find("Multiple developer teams found") != std::string::npos) ++n;
    return n;
  }

  boost::asio::io_context io;
  FakeDeveloperServices fake;
};

TEST_F(TeamChoice, OneTeamIsListedOnceAndCached) {
  fake.add_team(plist::Dict{{"teamId", "TEAM123456"}});
  auto s = make();
  log::Capture capture;
  // The second round must be answered from the cache: two calls, yet one "listTeams" below.
  for (int i = 0; i < 2; ++i) {
    auto t = get(s);
    ASSERT_TRUE(t) << t.error().full_text();
    EXPECT_EQ(t->team_id, "TEAM123456");
  }
  EXPECT_THAT(fake.actions(), ElementsAre("listTeams"));
  EXPECT_EQ(multiple_lines(capture), 0);

  // A new sign-in lists again.
  auto fresh = make();
  ASSERT_TRUE(get(fresh));
  // The fake's record keeps growing through the test, so the second entry belongs to the fresh
  // Sideloader, which starts with no cached team.
  EXPECT_THAT(fake.actions(), ElementsAre("listTeams", "listTeams"));
}

TEST_F(TeamChoice, TwoTeamsTakeTheFirstAndLogOnce) {
  fake.add_team(plist::Dict{{"teamId", "FIRST00001"}});
  fake.add_team(plist::Dict{{"teamId", "SECOND0002"}});
  auto s = make();
  log::Capture capture;
  EXPECT_EQ(get(s)->team_id, "FIRST00001");
  // This call is served from the cache, which is also why the message about several teams appears
  // once and not twice.
  EXPECT_EQ(get(s)->team_id, "FIRST00001");
  EXPECT_EQ(multiple_lines(capture), 1);
  bool found = false;
  for (const auto& l : capture.lines())
    found |= l.ends_with(
        "INFO signing: Multiple developer teams found, first team as per "
        "configuration");
  EXPECT_TRUE(found);
  EXPECT_THAT(fake.actions(), ElementsAre("listTeams"));
}

TEST_F(TeamChoice, NoTeamNeverCaches) {
  auto s = make();
  // An empty list is an error and is not remembered, so a team created in the meantime would be
  // found by the next call.
  for (int i = 0; i < 2; ++i) {
    auto t = get(s);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().one_line(), "No developer teams available");
  }
  EXPECT_FALSE(s.cached_team);
  EXPECT_THAT(fake.actions(), ElementsAre("listTeams", "listTeams"));
}

TEST_F(TeamChoice, FailedListingLeavesTheCacheEmptyAndIsRetried) {
  fake.add_team(plist::Dict{{"teamId", "TEAM123456"}});
  // The fault stays in force until clear_fault, after which the same Sideloader succeeds without
  // being rebuilt.
  fake.set_fault("listTeams", Fault{.kind = Fault::Kind::Status, .status = 502});
  auto s = make();
  auto t = get(s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "Failed to list developer teams");
  EXPECT_FALSE(s.cached_team);
  fake.clear_fault("listTeams");
  ASSERT_TRUE(get(s));
  EXPECT_EQ(s.cached_team->team_id, "TEAM123456");
}

std::optional<std::string> pick_second(const std::vector<DeveloperTeam>& teams) {
  return teams.at(1).team_id;
}
// Differs from the listed SECOND0002 in letter case alone, to show that IDs are compared exactly.
std::optional<std::string> pick_lower_case(const std::vector<DeveloperTeam>&) {
  return "second0002";
}
std::optional<std::string> pick_nothing(const std::vector<DeveloperTeam>&) {
  return std::nullopt;
}
// Lives outside the test because counting() is a free function with no state of its own. A test
// that reads it must set it to 0 first.
int prompt_calls = 0;
std::optional<std::string> counting(const std::vector<DeveloperTeam>& teams) {
  ++prompt_calls;
  return teams.front().team_id;
}

TEST_F(TeamChoice, PromptModes) {
  fake.add_team(plist::Dict{{"teamId", "FIRST00001"}});
  fake.add_team(plist::Dict{{"teamId", "SECOND0002"}});

  auto once = make({TeamSelection::PromptOnce{pick_second}});
  EXPECT_EQ(get(once)->team_id, "SECOND0002");
  EXPECT_EQ(once.cached_team->team_id, "SECOND0002");

  // The prompt works as in PromptOnce, but the choice isn't kept, so the next call would ask
  // again.
  auto always = make({TeamSelection::PromptAlways{pick_second}});
  EXPECT_EQ(get(always)->team_id, "SECOND0002");
  EXPECT_FALSE(always.cached_team);

  // The ID that the prompt returns is looked up among the listed teams; an unknown one is an error
  // and doesn't fall back to the first team.
  auto wrong_case = make({TeamSelection::PromptAlways{pick_lower_case}});
  EXPECT_EQ(get(wrong_case).error().one_line(), "No team found with ID second0002");

  auto none = make({TeamSelection::PromptOnce{pick_nothing}});
  EXPECT_EQ(get(none).error().one_line(), "No team selected");
  EXPECT_FALSE(none.cached_team);
}

TEST_F(TeamChoice, PromptAlwaysWithOneTeamAsksNobodyAndCachesNothing) {
  fake.add_team(plist::Dict{{"teamId", "TEAM123456"}});
  prompt_calls = 0;
  // With a single team there is nothing to choose, so the callback stays unused. The mode still
  // prevents caching, which is why two calls give two listings.
  auto s = make({TeamSelection::PromptAlways{counting}});
  EXPECT_EQ(get(s)->team_id, "TEAM123456");
  EXPECT_EQ(get(s)->team_id, "TEAM123456");
  EXPECT_EQ(prompt_calls, 0);
  EXPECT_FALSE(s.cached_team);
  EXPECT_THAT(fake.actions(), ElementsAre("listTeams", "listTeams"));
}

TEST(TeamSelectionText, NamesEachMode) {
  EXPECT_EQ(describe_team_selection({}), "first team");
  EXPECT_EQ(describe_team_selection({TeamSelection::PromptOnce{}}), "prompting for team (once)");
  EXPECT_EQ(describe_team_selection({TeamSelection::PromptAlways{}}),
            "prompting for team (always)");
}

TEST(SideloaderBuilder, Defaults) {
  boost::asio::io_context io;
  signin::DeveloperSession session;
  // An empty session is enough, as the test only reads the fields that build() filled in.
  auto s = Sideloader::Builder(std::move(session), "ana@example.com").build();
  EXPECT_EQ(s.machine_name, "carrowin");
  EXPECT_EQ(s.email, "ana@example.com");
  // The storage is held through a base type, so the cast shows which kind the builder chose. It
  // gives null for another kind, and the ASSERT stops before that is used.
  auto* keyring = dynamic_cast<signin::KeyringStorage*>(s.storage.get());
  ASSERT_NE(keyring, nullptr);
  EXPECT_EQ(keyring->service(), "carrowin");
  EXPECT_TRUE(std::holds_alternative<TeamSelection::FirstTeam>(s.team_selection.value));
  EXPECT_FALSE(s.cached_team);
}

}  // namespace
}  // namespace zovazizor::signing
