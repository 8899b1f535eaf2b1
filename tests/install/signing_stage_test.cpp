// The signing stage over scripted Apple calls and the real unpacking: the
// second attempt and when it is made, the free account's two limits before
// anything is registered, the expiry, and the Sign step's time limit.
#include "install/signing_stage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <latch>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "fakes/co_run.hpp"
#include "fakes/eventually.hpp"
#include "fakes/in_child.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/zip_maker.hpp"
#include "install/stamp.hpp"
#include "install/unpack.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/sideload_error.hpp"
#include "signing/app_bundle.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/sideloader.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::install {
namespace {

namespace fs = std::filesystem;
namespace sentence = state::sentence;
using namespace std::chrono_literals;
using signin::AccountTier;
using signin::SideloadError;

TEST(FreshSignIn, WhichFailuresAreTriedAgain) {
  const std::pair<ErrorChain, bool> cases[] = {
      {ErrorChain::of(SideloadError::auth(-22406, "session expired")), true},
      {ErrorChain::of(SideloadError::developer(1100, "Your session has expired")), true},
      {ErrorChain::of(SideloadError::developer(7460, "certificate limit")), false},
      {ErrorChain::of(SideloadError::developer(35, "x")), false},
      {ErrorChain::of(SideloadError::invalid_bundle("no Info.plist")).context("token"), false},
      {ErrorChain::message("HTTP 401 from the server"), true},
      {ErrorChain::message("the Token went stale"), true},
      {ErrorChain::message("401: you have no more App IDs left"), false},
      {ErrorChain::message("disk full"), false},
      // The kind decides, not the text: a build's file may be named anything.
      {ErrorChain::of(signing::CodeSignError{signing::CodeSignError::MachO{
                          "/w/A.app/Frameworks/token.dylib", "not a Mach-O file"}})
           .context("Failed to sign app"),
       false},
      {signing::to_chain(
           signing::CodeSignError{signing::CodeSignError::Io{
               "/w/A.app/session.plist", std::make_error_code(std::errc::permission_denied)}})
           .context("401"),
       false},
      // The first Apple-layer error decides, however deep.
      {ErrorChain::of(SideloadError::developer(7460, "limit")).context("token refresh"), false},
  };
  for (const auto& [error, retry] : cases)
    EXPECT_EQ(fresh_sign_in_may_help(error), retry) << error.one_line();
}

class SigningStageTest : public ::testing::Test {
 protected:
  SigningStageTest()
      : data_made(fs::create_directories(dir.path() / "data")),
        state(state::load_state(dir.path() / "data", io.get_executor(), secrets, clock)) {
    state->hooks.with([](state::StateHooks& h) {
      h.run_install_job = [](std::string, StatePtr, InstallRequest) -> asio::awaitable<void> {
        co_return;
      };
    });
    job = state::start_job(state, request);
    make_ipa({});
    device.udid = "00008110-000A1C2E3F40801E";
    device.name = "Ana's iPhone";
    device.connection = "usb";
    work = InstallWork{.services = &services,
                       .state = state,
                       .job_id = job,
                       .work_dir = dir.path() / "data" / "work" / job,
                       .request = &request,
                       .device = device,
                       .ipa_path = dir.path() / "app.ipa"};

    services.unpack_ipa = [](const fs::path& ipa, const fs::path& work_dir,
                             const std::optional<std::string>& requested, std::stop_token stop) {
      return unpack_ipa(ipa, work_dir, requested, safe_extractor(), std::move(stop));
    };
    services.ensure_apple_session =
        [this](StatePtr, bool refresh) -> asio::awaitable<SentenceResult<AppleSessionHold>> {
      refreshes.push_back(refresh);
      AppleSessionHold hold;
      hold.lock = std::make_shared<int>(0);
      hold.sideloader = signer;
      hold.email = "ana@example.com";
      co_return hold;
    };
    services.get_team =
        [](signing::Sideloader&) -> asio::awaitable<Result<developer::DeveloperTeam>> {
      co_return developer::DeveloperTeam{.team_id = "TEAM123456"};
    };
    services.send_request = [](signing::Sideloader&,
                               std::string action) -> asio::awaitable<Result<plist::Dict>> {
      EXPECT_EQ(action, "listTeams");
      co_return plist::Dict{};
    };
    services.account_tier_from_teams = [this](const plist::Dict&, const std::string&) {
      return tier;
    };
    services.list_app_ids =
        [this](signing::Sideloader&,
               developer::DeveloperTeam) -> asio::awaitable<Result<developer::ListAppIdsResponse>> {
      ++listings;
      co_return app_ids;
    };
    services.ensure_device_registered = [this](signing::Sideloader&, developer::DeveloperTeam,
                                               std::string udid,
                                               std::string) -> asio::awaitable<Status> {
      registered.push_back(udid);
      co_return Status{};
    };
    services.sign_app =
        [this](StatePtr st, signing::Sideloader&, developer::DeveloperTeam, fs::path app_dir,
               std::string, SignProgress progress, asio::thread_pool*,
               std::shared_ptr<plist::ReadBudget>) -> asio::awaitable<Result<fs::path>> {
      seen_progress.push_back(state::job_by_id(*st, job)->progress);
      co_await progress(0.5f);
      ++signs;
      if (sign_hangs) co_await clock.sleep_for(1h);
      if (!sign_errors.empty()) {
        auto e = sign_errors.front();
        sign_errors.erase(sign_errors.begin());
        co_return fail(std::move(e));
      }
      co_return app_dir;
    };
  }

  // The build: Demo.app with its Info.plist and the given extensions
  // (folder name, identifier) under PlugIns.
  void make_ipa(const std::vector<std::pair<std::string, std::string>>& plugins) {
    auto info = [](const std::string& id) {
      return plist::to_xml(
                 plist::Value(plist::Dict{{"CFBundleIdentifier", id}, {"CFBundleVersion", "7"}}))
          .value();
    };
    std::vector<testing::ZipItem> items{{"Payload/Demo.app/Info.plist", info("com.example.demo")},
                                        {"Payload/Demo.app/Demo", "binary"}};
    for (const auto& [folder, id] : plugins)
      items.push_back({"Payload/Demo.app/PlugIns/" + folder + "/Info.plist", info(id)});
    testing::make_zip(dir.path() / "app.ipa", items);
  }

  // A current free profile (lifetime 7 days) for `app` on the phone.
  devices::PhoneProfile free_profile(const std::string& app) {
    const auto now = clock.system_now();
    return devices::PhoneProfile{.uuid = app,
                                 .applicationIdentifier = "TEAM123456." + app,
                                 .teamIdentifier = "TEAM123456",
                                 .creationDate = now - 24h,
                                 .expirationDate = now + 6 * 24h};
  }

  SentenceResult<void> run(std::function<void(const std::atomic<bool>&)> drive = {}) {
    std::atomic<bool> over = false;
    std::thread driver([&] {
      if (drive) drive(over);
    });
    auto result = fakes::co_run(io, run_signing_stage(work), std::chrono::seconds(300));
    over = true;
    driver.join();
    return result;
  }
  // Drives the clock past the Sign step's limit once `in_pool` says the work
  // is stuck on the pool (the stage then waits on one timer), and then past
  // the grace a stuck step gets; `between` runs in between.
  void pass_the_sign_limit(const std::atomic<bool>& over, const std::atomic<bool>& in_pool,
                           const std::function<void()>& between = {}) {
    EXPECT_TRUE(until(over, [&] { return in_pool && clock.sleeper_count() == 1; }))
        << "the work never got stuck on the pool";
    clock.advance(600s);
    // The grace's timer.
    EXPECT_TRUE(until(over, [&] { return clock.sleeper_count() == 1; }))
        << "the stage never waited out the grace";
    if (between) between();
    clock.advance(state::kStuckGrace);
  }
  // Waits until `done` holds or the stage has ended (then true), however
  // long a busy machine takes; false after `limit`.
  template <class F>
  static bool until(const std::atomic<bool>& over, F done,
                    std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!over && !done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // The sign-in takes the real Apple session lock; its hand-over lets the
  // lock go and is counted in `handed`.
  void sign_in_under_the_session_lock() {
    services.ensure_apple_session =
        [this](StatePtr st, bool) -> asio::awaitable<SentenceResult<AppleSessionHold>> {
      auto guard = std::make_shared<AsyncMutex::Guard>(co_await st->apple_session_lock.lock());
      AppleSessionHold hold{.lock = guard, .sideloader = signer, .email = "ana@example.com"};
      hold.hand_over = [guard, this] {
        ++handed;
        guard->unlock();
      };
      co_return hold;
    };
  }
  // Starts the stage on `io`, run here by settle() alone: with no pool,
  // everything it does happens there, so settling leaves it at its next wait.
  std::future<SentenceResult<void>> start_stage() {
    return boost::asio::co_spawn(io, run_signing_stage(work), boost::asio::use_future);
  }
  void settle() {
    for (int i = 0; i < 10'000; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  static bool ended(const std::future<SentenceResult<void>>& stage) {
    return stage.wait_for(0s) == std::future_status::ready;
  }
  void remember_password(bool saved) {
    state::Settings settings;
    settings.rememberedEmail = "ana@example.com";
    ASSERT_TRUE(state::save_settings(dir.path() / "data", settings));
    services.load_saved_password =
        [saved](std::string) -> asio::awaitable<std::optional<std::string>> {
      if (!saved) co_return std::nullopt;
      co_return "pw";
    };
  }
  bool logged(std::string_view needle, int times = 1) {
    int n = 0;
    for (const auto& line : logs.lines()) n += line.find(needle) != std::string::npos;
    return n == times;
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  ManualClock clock;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  bool data_made;
  StatePtr state;
  InstallRequest request{.app_name = "Demo"};
  std::string job;
  devices::ConnectedDevice device;
  InstallServices services;
  InstallWork work;
  std::shared_ptr<signing::Sideloader> signer = std::make_shared<signing::Sideloader>();
  std::optional<AccountTier> tier;
  developer::ListAppIdsResponse app_ids;
  std::vector<bool> refreshes;
  std::vector<std::string> registered;
  std::vector<float> seen_progress;
  std::vector<ErrorChain> sign_errors;
  bool sign_hangs = false;
  int listings = 0;
  std::atomic<int> signs = 0;
  int handed = 0;
  log::Capture logs;
};

TEST_F(SigningStageTest, SignsTheUnpackedAppWithASevenDayExpiryWhenTheProfileIsUnreadable) {
  auto signed_app = run();
  ASSERT_TRUE(signed_app) << signed_app.error();
  ASSERT_TRUE(work.app);
  EXPECT_EQ(work.app->bundle_id, "com.example.demo");
  EXPECT_EQ(work.signed_bundle_id, "com.example.demo.TEAM123456");
  EXPECT_EQ(work.signed_app_dir, work.work_dir / "Payload" / "Demo.app");
  EXPECT_EQ(work.expires_at, clock.system_now() + 604'800s);
  EXPECT_EQ(seen_progress, std::vector<float>{0.05f});
  EXPECT_FLOAT_EQ(state::job_by_id(*state, job)->progress, 0.5f);
  EXPECT_EQ(registered, std::vector<std::string>{device.udid});
  EXPECT_EQ(refreshes, std::vector<bool>{false});
  EXPECT_EQ(listings, 1);
  // The account facts went to the check-up.
  EXPECT_TRUE(state::apple_check(*state).app_ids);
}

TEST_F(SigningStageTest, ASignInFailureIsTriedOnceMoreWithAFreshSession) {
  remember_password(true);
  sign_errors.push_back(ErrorChain::of(SideloadError::auth(-22406, "session expired")));
  auto signed_app = run();
  ASSERT_TRUE(signed_app) << signed_app.error();
  EXPECT_EQ(refreshes, (std::vector<bool>{false, true}));
  EXPECT_EQ(signs, 2);
  EXPECT_EQ(listings, 1);  // the limits are checked on the first attempt only
  EXPECT_TRUE(logged("signing attempt 1 failed"));
  EXPECT_TRUE(logged("signing attempt 2 failed", 0));
}

// A refusal that lasts meets every install: the password sign-in it may
// call for is made once, and not again for hours, whichever install asks.
TEST_F(SigningStageTest, AForcedSignInComesAtMostOnceInHours) {
  remember_password(true);
  const ErrorChain refused = ErrorChain::of(SideloadError::developer(9999, "refused"));
  const auto next_install = [&] {
    job = state::start_job(state, request);
    work.job_id = job;
    work.work_dir = dir.path() / "data" / "work" / job;
  };
  sign_errors.assign(2, refused);
  EXPECT_FALSE(run());
  EXPECT_EQ(refreshes, (std::vector<bool>{false, true}));

  clock.advance(kForcedSignInGap - 1s);
  next_install();
  sign_errors.assign(2, refused);
  auto within = run();
  ASSERT_FALSE(within);
  EXPECT_EQ(within.error(), state::error_sentence(refused));
  EXPECT_EQ(refreshes, (std::vector<bool>{false, true, false}));

  clock.advance(1s);
  next_install();
  sign_errors.assign(1, refused);
  auto later = run();
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(refreshes, (std::vector<bool>{false, true, false, false, true}));
}

// The hours between forced sign-ins count the time the computer slept: a
// refusal met on waking from days with the lid closed gets its sign-in.
TEST_F(SigningStageTest, TimeSuspendedCountsInTheGapBetweenForcedSignIns) {
  remember_password(true);
  const ErrorChain refused = ErrorChain::of(SideloadError::developer(9999, "refused"));
  sign_errors.assign(2, refused);
  EXPECT_FALSE(run());
  EXPECT_EQ(refreshes, (std::vector<bool>{false, true}));

  clock.suspend(kForcedSignInGap);
  job = state::start_job(state, request);
  work.job_id = job;
  work.work_dir = dir.path() / "data" / "work" / job;
  sign_errors.assign(1, refused);
  auto woken = run();
  ASSERT_TRUE(woken) << woken.error();
  EXPECT_EQ(refreshes, (std::vector<bool>{false, true, false, true}));
}

TEST_F(SigningStageTest, WithoutASavedPasswordTheSignInEnds) {
  remember_password(false);
  sign_errors.push_back(ErrorChain::of(SideloadError::auth(-22406, "session expired")));
  auto signed_app = run();
  ASSERT_FALSE(signed_app);
  EXPECT_EQ(signed_app.error(), sentence::kAppleEndedSignIn);
  const auto status = state::sign_in_status(*state);
  EXPECT_EQ(status.state, "failed");
  EXPECT_EQ(status.email, std::optional<std::string>("ana@example.com"));
  EXPECT_EQ(status.message, std::optional<std::string>(sentence::kAppleEndedSignIn));
  EXPECT_EQ(refreshes, std::vector<bool>{false});
}

TEST_F(SigningStageTest, ACertificateLimitIsNotTriedAgain) {
  remember_password(true);
  sign_errors.push_back(ErrorChain::of(SideloadError::developer(7460, "too many certificates")));
  auto signed_app = run();
  ASSERT_FALSE(signed_app);
  EXPECT_EQ(signed_app.error(), state::error_sentence(ErrorChain::of(
                                    SideloadError::developer(7460, "too many certificates"))));
  EXPECT_EQ(signs, 1);
  EXPECT_EQ(refreshes, std::vector<bool>{false});
}

struct SignFailure {
  const char* name;
  ErrorChain error;
  bool the_builds = false;  // refused for what the build is
};

std::vector<SignFailure> sign_failures() {
  using signing::CodeSignError;
  auto signer = [](CodeSignError::Variant v) {
    return signing::to_chain(CodeSignError{std::move(v)}).context("Failed to sign app");
  };
  return {
      {"a fat table past its limits",
       signer(CodeSignError::MachO{
           "/w/A.app/A",
           "fat Mach-O lists 100000 architectures, more than the 16 a fat file holds"}),
       true},
      {"load commands that do not fit",
       signer(CodeSignError::MachO{"/w/A.app/A",
                                   "load commands take 1073737728 bytes, more than the 1048576 a "
                                   "Mach-O image needs"}),
       true},
      {"more than signing may add", signer(CodeSignError::GrowthRefused{"/w/A.app/l.dylib", 9}),
       true},
      {"no executable named", signer(CodeSignError::MissingInfoString{"CFBundleExecutable"}), true},
      {"an extension outside the app's identifier",
       ErrorChain::of(SideloadError::invalid_bundle(
           "Extension E is not part of the main app bundle identifier: other.e")),
       true},
      {"a path past what a path may be",
       signer(
           CodeSignError::Io{"/w/A.app/d/d/f", std::make_error_code(std::errc::filename_too_long)}),
       true},
      {"this computer's disk",
       signer(
           CodeSignError::Io{"/w/A.app/A", std::make_error_code(std::errc::no_space_on_device)})},
      {"this computer's disk under Info.plist",
       to_chain(CodeSignError{CodeSignError::Io{"/w/A.app/.Info.plist.tmp",
                                                std::make_error_code(std::errc::io_error)}})
           .context("Failed to sync Info.plist")},
      {"the signing key", signer(CodeSignError::Cms{"the key was refused"})},
      {"Apple's profile", signer(CodeSignError::ProvisioningProfile{"no plist"})},
  };
}

class SignerRefusalTest : public SigningStageTest, public ::testing::WithParamInterface<int> {};

// A build the signer refuses for what it is gets the sentence the count caps
// give, never one to try again (signing it again fails the same way); the
// signer's other failures keep their own sentences.
TEST_P(SignerRefusalTest, ABuildRefusedForWhatItIsIsNotAnIphoneApp) {
  const SignFailure failure = sign_failures().at(static_cast<std::size_t>(GetParam()));
  SCOPED_TRACE(failure.name);
  sign_errors.push_back(failure.error);
  auto signed_app = run();
  ASSERT_FALSE(signed_app);
  if (failure.the_builds) {
    EXPECT_EQ(signed_app.error(), sentence::kNotAnIphoneApp);
  } else {
    EXPECT_EQ(signed_app.error(), state::error_sentence(failure.error));
    EXPECT_NE(signed_app.error(), sentence::kNotAnIphoneApp);
  }
  EXPECT_EQ(signs, 1);
}

INSTANTIATE_TEST_SUITE_P(Failures, SignerRefusalTest, ::testing::Range(0, 10));

TEST_F(SigningStageTest, AFreeAccountsLimitsRefuseBeforeAnythingIsRegistered) {
  tier = AccountTier::Free;
  work.phone_profiles = std::vector<devices::PhoneProfile>{
      free_profile("a.one"), free_profile("b.two"), free_profile("c.three")};
  auto three_apps = run();
  ASSERT_FALSE(three_apps);
  EXPECT_EQ(three_apps.error(), sentence::kFreeAppLimit);
  EXPECT_EQ(state::job_by_id(*state, job)->code, std::optional<std::string>("freeAppLimit"));
  EXPECT_TRUE(registered.empty());

  // A re-sign of one of the three passes the first rule; the phone's
  // profiles unread skip it.
  work.phone_profiles->push_back(free_profile("com.example.demo.TEAM123456"));
  EXPECT_TRUE(run());
  work.phone_profiles.reset();
  EXPECT_TRUE(run());

  // Two extensions of the app need two more app IDs; a foreign one does not.
  make_ipa({{"Share.appex", "com.example.demo.share"},
            {"Widget.appex", "com.example.demo.widget"},
            {"Other.appex", "org.other.thing"}});
  app_ids.available_quantity = 2;
  app_ids.app_ids = {developer::AppId{.identifier = "x.y.TEAM123456",
                                      .expiration_date = clock.system_now() + 50h}};
  registered.clear();
  auto budget = run();
  ASSERT_FALSE(budget);
  EXPECT_TRUE(budget.error().starts_with(
      "A free Apple ID can register only 10 new apps a week and this one has used them up"));
  EXPECT_EQ(state::job_by_id(*state, job)->code, std::optional<std::string>("freeAppIdLimit"));
  EXPECT_TRUE(logged("3 App IDs needed, 2 left"));
  EXPECT_TRUE(registered.empty());
  app_ids.available_quantity = 3;
  EXPECT_TRUE(run());
}

// Two extensions that carry one identifier take one App ID between them,
// as registration makes one: the last two App IDs are enough for the app and
// its widget, and one is not.
TEST_F(SigningStageTest, ExtensionsSharingAnIdentifierNeedOneAppId) {
  tier = AccountTier::Free;
  make_ipa({{"Widget.appex", "com.example.demo.widget"},
            {"WidgetToo.appex", "com.example.demo.widget"},
            {"Share.appex", "com.example.demo.share"}});
  app_ids.app_ids = {developer::AppId{.identifier = "com.example.demo.TEAM123456.share",
                                      .expiration_date = clock.system_now() + 50h}};
  app_ids.available_quantity = 2;
  auto signed_app = run();
  EXPECT_TRUE(signed_app) << signed_app.error();
  EXPECT_TRUE(logged("App IDs needed", 0));
  EXPECT_EQ(signs, 1);

  app_ids.available_quantity = 1;
  auto short_of_one = run();
  ASSERT_FALSE(short_of_one);
  EXPECT_TRUE(logged("2 App IDs needed, 1 left"));
  EXPECT_EQ(signs, 1);
}

// The build is unpacked on the pool while the sign-in is still talking to
// Apple; when both fail, the sign-in's failure is the one reported.
TEST_F(SigningStageTest, TheBuildIsUnpackedWhileTheSignInRuns) {
  boost::asio::thread_pool pool(1);
  services.blocking_pool = &pool;
  const fs::path info = work.work_dir / "Payload" / "Demo.app" / "Info.plist";
  std::optional<std::string> answer;  // none: sign in
  bool unpacked_during_sign_in = false;
  services.ensure_apple_session = [&](StatePtr,
                                      bool) -> asio::awaitable<SentenceResult<AppleSessionHold>> {
    // Signing in waits until the build is unpacked (or, for the failing
    // sign-in, not at all).
    if (!answer) {
      auto unpacked = [&] { return fs::exists(info); };
      unpacked_during_sign_in = co_await testing::eventually_async(unpacked, 120s);
    }
    if (answer) co_return std::unexpected(*answer);
    co_return AppleSessionHold{.lock = std::make_shared<int>(0), .sideloader = signer};
  };
  auto signed_app = run();
  ASSERT_TRUE(signed_app) << signed_app.error();
  EXPECT_TRUE(unpacked_during_sign_in);

  unpacked_during_sign_in = false;
  answer = "Apple didn't accept that password.";
  testing::make_zip(dir.path() / "app.ipa", {{"Payload/Info.plist", "not an app"}});
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *answer);
}

// The signing key is made while the team and the device are settled with
// Apple, and is there before the signing asks for it.
TEST_F(SigningStageTest, TheSigningKeyIsMadeWhileAppleSettlesTheTeamAndDevice) {
  bool registered_meanwhile = false, prepared = false, prepared_before_signing = false;
  services.prepare_signing_key = [&](signing::Sideloader&,
                                     asio::thread_pool*) -> asio::awaitable<void> {
    auto settled = [&] { return !registered.empty(); };
    registered_meanwhile = co_await testing::eventually_async(settled, 120s);
    prepared = true;
  };
  auto sign = services.sign_app;
  services.sign_app =
      [&](StatePtr st, signing::Sideloader& s, developer::DeveloperTeam t, fs::path app_dir,
          std::string udid, SignProgress progress, asio::thread_pool* pool,
          std::shared_ptr<plist::ReadBudget> budget) -> asio::awaitable<Result<fs::path>> {
    prepared_before_signing = prepared;
    co_return co_await sign(st, s, t, app_dir, udid, progress, pool, budget);
  };
  auto signed_app = run();
  ASSERT_TRUE(signed_app) << signed_app.error();
  EXPECT_TRUE(registered_meanwhile);
  EXPECT_TRUE(prepared_before_signing);
}

TEST_F(SigningStageTest, SigningPastTheLimitEndsTheStage) {
  sign_hangs = true;
  auto signed_app = run([&](const std::atomic<bool>& over) {
    if (until(over, [&] { return signs == 1 && clock.sleeper_count() == 2; }) && !over)
      clock.advance(600s);
  });
  ASSERT_FALSE(signed_app);
  EXPECT_EQ(signed_app.error(), sentence::kSignTookTooLong);
  EXPECT_TRUE(logged("signing ran out of time after 600 s"));
}

// Signing work on the pool cannot be dropped at the Sign limit; still running
// when the grace after it has passed, the stage tells the install holding the
// gate, which ends its job without waiting for it.
TEST_F(SigningStageTest, SignWorkStuckOnThePoolIsReportedToTheInstallAfterItsGrace) {
  asio::thread_pool pool(1);
  std::latch release(1);
  std::atomic<bool> in_pool = false;
  services.sign_app = [&](StatePtr, signing::Sideloader&, developer::DeveloperTeam,
                          fs::path app_dir, std::string, SignProgress, asio::thread_pool*,
                          std::shared_ptr<plist::ReadBudget>) -> asio::awaitable<Result<fs::path>> {
    auto stuck = [&] {
      in_pool = true;
      release.wait();
    };
    co_await run_blocking(pool, std::move(stuck));
    co_return app_dir;
  };
  std::vector<state::InstallStep> stuck;
  std::mutex stuck_mutex;
  auto hold = state->stuck_steps.hold([&](state::InstallStep step) {
    std::lock_guard lock(stuck_mutex);
    stuck.push_back(step);
    release.count_down();
  });
  const auto reported = [&] {
    std::lock_guard lock(stuck_mutex);
    return stuck.size();
  };
  auto signed_app = run([&](const std::atomic<bool>& over) {
    pass_the_sign_limit(over, in_pool,
                        [&] { EXPECT_EQ(reported(), 0u) << "reported before its grace"; });
  });
  pool.join();
  ASSERT_FALSE(signed_app);
  EXPECT_EQ(signed_app.error(), sentence::kSignTookTooLong);
  EXPECT_EQ(stuck, std::vector<state::InstallStep>{state::InstallStep::Sign});
}

// An archive held up on its first entry, 64 MiB of zeros, until the Sign
// step's limit has passed: the step cut short asks the unpacking to stop,
// and it ends at the entry's next piece, not at the archive's end.
TEST_F(SigningStageTest, AnUnpackCutShortStopsWithinTheEntryItInflates) {
  constexpr std::size_t kLong = 64u << 20;
  testing::make_zip(dir.path() / "app.ipa",
                    {{"Payload/Demo.app/long", std::string(kLong, '\0')},
                     {"Payload/Demo.app/Info.plist", "<plist><dict/></plist>"},
                     {"Payload/Demo.app/after", "x"}});
  asio::thread_pool pool(1);
  services.blocking_pool = &pool;
  std::atomic<bool> in_pool = false;
  std::atomic<bool> go = false;
  // Reads the archive; once its directory has been read, the next read
  // waits until the test lets it go.
  class HeldSource final : public zip::Source {
   public:
    HeldSource(std::unique_ptr<zip::Source> inner, std::atomic<bool>& in_pool,
               std::atomic<bool>& go)
        : inner_(std::move(inner)), in_pool_(in_pool), go_(go) {}
    std::uint64_t size() const override { return inner_->size(); }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> data) override {
      // At most two minutes, however slow the machine.
      if (opened && !in_pool_.exchange(true))
        for (int i = 0; i < 24'000 && !go_; ++i) std::this_thread::sleep_for(5ms);
      return inner_->read_at(offset, data);
    }
    bool opened = false;

   private:
    std::unique_ptr<zip::Source> inner_;
    std::atomic<bool>& in_pool_;
    std::atomic<bool>& go_;
  };
  services.unpack_ipa = [&](const fs::path& ipa, const fs::path& work_dir,
                            const std::optional<std::string>& requested, std::stop_token stop) {
    Extractor held = [&](const fs::path& from, const fs::path& into,
                         const zip::ExtractControl& control) -> Status {
      auto source = std::make_unique<HeldSource>(ZV_TRY(zip::file_source(from)), in_pool, go);
      HeldSource& watched = *source;
      auto archive = ZV_TRY(zip::Archive::open(std::move(source)));
      watched.opened = true;
      return archive.extract_to(into, {}, control);
    };
    return unpack_ipa(ipa, work_dir, requested, held, std::move(stop));
  };
  auto signed_app = run([&](const std::atomic<bool>& over) {
    pass_the_sign_limit(over, in_pool, [&] { go = true; });
    go = true;
  });
  pool.join();
  ASSERT_FALSE(signed_app);
  EXPECT_EQ(signed_app.error(), sentence::kSignTookTooLong);
  const fs::path app = work.work_dir / "Payload" / "Demo.app";
  std::error_code ec;
  EXPECT_LT(fs::file_size(app / "long", ec), kLong / 2) << "the entry was written on";
  EXPECT_FALSE(fs::exists(app / "after")) << "the next entry was begun";
  EXPECT_EQ(signs, 0);
}

// The unpack reads the build's lists on the pool under the Sign step's
// limit: a reading that never returns is reported to the install after the
// limit and its grace, like stuck signing work.
TEST_F(SigningStageTest, AnUnpackStuckOnThePoolIsReportedToTheInstallAfterItsGrace) {
  asio::thread_pool pool(1);
  services.blocking_pool = &pool;
  std::latch release(1);
  std::atomic<bool> released = false;
  auto let_go = [&] {
    if (!released.exchange(true)) release.count_down();
  };
  std::atomic<bool> in_pool = false;
  services.unpack_ipa = [&](const fs::path&, const fs::path&, const std::optional<std::string>&,
                            std::stop_token) -> SentenceResult<UnpackedApp> {
    in_pool = true;
    release.wait();
    return std::unexpected(std::string(sentence::kNotAnIphoneApp));
  };
  std::atomic<int> reported = 0;
  auto hold = state->stuck_steps.hold([&](state::InstallStep step) {
    EXPECT_EQ(step, state::InstallStep::Sign);
    ++reported;
    let_go();
  });
  auto signed_app = run([&](const std::atomic<bool>& over) {
    pass_the_sign_limit(over, in_pool);
    until(over, [&] { return reported != 0; });
    let_go();  // without a report the stage would wait for ever
  });
  pool.join();
  EXPECT_EQ(reported, 1);
  ASSERT_FALSE(signed_app);
  EXPECT_EQ(signed_app.error(), sentence::kSignTookTooLong);
}

// Signing work stuck with the Apple session: before the install hears of it
// the session is handed on, so the next install's sign-in does not wait for
// that work; the abandoned work keeps its signer.
TEST_F(SigningStageTest, StuckSignWorkHandsTheAppleSessionOnBeforeTheInstallHears) {
  asio::thread_pool pool(1);
  std::latch release(1);
  std::atomic<bool> in_pool = false;
  sign_in_under_the_session_lock();
  signing::Sideloader* used = nullptr;
  services.sign_app = [&](StatePtr, signing::Sideloader& s, developer::DeveloperTeam,
                          fs::path app_dir, std::string, SignProgress, asio::thread_pool*,
                          std::shared_ptr<plist::ReadBudget>) -> asio::awaitable<Result<fs::path>> {
    auto stuck = [&] {
      in_pool = true;
      release.wait();
    };
    co_await run_blocking(pool, std::move(stuck));
    used = &s;
    co_return app_dir;
  };
  std::optional<bool> free_when_told;
  auto hold = state->stuck_steps.hold([&](state::InstallStep) {
    free_when_told = state->apple_session_lock.try_lock().has_value();
    release.count_down();
  });
  auto signed_app = run([&](const std::atomic<bool>& over) { pass_the_sign_limit(over, in_pool); });
  pool.join();
  ASSERT_FALSE(signed_app);
  EXPECT_EQ(signed_app.error(), sentence::kSignTookTooLong);
  EXPECT_EQ(free_when_told, std::optional<bool>(true));
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(used, signer.get());
}

// Every other part of the Sign step that runs while the attempt holds the
// Apple session: stuck past the Sign limit and its grace, it hands the
// session on before the install hears of it, as stuck signing does, so that
// sign-out, the certificate commands and the next install do not wait for
// work that may never return.
enum class StuckPart { Unpack, Stamp, AccountCheck };

class StuckSignPartTest : public SigningStageTest, public ::testing::WithParamInterface<StuckPart> {
 protected:
  ~StuckSignPartTest() override {
    let_go();
    if (watcher.joinable()) {
      // A writer still waiting for the stamp to open the file.
      const int unblock = ::open(fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      watcher.join();
      if (unblock >= 0) ::close(unblock);
    }
    pool.join();
  }
  void let_go() {
    if (!released.exchange(true)) release.count_down();
  }
  fs::path fifo() const { return work.work_dir / "Payload" / "Demo.app" / "Info.plist"; }

  // The part waits in `pool` until let_go(); `in_pool` says it got there.
  void make_stuck(StuckPart part) {
    services.blocking_pool = &pool;
    auto wait_here = [this] {
      in_pool = true;
      release.wait();
    };
    switch (part) {
      case StuckPart::Unpack:
        services.unpack_ipa = [wait_here](const fs::path&, const fs::path&,
                                          const std::optional<std::string>&,
                                          std::stop_token) -> SentenceResult<UnpackedApp> {
          wait_here();
          return std::unexpected(std::string(sentence::kNotAnIphoneApp));
        };
        break;
      case StuckPart::Stamp:
        // The Tolvo app, whose Info.plist the stamp reads: a pipe whose
        // writer never writes until let go. The stamp's file work runs on
        // the state's blocking pool, as the program's does.
        state->hooks.with([this](state::StateHooks& h) { h.blocking_pool = &pool; });
        services.unpack_ipa = [this](const fs::path& ipa, const fs::path& work_dir,
                                     const std::optional<std::string>& requested, std::stop_token) {
          auto app = unpack_ipa(ipa, work_dir, requested, safe_extractor());
          if (!app) return app;
          app->bundle_id = std::string(kTolvoAppBundleId);
          fs::remove(fifo());
          EXPECT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
          return app;
        };
        watcher = std::thread([this] {
          until(released, [&] { return fs::is_fifo(fifo()); });
          // Opens once the stamp opens the file to read it.
          const int fd = ::open(fifo().c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) return;
          in_pool = true;
          release.wait();
          ::close(fd);
        });
        break;
      case StuckPart::AccountCheck:
        services.get_team =
            [this,
             wait_here](signing::Sideloader&) -> asio::awaitable<Result<developer::DeveloperTeam>> {
          if (teams_asked++ == 0) co_await run_blocking(pool, wait_here);
          co_return developer::DeveloperTeam{.team_id = "TEAM123456"};
        };
        break;
    }
  }

  asio::thread_pool pool{2};
  std::latch release{1};
  std::atomic<bool> released = false;
  std::atomic<bool> in_pool = false;
  std::atomic<int> teams_asked = 0;
  std::thread watcher;
};

TEST_P(StuckSignPartTest, HandsTheAppleSessionOnBeforeTheInstallHears) {
  sign_in_under_the_session_lock();
  make_stuck(GetParam());
  std::vector<state::InstallStep> told;
  std::optional<bool> free_when_told;
  auto hold = state->stuck_steps.hold([&](state::InstallStep step) {
    told.push_back(step);
    free_when_told = state->apple_session_lock.try_lock().has_value();
    let_go();
  });
  auto signed_app = run([&](const std::atomic<bool>& over) {
    // Once the part is stuck nothing else waits on the clock: time runs on
    // until the install is told (or, on a stage that never tells, the part
    // is let go so that the stage ends).
    until(over, [&] {
      if (in_pool) clock.advance(5s);
      return released.load();
    });
    let_go();
  });
  EXPECT_EQ(told, std::vector<state::InstallStep>{state::InstallStep::Sign});
  EXPECT_EQ(free_when_told, std::optional<bool>(true)) << "the session stays with stuck work";
  EXPECT_EQ(handed, 1);
  ASSERT_FALSE(signed_app);
  EXPECT_EQ(signed_app.error(), sentence::kSignTookTooLong);
  EXPECT_EQ(signs, 0);
}

INSTANTIATE_TEST_SUITE_P(Parts, StuckSignPartTest,
                         ::testing::Values(StuckPart::Unpack, StuckPart::Stamp,
                                           StuckPart::AccountCheck),
                         [](const ::testing::TestParamInfo<StuckPart>& info) {
                           switch (info.param) {
                             case StuckPart::Unpack:
                               return "Unpack";
                             case StuckPart::Stamp:
                               return "Stamp";
                             case StuckPart::AccountCheck:
                               return "AccountCheck";
                           }
                           return "";
                         });

// The account check reaches Apple through the session's anisette provider,
// whose lock a session handed on shares with the abandoned work; that work
// may hold it for ever (a keyring write in its re-provisioning). The check
// waits for it only until the Sign limit, and the session goes with the
// attempt.
TEST_F(SigningStageTest, AnAccountCheckWaitingOnTheAnisetteLockEndsAtTheSignLimit) {
  sign_in_under_the_session_lock();
  AsyncSharedMutex provider_lock;
  auto provisioning = provider_lock.try_lock();
  ASSERT_TRUE(provisioning);
  services.get_team =
      [&](signing::Sideloader&) -> asio::awaitable<Result<developer::DeveloperTeam>> {
    auto reading = co_await provider_lock.lock_shared();
    co_return developer::DeveloperTeam{.team_id = "TEAM123456"};
  };
  auto stage = start_stage();
  settle();
  ASSERT_FALSE(ended(stage));
  EXPECT_TRUE(state->apple_session_lock.is_locked());
  clock.advance(600s);
  settle();
  const bool ended_at_the_limit = ended(stage);
  provisioning->unlock();
  settle();
  EXPECT_TRUE(ended_at_the_limit) << "the account check waits for the anisette lock for ever";
  ASSERT_TRUE(ended(stage));
  auto signed_app = stage.get();
  ASSERT_FALSE(signed_app);
  EXPECT_EQ(signed_app.error(), sentence::kSignTookTooLong);
  EXPECT_FALSE(state->apple_session_lock.is_locked());
  EXPECT_EQ(signs, 0);
}

// With the saved password gone, the second attempt drops the session under
// its lock; whoever holds that lock (a sign-in waiting on the keyring) may
// hold it for ever, and the wait ends with the SignIn step's limit.
TEST_F(SigningStageTest, TheSecondAttemptWaitsForTheSessionLockOnlyUntilTheSignInLimit) {
  remember_password(false);
  sign_errors.push_back(ErrorChain::of(SideloadError::auth(-22406, "session expired")));
  auto elsewhere = state->apple_session_lock.try_lock();
  ASSERT_TRUE(elsewhere);
  auto stage = start_stage();
  settle();
  ASSERT_FALSE(ended(stage));
  ASSERT_EQ(signs, 1);
  clock.advance(*state::install_step_limit(state::InstallStep::SignIn));
  settle();
  const bool ended_at_the_limit = ended(stage);
  elsewhere->unlock();
  settle();
  EXPECT_TRUE(ended_at_the_limit) << "the second attempt waits for the session lock for ever";
  ASSERT_TRUE(ended(stage));
  auto signed_app = stage.get();
  ASSERT_FALSE(signed_app);
  EXPECT_EQ(signed_app.error(), sentence::kSignInTookTooLong);
}

// An app whose PlugIns folder is a link to its Frameworks: the frameworks
// are no extensions, so they need no App IDs of their own.
TEST_F(SigningStageTest, ALinkedPlugInsFolderNeedsNoAppIds) {
  auto info = [](const std::string& id) {
    return plist::to_xml(plist::Value(plist::Dict{{"CFBundleIdentifier", id}})).value();
  };
  testing::make_zip(
      dir.path() / "app.ipa",
      {{"Payload/Demo.app/Info.plist", info("com.example.demo")},
       {"Payload/Demo.app/Demo", "binary"},
       {"Payload/Demo.app/Frameworks/Kit.framework/Info.plist", info("com.example.demo.kit")},
       {"Payload/Demo.app/Frameworks/Net.framework/Info.plist", info("com.example.demo.net")},
       {"Payload/Demo.app/PlugIns", "Frameworks", testing::ZipItem::Kind::Link}});
  app_ids.available_quantity = 1;
  auto signed_app = run();
  ASSERT_TRUE(signed_app) << signed_app.error();
}

// The looped build: two extensions linked to the app folder and a framework
// linked to PlugIns. Extraction refuses it; a bundle reader that followed
// folder links would walk it for ever (run in a child with a time limit, so
// a hang fails the test).
TEST_F(SigningStageTest, ABuildWithFolderLinksToItsOwnFolderEndsQuickly) {
  const auto info =
      plist::to_xml(plist::Value(plist::Dict{{"CFBundleIdentifier", "com.example.demo"},
                                             {"CFBundleName", "Demo"},
                                             {"CFBundleExecutable", "Demo"}}))
          .value();
  testing::make_zip(
      dir.path() / "app.ipa",
      {{"Payload/Demo.app/Info.plist", info},
       {"Payload/Demo.app/Demo", "binary"},
       {"Payload/Demo.app/PlugIns/", "", testing::ZipItem::Kind::Folder},
       {"Payload/Demo.app/Frameworks/", "", testing::ZipItem::Kind::Folder},
       {"Payload/Demo.app/PlugIns/a.appex", "..", testing::ZipItem::Kind::Link},
       {"Payload/Demo.app/PlugIns/b.appex", "..", testing::ZipItem::Kind::Link},
       {"Payload/Demo.app/Frameworks/c.framework", "../PlugIns", testing::ZipItem::Kind::Link}});
  // The signer reads the bundle tree as the real one does.
  services.sign_app = [](StatePtr, signing::Sideloader&, developer::DeveloperTeam, fs::path app_dir,
                         std::string, SignProgress, asio::thread_pool*,
                         std::shared_ptr<plist::ReadBudget>) -> asio::awaitable<Result<fs::path>> {
    auto bundle = signing::read_bundle(app_dir);
    if (!bundle) co_return fail(std::move(bundle).error());
    co_return app_dir;
  };
  const int status = testing::run_in_child(
      [&] {
        auto signed_app = run();
        if (signed_app) return 0;
        return signed_app.error() == sentence::kNotAnIphoneApp ? 1 : 2;
      },
      60);
  EXPECT_EQ(status, 1) << "0: signed, 2: another failure, -1: still walking after 60 s";
}

}  // namespace
}  // namespace zovazizor::install
