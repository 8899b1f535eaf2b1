// The install job against scripted stages on a manual clock: the states and
// messages along the road, one install at a time, the download retry, the
// early refusals, what happens to the build and the work folder, and how a
// failure becomes the job's code.
#include "install/pipeline.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <latch>
#include <thread>

#include "base/async.hpp"
#include "base/log.hpp"
#include "device/provider.hpp"
#include "fakes/files.hpp"
#include "fakes/in_child.hpp"
#include "fakes/temp_dir.hpp"
#include "install/copy_stage.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/problem_codes.hpp"
#include "state/sentences.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::install {
namespace {

namespace fs = std::filesystem;
namespace sentence = state::sentence;
using namespace std::chrono_literals;
using state::Job;
using state::JobState;

// Starts with a space because the expected message is the app's name directly followed by this
// text. It is the ending for a phone with Developer Mode on, which the fixture's phone has by
// default.
constexpr std::string_view kUntrustedClosing =
    " is on your iPhone, and if it says Untrusted Developer, trust your Apple ID in Settings, "
    "General, VPN & Device Management.";
// Expected instead of the text above when the phone reports Developer Mode off, as in the
// kept-build test.
constexpr std::string_view kDeveloperModeClosing =
    " is on your iPhone, and before it opens you need to turn on Developer Mode in Settings, "
    "Privacy & Security.";

// One look at the job, taken when a stage was called.
struct Seen {
  // The label passed to see(), which names the stage. The other three fields are the job's values
  // on entry, before the scripted stage changes the progress itself.
  std::string where;
  JobState state;
  std::string message;
  float progress;
};

// The scripted stages capture the fixture and read its fields when they are called, so a test
// steers them by setting fields such as copy_failure or ipa_size and then reads back what they
// recorded. One fixture can run several installs in a row, and the recordings add up unless the
// test clears them.
class PipelineTest : public ::testing::Test {
 protected:
  // The phone set up here passes the default checks: iOS 17.2 against a minimum of 16.0, and
  // 64,000 free against a build of 1,000 bytes. A test changes just the fact it is about.
  // script_all() may run last because its lambdas merely capture the fixture.
  PipelineTest() : state(state::load_state(dir.path(), io.get_executor(), secrets, clock)) {
    phone.udid = "00008110-000A";
    phone.name = "Ada's iPhone";
    phone.iosVersion = "17.2";
    phone.connection = "usb";
    phone.trusted = true;
    phone.developerModeEnabled = true;
    script_all();
  }

  // Every stage succeeds unless a test changes it.
  void script_all() {
    auto& s = services;
    // Records the udid asked for and the time limit, then waits on the manual clock if find_delay
    // is set. That wait lasts until something advances the clock, which lets a test hold a job
    // inside its search.
    s.find_target_iphone =
        [this](const InstallServices&, StatePtr, std::optional<std::string> udid,
               Clock::Duration limit) -> asio::awaitable<SentenceResult<devices::ConnectedDevice>> {
      see("find");
      find_udids.push_back(udid);
      find_limit = limit;
      if (find_delay > 0s) co_await clock.sleep_for(find_delay);
      co_return phone;
    };
    s.pair_for_install = [this](
                             StatePtr, std::string job,
                             devices::ConnectedDevice d) -> asio::awaitable<SentenceResult<void>> {
      see("pair", job);
      paired.push_back(d.udid);
      co_return SentenceResult<void>{};
    };
    // Each call takes the next scripted outcome, and an empty queue means success, so a queue with
    // one failure gives a failed first attempt and a good second one. The build file is written
    // just for a successful outcome.
    s.download_ipa = [this](const InstallServices&, StatePtr st, std::string job,
                            boost::urls::url url,
                            fs::path dest) -> asio::awaitable<DownloadOutcome> {
      see("download", job);
      download_calls.push_back(clock.steady_now());
      EXPECT_EQ(url.buffer(), "https://tolvo.one/b/demo.ipa");
      EXPECT_EQ(dest, dir.path() / "ipas" / ("download-" + job + ".ipa"));
      // Leaves a value other than 0 behind, so that the next look shows whether the pipeline kept
      // it (0.4 in read_ipa_info) or reset it (0 on a second download attempt).
      state::set_job_progress(*st, job, 0.4f);
      DownloadOutcome outcome = DownloadOutcome::downloaded();
      if (!download_outcomes.empty()) {
        outcome = download_outcomes.front();
        download_outcomes.pop_front();
      }
      if (outcome.kind == DownloadOutcome::Kind::Downloaded) make_build(dest);
      co_return outcome;
    };
    // Gets no job id, so the look goes to the job in current. The install calls it away from the
    // thread that drives io: the stuck-reading test blocks in its own version of it while io keeps
    // running.
    s.read_ipa_info = [this](const fs::path& ipa, std::stop_token) -> std::optional<std::string> {
      see("read_ipa_info");
      EXPECT_TRUE(fs::exists(ipa));
      return minimum_ios;
    };
    s.open_phone_by_udid =
        [this](StatePtr,
               devices::ConnectedDevice d) -> asio::awaitable<SentenceResult<PhoneConnection>> {
      opened.push_back(d.udid);
      co_return PhoneConnection{};
    };
    s.start_wifi_heartbeat = [this](PhoneConnection) -> asio::awaitable<void> {
      ++heartbeats;
      co_return;
    };
    // An empty free_mb becomes a failed read, not a successful answer without a value. A
    // storage_delay above the 10 s limit stands for a phone that answers too late.
    s.read_free_storage =
        [this](PhoneConnection,
               Clock::Duration limit) -> asio::awaitable<Result<std::optional<std::uint64_t>>> {
      EXPECT_EQ(limit, 10s);
      if (storage_delay > 0s) co_await clock.sleep_for(storage_delay);
      if (!free_mb) co_return fail_msg("no answer");
      co_return *free_mb;
    };
    s.list_phone_profiles =
        [this](PhoneConnection,
               Clock::Duration) -> asio::awaitable<Result<std::vector<devices::PhoneProfile>>> {
      co_return std::vector<devices::PhoneProfile>{{.uuid = "profile-1"}};
    };
    // Fills in what the later stages read from the shared work: the unpacked app, the signed id
    // and the signed folder. The name check ties the source to the file, since a download is
    // signed under its download- name and a kept build is not.
    s.run_signing_stage = [this](InstallWork& w) -> asio::awaitable<SentenceResult<void>> {
      see("sign", w.job_id);
      EXPECT_EQ(w.ipa_path.filename().string().starts_with("download-"),
                std::holds_alternative<DownloadSource>(w.request->source));
      seen_free_mb = w.free_storage_mb;
      fs::create_directories(w.work_dir / "Payload" / "Demo.app");
      testing::spit(w.work_dir / "Payload" / "Demo.app" / "Info.plist", "plist");
      w.app = UnpackedApp{.app_dir = w.work_dir / "Payload" / "Demo.app",
                          .bundle_id = "com.example.demo",
                          .app_name = "Demo App",
                          .version = "7"};
      w.signed_bundle_id = "com.example.demo.TEAM";
      w.signed_app_dir = w.app->app_dir;
      state::set_job_progress(*w.state, w.job_id, 0.3f);
      // The test's own step runs after the fields and the work folder are filled, so an install
      // failed here already has an unpacked app to clean up.
      if (sign_stage) co_return co_await sign_stage(w);
      co_return SentenceResult<void>{};
    };
    // Notes the build's path and whether it is held before a scripted failure can return, so both
    // are recorded on either outcome. The 0.8 is what the check stage should still see.
    s.run_copy_stage = [this](InstallWork& w) -> asio::awaitable<SentenceResult<void>> {
      see("copy", w.job_id);
      kept_path_at_copy = w.ipa_path;
      held_at_copy = state::build_held(*w.state, w.ipa_path);
      state::set_job_progress(*w.state, w.job_id, 0.8f);
      if (copy_failure) co_return std::unexpected(*copy_failure);
      co_return SentenceResult<void>{};
    };
    s.run_check_stage = [this](InstallWork& w) -> asio::awaitable<SentenceResult<void>> {
      see("check", w.job_id);
      work_dir_at_check = fs::exists(w.work_dir);
      // A failed check returns before keep_build(), so no record is made for this build and
      // nothing keeps the download.
      if (check_failure) co_return std::unexpected(*check_failure);
      // As the check stage records what the phone took.
      keep_build(w, state::InstallRecord{.bundleId = w.app->bundle_id,
                                         .signedBundleId = w.signed_bundle_id,
                                         .appName = w.app->app_name,
                                         .udid = w.device.udid});
      co_return SentenceResult<void>{};
    };
  }

  // Writes two bytes and then sets the length, so a 60,000,000 byte build needs no buffer of that
  // size. The parent folder is created if missing, and an existing one keeps its mode.
  void make_build(const fs::path& path) {
    fs::create_directories(path.parent_path());
    testing::spit(path, "PK");
    fs::resize_file(path, ipa_size);
  }

  // Copies the job's state, message and progress under a label. Without an id it looks at current,
  // and an unknown job is skipped without a record. The lock is needed because a stage such as
  // read_ipa_info can call this from another thread than the stages on io.
  void see(std::string where, std::string job = {}) {
    if (job.empty()) job = current;
    auto j = state::job_by_id(*state, job);
    if (!j) return;
    std::lock_guard lock(seen_mutex);
    seen.push_back({std::move(where), j->state, j->message, j->progress});
  }

  // The address matches the one the scripted download expects. No udid is given, so the search
  // decides which phone the job uses.
  InstallRequest download_request(std::string name = "Demo") {
    return InstallRequest{
        .ipa_url = "https://tolvo.one/b/demo.ipa",
        .app_name = std::move(name),
        .source = DownloadSource{boost::urls::url("https://tolvo.one/b/demo.ipa")},
        .bundle_id = "com.example.demo",
        .udid = std::nullopt,
        .app_id = "app-1"};
  }
  // Swaps just the source; the address, name and bundle id stay those of the download request.
  InstallRequest local_request(fs::path path) {
    auto r = download_request();
    r.source = LocalSource{std::move(path)};
    return r;
  }

  std::string start(InstallRequest request) {
    // The hook gets a copy of services, so replacing a stage after start() does not change that
    // copy. Fixture fields such as sign_stage are different: the lambdas read them through the
    // fixture, so a later change to them does count.
    install_pipeline_hook(*state, std::make_shared<InstallServices>(services), pool);
    // The test thread drives io, so stages on it wait until finish(), settle() or a similar loop
    // runs, and by then current holds this id.
    current = state::start_job(state, std::move(request));
    return current;
  }

  // Runs until the job has ended; the clock moves a second whenever
  // nothing else is ready.
  Job finish(const std::string& id) {
    // Bounded by real time as well as by turns, because the manual clock cannot tell that a job
    // hangs: 60 real seconds or 100,000 turns, whichever comes first.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < 100'000 && std::chrono::steady_clock::now() < give_up; ++i) {
      // An io_context that has run out of work is stopped, and polling it again does nothing until
      // it is restarted.
      io.restart();
      const auto ran = io.poll();
      auto job = state::job_by_id(*state, id);
      // Checked before the clock moves, so a job that ended in this turn is returned with no extra
      // second passing.
      if (job && job->finishedAt) return *job;
      // The clock moves only if the poll ran nothing, a further real millisecond brought nothing,
      // and something is sleeping on it. The millisecond gives pool threads time to post their
      // results. Pool work that takes longer can still see the clock move while a time limit is
      // running.
      if (ran == 0 && io.run_one_for(1ms) == 0 && clock.sleeper_count() > 0) clock.advance(1s);
    }
    ADD_FAILURE() << "the job did not end";
    return state::job_by_id(*state, id).value_or(Job{});
  }

  // Runs what is ready without moving the clock.
  void settle() {
    // The short waits add up to at most about 50 ms of real time, enough for a quick pool step to
    // hand its result back to io. A coroutine sleeping on the manual clock stays asleep.
    for (int i = 0; i < 50; ++i) {
      io.restart();
      io.poll();
      io.run_one_for(1ms);
    }
  }

  std::vector<std::string> ipas() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception, so an
    // install refused before anything was stored also counts as leaving no build.
    for (const auto& e : fs::directory_iterator(dir.path() / "ipas", ec))
      names.push_back(e.path().filename().string());
    // Directory order is unspecified, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first and so destroyed last: the members below may still use files in it while they
  // are torn down.
  testing::TempDir dir;
  boost::asio::io_context io;
  // Joined before the io_context goes: a pool thread may still be letting
  // go of its hold on it after the job ended.
  asio::thread_pool pool{2};
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  ManualClock clock;
  // Must stay below dir, io, secrets and clock. Members are built in declaration order, and
  // load_state() is given all four.
  std::shared_ptr<state::AppState> state;
  InstallServices services;
  // The job started last, not the one that is running. With two installs queued, a look without an
  // id taken during the first is recorded with the second's state.
  std::string current;

  devices::ConnectedDevice phone;
  std::chrono::seconds find_delay{0};
  std::chrono::seconds storage_delay{0};
  std::optional<std::string> minimum_ios = "16.0";
  // In megabytes, while ipa_size is in bytes. Empty means the phone gives no answer.
  std::optional<std::uint64_t> free_mb = 64'000;
  std::uint64_t ipa_size = 1'000;
  // Used up from the front. Outcomes that an install does not reach stay queued for the next one
  // in the same test.
  std::deque<DownloadOutcome> download_outcomes;
  // Runs at the end of the scripted signing and decides its result. Empty means signing succeeds,
  // so assigning nullptr brings the default back.
  std::function<asio::awaitable<SentenceResult<void>>(InstallWork&)> sign_stage;
  std::optional<std::string> copy_failure;
  std::optional<std::string> check_failure;

  std::mutex seen_mutex;
  // Never cleared between installs, so a test that reads it by index runs a single install.
  std::vector<Seen> seen;
  std::vector<std::optional<std::string>> find_udids;
  Clock::Duration find_limit{};
  std::vector<std::string> paired;
  std::vector<std::string> opened;
  int heartbeats = 0;
  std::vector<Clock::SteadyTime> download_calls;
  std::optional<std::uint64_t> seen_free_mb;
  fs::path kept_path_at_copy;
  bool held_at_copy = false;
  bool work_dir_at_check = false;
};

void expect_road(const std::vector<Seen>& seen,
                 const std::vector<std::tuple<std::string, JobState, std::string, float>>& want) {
  // A failed ASSERT leaves this helper but not the test that called it. The equal sizes are what
  // make the indexing below valid.
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [where, st, message, progress] = want[i];
    EXPECT_EQ(seen[i].where, where);
    // Compares the states as words, so a mismatch prints names instead of numbers.
    EXPECT_EQ(state::job_state_word(seen[i].state), state::job_state_word(st)) << where;
    EXPECT_EQ(seen[i].message, message) << where;
    EXPECT_FLOAT_EQ(seen[i].progress, progress) << where;
  }
}

TEST_F(PipelineTest, ADownloadedBuildGoesThroughEveryStateToDone) {
  const auto id = start(download_request());
  auto first = state::job_by_id(*state, id);
  // Read before io has run at all, so this is the message the job is created with.
  EXPECT_EQ(first->message, "Starting");
  const Job job = finish(id);

  // The progress column shows where a new phase resets it. The download leaves 0.4, still there
  // while the build is read, and signing starts at 0. Signing leaves 0.3 and copying starts at 0.
  // Copying leaves 0.8, and the check still sees it because only the message changes, not the
  // state.
  expect_road(seen,
              {
                  {"find", JobState::connecting, "Looking for your iPhone", 0.0f},
                  {"pair", JobState::connecting, "Looking for your iPhone", 0.0f},
                  {"download", JobState::downloading, "Downloading the app from Tolvo", 0.0f},
                  {"read_ipa_info", JobState::downloading, "Downloading the app from Tolvo", 0.4f},
                  {"sign", JobState::signing, "Signing the app with your Apple ID", 0.0f},
                  {"copy", JobState::installing, "Copying the app to your iPhone", 0.0f},
                  {"check", JobState::installing, "Checking the app is on your iPhone", 0.8f},
              });
  EXPECT_EQ(job.state, JobState::done);
  // The name comes from the request, Demo, and not from the bundle, whose name is Demo App.
  EXPECT_EQ(job.message, "Demo" + std::string(kUntrustedClosing));
  EXPECT_FLOAT_EQ(job.progress, 1.0f);
  EXPECT_FALSE(job.code);
  // No udid asked: the phone the search found is the job's.
  ASSERT_EQ(find_udids.size(), 1u);
  EXPECT_EQ(find_udids[0], std::nullopt);
  EXPECT_EQ(find_limit, 90s);
  EXPECT_EQ(job.deviceUdid, phone.udid);
  EXPECT_EQ(paired, std::vector<std::string>{phone.udid});
  // The download is copied under its own name and kept, under a name of its
  // own, only once the phone has taken it; the work folder is gone.
  EXPECT_EQ(kept_path_at_copy, dir.path() / "ipas" / ("download-" + id + ".ipa"));
  EXPECT_FALSE(held_at_copy);
  // The kept name is the bundle id, a dash and the job id, so two downloads of the same app never
  // share a file.
  const std::string kept = "com.example.demo-" + id + ".ipa";
  EXPECT_EQ(ipas(), std::vector<std::string>{kept});
  ASSERT_EQ(state->installs.get().size(), 1u);
  EXPECT_EQ(state->installs.get()[0].ipaPath, dir.path() / "ipas" / kept);
  EXPECT_TRUE(work_dir_at_check);
  EXPECT_FALSE(fs::exists(dir.path() / "work" / id));
  EXPECT_TRUE(state->changed.try_consume());
}

TEST_F(PipelineTest, TheBuildFoldersAreOwnerOnly) {
  finish(start(download_request()));
  for (const char* name : {"ipas", "work"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0) << name;
    // The mask leaves the permission bits. The scripted stages create missing folders with the
    // default mode and leave existing ones alone, so 0700 shows that the install code set the mode
    // itself.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
  }
}

TEST_F(PipelineTest, AKeptBuildNeverShowsDownloading) {
  const fs::path kept = dir.path() / "ipas" / "com.example.demo.ipa";
  make_build(kept);
  // Two phone facts change the wording: a network connection adds "over Wi-Fi" to the copy
  // message, and Developer Mode off picks the other closing sentence.
  phone.connection = "network";
  phone.developerModeEnabled = false;
  const Job job = finish(start(local_request(kept)));

  expect_road(seen,
              {
                  {"find", JobState::connecting, "Looking for your iPhone", 0.0f},
                  {"pair", JobState::connecting, "Looking for your iPhone", 0.0f},
                  {"read_ipa_info", JobState::connecting, "Looking for your iPhone", 0.0f},
                  {"sign", JobState::signing, "Signing the app with your Apple ID", 0.0f},
                  {"copy", JobState::installing, "Copying the app to your iPhone over Wi-Fi", 0.0f},
                  {"check", JobState::installing, "Checking the app is on your iPhone", 0.8f},
              });
  EXPECT_EQ(job.state, JobState::done);
  EXPECT_EQ(job.message, "Demo" + std::string(kDeveloperModeClosing));
  EXPECT_TRUE(download_calls.empty());
  // A kept build stays under the name it had; no job id is added as for a download.
  EXPECT_EQ(ipas(), std::vector<std::string>{"com.example.demo.ipa"});
}

TEST_F(PipelineTest, AKeptBuildThatIsGoneEndsTheInstall) {
  const Job job = finish(start(local_request(dir.path() / "ipas" / "gone.ipa")));
  EXPECT_EQ(job.state, JobState::failed);
  EXPECT_EQ(job.message, sentence::kLocalCopyGone);
  EXPECT_EQ(job.code, "unknown");
}

TEST_F(PipelineTest, ASecondJobWaitsForTheFirst) {
  // Holds the first job inside its search. settle() does not move the clock, so the five seconds
  // cannot pass before finish() is called, and the second job has to queue meanwhile.
  find_delay = 5s;
  const auto first = start(download_request("First"));
  settle();
  const auto second = start(download_request("Second"));
  settle();
  auto waiting = state::job_by_id(*state, second);
  EXPECT_EQ(waiting->state, JobState::connecting);
  EXPECT_EQ(waiting->message, "Waiting for the previous install to finish");
  // Still one search: the second job waits before it looks for a phone, not after.
  EXPECT_EQ(find_udids.size(), 1u);

  const Job a = finish(first);
  EXPECT_EQ(a.state, JobState::done);
  const Job b = finish(second);
  EXPECT_EQ(b.state, JobState::done);
  EXPECT_EQ(find_udids.size(), 2u);
  // Equal times are allowed, since the second install can end without the clock having moved.
  EXPECT_LE(*a.finishedAt, *b.finishedAt);
  EXPECT_EQ(b.message, "Second" + std::string(kUntrustedClosing));
}

TEST_F(PipelineTest, AStoppedDownloadIsTriedOnceMoreAfterThreeSeconds) {
  // One scripted failure. The second attempt finds the queue empty and succeeds.
  download_outcomes = {DownloadOutcome::retryable(std::string(sentence::kDownloadFailed))};
  const Job job = finish(start(download_request()));
  EXPECT_EQ(job.state, JobState::done);
  ASSERT_EQ(download_calls.size(), 2u);
  // finish() moves the clock in whole seconds, so a three second pause shows as at least 3 and
  // less than 4.
  EXPECT_GE(download_calls[1] - download_calls[0], 3s);
  EXPECT_LT(download_calls[1] - download_calls[0], 4s);
  // The second attempt sees the retry message and the progress back at 0.
  ASSERT_GE(seen.size(), 5u);
  // Index 3 is the second attempt: find, pair and the first download are 0 to 2. Index 4 shows
  // that the ordinary download message is back once the retry has worked.
  EXPECT_EQ(seen[3].where, "download");
  EXPECT_EQ(seen[3].message, "The download stopped, so Zovazedez is trying once more");
  EXPECT_FLOAT_EQ(seen[3].progress, 0.0f);
  EXPECT_EQ(seen[4].where, "read_ipa_info");
  EXPECT_EQ(seen[4].message, "Downloading the app from Tolvo");
}

TEST_F(PipelineTest, DownloadFailuresEndTheInstallWithTheirSentence) {
  struct Row {
    std::deque<DownloadOutcome> outcomes;
    // Attempts expected. A final failure is not tried again, a retryable one is tried once more,
    // and the job ends with the sentence of its last attempt. Each row uses up all its outcomes,
    // so none leak into the next.
    std::size_t calls;
    std::string sentence;
  };
  const Row rows[] = {
      {{DownloadOutcome::final_failure("final one")}, 1, "final one"},
      {{DownloadOutcome::retryable("first"), DownloadOutcome::retryable("second")}, 2, "second"},
      {{DownloadOutcome::retryable("first"), DownloadOutcome::final_failure("last")}, 2, "last"},
  };
  for (const auto& row : rows) {
    download_outcomes = row.outcomes;
    download_calls.clear();
    const Job job = finish(start(download_request()));
    EXPECT_EQ(job.state, JobState::failed);
    EXPECT_EQ(job.message, row.sentence);
    EXPECT_EQ(download_calls.size(), row.calls) << row.sentence;
  }
}

TEST_F(PipelineTest, OldIosAndFullPhonesAreRefusedBeforeSigning) {
  struct Row {
    std::string phone_ios;
    std::optional<std::string> minimum;
    // Versions compare by number and missing parts count as zero: 16.4.0 meets 16.4, 16.4.1 passes
    // it, and 16.7.2 is below 17. An empty or missing minimum refuses no phone.
    std::optional<std::uint64_t> free_mb;
    // In bytes, against free_mb in megabytes. With 100 MB free a build of 50,000,000 bytes goes on
    // and one of 60,000,000 is refused, although it would fit by its own size. With free space
    // unknown the large build goes on too.
    std::uint64_t size;
    std::optional<std::string> code;  // none: installed
    // Whether the phone was opened to read its facts. The scripted copy and check do not open it,
    // so this shows on which side of that step a refusal came.
    bool phone_opened;
  };
  const Row rows[] = {
      {"16.4.1", "16.4", 64'000, 1'000, std::nullopt, true},
      {"16.7.2", "17", 64'000, 1'000, "iosTooOld", false},
      {"16.4", "16.4", 64'000, 1'000, std::nullopt, true},
      {"16.4.0", "16.4", 64'000, 1'000, std::nullopt, true},
      {"15.0", "", 64'000, 1'000, std::nullopt, true},
      {"15.0", std::nullopt, 64'000, 1'000, std::nullopt, true},
      {"17.0", "16.0", 100, 60'000'000, "phoneFull", true},
      {"17.0", "16.0", 100, 50'000'000, std::nullopt, true},
      {"17.0", "16.0", std::nullopt, 60'000'000, std::nullopt, true},
      // Both at once: the iOS refusal comes first and the phone is not asked.
      {"16.7.2", "17", 100, 60'000'000, "iosTooOld", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.phone_ios + " needs " + row.minimum.value_or("-") + ", " +
                 std::to_string(row.size) + " bytes");
    phone.iosVersion = row.phone_ios;
    minimum_ios = row.minimum;
    free_mb = row.free_mb;
    ipa_size = row.size;
    opened.clear();
    // Rows that install leave a kept build behind, which would break the check for an empty folder
    // in a later refused row.
    fs::remove_all(dir.path() / "ipas");
    const Job job = finish(start(download_request()));
    EXPECT_EQ(job.code, row.code);
    EXPECT_EQ(!opened.empty(), row.phone_opened);
    if (!row.code) {
      EXPECT_EQ(job.state, JobState::done);
      continue;
    }
    EXPECT_EQ(job.state, JobState::failed);
    EXPECT_EQ(job.message, *row.code == "iosTooOld" ? sentence::kIosTooOld : sentence::kPhoneFull);
    EXPECT_TRUE(ipas().empty()) << "the refused download stayed";
  }
}

TEST_F(PipelineTest, ARefusedKeptBuildStaysForTheNextTry) {
  const fs::path kept = dir.path() / "ipas" / "com.example.demo.ipa";
  make_build(kept);
  // Far above the phone's 17.2, so the refusal is certain. Unlike a refused download, the build
  // here was on disk before the job and is not the job's to delete.
  minimum_ios = "99";
  const Job job = finish(start(local_request(kept)));
  EXPECT_EQ(job.code, "iosTooOld");
  EXPECT_TRUE(fs::exists(kept));
}

// A download the phone has not taken is kept by no record: after a failed
// signing, copy or check it goes, and the build the app's record names stays.
TEST_F(PipelineTest, ADownloadThePhoneDidNotTakeGoesAndTheKeptBuildStays) {
  const fs::path kept = dir.path() / "ipas" / "com.example.demo.ipa";
  fs::create_directories(kept.parent_path());
  // Differs from the PK that make_build() writes, so the last check also notices a kept build that
  // was overwritten in place.
  testing::spit(kept, "build 1");
  state::record_install(
      *state,
      state::InstallRecord{.bundleId = "com.example.demo", .udid = phone.udid, .ipaPath = kept});
  // The three failures come one stage later each time: signing, copy, check. Before each new one
  // the previous is cleared, or the install would stop at the earlier stage.
  sign_stage = [](InstallWork&) -> asio::awaitable<SentenceResult<void>> {
    co_return std::unexpected(std::string(sentence::kAppleRefusedSigning));
  };
  Job job = finish(start(download_request()));
  EXPECT_EQ(job.state, JobState::failed);
  EXPECT_EQ(job.message, sentence::kAppleRefusedSigning);
  EXPECT_EQ(ipas(), std::vector<std::string>{"com.example.demo.ipa"});

  sign_stage = nullptr;
  copy_failure = std::string(sentence::kPhoneDisconnected);
  job = finish(start(download_request()));
  EXPECT_EQ(job.state, JobState::failed);
  EXPECT_EQ(job.code, "copyDropped");
  EXPECT_EQ(ipas(), std::vector<std::string>{"com.example.demo.ipa"});

  copy_failure.reset();
  check_failure = std::string(sentence::kOlderVersionStill);
  job = finish(start(download_request()));
  EXPECT_EQ(job.state, JobState::failed);
  EXPECT_EQ(ipas(), std::vector<std::string>{"com.example.demo.ipa"});
  // Still the one record from the start, naming its old build: none of the three failed installs
  // added a record or changed this one.
  ASSERT_EQ(state->installs.get().size(), 1u);
  EXPECT_EQ(state->installs.get()[0].ipaPath, kept);
  EXPECT_EQ(testing::slurp(kept), "build 1");
}

// A refresh signs the build its record keeps: forgetting the app while the
// refresh waits for its turn or signs deletes the record, never that build,
// and the refresh records the app again naming a build that is there.
TEST_F(PipelineTest, ARefreshHoldsItsBuildFromTheJobsStart) {
  const fs::path kept = dir.path() / "ipas" / "com.example.demo.ipa";
  // Forgetting an app normally may remove the build its record names, so this is the call that the
  // running job's hold has to withstand.
  const auto forget = [&] { state::forget_install(*state, "com.example.demo", phone.udid); };
  // First the app is forgotten between start() and the first turn of io, which a hold taken only
  // when the job runs would miss. Then it is forgotten from inside the signing stage.
  for (const bool while_signing : {false, true}) {
    SCOPED_TRACE(while_signing ? "while signing" : "before the job runs");
    fs::create_directories(kept.parent_path());
    testing::spit(kept, "build 1");
    state::record_install(
        *state,
        state::InstallRecord{.bundleId = "com.example.demo", .udid = phone.udid, .ipaPath = kept});
    sign_stage = [&](InstallWork&) -> asio::awaitable<SentenceResult<void>> {
      if (while_signing) forget();
      co_return SentenceResult<void>{};
    };
    const auto id = start(local_request(kept));
    if (!while_signing) forget();
    const Job job = finish(id);
    EXPECT_EQ(job.state, JobState::done) << job.message;
    EXPECT_EQ(testing::slurp(kept), "build 1");
    for (const auto& r : state->installs.get()) EXPECT_TRUE(fs::exists(r.ipaPath)) << r.ipaPath;
    // The hold must end with the job, or a build could not be removed by a later forget.
    EXPECT_FALSE(state::build_held(*state, kept)) << "held after the job ended";
  }
}

TEST_F(PipelineTest, ACodeSetOnTheWayOutlivesTheSentencesOwnCode) {
  sign_stage = [](InstallWork& w) -> asio::awaitable<SentenceResult<void>> {
    // fail_job_with() stores the code on the job and gives back the sentence, which then travels
    // up as an ordinary failure. The pipeline must not replace the stored code with the one it
    // derives from the sentence.
    co_return std::unexpected(
        state::fail_job_with(*w.state, w.job_id, "freeAppLimit", sentence::kPhoneDidNotTakeApp));
  };
  const Job job = finish(start(download_request()));
  EXPECT_EQ(job.message, sentence::kPhoneDidNotTakeApp);
  EXPECT_EQ(job.code, "freeAppLimit");
  // Shows that the two codes really differ. Were the sentence's own code freeAppLimit as well, the
  // check above would prove nothing.
  EXPECT_EQ(state::problem_code_for(sentence::kPhoneDidNotTakeApp), "phoneRefused");
}

TEST_F(PipelineTest, TheClosingSentenceNamesTheRequestOrElseTheApp) {
  const std::pair<std::string, std::string> rows[] = {
      {"  My Notes\t", "My Notes"},
      {" \t\u3000 ", "Demo App"},  // Unicode white space only: the bundle's own name
      {"", "Demo App"},
  };
  for (const auto& [asked, shown] : rows) {
    // The name is trimmed at both ends, so the space inside My Notes stays. If nothing is left,
    // the closing uses the app name that the signing stage read from the bundle.
    const Job job = finish(start(download_request(asked)));
    EXPECT_EQ(job.message, shown + std::string(kUntrustedClosing)) << "'" << asked << "'";
  }
}

TEST_F(PipelineTest, ThePhoneFactsAreStoredAndNeverStopTheInstall) {
  devices::PhoneDetails cached;
  // An app of another bundle and an old free space value. The install must update the free space
  // and add the profiles without dropping the app list it did not read.
  cached.ownApps.push_back({.bundleId = "com.example.other", .version = "3"});
  cached.freeStorageMb = 5;
  state::store_phone_details(*state, phone.udid, cached);

  Job job = finish(start(download_request()));
  EXPECT_EQ(job.state, JobState::done);
  EXPECT_EQ(heartbeats, 1);
  auto details = state::phone_details_for(*state, phone.udid);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->freeStorageMb, 64'000u);
  ASSERT_EQ(details->profiles.size(), 1u);
  EXPECT_EQ(details->profiles[0].uuid, "profile-1");
  ASSERT_EQ(details->ownApps.size(), 1u);

  // A phone that takes longer than 10 s to answer: free space unknown, so
  // even a big build goes on, and the cached value stays.
  storage_delay = 11s;
  ipa_size = 60'000'000;
  // One megabyte would refuse the big build if the late answer were used. Reaching done, with no
  // value seen at signing and 64,000 still cached, shows that it was dropped.
  free_mb = 1;
  job = finish(start(download_request()));
  EXPECT_EQ(job.state, JobState::done);
  EXPECT_EQ(seen_free_mb, std::nullopt);
  EXPECT_EQ(state::phone_details_for(*state, phone.udid)->freeStorageMb, 64'000u);

  // A phone that cannot be opened: nothing read, the install goes on.
  services.open_phone_by_udid =
      [](StatePtr, devices::ConnectedDevice) -> asio::awaitable<SentenceResult<PhoneConnection>> {
    co_return std::unexpected(std::string("Zovazedez lost sight of your iPhone"));
  };
  heartbeats = 0;
  job = finish(start(download_request()));
  EXPECT_EQ(job.state, JobState::done);
  EXPECT_EQ(heartbeats, 0);
}

TEST_F(PipelineTest, AMissingStageFailsTheInstallAndIsLoggedByName) {
  using Member = std::function<void(InstallServices&)>;
  const std::pair<std::string, Member> stages[] = {
      {"find_target_iphone", [](InstallServices& s) { s.find_target_iphone = nullptr; }},
      {"pair_for_install", [](InstallServices& s) { s.pair_for_install = nullptr; }},
      {"download_ipa", [](InstallServices& s) { s.download_ipa = nullptr; }},
      {"read_ipa_info", [](InstallServices& s) { s.read_ipa_info = nullptr; }},
      {"run_signing_stage", [](InstallServices& s) { s.run_signing_stage = nullptr; }},
      {"run_copy_stage", [](InstallServices& s) { s.run_copy_stage = nullptr; }},
      {"run_check_stage", [](InstallServices& s) { s.run_check_stage = nullptr; }},
  };
  for (const auto& [name, clear] : stages) {
    // Restores the stage cleared in the previous round. Without it the install would stop at that
    // earlier gap and the log would name the wrong stage.
    script_all();
    clear(services);
    // Set up before the install starts, so that the line naming the missing stage is captured.
    log::Capture logs;
    const Job job = finish(start(download_request()));
    EXPECT_EQ(job.state, JobState::failed) << name;
    EXPECT_EQ(job.message, sentence::kSomethingWentWrong) << name;
    bool named = false;
    for (const auto& line : logs.lines()) named |= line.find(name) != std::string::npos;
    EXPECT_TRUE(named) << name;
  }

  // The phone facts are best effort: without them the install goes on.
  script_all();
  // These three need an open phone; the second install below also lacks the opening itself. Both
  // must end in done.
  services.start_wifi_heartbeat = nullptr;
  services.read_free_storage = nullptr;
  services.list_phone_profiles = nullptr;
  EXPECT_EQ(finish(start(download_request())).state, JobState::done);
  services.open_phone_by_udid = nullptr;
  EXPECT_EQ(finish(start(download_request())).state, JobState::done);
}

// The signing stage bounds its pool work by the Sign limit, and pool work
// cannot be interrupted. Still running when the limit and the grace after it
// have passed, the job ends with the Sign sentence and lets the gate go at
// once: the next install does not wait for that work. The work folder, which
// that work still writes into, goes when it returns; the job keeps its words.
TEST_F(PipelineTest, AStuckSignStepEndsTheJobAndFreesTheGateBeforeItsPoolWorkReturns) {
  std::latch release(1);
  // Set on a pool thread and read by the test thread, hence atomic.
  std::atomic<bool> in_pool{false};
  std::atomic<bool> wrote{false};
  std::string stuck_job;
  sign_stage = [&](InstallWork& w) -> asio::awaitable<SentenceResult<void>> {
    // Other jobs pass straight through, so the same hook serves the install that follows.
    if (w.job_id != stuck_job) co_return SentenceResult<void>{};
    auto slow = [&, folder = w.work_dir, st = w.state,
                 id = w.job_id]() -> asio::awaitable<SentenceResult<void>> {
      auto write = [&, folder] {
        in_pool = true;
        // Keeps one of the pool's two threads busy until the test releases it. The other stays
        // available for the next install.
        release.wait();
        fs::create_directories(folder / "late");
        testing::spit(folder / "late" / "part", "bytes");
        wrote = true;
      };
      co_await run_blocking(pool, std::move(write));
      state::set_job_phase(*st, id, JobState::installing, "Copying");
      co_return SentenceResult<void>{};
    };
    auto when_stuck = state->stuck_steps.for_step(state::InstallStep::Sign);
    // The outer result says whether the limit was met, and the inner one is the step's own. An
    // outer failure becomes the Sign sentence, otherwise the step's result is passed on.
    auto r =
        co_await state::run_until(clock, clock.steady_now() + 600s, slow(), std::move(when_stuck));
    if (!r) co_return std::unexpected(std::string(sentence::kSignTookTooLong));
    co_return std::move(*r);
  };
  const auto id = stuck_job = start(download_request());
  // Waits for the pool work and for a sleeper on the clock. Moving the clock before the time limit
  // is sleeping could let the limit be counted from the later time, and it would not expire.
  for (int i = 0; i < 5000 && !(in_pool && clock.sleeper_count() > 0); ++i) {
    io.restart();
    io.poll();
    io.run_one_for(1ms);
  }
  ASSERT_TRUE(in_pool);
  // Exactly the limit. The job must still be signing here, because the grace runs from this point
  // and has not been used.
  clock.advance(600s);
  settle();
  EXPECT_EQ(state::job_by_id(*state, id)->state, JobState::signing)
      << "ended before the dropped work had its grace";
  clock.advance(state::kStuckGrace);
  settle();
  Job ended = *state::job_by_id(*state, id);
  EXPECT_EQ(ended.state, JobState::failed);
  EXPECT_EQ(ended.message, sentence::kSignTookTooLong);
  EXPECT_EQ(ended.code, "tookTooLong");
  // The gate is free although the latch still holds the pool thread, so the end of the job did not
  // wait for that work.
  EXPECT_FALSE(state->install_gate.is_locked()) << "the gate waits for the stuck work";
  EXPECT_FALSE(wrote);

  // The next install goes through while that work still runs.
  const auto next = start(download_request("Next"));
  EXPECT_EQ(finish(next).state, JobState::done);
  EXPECT_FALSE(wrote);

  release.count_down();
  // The released work first creates files in the ended job's folder. The folder can be gone for
  // good only if it is removed after that write, so the loop waits for its removal.
  for (int i = 0; i < 5000 && fs::exists(dir.path() / "work" / id); ++i) {
    io.restart();
    io.poll();
    io.run_one_for(1ms);
  }
  EXPECT_TRUE(wrote);
  EXPECT_FALSE(fs::exists(dir.path() / "work" / id));
  const Job after = *state::job_by_id(*state, id);
  EXPECT_EQ(after.message, sentence::kSignTookTooLong);
  EXPECT_EQ(after.state, JobState::failed);
  // The same finish time as in the copy taken earlier shows that the job was not ended a second
  // time when the work returned.
  EXPECT_EQ(after.finishedAt, ended.finishedAt);
}

// Runs the io_context until `ready` holds (bounded), without moving the clock.
template <class Ready>
void run_until_ready(boost::asio::io_context& io, Ready ready) {
  // Gives up silently after 5,000 turns, so a caller that depends on the condition has to check it
  // afterwards.
  for (int i = 0; i < 5000 && !ready(); ++i) {
    io.restart();
    io.poll();
    io.run_one_for(1ms);
  }
}

// Reading the build's Info.plist before anything else is file work with no
// time limit of its own: a reading that never returns (a hostile list) ends
// the job with the Sign step's sentence once that limit and its grace have
// passed, lets the gate go, and the download goes when the reading returns.
TEST_F(PipelineTest, AStuckReadingOfTheBuildEndsTheJobWithTheSignSentence) {
  std::latch release(1);
  std::atomic<bool> reading{false};
  std::string stuck_job;
  services.read_ipa_info = [&](const fs::path& ipa, std::stop_token) -> std::optional<std::string> {
    // The download's name carries the job id, which singles out the stuck job here, where no id is
    // passed. The next install's build has another name and gets its answer at once.
    if (ipa.filename().native() != "download-" + stuck_job + ".ipa") return "16.0";
    reading = true;
    release.wait();
    return "16.0";
  };
  const auto id = stuck_job = start(download_request());
  // The sleeper shows that the limit on the reading is already running, so the jump of 600 s below
  // reaches it.
  run_until_ready(io, [&] { return reading && clock.sleeper_count() > 0; });
  ASSERT_TRUE(reading);
  clock.advance(600s);
  settle();
  clock.advance(state::kStuckGrace);
  settle();
  const Job ended = *state::job_by_id(*state, id);
  EXPECT_EQ(ended.state, JobState::failed);
  EXPECT_EQ(ended.message, sentence::kSignTookTooLong);
  EXPECT_FALSE(state->install_gate.is_locked());

  const auto next = start(download_request("Next"));
  EXPECT_EQ(finish(next).state, JobState::done);

  release.count_down();
  run_until_ready(io, [&] { return !fs::exists(dir.path() / "work" / id); });
  settle();
  // Only the next install's build remains. The stuck job's download could not go while it was
  // being read, and is removed once the reading returns.
  EXPECT_EQ(ipas(), std::vector<std::string>{"com.example.demo-" + next + ".ipa"})
      << "the download stayed";
  const Job after = *state::job_by_id(*state, id);
  EXPECT_EQ(after.message, sentence::kSignTookTooLong);
  EXPECT_EQ(after.finishedAt, ended.finishedAt);
}

// A phone whose first connection is stuck in blocking work, then reports
// the connection lost: the copy's own retry path if it ever got that far.
class StuckPhone : public device::DeviceProvider {
 public:
  // Keeps references, so the pool, the latch and the flag must outlive the phone and any
  // connection attempt still waiting in it.
  StuckPhone(asio::thread_pool& pool, std::latch& release, std::atomic<bool>& connecting)
      : pool_(pool), release_(release), connecting_(connecting) {}
  std::string debug_text() const override { return "stuck phone"; }
  const std::string& label() const override { return label_; }
  // Blocks a pool thread rather than the one driving io, so the manual clock's limits can still
  // fire. Once released it always fails, which would start a retry if the job were still alive.
  asio::awaitable<Result<device::DeviceConnection>> connect(std::uint16_t) const override {
    auto wait = [this] {
      connecting_ = true;
      release_.wait();
    };
    co_await run_blocking(pool_, std::move(wait));
    co_return fail_msg("connection reset by peer");
  }
  asio::awaitable<Result<device::PairingFile>> pairing_file() const override {
    co_return fail_msg("no pairing file");
  }

 private:
  asio::thread_pool& pool_;
  std::latch& release_;
  std::atomic<bool>& connecting_;
  std::string label_ = "stuck";
};

// A Copy attempt stuck past its limit and grace ends its job with the Copy
// sentence. When its work returns later, the ended job stays as it ended:
// no "trying again" message, no progress reset, no new search for the phone.
TEST_F(PipelineTest, ALateCopyResultLeavesTheEndedJobAsItWas) {
  std::latch release(1);
  std::atomic<bool> connecting{false};
  std::string stuck_job;
  // Copied before the member is replaced; calling through services inside the new stage would call
  // itself.
  auto scripted_copy = services.run_copy_stage;
  services.run_copy_stage = [&](InstallWork& w) -> asio::awaitable<SentenceResult<void>> {
    if (w.job_id != stuck_job) co_return co_await scripted_copy(w);
    // The real copy stage, not the script, since its time limit and its retry are what this test
    // is about.
    co_return co_await run_copy_stage(w);
  };
  auto facts_phone = services.open_phone_by_udid;
  services.open_phone_by_udid =
      [&](StatePtr st,
          devices::ConnectedDevice d) -> asio::awaitable<SentenceResult<PhoneConnection>> {
    auto job = state::job_by_id(*st, stuck_job);
    // The phone is opened twice in this install. For the phone facts the job is not yet installing
    // and gets the scripted connection; for the copy it is installing and gets the stuck phone.
    if (!job || job->state != JobState::installing) co_return co_await facts_phone(st, d);
    co_return std::make_shared<StuckPhone>(pool, release, connecting);
  };
  const auto id = stuck_job = start(download_request());
  run_until_ready(io, [&] { return connecting && clock.sleeper_count() > 0; });
  ASSERT_TRUE(connecting);
  // Passes the copy's time limit; the grace follows as its own step, as in the signing test.
  clock.advance(900s);
  settle();
  clock.advance(state::kStuckGrace);
  settle();
  const Job ended = *state::job_by_id(*state, id);
  EXPECT_EQ(ended.state, JobState::failed);
  EXPECT_EQ(ended.message, sentence::kCopyTookTooLong);
  EXPECT_FALSE(state->install_gate.is_locked());
  // Counted before the release, so that a search made by a late retry would show as a higher
  // number.
  const auto searches = find_udids.size();

  release.count_down();
  run_until_ready(io, [&] { return !fs::exists(dir.path() / "work" / id); });
  // A retry may pause before it looks for the phone. Five more seconds on the clock would let such
  // a pause run out and the search be seen.
  for (int i = 0; i < 5; ++i) {
    clock.advance(1s);
    settle();
  }
  const Job after = *state::job_by_id(*state, id);
  EXPECT_EQ(after.state, JobState::failed);
  EXPECT_EQ(after.message, sentence::kCopyTookTooLong);
  EXPECT_FLOAT_EQ(after.progress, ended.progress);
  EXPECT_EQ(after.finishedAt, ended.finishedAt);
  EXPECT_EQ(find_udids.size(), searches) << "the ended job looked for its phone again";
  EXPECT_FALSE(fs::exists(dir.path() / "work" / id));
}

// An install killed while a build holding one file 1,990 folders deep lay
// unpacked leaves that tree in its work folder; the start's removal must not
// need a descriptor per level (a desktop allows 1,024; here 64).
TEST(InstallLeftovers, ATreeThousandsOfFoldersDeepIsRemovedUnderASmallDescriptorLimit) {
  testing::TempDir dir;
  const fs::path job = dir.path() / "work" / "5f0c8a9e-1111-4222-8333-444455556666";
  fs::create_directories(job);
  int fd = ::open(job.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each folder is made and opened relative to its parent's descriptor, and the parent is closed
  // right after. Two descriptors are enough for any depth, and no long path is passed: 1,990
  // levels of "/d" alone come to 3,980 characters.
  for (int i = 0; fd >= 0 && i < 1990; ++i) {
    if (::mkdirat(fd, "d", 0755) != 0) break;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  // A failed open leaves -1 in fd and stops the loop, so a tree cut short that way ends the test
  // here.
  ASSERT_GE(fd, 0);
  const int file = ::openat(fd, "Info.plist", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);

  const auto leftovers = install_leftovers(dir.path());
  // The job's own folder is listed as one entry; the folders inside it are not listed apart.
  ASSERT_EQ(leftovers, std::vector<fs::path>{job});
  // Lowering the limit cannot be undone by an ordinary process once the hard limit is down too, so
  // it is done in a child. The removal still shows on the shared file system, where the parent
  // checks it.
  const int status = testing::run_in_child(
      [&] {
        const rlimit narrow{64, 64};
        // A different exit status keeps a limit that could not be set from passing as a successful
        // removal.
        if (::setrlimit(RLIMIT_NOFILE, &narrow) != 0) return 2;
        remove_install_leftovers(leftovers);
        return 0;
      },
      120);
  EXPECT_EQ(status, 0);
  // Looks at the entry itself without following a link, so anything left under that name counts as
  // a failure.
  EXPECT_FALSE(fs::exists(fs::symlink_status(job)));
}

}  // namespace
}  // namespace zovazizor::install
