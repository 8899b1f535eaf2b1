#include "service/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "devices/phone.hpp"
#include "fakes/co_run.hpp"
#include "fakes/eventually.hpp"
#include "fakes/held_secret_store.hpp"
#include "fakes/temp_dir.hpp"
#include "install/records.hpp"
#include "platform/keyring_lane.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/link_store.hpp"
#include "service_test_env.hpp"
#include "state/app_state.hpp"
#include "state/installs.hpp"
#include "state/jobs.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::service::updater_tests {
namespace {

using namespace std::chrono_literals;
using fakes::FakeTolvo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = UpdateAction::Kind;

UtcTime utc(std::string_view text) {
  return *parse_time(text);
}

// A task with no result, as one the test runner can wait for.
asio::awaitable<bool> finished(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

TEST(WaitLengths, ClampThePollIntervalAndBackOffToFifteenMinutes) {
  struct Case {
    std::optional<std::uint64_t> poll;
    std::vector<std::uint64_t> waits;  // after 0, 1, 2, ... failed passes
  };
  const Case cases[] = {
      {30, {30, 60, 120, 240, 480, 900, 900}},
      {std::nullopt, {60, 120, 240, 480, 900, 900}},
      {600, {600, 900, 900}},
      {1000, {1000, 1000, 1000}},
      {3600, {3600, 3600}},
      {0, {30}},
      {10, {30}},
      {7200, {3600}},
      {std::numeric_limits<std::uint64_t>::max(), {3600, 3600}},
  };
  for (const auto& c : cases)
    for (std::size_t n = 0; n < c.waits.size(); ++n)
      EXPECT_EQ(wait_length(c.poll, static_cast<std::uint32_t>(n)).count(), c.waits[n])
          << (c.poll ? std::to_string(*c.poll) : "none") << " after " << n;
  EXPECT_EQ(wait_length(std::nullopt, std::numeric_limits<std::uint32_t>::max()).count(), 900);
}

TEST(Sentences, RenewalProblemsAndRequestFailures) {
  EXPECT_EQ(renewal_problem_sentence(" Notes ", "It broke."),
            "Zovazedez couldn't renew Notes. It broke.");
  EXPECT_EQ(renewal_problem_sentence("   ", "It broke."),
            "Zovazedez couldn't renew your app. It broke.");
  EXPECT_EQ(encode_request_failure("u", "a", "m"), R"({"appId":"a","message":"m","udid":"u"})");
}

class PlanTest : public ::testing::Test {
 protected:
  const UtcTime now = utc("2026-01-10T12:00:00Z");
  PresentInstall present(std::string bundle, std::string udid, std::chrono::seconds left,
                         bool ipa = true) {
    return {bundle, udid, "App " + bundle, now + left, ipa};
  }
  RemoteInstall remote(std::string app, std::string bundle, std::string udid, bool available,
                       std::optional<std::string> latest = "b2") {
    return {.udid = udid,
            .appId = app,
            .appName = "Remote " + app,
            .bundleId = bundle,
            .latestBuildId = latest,
            .updateAvailable = available};
  }
  RemoteRequest request(std::string app, std::string bundle, std::string udid) {
    return {udid, app, "Asked " + app, bundle, "2026-01-10T11:00:00Z"};
  }
  // Each action's kind and key, a refresh standing by marked so.
  std::vector<std::pair<Kind, std::string>> plan(PlanContext ctx) {
    ctx.now = now;
    ctx.failed = &failed;
    ctx.done = &done;
    std::vector<std::pair<Kind, std::string>> out;
    for (const auto& a : plan_updates(ctx))
      out.emplace_back(a.kind, a.key + (a.standby ? " standby" : ""));
    return out;
  }
  FailedAttempts failed;
  DoneActions done;
};

TEST_F(PlanTest, RequestsThenUpdatesThenRefreshes) {
  PlanContext ctx{
      .phones = {"U1", "U2"},
      .present = {present("com.a", "U1", 172800s), present("com.b", "U1", 172801s),
                  present("com.c", "U2", -10s), present("com.d", "U2", 1s, false),
                  present("com.e", "U1", 10s), present("com.f", "U3", 10s)},
      .remote_installs = {remote("e", "com.e", "U1", true),
                          remote("a", "com.a", "U1", true, std::nullopt),
                          remote("x", "com.x", "U1", true), remote("b", "com.b", "U1", false),
                          remote("c", "com.c", "U2", true)},
      .requests = {request("c", "com.c", "U2"), request("z", "com.z", "U9")},
      .signed_in = true};
  // The refreshes due of apps with an install planned stand by.
  EXPECT_THAT(plan(ctx), ElementsAre(std::pair{Kind::Request, "request:c:U2:2026-01-10T11:00:00Z"},
                                     std::pair{Kind::Update, "update:e:U1:b2"},
                                     std::pair{Kind::Update, "update:a:U1:-"},
                                     std::pair{Kind::Refresh, "refresh:com.a:U1 standby"},
                                     std::pair{Kind::Refresh, "refresh:com.c:U2 standby"},
                                     std::pair{Kind::Refresh, "refresh:com.e:U1 standby"}));

  // Not signed in: nothing. Auto-update off: requests only.
  ctx.signed_in = false;
  EXPECT_THAT(plan(ctx), IsEmpty());
  ctx.signed_in = true;
  ctx.auto_update = false;
  EXPECT_THAT(plan(ctx),
              ElementsAre(std::pair{Kind::Request, "request:c:U2:2026-01-10T11:00:00Z"}));
}

TEST_F(PlanTest, RefreshesWithinFortyEightHoursOfAKeptIpaOnAListedPhone) {
  PlanContext ctx{.phones = {"U1", "U2"},
                  .present = {present("com.a", "U1", 172800s), present("com.b", "U1", 172801s),
                              present("com.c", "U2", -10s), present("com.d", "U2", 1s, false),
                              present("com.e", "U3", 10s), present("com.f", "u-2", 10s)},
                  .signed_in = true};
  // The phone listed in another spelling is the record's: the refresh goes
  // under the record's.
  EXPECT_THAT(plan(ctx), ElementsAre(std::pair{Kind::Refresh, "refresh:com.a:U1"},
                                     std::pair{Kind::Refresh, "refresh:com.c:U2"},
                                     std::pair{Kind::Refresh, "refresh:com.f:u-2"}));
  // A failure cools its key for 1800 seconds, a future time too.
  failed["refresh:com.a:U1"] = now - 1799s;
  failed["refresh:com.c:U2"] = now + 3600s;
  failed["refresh:com.f:u-2"] = now - 60s;
  EXPECT_THAT(plan(ctx), IsEmpty());
  failed["refresh:com.a:U1"] = now - 1800s;
  EXPECT_THAT(plan(ctx), ElementsAre(std::pair{Kind::Refresh, "refresh:com.a:U1"}));
}

TEST_F(PlanTest, ANewerBuildGetsANewKeyAndASuccessIsNotRepeated) {
  PlanContext ctx{.phones = {"U1"},
                  .present = {present("com.a", "U1", 100000s)},
                  .remote_installs = {remote("a", "com.a", "U1", true, "b2")},
                  .signed_in = true};
  failed["update:a:U1:b2"] = now - 60s;
  // The update cools; the refresh it covered is planned instead.
  EXPECT_THAT(plan(ctx), ElementsAre(std::pair{Kind::Refresh, "refresh:com.a:U1"}));
  ctx.remote_installs[0].latestBuildId = "b3";
  EXPECT_THAT(plan(ctx), ElementsAre(std::pair{Kind::Update, "update:a:U1:b3"},
                                     std::pair{Kind::Refresh, "refresh:com.a:U1 standby"}));
  // Installed, but the service keeps offering it (its report was refused).
  done["update:a:U1:b3"] = now;
  EXPECT_THAT(plan(ctx), ElementsAre(std::pair{Kind::Refresh, "refresh:com.a:U1"}));
  // A key without a build is remembered only for a while.
  done["update:a:U1:-"] = now - 1800s;
  purge_done(done, now);
  EXPECT_TRUE(done.contains("update:a:U1:b3"));
  EXPECT_FALSE(done.contains("update:a:U1:-"));
}

// The service lists one installed app's update over and over, under two
// app ids and other builds, and the phone in two spellings that the data
// folder also holds: one update for that app on that phone.
TEST_F(PlanTest, OneAppOnOnePhoneIsUpdatedOnceWhateverItIsListedUnder) {
  PlanContext ctx{.phones = {"U1", "u-1", "U2"},
                  .present = {present("com.a", "U1", 240h), present("com.a", "u-1", 240h),
                              present("com.a", "U2", 240h), present("com.b", "U1", 240h)},
                  .signed_in = true};
  // An entry offering no update stands for nothing.
  ctx.remote_installs.push_back(remote("a0", "com.a", "U1", false, "b9"));
  for (int n = 0; n < 520; ++n)
    ctx.remote_installs.push_back(remote(n % 26 == 25 ? "a2" : "a1", "com.a", n % 2 ? "u-1" : "U1",
                                         true, n % 3 ? "b3" : "b2"));
  ctx.remote_installs.push_back(remote("a1", "com.a", "U2", true, "b2"));
  ctx.remote_installs.push_back(remote("b1", "com.b", "U1", true, "b2"));
  EXPECT_THAT(plan(ctx), ElementsAre(std::pair{Kind::Update, "update:a1:U1:b2"},
                                     std::pair{Kind::Update, "update:a1:U2:b2"},
                                     std::pair{Kind::Update, "update:b1:U1:b2"}));
  // Its first offer done, no other offer installs it again; cooling after
  // a failure, the next offer stands in its place.
  done["update:a1:U1:b2"] = now - 60s;
  EXPECT_THAT(plan(ctx), ElementsAre(std::pair{Kind::Update, "update:a1:U2:b2"},
                                     std::pair{Kind::Update, "update:b1:U1:b2"}));
  done.clear();
  failed["update:a1:U1:b2"] = now - 60s;
  EXPECT_THAT(plan(ctx), ElementsAre(std::pair{Kind::Update, "update:a1:u-1:b3"},
                                     std::pair{Kind::Update, "update:a1:U2:b2"},
                                     std::pair{Kind::Update, "update:b1:U1:b2"}));
}

// One app offered under an app id the service no longer builds, then under
// its own, then a later build: a failing offer yields to the next, a done
// one stands for them all.
TEST_F(PlanTest, AFailingOfferLeavesItsAppToTheNextAndADoneOneHoldsIt) {
  PlanContext ctx{.phones = {"U1", "u-1"},
                  .present = {present("com.a", "U1", 240h), present("com.a", "u-1", 240h)},
                  .remote_installs = {remote("old", "com.a", "U1", true, "b1"),
                                      remote("new", "com.a", "u-1", true, "b2"),
                                      remote("new", "com.a", "U1", true, "b3")},
                  .signed_in = true};
  struct Case {
    std::vector<std::string> failed_keys, done_keys;
    std::vector<std::string> planned;
  };
  const Case cases[] = {
      {{}, {}, {"update:old:U1:b1"}},
      {{"update:old:U1:b1"}, {}, {"update:new:u-1:b2"}},
      {{"update:old:U1:b1", "update:new:u-1:b2"}, {}, {"update:new:U1:b3"}},
      {{"update:old:U1:b1", "update:new:u-1:b2", "update:new:U1:b3"}, {}, {}},
      {{}, {"update:old:U1:b1"}, {}},
      {{"update:old:U1:b1"}, {"update:new:u-1:b2"}, {}},
      {{"update:new:u-1:b2"}, {}, {"update:old:U1:b1"}},
  };
  for (const auto& c : cases) {
    failed.clear();
    done.clear();
    for (const auto& k : c.failed_keys) failed[k] = now - 60s;
    for (const auto& k : c.done_keys) done[k] = now - 60s;
    std::vector<std::string> planned;
    for (const auto& [kind, key] : plan(ctx)) planned.push_back(key);
    EXPECT_EQ(planned, c.planned) << ::testing::PrintToString(c.failed_keys) << " failed, "
                                  << ::testing::PrintToString(c.done_keys) << " done";
  }
  // The cooldown over, the first offer stands again.
  failed = {{"update:old:U1:b1", now - 1800s}};
  EXPECT_THAT(plan(ctx), ElementsAre(std::pair{Kind::Update, "update:old:U1:b1"}));
}

TEST(RefreshCooldowns, DoubleUpToADayAndCloseInNearTheEnd) {
  struct Case {
    std::uint32_t failures;
    std::optional<std::chrono::seconds> left;
    std::chrono::seconds cooldown;
  };
  const Case cases[] = {
      {0, std::nullopt, 1800s},
      {1, std::nullopt, 1800s},
      {2, std::nullopt, 3600s},
      {3, std::nullopt, 7200s},
      {6, std::nullopt, 57600s},
      {7, std::nullopt, 86400s},
      {40, std::nullopt, 86400s},
      {~0u, std::nullopt, 86400s},
      // Half the time left, never under the plain cooldown.
      {7, 20h, 10h},
      {7, 3000s, 1800s},
      {3, 100h, 7200s},
      // Past the end: the backed-off pace.
      {7, -5h, 86400s},
      {7, 0s, 86400s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refresh_cooldown(c.failures, c.left), c.cooldown)
        << c.failures << " failures, left " << (c.left ? c.left->count() : -1);
}

// A clock set back leaves stamps ahead of now: each counts from now, for
// its own length, and no longer.
TEST_F(PlanTest, StampsAheadOfTheClockLastTheirOwnLengthFromNow) {
  PlanContext ctx{.phones = {"U1"}, .present = {present("com.a", "U1", 10h)}, .signed_in = true};
  const std::string key = "refresh:com.a:U1";
  RefreshFailures in_a_row{{key, 3}};
  ctx.refresh_failures = &in_a_row;
  failed[key] = now + 30 * 24h;
  purge_cooldowns(failed, now, &in_a_row);
  ASSERT_EQ(failed.at(key), now);
  // Three failures in a row: two hours.
  ctx.now = now + 2h - 1s;
  EXPECT_TRUE(cooling_down(failed, key, ctx.now, refresh_cooldown(3)));
  purge_cooldowns(failed, now + 2h, &in_a_row);
  EXPECT_FALSE(failed.contains(key));
  EXPECT_THAT(plan(ctx), ElementsAre(std::pair{Kind::Refresh, key}));

  HeldRefreshes held{
      {key, now + 30 * 24h}, {"refresh:com.b:U1", now + 1h}, {"refresh:com.c:U1", now}};
  purge_holds(held, now);
  EXPECT_THAT(held, ElementsAre(std::pair{key, now + kShortRefreshHold},
                                std::pair{std::string("refresh:com.b:U1"), now + 1h}));

  DoneActions open{{"update:a:U1:-", now + 30 * 24h}};
  purge_done(open, now);
  EXPECT_EQ(open.at("update:a:U1:-"), now);
  purge_done(open, now + 1800s);
  EXPECT_TRUE(open.empty());
}

// ---- Against the simulated service, with scripted jobs ----

// A Wi-Fi that answers only for `reachable` and tells every other phone
// `away`; each phone looked for is noted in `reached`, in order.
decltype(UpdaterSeams::reach_phone_over_wifi) wifi_reaching(
    std::vector<std::string>& reached, std::string reachable,
    std::string away = std::string(state::sentence::kNotOnThisWifi)) {
  return
      [&reached, reachable, away](std::shared_ptr<state::AppState>,
                                  std::string udid) -> asio::awaitable<std::optional<std::string>> {
        reached.push_back(udid);
        if (udid == reachable) co_return std::nullopt;
        co_return away;
      };
}

class UpdaterTest : public FakeTolvoTest {
 protected:
  struct Script {
    state::JobState end = state::JobState::done;
    std::string message = "On your iPhone";
    std::optional<UtcTime> expires;
  };

  void SetUp() override {
    state = state::load_state(dir.path(), io.get_executor(), secrets, *use_clock);
    ASSERT_TRUE(secrets->set_text(kTokenService, kTokenUser, kToken));
    state->hooks.with([&](state::StateHooks& h) {
      h.run_install_job = [this](std::string id, std::shared_ptr<state::AppState> s,
                                 install::InstallRequest r) -> asio::awaitable<void> {
        Script script;
        {
          std::lock_guard lock(mutex);
          requests.push_back(r);
          if (!scripts.empty()) {
            script = scripts.front();
            scripts.erase(scripts.begin());
          }
        }
        if (script.expires) state::set_job_expires_at(*s, id, *script.expires);
        state::finish_job(*s, id, script.end, script.message);
        co_return;
      };
      h.refresh_devices =
          [this](
              state::AppState&) -> asio::awaitable<Result<std::vector<devices::ConnectedDevice>>> {
        ++phone_reads;
        std::vector<devices::ConnectedDevice> list;
        for (const auto& udid : trusted_phones)
          list.push_back({.udid = udid, .name = "iPhone", .connection = "usb", .trusted = true});
        for (const auto& udid : untrusted_phones)
          list.push_back({.udid = udid, .name = "iPhone", .connection = "usb", .trusted = false});
        if (during_phone_read) during_phone_read();
        co_return list;
      };
      // For the tasks that build their own client (the install from the library).
      h.api_base = [base = tolvo.base()] { return base; };
      h.http_client = [this] { return http_client(io.get_executor(), tolvo.ca().root_pem); };
    });
  }

  bool pass(UpdaterMemory& memory, UpdaterSeams seams = {}) {
    seams.job_wait = {.quiet = 1200s, .overall = 4h, .look_every = 0s};
    Api a = api();
    return run(check_for_updates(state, a, notifier, memory, seams));
  }
  void sign_in() {
    state::set_sign_in_status(
        *state, state::new_sign_in_status("signedIn", "me@example.com", std::nullopt));
  }
  std::string ipa_url() const {
    return "https://api." + std::string(state::kTolvoSiteHost) + "/a.ipa";
  }
  std::string build_reply(std::string build_id = "b7") const {
    return R"({"ipaUrl":")" + ipa_url() + R"(","buildId":")" + build_id + R"("})";
  }
  // An installed app with its kept .ipa, expiring `left` from now.
  void installed(std::string bundle, std::string name, std::string udid,
                 std::chrono::seconds left) {
    std::filesystem::create_directories(dir.path() / "ipas");
    const auto ipa = dir.path() / "ipas" / (bundle + ".ipa");
    std::ofstream(ipa) << "ipa";
    state->installs.with([&](auto& list) {
      list.push_back({.bundleId = bundle,
                      .appName = name,
                      .udid = udid,
                      .expiresAt = state->clock.system_now() + left,
                      .ipaUrl = ipa_url(),
                      .ipaPath = ipa});
    });
  }

  testing::TempDir dir;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  SystemClock clock;
  // The state's clock; a test that moves time sets its own.
  Clock* use_clock = &clock;
  std::shared_ptr<state::AppState> state;
  std::mutex mutex;
  std::vector<install::InstallRequest> requests;
  std::vector<Script> scripts;
  std::vector<std::string> trusted_phones = {"U1"};
  std::vector<std::string> untrusted_phones;
  std::function<void()> during_phone_read;
  int phone_reads = 0;
  std::vector<std::string> notices;
  Notify notifier = [this](const std::string& t) { notices.push_back(t); };
};

TEST_F(UpdaterTest, AFirstLinkedPassFillsTheLibraryAndServesARequest) {
  sign_in();
  tolvo.set_updates(R"({"pollSeconds":45,"installs":[{"udid":"U1","appId":"a1","appName":"One",
    "bundleId":"com.one"}],"requests":[{"udid":"U1","appId":"a2","appName":"Two",
    "bundleId":"com.two","requestedAt":"2026-01-01T00:00:00Z"}]})");
  tolvo.set_apps(R"({"apps":[{"id":"a2","name":"Two","bundleId":"com.two"}]})");
  tolvo.set_build("a2", R"({"ipaUrl":")" + ipa_url() + R"(","buildId":"b7"})");
  const UtcTime expires = utc("2030-01-01T00:00:00Z");
  scripts.push_back({.expires = expires});

  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(memory.poll_seconds, 45u);
  auto status = state->updater.get();
  EXPECT_TRUE(status.lastCheckedAt);
  EXPECT_EQ(status.problem, std::nullopt);
  EXPECT_EQ(status.lastDone, "Put Two on your iPhone.");
  auto library = state->library.get();
  ASSERT_TRUE(library.apps);
  EXPECT_EQ(library.apps->at(0).id, "a2");
  ASSERT_EQ(library.updates.size(), 1u);
  EXPECT_EQ(library.updates[0].appId, "a1");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].app_id, "a2");
  EXPECT_EQ(requests[0].udid, "U1");
  EXPECT_EQ(requests[0].bundle_id, "com.two");
  EXPECT_THAT(
      tolvo.install_reports(),
      ElementsAre(
          R"({"udid":"U1","appId":"a2","bundleId":"com.two","expiresAt":"2030-01-01T00:00:00Z","buildId":"b7"})"));
  EXPECT_THAT(notices, ElementsAre("Put Two on your iPhone"));

  // The service still lists the request (as after a refused report): it is
  // not installed again.
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_THAT(tolvo.problems(), IsEmpty());
}

TEST_F(UpdaterTest, AppsFailingKeepsTheAppsButTakesTheUpdates) {
  sign_in();
  state->library.with([](Library& l) {
    l.apps = std::vector<LibraryApp>{{"old", "Old", "com.old", true, {}}};
  });
  tolvo.set_updates(R"({"installs":[{"udid":"U9","appId":"a1","bundleId":"com.one"}]})");
  tolvo.fault(FakeTolvo::kApps, fakes::HttpReply::with_status(503));
  UpdaterMemory memory;
  memory.poll_seconds = 100;
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(memory.poll_seconds, std::nullopt);
  auto library = state->library.get();
  EXPECT_EQ(library.apps->at(0).id, "old");
  EXPECT_EQ(library.updates.at(0).appId, "a1");
  EXPECT_EQ(phone_reads, 0);  // nothing to do: the phones are not read
}

TEST_F(UpdaterTest, AFailedUpdatesRequestKeepsTheIntervalAndCounts) {
  sign_in();
  tolvo.fault(FakeTolvo::kUpdates, fakes::HttpReply::with_status(503));
  UpdaterMemory memory;
  memory.poll_seconds = 100;
  EXPECT_FALSE(pass(memory));
  EXPECT_EQ(memory.poll_seconds, 100u);
  EXPECT_EQ(state->updater.get().problem,
            "Tolvo can't be reached right now, so updates wait until it can.");
}

TEST_F(UpdaterTest, AnUnlinkedServiceForgetsTheLinkAndStillCountsAsSuccess) {
  ASSERT_TRUE(state::save_settings(dir.path(), {.tolvoAccount = "a@b"}));
  tolvo.fault(FakeTolvo::kUpdates, fakes::HttpReply::with_status(401));
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(secrets))), std::nullopt);
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, std::nullopt);
  EXPECT_THAT(*state->updater.get().problem,
              ::testing::StartsWith("Zovazedez isn't linked to your Tolvo account anymore, so open "
                                    "your app on "));
}

TEST_F(UpdaterTest, ARefusedTokenIsForgottenOnlyWhileItIsStillTheStoredOne) {
  // The page links again while the pass's request with the old token is on
  // its way: the new token is saved right after the pass read the old one.
  auto store = std::make_shared<testing::HeldSecretStore>();
  ASSERT_TRUE(store->set_text(kTokenService, kTokenUser, kToken));
  state = state::load_state(dir.path(), io.get_executor(), store, clock);
  const std::string fresh(64, 'b');
  // The save starts on the pass's own io_context before the pass has the
  // read's answer, and takes its turn at the link first.
  store->after_next_read(std::string(kTokenService), std::string(kTokenUser), [&] {
    boost::asio::co_spawn(io, save_tolvo_link(*state, fresh, "new@example.com"),
                          [](std::exception_ptr e, std::optional<std::string> failed) {
                            EXPECT_FALSE(e);
                            EXPECT_EQ(failed, std::nullopt);
                          });
  });
  tolvo.fault(FakeTolvo::kUpdates, fakes::HttpReply::with_status(401), 1);
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(store))), fresh);
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, "new@example.com");
  EXPECT_EQ(state->updater.get().problem, std::nullopt);
  // A wake stays raised, so the loop's next pass follows at once with the
  // new token.
  EXPECT_TRUE(state->updater_wake.try_consume());
  tolvo.accept_token(fresh);
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(tolvo.count(FakeTolvo::kUpdates), 2);
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(store))), fresh);

  // Refused while it is still the stored one: forgotten.
  tolvo.fault(FakeTolvo::kUpdates, fakes::HttpReply::with_status(401), 1);
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(store))), std::nullopt);
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, std::nullopt);
  EXPECT_TRUE(state->updater.get().problem);
}

TEST_F(UpdaterTest, ARequestDoneThisRunIsNeverReportedFailed) {
  sign_in();
  const std::string two = R"({"udid":"U1","appId":"a2","appName":"Two","bundleId":"com.two",
    "requestedAt":"2026-01-01T00:00:00Z"})";
  tolvo.set_updates(R"({"requests":[)" + two + "]}");
  tolvo.set_build("a2", build_reply());
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  ASSERT_EQ(requests.size(), 1u);

  // The service goes on listing it (its report was refused). The phone
  // leaves, and a new request for it keeps the pass going to the wait for
  // phones: only the new one, asked for long ago, is told as failed.
  tolvo.set_updates(R"({"requests":[)" + two + R"(,{"udid":"U1","appId":"a3","appName":"Three",
    "bundleId":"com.three","requestedAt":"2026-01-01T00:00:00Z"}]})");
  trusted_phones.clear();
  state->phone_cache.with([](auto& cache) { cache.reset(); });
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(requests.size(), 1u);
  const std::string away =
      R"({"appId":"a3","message":"Your iPhone wasn't on the same Wi-Fi as your computer, so try again when it is.","udid":"U1"})";
  EXPECT_THAT(tolvo.failed_requests(), ElementsAre(away));

  // Signed out, long after: the done request is still not told as failed.
  state::set_sign_in_status(*state,
                            state::new_sign_in_status("signedOut", std::nullopt, std::nullopt));
  for (auto& [key, when] : memory.failed_attempts) when -= 1800s;
  EXPECT_TRUE(pass(memory));
  const std::string signed_out =
      R"({"appId":"a3","message":"Tolvo Zovazedez on your computer is signed out of your Apple ID, so open it and sign in.","udid":"U1"})";
  EXPECT_THAT(tolvo.failed_requests(), ElementsAre(away, signed_out));
}

TEST_F(UpdaterTest, ARefreshThatStaysShortIsHeldForHoursWithOneWarning) {
  sign_in();
  ASSERT_TRUE(secrets->remove(kTokenService, kTokenUser));
  installed("com.one", "One", "U1", 20h);
  // The signing certificate ends tomorrow: so does every new signature.
  const auto short_end = [&] { return state->clock.system_now() + 30h; };
  scripts.push_back({.expires = short_end()});
  scripts.push_back({.expires = short_end()});
  log::Capture logs;
  UpdaterMemory memory;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pass(memory));
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(notices.size(), 1u);
  int warnings = 0;
  for (const auto& line : logs.lines())
    if (line.find(" WARN updater: com.one was renewed but still stops opening") !=
        std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 1);
  // Hours later it is planned again.
  ASSERT_EQ(memory.held_refreshes.size(), 1u);
  memory.held_refreshes.begin()->second = state->clock.system_now() - 1s;
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(UpdaterTest, SignedOutRequestsAreReportedOnceThenCool) {
  tolvo.set_updates(R"({"requests":[{"udid":"U1","appId":"a1","bundleId":"com.one"},
    {"udid":"U2","appId":"a2","bundleId":"com.two"}]})");
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  const std::string sentence =
      "Tolvo Zovazedez on your computer is signed out of your Apple ID, so open it and sign in.";
  EXPECT_THAT(tolvo.failed_requests(),
              ElementsAre(R"({"appId":"a1","message":")" + sentence + R"(","udid":"U1"})",
                          R"({"appId":"a2","message":")" + sentence + R"(","udid":"U2"})"));
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(tolvo.failed_requests().size(), 2u);
  EXPECT_TRUE(requests.empty());
  // Once the 1800 seconds have passed, they are told again.
  for (auto& [key, when] : memory.failed_attempts) when -= 1800s;
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(tolvo.failed_requests().size(), 4u);
  EXPECT_TRUE(requests.empty());
}

TEST_F(UpdaterTest, ARequestForAnAbsentPhoneWaitsThenIsReported) {
  sign_in();
  trusted_phones.clear();
  tolvo.set_updates(R"({"requests":[{"udid":"U5","appId":"a1","appName":"One",
    "bundleId":"com.one","requestedAt":"not a time"}]})");
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  auto waiting = state->updater.get().waiting;
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].appName, "One");
  EXPECT_TRUE(tolvo.failed_requests().empty());
  // Waited long enough: reported with the Wi-Fi sentence, then cooling.
  memory.waiting_since.begin()->second -= 1800s;
  EXPECT_TRUE(pass(memory));
  EXPECT_THAT(
      tolvo.failed_requests(),
      ElementsAre(
          R"({"appId":"a1","message":"Your iPhone wasn't on the same Wi-Fi as your computer, so try again when it is.","udid":"U5"})"));
  EXPECT_TRUE(state->updater.get().waiting.empty());
}

// One request as the service lists it.
std::string listed_request(std::string_view app, std::string_view udid, std::string_view asked) {
  return fmt::format(
      R"({{"udid":"{}","appId":"{}","appName":"N{}","bundleId":"com.{}","requestedAt":"{}"}})",
      udid, app, app, app, asked);
}

TEST(FoldRequests, OnePerAppAndPhoneTheNewestAskAtTheFirstsPlace) {
  auto r = [](std::string app, std::string udid, std::string asked) {
    return RemoteRequest{
        .udid = udid, .appId = app, .bundleId = "com." + app, .requestedAt = asked};
  };
  const std::vector<RemoteRequest> folded = fold_requests({
      r("a", "00008030-AB", "2026-01-01T00:00:00Z"), r("b", "00008030-AB", "2026-01-01T00:00:00Z"),
      r("a", "00008030ab", "2026-01-03T00:00:00Z"),  // the same phone: newer
      r("a", "0000-8030-AB", "2026-01-02T00:00:00Z"), r("a", "00008030-AB", "not a time"),
      r("a", "00008031-AB", "2026-01-01T00:00:00Z"),                 // another phone
      r("b", "00008030-AB", "2026-01-01T00:00:00Z"),                 // the very same again
      r("c", "U1", "not a time"), r("c", "u-1", "also not a time"),  // none reads: the first stands
  });
  std::vector<std::string> keys;
  for (const auto& f : folded) keys.push_back(request_key(f));
  EXPECT_THAT(keys,
              ElementsAre("request:a:00008030ab:2026-01-03T00:00:00Z",
                          "request:b:00008030-AB:2026-01-01T00:00:00Z",
                          "request:a:00008031-AB:2026-01-01T00:00:00Z", "request:c:U1:not a time"));
}

TEST(FoldInstalls, OnePerAppAndPhoneTheFirstOfferAtTheFirstsPlace) {
  auto i = [](std::string app, std::string udid, bool offered, std::string build) {
    return RemoteInstall{.udid = udid,
                         .appId = app,
                         .bundleId = "com." + app,
                         .latestBuildId = build,
                         .updateAvailable = offered};
  };
  const std::vector<RemoteInstall> folded = fold_installs({
      i("a", "00008030-AB", false, "b1"),
      i("b", "00008030-AB", true, "b1"),
      i("a", "00008030ab", true, "b2"),  // the same phone: the first offer stands
      i("a", "0000-8030-AB", true, "b3"),
      i("a", "00008031-AB", false, "b1"),  // another phone
      i("b", "00008030-AB", true, "b2"),
      i("c", "U1", false, "b1"),  // none offers: the first stands
      i("c", "u-1", false, "b2"),
  });
  std::vector<std::string> keys;
  for (const auto& f : folded) keys.push_back(update_key(f) + (f.updateAvailable ? "+" : ""));
  EXPECT_THAT(keys, ElementsAre("update:a:00008030ab:b2+", "update:b:00008030-AB:b1+",
                                "update:a:00008031-AB:b1", "update:c:U1:b1"));
}

// One app listed over and over ahead of another, as an install and as a
// request: the cuts count apps and phones, so the other is served too.
TEST_F(UpdaterTest, RepeatsAheadOfOtherAppsTakeNoPlaceInTheCuts) {
  sign_in();
  installed("com.one", "One", "U1", 100h);
  installed("com.two", "Two", "U1", 100h);
  std::string installs;
  for (std::size_t n = 0; n < kInstallsKept + 20; ++n)
    installs += fmt::format(R"({{"udid":"{}","appId":"a1","appName":"One","bundleId":"com.one",)"
                            R"("latestBuildId":"b2","updateAvailable":true}},)",
                            n % 2 ? "u-1" : "U1");
  installs += R"({"udid":"U1","appId":"a2","appName":"Two","bundleId":"com.two",)"
              R"("latestBuildId":"b2","updateAvailable":true})";
  std::string asks;
  for (std::size_t n = 0; n < kRequestsKept + 20; ++n)
    asks += listed_request("a3", n % 2 ? "u-1" : "U1", "2026-01-01T00:00:00Z") + ",";
  asks += listed_request("a4", "U1", "2026-01-01T00:00:00Z");
  tolvo.set_updates(R"({"installs":[)" + installs + R"(],"requests":[)" + asks + "]}");
  for (const char* app : {"a1", "a2", "a3", "a4"}) tolvo.set_build(app, build_reply("b2"));
  log::Capture logs;
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  std::vector<std::string> apps;
  for (const auto& r : requests) apps.push_back(r.app_id.value_or("-"));
  EXPECT_THAT(apps, ElementsAre("a3", "a4", "a1", "a2"));
  const auto rows = state->library.get().updates;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].appId, "a2");
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("Tolvo listed"), line.npos) << line;
}

// The service repeats one request (the same phone in other spellings) and
// asks for many apps at once; an installed app is due for its refresh.
TEST_F(UpdaterTest, RepeatedRequestsAreFoldedBoundedPerPassAndNeverHoldARefresh) {
  sign_in();
  installed("com.soon", "Soon", "U1", 10h);
  std::string list;
  for (int i = 0; i < 40; ++i)
    list += listed_request("a0", i % 2 ? "u-1" : "U1", "2026-01-01T00:00:00Z") + ",";
  list += listed_request("a0", "U1", "2026-01-02T00:00:00Z");
  for (int i = 1; i <= 7; ++i) {
    const std::string app = "a" + std::to_string(i);
    list += "," + listed_request(app, "U1", "2026-01-01T00:00:00Z");
    tolvo.set_build(app, build_reply());
  }
  tolvo.set_build("a0", build_reply());
  tolvo.set_updates(R"({"requests":[)" + list + "]}");
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  // The refresh first, then as many requests as a pass takes, the repeated
  // one once.
  ASSERT_EQ(requests.size(), 1 + kRequestsPerPass);
  EXPECT_TRUE(std::holds_alternative<install::LocalSource>(requests[0].source));
  EXPECT_EQ(requests[0].bundle_id, "com.soon");
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].app_id, "a" + std::to_string(i - 1));
  // The rest bring the next pass at once, and it takes them.
  EXPECT_TRUE(state->updater_wake.try_consume());
  state->installs.with(
      [&](auto& list) { list[0].expiresAt = state->clock.system_now() + 7 * 24h; });
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(requests.size(), 1 + 8u);  // the refresh is not due again
  EXPECT_FALSE(state->updater_wake.try_consume());
  EXPECT_EQ(tolvo.count(FakeTolvo::kBuild), 8);
  EXPECT_THAT(tolvo.failed_requests(), IsEmpty());

  // Signed out, the failure reports are folded and bounded the same way.
  state::set_sign_in_status(*state,
                            state::new_sign_in_status("signedOut", std::nullopt, std::nullopt));
  memory.done.clear();
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(tolvo.failed_requests().size(), kRequestsPerPass);
  EXPECT_TRUE(state->updater_wake.try_consume());
  EXPECT_TRUE(pass(memory));
  const auto reports = tolvo.failed_requests();
  EXPECT_EQ(reports.size(), 8u);
  EXPECT_EQ(std::ranges::count_if(reports,
                                  [](const std::string& r) { return r.find(R"("a0")") != r.npos; }),
            1);
  EXPECT_EQ(requests.size(), 1 + 8u);
}

TEST_F(UpdaterTest, LongListsAreCutWithOneLogLineUntilTheyChange) {
  sign_in();
  trusted_phones.clear();  // every request waits for its phone
  auto listing = [](std::size_t apps, std::size_t installs, std::size_t asks) {
    std::string a, i, r;
    for (std::size_t n = 0; n < apps; ++n)
      a += fmt::format(R"({}{{"id":"a{}","name":"A","bundleId":"com.a{}"}})", n ? "," : "", n, n);
    for (std::size_t n = 0; n < installs; ++n)
      i += fmt::format(R"({}{{"udid":"U9","appId":"a{}","bundleId":"com.a{}"}})", n ? "," : "", n,
                       n);
    for (std::size_t n = 0; n < asks; ++n)
      r += (n ? "," : "") + listed_request("a" + std::to_string(n), "U9", "2999-01-01T00:00:00Z");
    return std::pair(R"({"apps":[)" + a + "]}",
                     R"({"installs":[)" + i + R"(],"requests":[)" + r + "]}");
  };
  auto [apps, updates] = listing(kAppsKept * 5, kInstallsKept * 2, kRequestsKept + 50);
  tolvo.set_apps(apps);
  tolvo.set_updates(updates);
  log::Capture logs;
  auto cuts = [&] {
    int n = 0;
    for (const auto& line : logs.lines())
      if (line.find(" WARN updater: Tolvo listed ") != std::string::npos) ++n;
    return n;
  };
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  auto library = state->library.get();
  ASSERT_TRUE(library.apps);
  EXPECT_EQ(library.apps->size(), kAppsKept);
  EXPECT_EQ(library.apps->back().id, "a" + std::to_string(kAppsKept - 1));
  EXPECT_EQ(library.updates.size(), kInstallsKept);
  EXPECT_EQ(state->updater.get().waiting.size(), kRequestsKept);
  EXPECT_EQ(cuts(), 3);
  // The same lists again: no further line; a longer one is told.
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(cuts(), 3);
  std::tie(apps, updates) = listing(kAppsKept * 5 + 1, kInstallsKept * 2, kRequestsKept + 50);
  tolvo.set_apps(apps);
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(cuts(), 4);
  EXPECT_THAT(
      logs.lines(),
      ::testing::Contains(::testing::HasSubstr(fmt::format(
          "Tolvo listed {} apps; only {} of them are kept", kAppsKept * 5 + 1, kAppsKept))));

  // A few entries of huge texts: cut by what they hold, not only by count.
  const std::string name(50'000, 'n');
  tolvo.set_apps(fmt::format(R"({{"apps":[{{"id":"a0","name":"{}","bundleId":"com.a"}},)"
                             R"({{"id":"a1","name":"{}","bundleId":"com.a"}},)"
                             R"({{"id":"a2","name":"{}","bundleId":"com.a"}}]}})",
                             name, name, name));
  EXPECT_TRUE(pass(memory));
  library = state->library.get();
  EXPECT_EQ(library.apps->size(), 2u);
  EXPECT_EQ(cuts(), 5);
}

// The clock set back after a request was first seen waiting: the wait
// counts from now, for its 30 minutes and no longer.
TEST_F(UpdaterTest, AWaitFirstSeenAheadOfTheClockLastsItsOwnLengthFromNow) {
  sign_in();
  trusted_phones.clear();
  tolvo.set_updates(R"({"requests":[)" + listed_request("a1", "U5", "not a time") + "]}");
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  ASSERT_EQ(memory.waiting_since.size(), 1u);
  memory.waiting_since.begin()->second += 30 * 24h;
  EXPECT_TRUE(pass(memory));
  ASSERT_EQ(state->updater.get().waiting.size(), 1u);
  EXPECT_LE(state->updater.get().waiting[0].since, state->clock.system_now());
  EXPECT_LE(memory.waiting_since.begin()->second, state->clock.system_now());
  EXPECT_TRUE(tolvo.failed_requests().empty());
  memory.waiting_since.begin()->second -= 1800s;
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(tolvo.failed_requests().size(), 1u);
  EXPECT_TRUE(state->updater.get().waiting.empty());
}

TEST_F(UpdaterTest, RefreshesWithoutALinkNameThePaidAccountsDays) {
  sign_in();
  ASSERT_TRUE(secrets->remove(kTokenService, kTokenUser));
  std::filesystem::create_directories(dir.path() / "ipas");
  std::ofstream(dir.path() / "ipas" / "com.one.ipa") << "ipa";
  state->installs.with([&](auto& list) {
    list.push_back({.bundleId = "com.one",
                    .appName = "One",
                    .udid = "U1",
                    .expiresAt = state->clock.system_now() + 47h,
                    .ipaUrl = ipa_url(),
                    .ipaPath = dir.path() / "ipas" / "com.one.ipa"});
  });
  scripts.push_back({.expires = state->clock.system_now() + 365 * 24h});
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<install::LocalSource>(requests[0].source));
  EXPECT_EQ(requests[0].app_id, std::nullopt);
  EXPECT_THAT(notices, ElementsAre("Renewed One on your iPhone for another 365 days"));
  EXPECT_TRUE(tolvo.exchanges().empty());

  // A failing refresh of an app that stops within a day notifies once.
  state->installs.with([&](auto& list) { list[0].expiresAt = state->clock.system_now() + 23h; });
  scripts.push_back({.end = state::JobState::failed, .message = "It broke."});
  scripts.push_back({.end = state::JobState::failed, .message = "It broke."});
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(state->updater.get().renewalProblem, "Zovazedez couldn't renew One. It broke.");
  memory.failed_attempts.clear();
  EXPECT_TRUE(pass(memory));
  EXPECT_THAT(notices, ElementsAre("Renewed One on your iPhone for another 365 days",
                                   "One stops opening in less than a day, so open Tolvo Zovazedez "
                                   "and press Reinstall"));
  // A success forgets the notice; the next failure tells it again. A free
  // account's week keeps the exact text.
  memory.failed_attempts.clear();
  scripts.push_back({.expires = state->clock.system_now() + 7 * 24h});
  scripts.push_back({.end = state::JobState::failed, .message = "It broke."});
  EXPECT_TRUE(pass(memory));
  memory.failed_attempts.clear();
  EXPECT_TRUE(pass(memory));
  EXPECT_THAT(notices, ElementsAre("Renewed One on your iPhone for another 365 days",
                                   "One stops opening in less than a day, so open Tolvo Zovazedez "
                                   "and press Reinstall",
                                   "Renewed One on your iPhone for another 7 days",
                                   "One stops opening in less than a day, so open Tolvo Zovazedez "
                                   "and press Reinstall"));
}

TEST_F(UpdaterTest, RefreshesRunFirstThenTheOthersInPlanOrder) {
  sign_in();
  installed("com.one", "One", "U1", 100h);
  installed("com.three", "Three", "U1", 10h);
  tolvo.set_updates(R"({"installs":[{"udid":"U1","appId":"a1","appName":" ","bundleId":"com.one",
    "latestBuildId":"b2","updateAvailable":true}],"requests":[{"udid":"U1","appId":"a2",
    "appName":"Two","bundleId":"com.two","requestedAt":"2026-01-01T00:00:00Z"}]})");
  tolvo.set_build("a1", build_reply("b2"));
  tolvo.set_build("a2", build_reply());
  UpdaterMemory memory;
  memory.expiry_notices = {"refresh:com.one:U1", "refresh:com.three:U1", "refresh:com.two:U2"};
  EXPECT_TRUE(pass(memory));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].bundle_id, "com.three");
  EXPECT_TRUE(std::holds_alternative<install::LocalSource>(requests[0].source));
  EXPECT_EQ(requests[1].app_id, "a2");
  EXPECT_EQ(requests[2].app_id, "a1");
  EXPECT_TRUE(std::holds_alternative<install::DownloadSource>(requests[2].source));
  // A blank remote name gives way to the installed app's name.
  EXPECT_THAT(notices, ElementsAre("Renewed Three on your iPhone for another 7 days",
                                   "Put Two on your iPhone", "Updated One on your iPhone"));
  EXPECT_EQ(state->updater.get().lastDone, "Updated One on your iPhone.");
  EXPECT_THAT(memory.expiry_notices, ElementsAre("refresh:com.two:U2"));
  EXPECT_EQ(tolvo.install_reports().size(), 2u);  // the refresh has no app of the service
}

TEST_F(UpdaterTest, AnUpdateWhoseReportWasRefusedIsNotInstalledAgain) {
  sign_in();
  installed("com.one", "One", "U1", 100h);
  const auto offer = [&](std::string build) {
    tolvo.set_updates(R"({"installs":[{"udid":"U1","appId":"a1","appName":"One",
      "bundleId":"com.one","latestBuildId":")" +
                      build + R"(","updateAvailable":true}]})");
    tolvo.set_build("a1", build_reply(build));
  };
  offer("b2");
  tolvo.fault(FakeTolvo::kInstalls, fakes::HttpReply::with_status(500));
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(tolvo.count(FakeTolvo::kInstalls), 1);
  EXPECT_EQ(state->updater.get().lastDone, "Updated One on your iPhone.");
  // The service still offers b2: it is not installed again this run.
  EXPECT_TRUE(pass(memory));
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(requests.size(), 1u);
  // A newer build is.
  offer("b3");
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(UpdaterTest, AnUpdateListedOverAndOverIsInstalledOnce) {
  sign_in();
  installed("com.one", "One", "U1", 100h);
  std::string list;
  for (int n = 0; n < 520; ++n)
    list += fmt::format(R"({}{{"udid":"U1","appId":"{}","appName":"One","bundleId":"com.one",)"
                        R"("latestBuildId":"b2","updateAvailable":true}})",
                        n ? "," : "", n % 26 == 25 ? "a2" : "a1");
  tolvo.set_updates(R"({"installs":[)" + list + "]}");
  tolvo.set_build("a1", build_reply("b2"));
  tolvo.set_build("a2", build_reply("b2"));
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].app_id, "a1");
  EXPECT_THAT(notices, ElementsAre("Updated One on your iPhone"));
  // Still listed: neither app id installs it again.
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(tolvo.count(FakeTolvo::kBuild), 1);
  EXPECT_EQ(tolvo.install_reports().size(), 1u);
}

// The service still offers an app under an app id it no longer builds,
// ahead of the app's own: the stale one fails once and cools, and the next
// pass installs the app from its own id, once.
TEST_F(UpdaterTest, AStaleOfferFailsOnceAndTheWorkingOneIsInstalled) {
  sign_in();
  installed("com.one", "One", "U1", 100h);
  tolvo.set_updates(R"({"installs":[{"udid":"U1","appId":"stale","appName":"One",
    "bundleId":"com.one","latestBuildId":"b2","updateAvailable":true},{"udid":"U1","appId":"a1",
    "appName":"One","bundleId":"com.one","latestBuildId":"b2","updateAvailable":true}]})");
  tolvo.set_build("a1", build_reply("b2"));
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(memory.failed_attempts.contains("update:stale:U1:b2"));
  EXPECT_TRUE(pass(memory));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].app_id, "a1");
  EXPECT_THAT(notices, ElementsAre("Updated One on your iPhone"));
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(tolvo.count(FakeTolvo::kBuild), 2);
}

// The reply lists an installed app first under another spelling of its
// phone than the install record's (folded, that spelling stands): the update
// is installed and reported under the record's spelling; and an app due for
// its refresh that the reply lists so is renewed under its app id, its new
// end reported.
TEST_F(UpdaterTest, AnInstallListedUnderAnotherSpellingActsUnderTheRecords) {
  sign_in();
  const std::string udid = "00008030-001A2B3C4D5E6F70";
  const std::string odd = "00008030001a2b3c4d5e6f70";
  trusted_phones = {udid};
  installed("com.one", "One", udid, 100h);
  installed("com.two", "Two", udid, 10h);
  const auto listed = [](std::string_view app, std::string_view bundle, std::string_view phone,
                         bool offered) {
    return fmt::format(R"({{"udid":"{}","appId":"{}","appName":"N","bundleId":"{}",)"
                       R"("buildId":"b1","latestBuildId":"b2","updateAvailable":{}}})",
                       phone, app, bundle, offered);
  };
  tolvo.set_updates(R"({"installs":[)" + listed("a1", "com.one", odd, true) + "," +
                    listed("a1", "com.one", udid, true) + "," +
                    listed("a2", "com.two", odd, false) + "]}");
  tolvo.set_build("a1", build_reply("b2"));
  const UtcTime expires = utc("2030-01-01T00:00:00Z");
  scripts = {{.expires = expires}, {.expires = expires}};
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<install::LocalSource>(requests[0].source));
  EXPECT_EQ(requests[0].app_id, "a2");
  EXPECT_EQ(requests[1].app_id, "a1");
  for (const auto& r : requests) EXPECT_EQ(r.udid, udid);
  const auto report = [&](std::string_view app, std::string_view bundle, std::string_view build) {
    return fmt::format(R"({{"udid":"{}","appId":"{}","bundleId":"{}",)"
                       R"("expiresAt":"2030-01-01T00:00:00Z","buildId":"{}"}})",
                       udid, app, bundle, build);
  };
  EXPECT_THAT(tolvo.install_reports(),
              ElementsAre(report("a2", "com.two", "b1"), report("a1", "com.one", "b2")));
  EXPECT_TRUE(memory.done.contains("update:a1:" + udid + ":b2"));
}

// Entries of huge texts ahead of the others in each list, the third past
// the text bound: it is left out, and the app, the update and the request
// after it are kept.
TEST_F(UpdaterTest, AnEntryPastTheTextBoundIsLeftOutNotTheRest) {
  sign_in();
  installed("com.one", "One", "U1", 100h);
  const std::string huge(kListTextKept * 3 / 8, 'n');
  std::string apps, installs, asks;
  for (const char* app : {"a7", "a8", "a9"}) {
    apps += fmt::format(R"({{"id":"{}","name":"{}","bundleId":"com.a"}},)", app, huge);
    installs += fmt::format(R"({{"udid":"U1","appId":"{}","appName":"{}","bundleId":"com.a"}},)",
                            app, huge);
    // For a phone that is away: they wait.
    asks += listed_request(app, "U9", huge) + ",";
  }
  tolvo.set_apps(R"({"apps":[)" + apps + R"({"id":"a1","name":"One","bundleId":"com.one"}]})");
  tolvo.set_updates(R"({"installs":[)" + installs +
                    R"({"udid":"U1","appId":"a1","appName":"One","bundleId":"com.one",)"
                    R"("latestBuildId":"b2","updateAvailable":true}],"requests":[)" +
                    asks + listed_request("a2", "U1", "2026-01-01T00:00:00Z") + "]}");
  tolvo.set_build("a1", build_reply("b2"));
  tolvo.set_build("a2", build_reply());
  log::Capture logs;
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  const auto library = state->library.get();
  ASSERT_TRUE(library.apps);
  std::vector<std::string> kept;
  for (const auto& a : *library.apps) kept.push_back(a.id);
  EXPECT_THAT(kept, ElementsAre("a7", "a8", "a1"));
  std::vector<std::string> installed_apps;
  for (const auto& r : requests) installed_apps.push_back(r.app_id.value_or("-"));
  EXPECT_THAT(installed_apps, ElementsAre("a2", "a1"));
  EXPECT_EQ(state->updater.get().waiting.size(), 2u);
  EXPECT_THAT(
      logs.lines(),
      ::testing::Contains(::testing::HasSubstr("Tolvo listed 4 apps; only 3 of them are kept")));
}

TEST_F(UpdaterTest, FailedActionsCoolAndSayWhyWhereTheyShould) {
  sign_in();
  installed("com.one", "One", "U1", 100h);
  state->updater.with([](UpdaterStatus& s) { s.renewalProblem = "before"; });
  tolvo.set_updates(R"({"requests":[{"udid":"U1","appId":"a2","appName":"Two",
    "bundleId":"com.two","requestedAt":"2026-01-01T00:00:00Z"}]})");
  tolvo.set_build("a2", build_reply());
  scripts.push_back({.end = state::JobState::failed, .message = "No room."});
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  // A failed request is told to the service and leaves the renewal problem.
  EXPECT_THAT(tolvo.failed_requests(),
              ElementsAre(R"({"appId":"a2","message":"No room.","udid":"U1"})"));
  EXPECT_EQ(state->updater.get().renewalProblem, "before");
  EXPECT_TRUE(memory.failed_attempts.contains("request:a2:U1:2026-01-01T00:00:00Z"));

  // A failed update names the app and the reason.
  tolvo.set_updates(R"({"installs":[{"udid":"U1","appId":"a1","appName":"One",
    "bundleId":"com.one","latestBuildId":"b2","updateAvailable":true}]})");
  tolvo.set_build("a1", build_reply("b2"));
  scripts.push_back({.end = state::JobState::failed, .message = "It broke."});
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(state->updater.get().renewalProblem, "Zovazedez couldn't renew One. It broke.");
  EXPECT_TRUE(memory.failed_attempts.contains("update:a1:U1:b2"));
  EXPECT_EQ(tolvo.failed_requests().size(), 1u);

  // A refresh whose record is forgotten between planning and carrying out.
  installed("com.soon", "Soon", "U1", 20h);
  during_phone_read = [&] {
    state->installs.with([](auto& list) {
      std::erase_if(list, [](const auto& r) { return r.bundleId == "com.soon"; });
    });
  };
  state->phone_cache.with([](auto& cache) { cache.reset(); });  // a fresh read
  const std::size_t jobs_before = requests.size();
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(requests.size(), jobs_before);
  EXPECT_EQ(state->updater.get().renewalProblem,
            "Zovazedez couldn't renew Soon. Zovazedez has no record of this app on your iPhone, so "
            "install it from Tolvo again.");
  EXPECT_TRUE(memory.failed_attempts.contains("refresh:com.soon:U1"));
  EXPECT_THAT(notices, ElementsAre("Soon stops opening in less than a day, so open Tolvo "
                                   "Zovazedez and press Reinstall"));
}

TEST_F(UpdaterTest, PhonesAwayAreReachedOverTheWifiOrWaitedFor) {
  sign_in();
  trusted_phones.clear();
  untrusted_phones = {"U1"};  // on the cable, not trusted
  tolvo.set_updates(R"({"requests":[
    {"udid":"U1","appId":"a1","appName":"One","bundleId":"com.one","requestedAt":"2999-01-01T00:00:00Z"},
    {"udid":"U5","appId":"a5","appName":"Five","bundleId":"com.five","requestedAt":"2000-01-01T00:00:00Z"},
    {"udid":"U6","appId":"a6","appName":"Six","bundleId":"com.six","requestedAt":"2999-01-01T00:00:00Z"}]})");
  tolvo.set_build("a1", build_reply());
  std::vector<std::string> reached;
  UpdaterSeams seams;
  seams.reach_phone_over_wifi = wifi_reaching(reached, "U1", "Your iPhone is asleep, so wake it.");
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory, seams));
  EXPECT_THAT(reached, ElementsAre("U1", "U5", "U6"));  // byte order, one at a time
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].udid, "U1");
  // Asked for long ago: reported at once with the reach's own sentence.
  EXPECT_THAT(
      tolvo.failed_requests(),
      ElementsAre(R"({"appId":"a5","message":"Your iPhone is asleep, so wake it.","udid":"U5"})"));
  EXPECT_EQ(state->updater.get().problem, "Your iPhone is asleep, so wake it.");
  auto waiting = state->updater.get().waiting;
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].appName, "Six");
  EXPECT_EQ(waiting[0].since, memory.waiting_since.at("request:a6:U6:2999-01-01T00:00:00Z"));
  // A request that leaves the reply leaves the waiting list.
  tolvo.set_updates(R"({"requests":[]})");
  EXPECT_TRUE(pass(memory, seams));
  EXPECT_TRUE(memory.waiting_since.empty());
  EXPECT_TRUE(state->updater.get().waiting.empty());
}

// Requests that wait for a phone that is away leave their slots: the
// phones of the requests after them are looked for in the same pass.
TEST_F(UpdaterTest, WaitingRequestsLeaveTheirSlotsToOtherPhones) {
  sign_in();
  trusted_phones.clear();
  std::string list;
  for (int i = 1; i <= 5; ++i)
    list += listed_request("a" + std::to_string(i), "U1", "2999-01-01T00:00:00Z") + ",";
  list += listed_request("a6", "U2", "2999-01-01T00:00:00Z");
  tolvo.set_updates(R"({"requests":[)" + list + "]}");
  tolvo.set_build("a6", build_reply());
  std::vector<std::string> reached;
  UpdaterSeams seams;
  seams.reach_phone_over_wifi = wifi_reaching(reached, "U2");
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory, seams));
  EXPECT_THAT(reached, ElementsAre("U1", "U2"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].app_id, "a6");
  EXPECT_EQ(state->updater.get().waiting.size(), 5u);
  EXPECT_FALSE(state->updater_wake.try_consume());
}

// More phones away than a pass looks for: each pass looks for those looked
// for longest ago, and a request whose phone was not looked for waits, never
// told as failed by a pass that did not look.
TEST_F(UpdaterTest, PhonesLookedForArePerPassBoundedAndTakeTurns) {
  sign_in();
  trusted_phones.clear();
  const std::size_t away = kPhonesSoughtPerPass + 2;
  std::string list;
  for (std::size_t i = 0; i < away; ++i)
    list += (i ? "," : "") +
            listed_request(fmt::format("a{}", i), fmt::format("U{}", i), "2999-01-01T00:00:00Z");
  tolvo.set_updates(R"({"requests":[)" + list + "]}");
  std::vector<std::string> reached;
  UpdaterSeams seams;
  seams.reach_phone_over_wifi = wifi_reaching(reached, "");
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory, seams));
  EXPECT_THAT(reached, ElementsAre("U0", "U1", "U2", "U3", "U4"));
  EXPECT_EQ(state->updater.get().waiting.size(), away);
  reached.clear();
  EXPECT_TRUE(pass(memory, seams));
  EXPECT_THAT(reached, ElementsAre("U5", "U6", "U0", "U1", "U2"));
  EXPECT_TRUE(tolvo.failed_requests().empty());
  // Waited long enough: only those looked for in this pass are told.
  for (auto& [key, since] : memory.waiting_since) since -= 1800s;
  reached.clear();
  EXPECT_TRUE(pass(memory, seams));
  EXPECT_THAT(reached, ElementsAre("U3", "U4", "U0", "U1", "U2"));
  EXPECT_EQ(tolvo.failed_requests().size(), kPhonesSoughtPerPass);
  auto waiting = state->updater.get().waiting;
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].appName, "Na5");
  EXPECT_EQ(waiting[1].appName, "Na6");
  EXPECT_FALSE(state->updater_wake.try_consume());
}

// Phones are looked for first come, first served: new phones that each
// reply names wait behind those already waiting, and a phone with an app
// due for its refresh goes before them all, so the refresh is planned.
TEST_F(UpdaterTest, NewPhonesWaitTheirTurnAndAPhoneWithARefreshDueGoesFirst) {
  sign_in();
  trusted_phones.clear();
  std::vector<std::string> phones;
  auto name = [&](char letter, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) phones.push_back(fmt::format("{}{}", letter, i));
    std::string list;
    for (const auto& udid : phones)
      list += (list.empty() ? "" : ",") + listed_request("a" + udid, udid, "2999-01-01T00:00:00Z");
    tolvo.set_updates(R"({"requests":[)" + list + "]}");
  };
  std::vector<std::string> reached;
  UpdaterSeams seams;
  seams.reach_phone_over_wifi = wifi_reaching(reached, "ZK");
  UpdaterMemory memory;
  name('U', kPhonesSoughtPerPass + 2);
  EXPECT_TRUE(pass(memory, seams));
  EXPECT_THAT(reached, ElementsAre("U0", "U1", "U2", "U3", "U4"));
  // Five new phones, ahead in byte order: they wait their turn.
  name('N', kPhonesSoughtPerPass);
  reached.clear();
  EXPECT_TRUE(pass(memory, seams));
  EXPECT_THAT(reached, ElementsAre("U5", "U6", "U0", "U1", "U2"));
  // Five more, and a known phone whose app stops opening soon: it goes
  // first, is reached, and its app is renewed.
  name('M', kPhonesSoughtPerPass);
  installed("com.soon", "Soon", "ZK", 10h);
  reached.clear();
  EXPECT_TRUE(pass(memory, seams));
  EXPECT_THAT(reached, ElementsAre("ZK", "U3", "U4", "N0", "N1"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].bundle_id, "com.soon");
  EXPECT_EQ(requests[0].udid, "ZK");
  EXPECT_TRUE(tolvo.failed_requests().empty());
}

// Trusted phones gone for good (sold, lost), one for each search of a pass,
// each with an app past its end, and a request for another phone that is
// away too: the renewing phones are looked for first, yet they cannot hold
// every search: the other phone is looked for within a bounded number of
// passes, and its request, asked for long ago, is told as failed.
TEST_F(UpdaterTest, PhonesDueARefreshHoldNoSearchForEver) {
  sign_in();
  trusted_phones.clear();
  std::vector<std::string> gone;
  for (std::size_t i = 0; i < kPhonesSoughtPerPass; ++i) {
    gone.push_back(fmt::format("R{}", i));
    installed(fmt::format("com.r{}", i), "Gone", gone.back(), -24h);
  }
  tolvo.set_updates(R"({"requests":[)" + listed_request("a6", "S6", "2000-01-01T00:00:00Z") + "]}");
  std::vector<std::string> reached;
  UpdaterSeams seams;
  seams.reach_phone_over_wifi = wifi_reaching(reached, "");
  UpdaterMemory memory;
  std::optional<std::uint64_t> sought_in;
  for (std::uint64_t n = 1; n <= 2 * (kRenewalHeadStart + 2) && !sought_in; ++n) {
    reached.clear();
    EXPECT_TRUE(pass(memory, seams));
    if (n == 1) {
      EXPECT_EQ(reached, gone) << "the renewing phones first";
    }
    if (std::ranges::find(reached, "S6") != reached.end()) sought_in = n;
  }
  ASSERT_TRUE(sought_in) << "never looked for";
  EXPECT_LE(*sought_in, kRenewalHeadStart + 2);
  EXPECT_THAT(tolvo.failed_requests(),
              ElementsAre(R"({"appId":"a6","message":"Your iPhone wasn't on the same Wi-Fi as )"
                          R"(your computer, so try again when it is.","udid":"S6"})"));
  EXPECT_TRUE(requests.empty());
}

TEST_F(UpdaterTest, UpdatingOneAppSaysWhyTheBuildCouldNotBeHad) {
  struct Case {
    std::optional<int> status;  // none: a build on another host
    std::string sentence;
  };
  const std::string busy =
      "Tolvo's Mac can't build right now, so please try again in a few minutes.";
  const std::string again =
      "Tolvo couldn't make the iPhone version of this app, so try again in a minute.";
  const Case cases[] = {
      {422, "Your app didn't build for iPhone, so send a message in chat to fix it first."},
      {503, busy},
      {429, busy},
      {401, again},
      {404, again},
      {std::nullopt, "Zovazedez only installs apps downloaded from Tolvo."},
  };
  for (const auto& c : cases) {
    if (c.status) {
      tolvo.fault(FakeTolvo::kBuild, fakes::HttpReply::with_status(*c.status), 1);
    } else {
      tolvo.set_build("a1", R"({"ipaUrl":"https://evil.test/a.ipa"})");
    }
    Api a = api();
    auto outcome = run(update_app(state, a, kToken, "a1", "One", "U1", "com.one"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.sentence) << c.status.value_or(0);
  }
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(secrets))),
            kToken);  // a 401 here forgets nothing
}

TEST_F(UpdaterTest, AnInstallFromTheLibraryTellsItsOwnOutcomeOnly) {
  tolvo.set_build("a1", build_reply());
  const auto making = [&](std::string app) {
    state->library.with([&](Library& l) {
      l.making = Making{.appId = app, .appName = "One", .bundleId = "com.one", .udid = "U1"};
    });
  };
  making("a1");
  run(finished(install_from_library(state, kToken, "a1", "One", "U1", "com.one")));
  EXPECT_FALSE(state->library.get().making);
  EXPECT_TRUE(state->updater_wake.try_consume());

  making("a1");
  scripts.push_back({.end = state::JobState::failed, .message = "No room."});
  run(finished(install_from_library(state, kToken, "a1", "One", "U1", "com.one")));
  ASSERT_TRUE(state->library.get().making);
  EXPECT_EQ(state->library.get().making->failed, "No room.");

  // The window started another app meanwhile: its record is left alone.
  making("a9");
  scripts.push_back({.end = state::JobState::failed, .message = "No room."});
  run(finished(install_from_library(state, kToken, "a1", "One", "U1", "com.one")));
  ASSERT_TRUE(state->library.get().making);
  EXPECT_EQ(state->library.get().making->failed, std::nullopt);
  EXPECT_TRUE(state->updater_wake.try_consume());
}

// The window's install from the library is a route to installs like the
// others: past the installs waiting it starts none and shows the sentence;
// the updater's own passes are bounded by what they plan.
TEST_F(UpdaterTest, AnInstallFromTheLibraryPastTheWaitingBoundStartsNone) {
  tolvo.set_build("a1", build_reply());
  // Installs waiting that this fixture's scripted runs never finish.
  state->jobs.with([](auto& jobs) {
    for (std::size_t i = 0; i < state::kUnfinishedJobsMost; ++i) {
      const std::string id = "waiting" + std::to_string(i);
      jobs.emplace(id, state::Job{.id = id});
    }
  });
  state->library.with([&](Library& l) {
    l.making = Making{.appId = "a1", .appName = "One", .bundleId = "com.one", .udid = "U1"};
  });
  run(finished(install_from_library(state, kToken, "a1", "One", "U1", "com.one")));
  ASSERT_TRUE(state->library.get().making);
  EXPECT_EQ(state->library.get().making->failed, state::sentence::kTooManyInstallsWaiting);
  EXPECT_EQ(state->jobs.get().size(), state::kUnfinishedJobsMost);
  // Nor is a build asked for that no install would take.
  EXPECT_EQ(tolvo.count(FakeTolvo::kBuild), 0);
}

// The same scripted jobs with the wall clock in the test's hands.
class UpdaterClockTest : public UpdaterTest {
 protected:
  UpdaterClockTest() { use_clock = &manual; }
  // Refreshes only: no link, so the service is never asked.
  void SetUp() override {
    UpdaterTest::SetUp();
    sign_in();
    ASSERT_TRUE(secrets->remove(kTokenService, kTokenUser));
  }
  std::vector<std::string> refreshed() {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.bundle_id.value_or(""));
    return out;
  }
  ManualClock manual;
};

// The clock is set back by 20 hours after a failed refresh and a renewal
// that stayed short: the failure still waits only its 30 minutes and the
// hold its 6 hours, counted from the first pass that sees the earlier time.
TEST_F(UpdaterClockTest, AClockSetBackDelaysRetriesByNoMoreThanTheirOwnLength) {
  installed("com.fail", "Fail", "U1", 10h);
  installed("com.short", "Short", "U1", 10h);
  const UtcTime start = manual.system_now();
  scripts.push_back({.end = state::JobState::failed, .message = "It broke."});
  scripts.push_back({.expires = start + 30h});
  UpdaterMemory memory;
  EXPECT_TRUE(pass(memory));
  ASSERT_THAT(refreshed(), ElementsAre("com.fail", "com.short"));

  manual.set_system(start - 20h);
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(requests.size(), 2u) << "both still wait";
  manual.advance(30min);
  scripts.push_back({.expires = start + 30h});
  EXPECT_TRUE(pass(memory));
  EXPECT_THAT(refreshed(), ElementsAre("com.fail", "com.short", "com.fail"));
  // What the install would have written: a week more.
  state->installs.with([&](auto& list) { list[0].expiresAt = manual.system_now() + 7 * 24h; });
  manual.advance(5h);
  EXPECT_TRUE(pass(memory));
  EXPECT_EQ(requests.size(), 3u);
  manual.advance(30min);
  EXPECT_TRUE(pass(memory));
  EXPECT_THAT(refreshed(), ElementsAre("com.fail", "com.short", "com.fail", "com.short"));
}

// An app 40 hours from its end whose every refresh fails, passes every 30
// minutes for four days: the tries back off (doubling, at most a day apart)
// instead of coming every pass, close in again near the end, go on at the
// backed-off pace after it, and the last-day notice comes once, in the
// first pass of that day.
TEST_F(UpdaterClockTest, ARefreshThatKeepsFailingBacksOffAndStillWarnsOnTime) {
  installed("com.one", "One", "U1", 40h);
  const UtcTime start = manual.system_now();
  UpdaterMemory memory;
  std::vector<double> tried;  // hours from the start
  std::optional<double> warned_at;
  for (int i = 0; i < 4 * 48; ++i) {
    const double hours = i * 0.5;
    scripts.assign(1, {.end = state::JobState::failed, .message = "It broke."});
    const auto before = requests.size();
    EXPECT_TRUE(pass(memory));
    if (requests.size() > before) tried.push_back(hours);
    if (!notices.empty() && !warned_at) warned_at = hours;
    manual.advance(30min);
  }
  ASSERT_GE(tried.size(), 5u);
  EXPECT_THAT(std::vector<double>(tried.begin(), tried.begin() + 5),
              ElementsAre(0.0, 0.5, 1.5, 3.5, 7.5));
  const auto before_end =
      std::count_if(tried.begin(), tried.end(), [](double h) { return h < 40; });
  EXPECT_LE(before_end, 16) << "a pass every 30 minutes would try 80 times";
  EXPECT_GE(tried[before_end - 1], 39.0) << "the last hour before the end still gets a try";
  std::vector<double> after(tried.begin() + before_end, tried.end());
  ASSERT_GE(after.size(), 2u) << "an app past its end is still refreshed";
  for (std::size_t k = 1; k < after.size(); ++k) EXPECT_GE(after[k] - after[k - 1], 24.0);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(warned_at, 16.5) << "the first pass with less than a day left";
  EXPECT_EQ(manual.system_now() - start, 4 * 24h);
}

// Refreshes fail through an app's last day and back off; then the person
// reinstalls it by hand. When that signature nears its end in turn and a
// refresh fails, the count starts over (tried again 30 minutes on, not hours)
// and the last day is warned of again.
TEST_F(UpdaterClockTest, ARenewalMadeAnotherWayStartsTheCountAndTheNoticeOver) {
  installed("com.one", "One", "U1", 20h);
  UpdaterMemory memory;
  const auto failing_passes = [&](int passes) {
    std::size_t tries = 0;
    for (int i = 0; i < passes; ++i) {
      scripts.assign(1, {.end = state::JobState::failed, .message = "It broke."});
      const auto before = requests.size();
      EXPECT_TRUE(pass(memory));
      tries += requests.size() - before;
      manual.advance(30min);
    }
    return tries;
  };
  EXPECT_EQ(failing_passes(8), 4u) << "tried at 0, 0.5, 1.5 and 3.5 hours";
  EXPECT_EQ(notices.size(), 1u);

  auto record = state::find_install(*state, "com.one", "U1");
  ASSERT_TRUE(record);
  record->installedAt = manual.system_now();
  record->expiresAt = manual.system_now() + 7 * 24h;
  state::keep_install(*state, *record, std::nullopt);
  EXPECT_EQ(failing_passes(1), 0u) << "a week left: nothing to refresh";

  manual.advance(6 * 24h + 12h);
  EXPECT_EQ(failing_passes(2), 2u);
  EXPECT_EQ(notices.size(), 2u);
}

// The scripted jobs, the wall clock in the test's hands, and a link.
class UpdaterLinkedClockTest : public UpdaterTest {
 protected:
  UpdaterLinkedClockTest() { use_clock = &manual; }
  ManualClock manual;
};

// An app that stops opening within a day, offered under app ids the service
// no longer builds (each build asked for is refused), the passes at the pace
// the reply asks for: whatever the offers and the pace, the app is renewed
// in the first pass, behind its failing offers, where it used to wait for a
// pass in which every offer was cooling at once. A working offer installs
// the app and its refresh is not needed.
TEST_F(UpdaterLinkedClockTest, FailingOffersNeverHideADueRefresh) {
  sign_in();
  struct Case {
    int offers;
    std::chrono::seconds poll;
    bool working = false;  // the first offer builds
  };
  const Case cases[] = {{2, 900s}, {30, 60s}, {3, 1800s}, {1, 60s}, {2, 900s, true}};
  for (const auto& c : cases) {
    const std::string bundle = fmt::format("com.o{}p{}{}", c.offers, c.poll.count(), c.working);
    SCOPED_TRACE(bundle);
    state->installs.with([](auto& list) { list.clear(); });
    installed(bundle, "Old", "U1", 20h);
    std::string list;
    for (int n = 0; n < c.offers; ++n) {
      const std::string app = fmt::format("{}{}", bundle, n);
      list += fmt::format(R"({}{{"udid":"U1","appId":"{}","appName":"Old","bundleId":"{}",)"
                          R"("latestBuildId":"b2","updateAvailable":true}})",
                          n ? "," : "", app, bundle);
      if (c.working && n == 0) tolvo.set_build(app, build_reply("b2"));
    }
    tolvo.set_updates(fmt::format(R"({{"pollSeconds":{},"installs":[{}]}})", c.poll.count(), list));
    UpdaterMemory memory;
    requests.clear();
    const int builds_before = tolvo.count(FakeTolvo::kBuild);
    int passes = 0;
    while (passes < 24h / c.poll && requests.empty()) {
      EXPECT_TRUE(pass(memory));
      ++passes;
      manual.advance(wait_length(memory.poll_seconds, memory.failed_passes));
    }
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(requests.size(), 1u);
    if (requests.size() != 1) continue;
    EXPECT_EQ(requests[0].bundle_id, bundle);
    EXPECT_EQ(std::holds_alternative<install::LocalSource>(requests[0].source), !c.working);
    EXPECT_EQ(tolvo.count(FakeTolvo::kBuild) - builds_before, 1);
  }
}

// ---- Times read from outside, at the edges of what the program reads ----

// Each row's two times go in as the phone, the service and installs.json give
// them: a profile's creation and expiry (the phone's list), a record's
// installedAt and expiresAt (installs.json), and the first as a request's
// requestedAt (the service's updates reply). Every figure taken from them must
// come out without overflowing the clock's nanoseconds: a profile of 1700 to
// 2100 must not count as a current free-account profile, a request of 1700
// must not wait for ever.
class OutsideTimesTest : public UpdaterTest {
 protected:
  OutsideTimesTest() { use_clock = &manual; }
  ManualClock manual{utc("2026-01-01T00:00:00Z")};
};

TEST_F(OutsideTimesTest, EveryFigureTakenFromThemFits) {
  struct Case {
    const char* from;
    const char* to;
    std::uint32_t free_apps;
    std::optional<std::int64_t> profile_days;
    bool refresh_planned;
    std::int64_t days_left;
    bool request_waits;
  };
  using std::chrono::sys_days;
  using std::chrono::year;
  const auto days_from_now = [&](sys_days day) {
    return std::chrono::duration_cast<std::chrono::days>(day - manual.system_now()).count();
  };
  const std::int64_t to_2100 = days_from_now(year(2100) / 1 / 1);
  const std::int64_t to_2200 = days_from_now(year(2200) / 1 / 1);
  const std::int64_t whole_window =
      (sys_days(year(2200) / 1 / 1) - sys_days(year(1970) / 1 / 1)).count();
  const Case cases[] = {
      // A free account's week, read as it is.
      {"2025-12-31T00:00:00Z", "2026-01-07T00:00:00Z", 1, 7, false, 6, false},
      {"1700-01-01T00:00:00Z", "2100-01-01T00:00:00Z", 0, std::nullopt, false, to_2100, true},
      {"2100-01-01T00:00:00Z", "1700-01-01T00:00:00Z", 0, std::nullopt, true, 0, true},
      // The window's own edges, and just beyond them.
      {"1970-01-01T00:00:00Z", "2200-01-01T00:00:00Z", 0, whole_window, false, to_2200, false},
      {"1969-12-31T23:59:59Z", "2200-01-01T00:00:01Z", 0, std::nullopt, false, to_2200, true},
      // The first and last seconds the clock holds, both ways round.
      {"1677-09-21T00:12:45Z", "2262-04-11T23:47:15Z", 0, std::nullopt, false, to_2200, true},
      {"2262-04-11T23:47:15Z", "1677-09-21T00:12:45Z", 0, std::nullopt, true, 0, true},
      // Beyond the clock: the record is kept, the profile counts for nothing.
      {"2300-01-01T00:00:00Z", "2300-01-08T00:00:00Z", 0, std::nullopt, false, to_2200, true},
  };
  sign_in();
  trusted_phones.clear();
  std::filesystem::create_directories(dir.path() / "ipas");
  const auto ipa = dir.path() / "ipas" / "one.tolvo.a.ipa";
  std::ofstream(ipa) << "ipa";
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to);
    const std::string app_id = "r" + std::to_string(++row);

    const std::string profile = fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>
<key>UUID</key><string>P</string><key>TeamIdentifier</key><array><string>T</string></array>
<key>Entitlements</key><dict><key>application-identifier</key><string>T.one.tolvo.a</string></dict>
<key>CreationDate</key><date>{}</date><key>ExpirationDate</key><date>{}</date></dict></plist>)",
        c.from, c.to);
    const auto read = devices::parse_profile(
        std::span(reinterpret_cast<const std::uint8_t*>(profile.data()), profile.size()));
    ASSERT_TRUE(read);
    EXPECT_EQ(install::count_free_apps({*read}, manual.system_now()), c.free_apps);
    EXPECT_EQ(install::days_between(*read), c.profile_days);

    json::Json file = json::Json::array();
    file.push_back({{"bundleId", "one.tolvo.a"},
                    {"signedBundleId", "one.tolvo.a"},
                    {"appName", "A"},
                    {"udid", "U1"},
                    {"deviceName", "Phone"},
                    {"installedAt", c.from},
                    {"expiresAt", c.to},
                    {"ipaUrl", ipa_url()},
                    {"ipaPath", ipa.native()}});
    auto records = state::installs_from_json(file);
    ASSERT_TRUE(records) << records.error().one_line();
    FailedAttempts failed;
    DoneActions done;
    const auto planned = plan_updates({.phones = {"U1"},
                                       .present = present_installs(*records),
                                       .failed = &failed,
                                       .done = &done,
                                       .now = manual.system_now(),
                                       .signed_in = true});
    EXPECT_EQ(planned.size(), c.refresh_planned ? 1u : 0u);
    state->installs.set(*records);
    const auto statuses = state::install_statuses(*state);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["expiresInDays"], c.days_left);
    EXPECT_EQ(statuses[0]["expired"], c.days_left == 0);
    state->installs.set({});

    // The phone is away: the request waits 30 minutes from when it was
    // asked, or from when it was first seen where that time is not read or
    // lies ahead; never longer.
    tolvo.set_updates(fmt::format(R"({{"requests":[{{"udid":"U5","appId":"{}","appName":"R",
      "bundleId":"com.r","requestedAt":"{}"}}]}})",
                                  app_id, c.from));
    const auto reported = tolvo.failed_requests().size();
    UpdaterMemory memory;
    EXPECT_TRUE(pass(memory));
    EXPECT_EQ(state->updater.get().waiting.size(), c.request_waits ? 1u : 0u);
    EXPECT_EQ(tolvo.failed_requests().size() - reported, c.request_waits ? 0u : 1u);
    if (c.request_waits && !memory.waiting_since.empty()) {
      memory.waiting_since.begin()->second -= 1800s;
      EXPECT_TRUE(pass(memory));
      EXPECT_TRUE(state->updater.get().waiting.empty());
      EXPECT_EQ(tolvo.failed_requests().size() - reported, 1u);
    }
  }
}

// ---- The job wait, on a manual clock ----

class JobWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = state::load_state(dir.path(), io.get_executor(),
                              std::make_shared<platform::MemorySecretStore>(), clock);
    state->hooks.with([](state::StateHooks& h) {
      h.run_install_job = [](std::string, std::shared_ptr<state::AppState>,
                             install::InstallRequest) -> asio::awaitable<void> { co_return; };
    });
    id = state::start_job(state, install::InstallRequest{.app_name = "A"});
  }
  // Runs the wait, calling `step` with the elapsed minutes every 2 seconds,
  // for at most `minutes`; gives the outcome and the minutes it took.
  std::pair<std::optional<state::Job>, double> wait(int minutes,
                                                    const std::function<void(double)>& step) {
    std::optional<std::optional<state::Job>> out;
    asio::co_spawn(io, wait_for_job(*state, id),
                   [&](std::exception_ptr, std::optional<state::Job> job) { out = job; });
    double elapsed = 0;
    for (int i = 0; i < minutes * 30 && !out; ++i) {
      io.poll();
      step(elapsed);
      clock.advance(2s);
      elapsed += 2.0 / 60;
      io.poll();
    }
    EXPECT_TRUE(out) << "the wait did not end";
    return {out.value_or(std::nullopt), elapsed};
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  ManualClock clock;
  std::shared_ptr<state::AppState> state;
  std::string id;
};

TEST_F(JobWaitTest, ABusyJobIsWaitedForPastTwentyMinutes) {
  auto [job, took] = wait(60, [&](double minute) {
    if (minute < 40) {
      state::set_job_message(*state, id, "Copying " + std::to_string(int(minute)));
    } else {
      state::finish_job(*state, id, state::JobState::done, "done");
    }
  });
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, state::JobState::done);
  EXPECT_GE(took, 40);
}

TEST_F(JobWaitTest, AQueuedJobIsNotCountedAsSilent) {
  auto [job, took] = wait(90, [&](double minute) {
    if (minute < 45) {
      state::set_job_message(*state, id, "Waiting for the previous install to finish");
    } else if (minute >= 50) {
      state::finish_job(*state, id, state::JobState::failed, "no");
    }
  });
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, state::JobState::failed);
}

TEST_F(JobWaitTest, ASilentJobIsGivenUpAfterTwentyMinutes) {
  auto [job, took] = wait(60, [&](double minute) {
    if (minute < 1) state::set_job_message(*state, id, "Signing");
  });
  EXPECT_FALSE(job);
  EXPECT_NEAR(took, 20, 0.1);
}

}  // namespace
}  // namespace zovazizor::service::updater_tests

namespace zovazizor::service::updater_tests {
namespace {

// The loop itself on a manual clock, against the simulated service.
class UpdaterLoopTest : public FakeTolvoTest {
 protected:
  void SetUp() override {
    state = state::load_state(dir.path(), io.get_executor(), secrets, clock);
    ASSERT_TRUE(secrets->set_text(kTokenService, kTokenUser, kToken));
    state->hooks.with([&](state::StateHooks& h) {
      h.api_base = [base = tolvo.base()] { return base; };
      h.http_client = [this] { return http_client(io.get_executor(), tolvo.ca().root_pem); };
    });
    asio::co_spawn(io, run_updater(state, [](const std::string&) {}), asio::detached);
  }
  // Runs the loop until it waits on the clock again with `passes` update
  // requests made (bounded). It runs a while first: a clock just moved wakes
  // the loop only once the io runs.
  bool settle(int passes) {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    return testing::run_until(
        io,
        [&] { return tolvo.count(FakeTolvo::kUpdates) >= passes && clock.sleeper_count() == 1; },
        std::chrono::seconds(120));
  }

  testing::TempDir dir;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  ManualClock clock;
  std::shared_ptr<state::AppState> state;
};

// A Wi-Fi search that does not end (a LAN answering on many addresses)
// holds a pass no longer than the install's search for its phone, 90 s on
// the state's clock; the request is then told why.
TEST(UpdaterReach, TheWifiSearchOfAPassEndsAfterNinetySeconds) {
  boost::asio::io_context io;
  fakes::FakeTolvo tolvo{{.user_agent = user_agent()}};
  tolvo.accept_token(kToken);
  testing::TempDir dir;
  ManualClock clock;
  auto secrets = std::make_shared<platform::MemorySecretStore>();
  auto state = state::load_state(dir.path(), io.get_executor(), secrets, clock);
  ASSERT_TRUE(secrets->set_text(kTokenService, kTokenUser, kToken));
  state::set_sign_in_status(*state,
                            state::new_sign_in_status("signedIn", "me@example.com", std::nullopt));
  state->hooks.with([](state::StateHooks& h) {
    h.refresh_devices =
        [](state::AppState&) -> asio::awaitable<Result<std::vector<devices::ConnectedDevice>>> {
      co_return std::vector<devices::ConnectedDevice>{};
    };
  });
  tolvo.set_updates(R"({"requests":[{"udid":"U5","appId":"a5","appName":"Five",
    "bundleId":"com.five","requestedAt":"2000-01-01T00:00:00Z"}]})");
  bool searching = false;
  UpdaterSeams seams;
  seams.reach_phone_over_wifi = [&](std::shared_ptr<state::AppState>,
                                    std::string) -> asio::awaitable<std::optional<std::string>> {
    searching = true;
    co_await clock.sleep_for(24h);
    co_return std::nullopt;
  };
  auto client = http_client(io.get_executor(), tolvo.ca().root_pem, {});
  ASSERT_TRUE(client);
  Api api{.client = std::move(*client), .base = [base = tolvo.base()] { return base; }};
  UpdaterMemory memory;
  const Notify notify = [](const std::string&) {};
  std::optional<bool> done;
  asio::co_spawn(io, check_for_updates(state, api, notify, memory, seams),
                 [&](std::exception_ptr, bool ok) { done = ok; });
  // Searching: the pass's race and the search itself wait on the clock.
  testing::run_until(
      io, [&] { return searching && clock.sleeper_count() == 2; }, 120s);
  ASSERT_TRUE(searching);
  clock.advance(89s);
  // A short look: the pass must not end before its 90 s.
  testing::run_until(
      io, [&] { return done.has_value(); }, 500ms);
  EXPECT_FALSE(done);
  clock.advance(1s);
  testing::run_until(
      io, [&] { return done.has_value() && !tolvo.failed_requests().empty(); }, 120s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_THAT(
      tolvo.failed_requests(),
      ElementsAre(R"({"appId":"a5","message":")" +
                  std::string(state::sentence::kFindPhoneTookTooLong) + R"(","udid":"U5"})"));
}

TEST_F(UpdaterLoopTest, AnEarlyWakeGivesExactlyTwoPassesBackToBack) {
  ASSERT_TRUE(settle(0));
  state->updater_wake.raise();  // a link saved at once
  state->updater_wake.raise();
  clock.advance(19s);
  ASSERT_TRUE(settle(0));
  EXPECT_EQ(tolvo.count(FakeTolvo::kUpdates), 0);
  clock.advance(1s);
  ASSERT_TRUE(settle(2));
  EXPECT_EQ(tolvo.count(FakeTolvo::kUpdates), 2);
  // Then the reply's interval (60 s without pollSeconds).
  clock.advance(59s);
  ASSERT_TRUE(settle(2));
  EXPECT_EQ(tolvo.count(FakeTolvo::kUpdates), 2);
  clock.advance(1s);
  ASSERT_TRUE(settle(3));
  // A 401 counts as a success: the wait stays at the base.
  tolvo.fault(FakeTolvo::kUpdates, fakes::HttpReply::with_status(401), 1);
  clock.advance(60s);
  ASSERT_TRUE(settle(4));
  clock.advance(60s);
  ASSERT_TRUE(settle(4));
  EXPECT_EQ(tolvo.count(FakeTolvo::kUpdates), 4);  // unlinked: no token, no request
}

}  // namespace
}  // namespace zovazizor::service::updater_tests
