// The copy and check stages against the simulated phone (multiplexer,
// lockdown, AFC and installation proxy in this process): progress, the
// retry after a cable pull, refusals, the app-list answers and the record.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <numeric>
#include <thread>

#include "base/log.hpp"
#include "device/pairing_file.hpp"
#include "device/provider.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_afc.hpp"
#include "fakes/fake_install_proxy.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"
#include "install/check_stage.hpp"
#include "install/copy_stage.hpp"
#include "platform/memory_secret_store.hpp"
#include "signing/passthrough_vfs.hpp"
#include "signing/vfs.hpp"
#include "state/app_state.hpp"
#include "state/installs.hpp"
#include "state/jobs.hpp"
#include "state/json_files.hpp"
#include "state/sentences.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::install {
namespace {

namespace fs = std::filesystem;
namespace sentence = state::sentence;
using namespace std::chrono_literals;
using Listing = fakes::FakeInstallProxy::Listing;

constexpr const char* kUdid = "00008110-000A1C2E3F40801E";

TEST(CopyProgress, CutTowardZeroInHundredths) {
  // The fraction is scaled by 0.70, then cut to whole hundredths: 0.0142 gives 0.00994, so 0.0.
  // Negative input and NaN give 0. Oversized input saturates instead of overflowing: the largest
  // 64-bit unsigned count of hundredths, divided by 100, is about 1.8446744e17.
  const std::pair<double, float> copy[] = {
      {0.5, 0.35f},         {1.0, 0.70f},           {0.0, 0.0f}, {0.0142, 0.0f}, {-0.3, 0.0f},
      {std::nan(""), 0.0f}, {1e300, 1.8446744e17f},
  };
  for (const auto& [fraction, progress] : copy)
    EXPECT_FLOAT_EQ(scale_copy_progress(fraction), progress) << fraction;
  // Installing fills the last 0.30 of the bar, starting where copying ends. 33 percent gives 0.70
  // + 0.099 = 0.799, which is cut to 0.79, not rounded to 0.80.
  const std::pair<std::uint64_t, float> install[] = {
      {0, 0.70f}, {50, 0.85f}, {100, 1.00f}, {33, 0.79f}};
  for (const auto& [percent, progress] : install)
    EXPECT_FLOAT_EQ(scale_install_progress(percent), progress) << percent;
}

TEST(CheckJudgement, AnswersAndVersions) {
  using K = AppPresence::Kind;
  const std::string v7 = "7";
  // One answer from the phone, the version the build should have, and what must come out. An empty
  // `refusal` means the install is accepted.
  struct Case {
    AppPresence presence;
    std::optional<std::string> expected;
    std::optional<std::string_view> refusal;
    std::string_view text;
  };
  // Versions are compared only when one is expected: "6" is refused against "7" but accepted
  // against nothing. With a version expected, an app listed without one counts as the older build
  // still being there.
  const Case cases[] = {
      {{K::OnPhone, "7"}, v7, std::nullopt, "OnPhone(Some(\"7\"))"},
      {{K::OnPhone, "6"}, v7, sentence::kOlderVersionStill, "OnPhone(Some(\"6\"))"},
      {{K::OnPhone, std::nullopt}, v7, sentence::kOlderVersionStill, "OnPhone(None)"},
      {{K::OnPhone, "6"}, std::nullopt, std::nullopt, "OnPhone(Some(\"6\"))"},
      {{K::Missing, std::nullopt}, v7, sentence::kAppNotKept, "Missing"},
      {{K::Unchecked, std::nullopt}, std::nullopt, sentence::kInstallUnchecked, "Unchecked"},
  };
  for (const auto& c : cases) {
    auto refusal = judge_presence(c.presence, c.expected);
    // The table holds string views while the judgement returns an owned string, so the expected
    // value is converted before the two optionals are compared.
    EXPECT_EQ(refusal, c.refusal ? std::optional<std::string>(*c.refusal) : std::nullopt) << c.text;
    EXPECT_EQ(presence_text(c.presence), c.text);
  }
}

// One phone on the simulated multiplexer with AFC and the installation
// proxy, and a job whose signed app waits in the work folder.
class StagesTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, and two initialisers rely on it. The comma expression
  // registers the phone with the multiplexer before handing that multiplexer to `phone`, and
  // `data_made` creates the data folder before `load_state` is given its path.
  StagesTest()
      : phone((mux.add_phone({.udid = kUdid, .device_id = 1}), mux), kUdid),
        data_made(fs::create_directories(dir.path() / "data")),
        state(state::load_state(dir.path() / "data", io.get_executor(), secrets, clock)) {
    // The phone makes the pairing and the multiplexer stores it under the same udid, so both sides
    // hold matching records before a stage connects.
    auto pairing = phone.make_trusted_pairing("5E2B1C4D-0000-4000-8000-123456789ABC", "BUID");
    mux.set_pair_record(kUdid, device::pairing_file_to_bytes(pairing).value());
    fs::create_directories(dir.path() / "afc");
    phone.serve_service("com.apple.afc", afc.handler(), false);
    phone.serve_service("com.apple.mobile.installation_proxy", installer.handler(), true);

    // This has to be in place before `start_job`: the hook returns at once, so the job exists in
    // the state while the tests drive each stage by hand, with no full install running beside
    // them.
    state->hooks.with([](state::StateHooks& h) {
      h.run_install_job = [](std::string, StatePtr, InstallRequest) -> asio::awaitable<void> {
        co_return;
      };
    });
    // The spaces around the name are deliberate: the finished record must say "Demo", which shows
    // that the requested name is trimmed and preferred to the bundle's own "Demo App".
    request = InstallRequest{.ipa_url = "https://tolvo.one/b/demo.ipa", .app_name = " Demo "};
    job = state::start_job(state, request);

    device.udid = kUdid;
    device.name = "Ana's iPhone";
    device.connection = "usb";
    // Notes which kind of connection was asked for, then leads to the same simulated multiplexer
    // whether that was "usb" or "network". The Wi-Fi path is therefore told apart by `opened`, not
    // by a different transport.
    services.open_phone_by_udid =
        [this](StatePtr,
               devices::ConnectedDevice d) -> asio::awaitable<SentenceResult<PhoneConnection>> {
      opened.push_back(d.connection);
      co_return std::make_shared<device::UsbmuxdProvider>(mux.address(), 1, kUdid, 1,
                                                          "tolvo-companion");
    };
    // Stands in for the search for the phone. It must be asked for the same udid the job began
    // with, and it answers with a copy of `device` whose connection is `found_connection`, so a
    // test can make the phone reappear over Wi-Fi.
    services.find_target_iphone =
        [this](const InstallServices&, StatePtr, std::optional<std::string> udid,
               Clock::Duration) -> asio::awaitable<SentenceResult<devices::ConnectedDevice>> {
      EXPECT_EQ(udid, std::optional<std::string>(kUdid));
      auto found = device;
      found.connection = found_connection;
      co_return found;
    };
    services.pair_for_install = [](StatePtr, std::string, devices::ConnectedDevice)
        -> asio::awaitable<SentenceResult<void>> { co_return SentenceResult<void>{}; };
    services.enable_wifi_debugging = [this](PhoneConnection,
                                            Clock::Duration) -> asio::awaitable<Result<bool>> {
      ++wifi_switches;
      co_return true;
    };

    make_signed_app("7");
    // `services` and `request` are held by pointer to the fixture's own members, so a test that
    // replaces a service after construction still changes what the stages call.
    work = InstallWork{.services = &services,
                       .state = state,
                       .job_id = job,
                       .work_dir = dir.path() / "work",
                       .request = &request,
                       .device = device};
    // The expected version must match the one given to `make_signed_app`, or the check refuses the
    // install. A test that signs another version has to change both.
    work.app = UnpackedApp{.app_dir = app_dir,
                           .bundle_id = "com.example.demo",
                           .app_name = "Demo App",
                           .version = "7"};
    work.signed_bundle_id = "com.example.demo.TEAM123456";
    work.signed_app_dir = app_dir;
    work.ipa_path = dir.path() / "data" / "ipas" / "com.example.demo.ipa";
  }
  // Members are destroyed in reverse order, which would leave the multiplexer alive after the
  // phone and the services declared below it. Resetting it here ends it first; the reference `mux`
  // must not be used afterwards.
  ~StagesTest() override {
    state.reset();
    mux_owner.reset();
  }

  // Writes a signed app folder whose version lives in Info.plist. It can be called again for a new
  // version, since `create_directories` accepts folders that already exist.
  void make_signed_app(const std::string& version) {
    fs::create_directories(app_dir / "_CodeSignature");
    testing::spit(app_dir / "Info.plist",
                  plist::to_xml(plist::Value(plist::Dict{
                                    {"CFBundleIdentifier", "com.example.demo.TEAM123456"},
                                    {"CFBundleVersion", version}}))
                      .value());
    testing::spit(app_dir / "_CodeSignature" / "CodeResources", "<plist/>");
    testing::spit(app_dir / "embedded.mobileprovision", "not a profile");
    testing::spit(app_dir / "Demo", std::string(300'000, 'x'));
  }

  // Runs a stage while `drive` moves the clock from another thread.
  template <class Drive>
  SentenceResult<void> run(asio::awaitable<SentenceResult<void>> stage, Drive drive) {
    // Shared by two threads, hence atomic. It is set once the stage has returned, so a driver
    // still polling gives up and the join can finish.
    std::atomic<bool> over = false;
    std::thread driver([&] { drive(over); });
    auto result = fakes::co_run(io, std::move(stage));
    over = true;
    driver.join();
    return result;
  }
  // For stages that finish without the manual clock moving; nothing here would wake one that
  // sleeps on it.
  SentenceResult<void> run(asio::awaitable<SentenceResult<void>> stage) {
    return run(std::move(stage), [](const std::atomic<bool>&) {});
  }
  // Polls (bounded) until `ready`, then advances the clock by `step`.
  template <class Ready>
  void advance_when(const std::atomic<bool>& over, Ready ready, Clock::Duration step) {
    // At most 4000 polls of 5 ms, about 20 seconds, and the clock moves only once. `ready` should
    // include the number of sleepers: moving the clock before the stage has started its timer
    // would leave that timer waiting for time that has already been spent.
    for (int i = 0; i < 4000 && !over; ++i) {
      if (ready()) {
        clock.advance(step);
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Returns a fresh copy on each call, so the test has to ask again to see later progress. The
  // lookup is dereferenced unchecked, so the job must still be in the state.
  state::Job job_now() { return *state::job_by_id(*state, job); }
  bool logged(std::string_view needle) {
    for (const auto& line : logs.lines())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }

  // Declared first because the members below take paths from it in their initialisers; it is also
  // destroyed last, after everything that was given those paths.
  testing::TempDir dir;
  // Held through a pointer only so the destructor can end it ahead of the other members.
  std::unique_ptr<fakes::FakeMux> mux_owner = std::make_unique<fakes::FakeMux>();
  fakes::FakeMux& mux = *mux_owner;
  fakes::FakePhone phone;
  fakes::FakeAfc afc{dir.path() / "afc"};
  // Shares its folder with the AFC service, so what the copy stage uploads is what the
  // installation proxy finds.
  fakes::FakeInstallProxy installer{dir.path() / "afc"};
  boost::asio::io_context io;
  ManualClock clock;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  // Exists for its initialiser, which creates the folder before `state` is built; it has to stay
  // declared above `state`.
  bool data_made;
  StatePtr state;
  InstallRequest request;
  std::string job;
  devices::ConnectedDevice device;
  std::string found_connection = "usb";
  InstallServices services;
  InstallWork work;
  fs::path app_dir = dir.path() / "work" / "Payload" / "Demo.app";
  // The connection kind of each opening, in order, so a retry appears as a second entry.
  std::vector<std::string> opened;
  int wifi_switches = 0;
  log::Capture logs;
};

TEST_F(StagesTest, CopiesInstallsChecksAndRecords) {
  auto copied = run(run_copy_stage(work));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_TRUE(fs::exists(dir.path() / "afc" / "PublicStaging" / "Demo.app" / "Demo"));
  // 90 percent maps to 0.70 + 0.30 × 0.90 = 0.97.
  EXPECT_FLOAT_EQ(job_now().progress, 0.97f);  // the phone's last percentage was 90
  EXPECT_FALSE(work.over_wifi);

  auto checked = run(run_check_stage(work));
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(wifi_switches, 1);
  const auto installs = state->installs.get();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].bundleId, "com.example.demo");
  EXPECT_EQ(installs[0].signedBundleId, "com.example.demo.TEAM123456");
  EXPECT_EQ(installs[0].appName, "Demo");
  EXPECT_EQ(installs[0].udid, kUdid);
  // The clock has not moved since the install, so the date is exact. The embedded profile is not a
  // real one, so the seven days cannot have been read from it.
  EXPECT_EQ(installs[0].expiresAt, clock.system_now() + std::chrono::days(7));
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "installs.json"));
  const auto details = state::phone_details_for(*state, kUdid);
  ASSERT_TRUE(details);
  ASSERT_EQ(details->ownApps.size(), 1u);
  EXPECT_EQ(details->ownApps[0].version, std::optional<std::string>("7"));

  // A reinstall leaves one record, the newest, last.
  state::record_install(*state, state::InstallRecord{.bundleId = "other", .udid = kUdid});
  // Without this hour both installs would carry the same time, and an unchanged `installedAt`
  // would pass the last expectation.
  clock.advance(1h);
  ASSERT_TRUE(run(run_copy_stage(work)));
  ASSERT_TRUE(run(run_check_stage(work)));
  const auto again = state->installs.get();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].bundleId, "com.example.demo");
  EXPECT_EQ(again[1].installedAt, clock.system_now());
}

// A reinstall of an app the check-up had found missing: the phone's details,
// the install list and the phone's app list all show it on the phone as soon
// as the check has seen it there, before the check-up reads the phone again.
TEST_F(StagesTest, AReinstalledAppIsOnThePhoneInEveryView) {
  const std::string id = "com.example.demo.TEAM123456";
  // The phone as last read: the app was seen there once and is now known to be gone.
  devices::PhoneDetails before;
  before.readAt = clock.steady_now();
  before.onPhone[id] = false;
  before.seenApps.insert(id);
  state::store_phone_details(*state, kUdid, before);
  state::record_install(*state, state::InstallRecord{.bundleId = "com.example.demo",
                                                     .signedBundleId = id,
                                                     .udid = kUdid,
                                                     .ipaPath = work.ipa_path,
                                                     .absentAt = clock.system_now()});
  // Confirms the starting point: the app does count as missing here, so the empty set expected
  // later is the work of the two stages.
  ASSERT_EQ(state::device_install_set(state->installs.get(), kUdid, before),
            std::vector<std::string>{id});

  ASSERT_TRUE(run(run_copy_stage(work)));
  ASSERT_TRUE(run(run_check_stage(work)));

  const auto details = state::phone_details_for(*state, kUdid);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->onPhone.at(id), true);
  EXPECT_TRUE(state::device_install_set(state->installs.get(), kUdid, *details).empty());
  const auto listed = state::install_statuses(*state);
  // One entry, so the reinstall replaced the absent record and did not add a second beside it.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["onPhone"], true);
  const auto apps =
      state::device_app_statuses(*state, kUdid, state->installs.get(), clock.system_now());
  ASSERT_TRUE(apps.apps);
  ASSERT_EQ(apps.apps->size(), 1u);
  EXPECT_EQ((*apps.apps)[0].installed, true);
  EXPECT_FALSE((*apps.apps)[0].removed);
}

// The install is recorded, on disk too, the moment the phone lists the app:
// the signer's trust and the Wi-Fi switch after it may take many seconds, and
// a quit meanwhile ends the stage where it waits. The Wi-Fi list's save that
// follows runs on the blocking pool, off the job's strand.
TEST_F(StagesTest, TheRecordIsKeptBeforeTheStepsThatMayWait) {
  boost::asio::thread_pool pool(1);
  services.blocking_pool = &pool;
  // Sleeps on the manual clock, so the stage stays parked at this step until the test advances the
  // hour.
  services.enable_wifi_debugging = [this](PhoneConnection,
                                          Clock::Duration) -> asio::awaitable<Result<bool>> {
    ++wifi_switches;
    co_await clock.sleep_for(1h);  // a switch the phone does not answer
    co_return true;
  };
  // Written on a pool thread and read by the test, hence atomic. A default thread id belongs to no
  // thread, so it also tells whether the hook ran at all.
  std::atomic<std::thread::id> browsed_on;
  state->hooks.with([&](state::StateHooks& h) {
    h.browse_wifi_phones = [&] { browsed_on = std::this_thread::get_id(); };
  });
  ASSERT_TRUE(run(run_copy_stage(work)));

  // Stays empty until the stage ends. The `run` helper would block until then, so the stage is
  // spawned by hand and the loop is turned in short slices.
  std::optional<SentenceResult<void>> checked;
  // An `io_context` that has run out of work stays stopped, and `run_for` would return at once;
  // restarting clears that after the copy.
  io.restart();
  boost::asio::co_spawn(io, run_check_stage(work),
                        [&](std::exception_ptr, SentenceResult<void> r) { checked = r; });
  // Waits for both the call and its timer: once the sleeper is registered, the later advance is
  // sure to wake it. The bound is 2000 slices of 10 ms, about 20 seconds.
  for (int i = 0; i < 2000 && !(wifi_switches == 1 && clock.sleeper_count() == 1); ++i)
    io.run_for(10ms);
  ASSERT_EQ(wifi_switches, 1);
  // Read back from disk while the stage is still waiting, which is what would survive a quit at
  // this point.
  const auto saved = state::load_record<std::vector<state::InstallRecord>>(
      dir.path() / "data", state::kInstallsFile, state::installs_from_json);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].bundleId, "com.example.demo");
  EXPECT_EQ((*saved)[0].udid, kUdid);
  EXPECT_EQ(state->installs.get().size(), 1u);

  // The rest goes on once the phone answers.
  clock.advance(1h);
  for (int i = 0; i < 2000 && !checked; ++i) io.run_for(10ms);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(*checked) << checked->error();
  EXPECT_NE(browsed_on.load(), std::thread::id());
  EXPECT_NE(browsed_on.load(), std::this_thread::get_id())
      << "the Wi-Fi list is saved on the strand";
  EXPECT_EQ(state->installs.get().size(), 1u);
}

// The size walk is file work: it runs on the blocking pool, off the job's
// strand; neither it nor the copy goes through a folder link, so folders of
// links to each other end the stage like any app.
TEST_F(StagesTest, TheSizeWalkRunsOnTheBlockingPoolAndNoWalkFollowsFolderLinks) {
  boost::asio::thread_pool pool(1);
  services.blocking_pool = &pool;
  // A link to the folder that holds it: a walk that followed it would find the whole app again,
  // inside itself, without end.
  fs::create_directory_symlink(".", app_dir / "Loop");
  // Four levels, each with three links to the next. Following them from level 0 would reach the
  // last folder by 3 × 3 × 3 × 3 = 81 routes, although every level is also there once as a real
  // folder.
  for (int level = 0; level < 4; ++level) {
    const fs::path here = app_dir / "Bomb" / std::to_string(level);
    fs::create_directories(here);
    for (const char* name : {"a", "b", "c"})
      fs::create_directory_symlink("../" + std::to_string(level + 1), here / name);
  }
  fs::create_directories(app_dir / "Bomb" / "4");
  testing::spit(app_dir / "Bomb" / "4" / "leaf", "x");

  // Passes each listing on unchanged, but for the app's root notes whether the caller is on the
  // pool. The vector then holds one entry per walk, in order.
  struct Watching : signing::testing::PassthroughVfs {
    fs::path root;
    boost::asio::thread_pool* pool = nullptr;
    std::vector<bool> root_listed_on_pool;
    Result<std::vector<std::string>> read_dir(const fs::path& p) override {
      if (p == root) root_listed_on_pool.push_back(pool->get_executor().running_in_this_thread());
      return PassthroughVfs::read_dir(p);
    }
  };
  auto watching = std::make_shared<Watching>();
  // Paths compare by their text, not by the folder they name, so the watch answers only to this
  // resolved spelling.
  watching->root = fs::canonical(app_dir);
  watching->pool = &pool;
  signing::ScopedVfsProvider provider(watching);

  auto copied = run(run_copy_stage(work));
  ASSERT_TRUE(copied) << copied.error();
  // The size walk first, then the copy on the job's own thread.
  EXPECT_EQ(watching->root_listed_on_pool, (std::vector<bool>{true, false}));
  const fs::path remote = dir.path() / "afc" / "PublicStaging" / "Demo.app";
  // The real folder at the end of the chain is copied by its own path, while the links leading to
  // it are left out.
  EXPECT_EQ(testing::slurp(remote / "Bomb" / "4" / "leaf"), "x");
  EXPECT_FALSE(fs::exists(remote / "Loop"));
  EXPECT_FALSE(fs::exists(remote / "Bomb" / "0" / "a"));
}

TEST_F(StagesTest, ACablePullFinishesOverTheWifi) {
  // Breaks the connection partway through the upload; the search for the phone then reports it on
  // the network.
  afc.drop_at_request(4);
  found_connection = "network";
  std::vector<std::string> messages;
  auto copied = run(run_copy_stage(work), [&](const std::atomic<bool>& over) {
    // The message alone is not enough: it may be shown before the pause begins, so the clock moves
    // only when the retry's timer is waiting.
    advance_when(
        over,
        [&] {
          return job_now().message ==
                     "Your iPhone stopped answering for a moment, so Zovazedez is trying again" &&
                 clock.sleeper_count() == 1;
        },
        3s);
  });
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_TRUE(work.over_wifi);
  EXPECT_EQ(work.device.connection, "network");
  EXPECT_EQ(job_now().message, "Copying the app to your iPhone over Wi-Fi");
  EXPECT_TRUE(logged("the cable dropped; finishing the copy over the Wi-Fi"));
  EXPECT_EQ(opened, (std::vector<std::string>{"usb", "network"}));

  // After a Wi-Fi install the Wi-Fi switch is left alone.
  ASSERT_TRUE(run(run_check_stage(work)));
  EXPECT_EQ(wifi_switches, 0);
}

TEST_F(StagesTest, ARefusedPackageFailsAtOnce) {
  // The copy must end in a refusal without this file. Every retry begins with a search for the
  // phone, so `finds` staying at 0 shows that none was tried.
  fs::remove(app_dir / "embedded.mobileprovision");
  int finds = 0;
  services.find_target_iphone =
      [&](const InstallServices&, StatePtr, std::optional<std::string>,
          Clock::Duration) -> asio::awaitable<SentenceResult<devices::ConnectedDevice>> {
    ++finds;
    co_return device;
  };
  auto copied = run(run_copy_stage(work));
  ASSERT_FALSE(copied);
  EXPECT_EQ(finds, 0);
  EXPECT_FALSE(copied.error().empty());
  EXPECT_NE(copied.error(), sentence::kCopyTookTooLong);
}

// What the phone is sent is bounded by what the build unpacked to (twice it
// and 64 MiB), whatever signing made of it: a signed app past that is
// refused as no iPhone app, nothing is installed, and the phone's staging
// folder is left empty. No retry: sending it again would end the same way.
TEST_F(StagesTest, AnAppPastWhatItsBuildMaySendIsRefusedAndLeavesNothingOnThePhone) {
  // With 1 MiB unpacked, the limit is 2 × 1 + 64 = 66 MiB. The pad file alone is one byte more, so
  // the rest of the app's size does not matter.
  work.app->unpacked_bytes = std::uint64_t{1} << 20;
  // `resize_file` needs an existing file; growing an empty one avoids building 66 MiB in memory.
  testing::spit(app_dir / "pad", "");
  fs::resize_file(app_dir / "pad", (std::uint64_t{66} << 20) + 1);
  int finds = 0;
  services.find_target_iphone =
      [&](const InstallServices&, StatePtr, std::optional<std::string>,
          Clock::Duration) -> asio::awaitable<SentenceResult<devices::ConnectedDevice>> {
    ++finds;
    co_return device;
  };
  auto copied = run(run_copy_stage(work));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), sentence::kNotAnIphoneApp);
  EXPECT_EQ(finds, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "afc" / "PublicStaging" / "Demo.app"));
  EXPECT_TRUE(installer.apps().empty());
  // Adds up what AFC was really asked to write, so data sent and deleted afterwards still counts
  // against the limit.
  const auto writes = afc.write_sizes();
  EXPECT_LE(std::accumulate(writes.begin(), writes.end(), std::uint64_t{0}),
            std::uint64_t{66} << 20);
}

TEST_F(StagesTest, TheAppListDecides) {
  struct Case {
    Listing listing;
    std::string version;  // of the build signed this time
    std::optional<std::string_view> refusal;
    // Used to recognise the moment the check is waiting: two timers between lookups, but one while
    // a lookup hangs unanswered.
    std::size_t sleepers;  // the check waits on this many timers
    Clock::Duration step;  // then the clock moves this far
  };
  // A zero step marks the case decided by the first answer, with no waiting. The 30 second step
  // runs out the wait for an answer that does not come.
  const Case cases[] = {
      {Listing::FromSecondLookup, "7", std::nullopt, 2, 2s},
      {Listing::OlderVersionKept, "8", sentence::kOlderVersionStill, 0, 0s},
      {Listing::Never, "8", sentence::kAppNotKept, 2, 2s},
      {Listing::Hang, "8", sentence::kInstallUnchecked, 1, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.listing));
    installer.set_listing(c.listing);
    make_signed_app(c.version);
    work.app->version = c.version;
    ASSERT_TRUE(run(run_copy_stage(work)));
    // The proxy is shared by all rounds and its count keeps growing, so a new lookup is recognised
    // against this baseline, taken after the copy.
    const auto lookups = installer.lookups().size();
    // Already 1 after the first round, which succeeds, so later rounds must compare with this
    // count and not with zero.
    const auto records = state->installs.get().size();
    auto checked = run(run_check_stage(work), [&](const std::atomic<bool>& over) {
      if (c.step == 0s) return;
      advance_when(
          over,
          [&] {
            return installer.lookups().size() > lookups && clock.sleeper_count() == c.sleepers;
          },
          c.step);
    });
    if (!c.refusal) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), *c.refusal);
    // The three refusals differ in their sentence but share one code.
    EXPECT_EQ(job_now().code, std::optional<std::string>("notOnPhone"));
    EXPECT_EQ(state->installs.get().size(), records);  // no record for a failed check
  }
}

}  // namespace
}  // namespace zovazizor::install
