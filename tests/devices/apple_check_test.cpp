// The check-up's Apple ID step, with Apple's answers scripted in the state's
// slot: what is stored, how often it asks, and what a failure, a silence or
// a missing session leave behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.hpp"
#include "devices/doctor.hpp"
#include "devices/nudge.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/apple_session.hpp"
#include "state/app_state.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::devices {
namespace {

using namespace std::chrono_literals;
using namespace std::chrono;
namespace asio = boost::asio;
using signin::AccountTier;

// The same ID goes into the team answer, the chosen team and the prefix of the stored profiles'
// application identifiers, so all three refer to one team.
constexpr const char* kTeam = "TEAM123456";

UtcTime utc(int y, unsigned m, unsigned d) {
  return sys_days(year(y) / month(m) / day(d));
}

// The team list as Apple sends it: each team with its type and its
// memberships' names.
plist::Dict teams_answer(std::string type, std::vector<std::string> memberships) {
  plist::Array ms;
  for (auto& name : memberships)
    ms.push_back(plist::Value(plist::Dict{{"name", plist::Value(name)}}));
  plist::Dict team{{"teamId", plist::Value(kTeam)},
                   {"type", plist::Value(std::move(type))},
                   {"memberships", plist::Value(std::move(ms))}};
  // Another team, a paid company, stands first in the list. A step that took the first entry
  // instead of matching the team ID would call the free account paid.
  plist::Dict other{{"teamId", plist::Value("OTHERTEAM1")},
                    {"type", plist::Value("Company/Organization")},
                    {"memberships", plist::Value(plist::Array{plist::Value(plist::Dict{
                                        {"name", plist::Value("Apple Developer Program")}})})}};
  return plist::Dict{{"teams", plist::Value(plist::Array{plist::Value(std::move(other)),
                                                         plist::Value(std::move(team))})}};
}

developer::AppId app_id(std::string identifier, std::optional<UtcTime> expires) {
  developer::AppId a;
  // Built before the next line moves the identifier away; the other way round it could end up as a
  // bare "ID-".
  a.app_id_id = "ID-" + identifier;
  a.identifier = std::move(identifier);
  a.name = "App";
  a.expiration_date = expires;
  return a;
}

developer::DevelopmentCertificate certificate(std::optional<std::string> machine,
                                              std::optional<std::string> status,
                                              std::optional<UtcTime> expires) {
  developer::DevelopmentCertificate c;
  c.machine_name = std::move(machine);
  c.status = std::move(status);
  c.expiration_date = expires;
  return c;
}

// A free account's answers: a personal team in the free program, ten app
// IDs at most, and one certificate of this program.
AppleCheckupAnswers free_answers() {
  AppleCheckupAnswers a;
  a.team.team_id = kTeam;
  a.teams = teams_answer("Individual", {"Xcode Free Provisioning Program"});
  // Unsorted on purpose for the next-expiry check: against the clock's 24 December 2025, the 20
  // December one is already past, one has no date, and 3 January comes before 5 January although
  // it is listed later.
  a.app_ids.app_ids = {app_id("one.tolvo.a", utc(2026, 1, 5)),
                       app_id("one.tolvo.b", utc(2025, 12, 20)),
                       app_id("one.tolvo.c", utc(2026, 1, 3)), app_id("one.tolvo.d", std::nullopt)};
  a.app_ids.max_quantity = 10;
  // A negative remainder has to reach the stored check as it is, neither raised to 0 nor worked
  // out as 10 minus the 4 listed IDs.
  a.app_ids.available_quantity = -1;
  a.certificates = {certificate("carrowin", "Issued", utc(2027, 1, 1)),
                    certificate("Tolvo Zovazedez", "Issued", utc(2027, 1, 1))};
  return a;
}

// Runs the real doctor pass on a real state, with Apple's calls replaced by a scripted coroutine
// and time by a manual clock. A test fills the script, runs a pass, then looks at the stored check
// and the call count.
class AppleCheckTest : public ::testing::Test {
 protected:
  AppleCheckTest() {
    state->apple_session = session;
    state->hooks.with([this](state::StateHooks& h) {
      // The coroutine reaches the fixture through the lambda's captured pointer, so the stored
      // lambda has to outlive a call that is still suspended.
      h.apple_checkup_calls = [this](std::shared_ptr<signin::AppleSession> given)
          -> asio::awaitable<Result<AppleCheckupAnswers>> {
        ++calls;
        EXPECT_EQ(given, session) << "the stored session";
        EXPECT_TRUE(state->apple_session_lock.is_locked()) << "asked under the session lock";
        EXPECT_FALSE(script.empty()) << "an unexpected call";
        // The expectation above records a failure but does not stop the call; this return keeps
        // front() from running on an empty deque.
        if (script.empty()) co_return fail_msg("no answer scripted");
        // Taken off the script before any wait, so a call that is cancelled has still used up its
        // entry.
        auto next = std::move(script.front());
        script.pop_front();
        // None stands for Apple saying nothing until the call is cancelled.
        if (!next) {
          // Sleeps on the manual clock, which a pass moves by 40 s at most. The sleep therefore
          // ends by cancellation, and the failure below would show up if the time limit did not
          // work.
          co_await clock.sleep_for(24h);
          co_return fail_msg("answered after a day");
        }
        co_return std::move(*next);
      };
    });
  }

  // One pass; active ones are nudged first. Moves the clock by the Apple
  // step's 40 s once the pass waits on it.
  bool pass(bool active = true) {
    if (active) nudge_doctor(*state);
    // A context whose run ended for lack of work stays stopped, and without a restart the second
    // pass of a test would never execute a handler.
    io.restart();
    auto future = asio::co_spawn(io, doctor_pass(*state), asio::use_future);
    bool advanced = false;
    // Bounds the wait in real time: 4000 turns of 2 ms are 8 s at most. The manual clock does not
    // move with it.
    for (int i = 0; i < 4000; ++i) {
      io.run_for(2ms);
      if (future.wait_for(0s) == std::future_status::ready) break;
      // A silent answer's own 24 h sleep is one sleeper, so the clock moves when the step's time
      // limit sleeps beside it. The flag keeps this to a single jump, which lets a test expect
      // exactly 40 s.
      if (!advanced && clock.sleeper_count() >= 2) {
        clock.advance(40s);
        advanced = true;
      }
    }
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready);
    // True when the pass stored something new, false when nothing but the time of the check moved.
    return future.get();
  }

  using Answer = std::optional<Result<AppleCheckupAnswers>>;
  static Answer silent() { return std::nullopt; }

  // The order of these members matters: the state is built from the directory, the context and the
  // clock, so they must be declared before it, which also makes them outlive it.
  zovazizor::testing::TempDir dir;
  asio::io_context io;
  ManualClock clock{utc(2025, 12, 24)};
  std::shared_ptr<state::AppState> state = state::load_state(
      dir.path(), io.get_executor(), std::make_shared<platform::MemorySecretStore>(), clock);
  std::shared_ptr<signin::AppleSession> session = std::make_shared<signin::AppleSession>();
  std::deque<Answer> script;
  int calls = 0;
};

TEST_F(AppleCheckTest, StoresTheAnswersAndAsksAgainOnlyAfterTenMinutes) {
  script = {free_answers(), free_answers(), free_answers()};
  EXPECT_TRUE(pass());
  const auto check = state::apple_check(*state);
  // The time of the check is on the steady clock, which the ten-minute wait is measured on, while
  // expiry dates are compared with calendar time.
  EXPECT_EQ(check.checked_at, clock.steady_now());
  EXPECT_EQ(check.tier, AccountTier::Free);
  EXPECT_EQ(check.certificate_ok, true);
  ASSERT_TRUE(check.app_ids);
  EXPECT_EQ(check.app_ids->left, -1);
  EXPECT_EQ(check.app_ids->max, 10u);
  EXPECT_EQ(check.app_ids->identifiers,
            (std::vector<std::string>{"one.tolvo.a", "one.tolvo.b", "one.tolvo.c", "one.tolvo.d"}));
  EXPECT_EQ(check.app_ids->next_expiry, utc(2026, 1, 3)) << "the earliest still to come";

  // Idle passes never ask; active ones not before 600 s.
  clock.advance(599s);
  EXPECT_FALSE(pass());
  EXPECT_FALSE(pass(false));
  EXPECT_EQ(calls, 1);
  // The same answers again: the new time alone is no change.
  clock.advance(1s);
  EXPECT_FALSE(pass());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(state::apple_check(*state).checked_at, clock.steady_now());

  // The team list alone says paid.
  auto paid = free_answers();
  paid.teams = teams_answer("Individual", {"Apple Developer Program"});
  // Without a quota, and with no stored profile, the team list is the one source left to decide
  // the tier.
  paid.app_ids.max_quantity = std::nullopt;
  script = {paid};
  clock.advance(600s);
  EXPECT_TRUE(pass());
  EXPECT_EQ(state::apple_check(*state).tier, AccountTier::Paid);
}

TEST_F(AppleCheckTest, TheTierWeighsTheTeamListTheQuotaAndAnOwnProfile) {
  struct Row {
    const char* what;
    std::string type;
    std::vector<std::string> memberships;
    // A quota of 10 speaks for a free account and 200 for a paid one; an absent quota says
    // nothing.
    std::optional<std::uint64_t> max;
    // A lifetime of 7 days speaks for free and 365 days for paid.
    std::optional<days> own_profile;  // lifetime of a stored own profile
    // Empty when the sources contradict each other and none outweighs the rest, as with a quota of
    // 10 beside a 365-day profile.
    std::optional<AccountTier> tier;
  };
  const Row rows[] = {
      {"free program",
       "Individual",
       {"Xcode Free Provisioning Program"},
       10,
       {},
       AccountTier::Free},
      {"a company team",
       "Company/Organization",
       {"Apple Developer Program"},
       {},
       {},
       AccountTier::Paid},
      {"no memberships: the quota tells", "Individual", {}, 200, {}, AccountTier::Paid},
      {"quota and profile disagree", "Individual", {}, 10, days(365), std::nullopt},
      {"quota and profile agree against the list",
       "Individual",
       {"Apple Developer Program"},
       10,
       days(7),
       AccountTier::Free},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Forgetting the last check makes the step due again at once, so the rows need no clock moves
    // between them.
    state->checkup.apple.set({});
    state->checkup.details.with([&](auto& m) {
      m.clear();
      if (!row.own_profile) return;
      // The foreign profile lasts 365 days and would speak for paid if it were counted. In the
      // 7-day row the own profile ended on 8 December, before the clock's date, and still decides:
      // its lifetime matters, not whether it is still valid.
      PhoneDetails d;
      // A profile of another app first: only the program's own ones count.
      d.profiles = {PhoneProfile{.uuid = "X",
                                 .applicationIdentifier = std::string(kTeam) + ".com.example.x",
                                 .teamIdentifier = kTeam,
                                 .creationDate = utc(2025, 1, 1),
                                 .expirationDate = utc(2026, 1, 1)},
                    PhoneProfile{.uuid = "O",
                                 .applicationIdentifier = std::string(kTeam) + ".one.tolvo.notes",
                                 .teamIdentifier = kTeam,
                                 .creationDate = utc(2025, 12, 1),
                                 .expirationDate = utc(2025, 12, 1) + *row.own_profile}};
      m["00008030-AAAA"] = d;
    });
    auto answers = free_answers();
    answers.teams = teams_answer(row.type, row.memberships);
    answers.app_ids.max_quantity = row.max;
    script = {answers};
    pass();
    EXPECT_EQ(state::apple_check(*state).tier, row.tier);
  }
}

TEST_F(AppleCheckTest, ACertificateCountsWhenThisProgramMadeItAndItStillHolds) {
  // Equal to the fixture clock's start, which no row moves. An expiry one second later still
  // holds, while one at this very moment counts as expired.
  const auto now = utc(2025, 12, 24);
  struct Row {
    const char* what;
    std::vector<developer::DevelopmentCertificate> certificates;
    // Tells unknown from bad when no certificate is ours: without install records there is nothing
    // to miss and the result stays empty, with one it is false.
    bool installs;
    std::optional<bool> ok;
  };
  const Row rows[] = {
      {"none of ours, nothing installed", {certificate("carrowin", "Issued", {})}, false, {}},
      {"none of ours, with install records", {certificate("carrowin", "Issued", {})}, true, false},
      {"no certificates at all", {}, true, false},
      {"ours", {certificate("Tolvo Zovazedez", "Issued", now + 1s)}, true, true},
      {"ours without an expiry", {certificate("Tolvo Zovazedez", "Issued", {})}, false, true},
      {"ours without a status", {certificate("Tolvo Zovazedez", {}, now + 24h)}, true, true},
      {"ours, revoked in any case",
       {certificate("Tolvo Zovazedez", "REVOKED by Apple", {})},
       true,
       false},
      {"ours, expired this moment", {certificate("Tolvo Zovazedez", "Issued", now)}, true, false},
      {"a near name", {certificate("tolvo zovazedez", "Issued", {})}, true, false},
      {"one good among bad ones",
       {certificate("Tolvo Zovazedez", "Revoked", {}),
        certificate("Tolvo Zovazedez", "Issued", {})},
       false,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    state->checkup.apple.set({});
    std::vector<state::InstallRecord> records;
    if (row.installs) {
      records.emplace_back();
      records.back().udid = "00008030-AAAA";
    }
    // Set for rows without installs too, so that the previous row's record does not linger.
    state->installs.set(records);
    auto answers = free_answers();
    answers.certificates = row.certificates;
    script = {answers};
    pass();
    // The row's position in the array gives the expected count: 1 for the first row, 2 for the
    // second. This needs the loop to bind by reference, and it proves that each result came from a
    // fresh call.
    EXPECT_EQ(calls, &row - rows + 1);
    EXPECT_EQ(state::apple_check(*state).certificate_ok, row.ok);
  }
}

TEST_F(AppleCheckTest, AFailureOrASilenceKeepsTheAnswersAndMovesTheTime) {
  script = {free_answers()};
  pass();
  const auto first = state::apple_check(*state);

  // Started after the first pass, so that the captured lines belong to the passes that go wrong.
  log::Capture capture;
  clock.advance(600s);
  script = {Answer(fail_msg("listTeams answered 500"))};
  EXPECT_FALSE(pass());
  auto after = state::apple_check(*state);
  EXPECT_EQ(after.checked_at, clock.steady_now());
  // With the time evened out, comparing the whole struct covers all the other fields at once.
  after.checked_at = first.checked_at;
  EXPECT_EQ(after, first) << "the earlier answers stay";
  EXPECT_THAT(capture.lines(), ::testing::Contains(::testing::AllOf(
                                   ::testing::HasSubstr("operation failed: "),
                                   ::testing::HasSubstr("listTeams answered 500"))));

  // Apple says nothing: 40 s on the state's clock end the step.
  clock.advance(600s);
  const auto started = clock.steady_now();
  script = {silent()};
  EXPECT_FALSE(pass());
  after = state::apple_check(*state);
  EXPECT_EQ(after.checked_at, started + 40s);
  after.checked_at = first.checked_at;
  EXPECT_EQ(after, first);
  EXPECT_THAT(
      capture.lines(),
      ::testing::Contains(::testing::HasSubstr("reading the Apple ID's details ran out of time")));

  // The next try waits its 10 minutes from the failure.
  clock.advance(599s);
  // The wait counts from the end of the silent call. Counted from its start, 40 s and 599 s would
  // make 639 s, and a fourth call would meet an empty script.
  pass();
  EXPECT_EQ(calls, 3);
}

TEST_F(AppleCheckTest, NobodySignedInOrABusySessionSkipsTheStepUntouched) {
  state->apple_session.reset();
  pass();
  EXPECT_EQ(calls, 0);
  // This matters for the next sign-in: a recorded time would hold back its first check for ten
  // minutes.
  EXPECT_EQ(state::apple_check(*state), AppleAccountCheck{}) << "checked_at not touched";

  // Somebody signs in: the next active pass checks at once, unless a sign-in
  // or an install holds the session.
  state->apple_session = session;
  {
    // The lock is held by this object until the block ends, and the pass below must skip the step
    // instead of waiting for it.
    auto busy = state->apple_session_lock.try_lock();
    ASSERT_TRUE(busy);
    EXPECT_FALSE(pass());
    EXPECT_EQ(calls, 0);
  }
  // Far less than 600 s, so the call below shows that the skipped passes did not count as checks.
  clock.advance(3s);
  script = {free_answers()};
  EXPECT_TRUE(pass());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(state->apple_session_lock.is_locked()) << "released after the step";

  // An empty slot is as nobody signed in.
  state->hooks.with([](state::StateHooks& h) { h.apple_checkup_calls = nullptr; });
  // Makes the step due again; otherwise the interval alone would explain why nothing happened.
  clock.advance(600s);
  const auto before = state::apple_check(*state);
  EXPECT_FALSE(pass());
  EXPECT_EQ(state::apple_check(*state), before);
}

TEST_F(AppleCheckTest, ABusyInstallStopsThePhoneWorkButNotTheAppleStep) {
  int reads = 0;
  state->hooks.with([&](state::StateHooks& h) {
    h.refresh_devices =
        [&](state::AppState&) -> asio::awaitable<Result<std::vector<ConnectedDevice>>> {
      ++reads;
      co_return std::vector<ConnectedDevice>{};
    };
  });
  ConnectedDevice phone;
  phone.udid = "00008030-AAAA";
  phone.connection = "usb";
  phone.trusted = true;
  // Stamped with the current time, so the pass takes the phone from the cache and has no need to
  // refresh the list.
  state->phone_cache.set(std::pair{clock.steady_now(), state::PhoneList{.devices = {phone}}});
  // Held until the test ends, so the whole pass runs as if an install were under way.
  auto gate = state->install_gate.try_lock();
  ASSERT_TRUE(gate);
  // Gives the pass a reason to work on the phone; without it, an empty work list would prove
  // nothing about the gate.
  request_crash_reports(*state);
  script = {free_answers()};
  std::vector<std::string> worked;
  nudge_doctor(*state);
  io.restart();
  // Started by hand because pass() does not hand over the list of phones worked on. Apple's answer
  // is there at once, so the clock needs no push.
  auto future = asio::co_spawn(io, doctor_pass(*state, &worked), asio::use_future);
  io.run_for(2s);
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  // The change comes from the Apple step's first answers, since the phone was left alone.
  EXPECT_TRUE(future.get());
  EXPECT_TRUE(worked.empty()) << "the phone was due, but the install holds it";
  EXPECT_EQ(reads, 0) << "the cached list served";
  EXPECT_FALSE(state::phone_details_for(*state, phone.udid));
  EXPECT_FALSE(state->checkup.crash_reports_requested.load()) << "consumed all the same";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(state::apple_check(*state).tier, AccountTier::Free);
}

}  // namespace
}  // namespace zovazizor::devices
