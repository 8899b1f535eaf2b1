/*
 * Follows an install job from start_job through its phases to finish_job, and checks the JSON and
 * the view that clients get of it. start_job adds the job to state->jobs, drops finished jobs that
 * are too old or too many, and queues the run_install_job hook on the fixture's io; the hook's
 * coroutine runs only when io is polled. JobsTest puts in a hook that merely notes its arguments,
 * so its tests drive the jobs by hand through the setters. Time comes from the fixture's clock,
 * which moves only when a test moves it.
 */
#include "state/jobs.hpp"

#include <gtest/gtest.h>

#include <bit>

#include <boost/asio/co_spawn.hpp>
#include <cmath>
#include <limits>

#include "base/random.hpp"
#include "state/app_state.hpp"
#include "state_fixture.hpp"

namespace zovazizor::state {
namespace {

using namespace std::chrono_literals;

// 2027-01-15T08:00:00Z
const UtcTime kT0 = UtcTime{} + std::chrono::seconds(1'800'000'000);

// Arguments left out stay nullopt, so the job starts with no bundle, phone or app id, and the
// first two are serialized as null.
install::InstallRequest request(std::optional<std::string> bundle = std::nullopt,
                                std::optional<std::string> udid = std::nullopt,
                                std::optional<std::string> app_id = std::nullopt) {
  return install::InstallRequest{
      .ipa_url = "https://tolvo.one/b.ipa",
      .app_name = "Demo",
      .source = install::DownloadSource{boost::urls::url("https://tolvo.one/b.ipa")},
      .bundle_id = std::move(bundle),
      .udid = std::move(udid),
      .app_id = std::move(app_id)};
}

std::string dump(const json::Json& j) {
  return json::dump_compact(j).value();
}

class JobsTest : public StateTest {
 protected:
  JobsTest() : state(load()) {
    // The install task records what it was given and leaves the job alone.
    state->hooks.with([this](StateHooks& h) {
      h.run_install_job = [this](std::string id, std::shared_ptr<AppState>,
                                 install::InstallRequest r) -> asio::awaitable<void> {
        tasks.emplace_back(std::move(id), std::move(r));
        co_return;
      };
    });
  }
  // Runs what is ready without waiting for more. An io_context that has run out of work counts as
  // stopped, and poll would then return at once without running anything, hence the restart first.
  void drain() {
    io.restart();
    io.poll();
  }

  std::shared_ptr<AppState> state;
  std::vector<std::pair<std::string, install::InstallRequest>> tasks;
};

TEST_F(JobsTest, ANewJobStartsConnectingAndItsTaskGetsTheWholeRequest) {
  // A pending open request is put in place so that the test can see start_job clear it.
  state->opening.set(OpenRequest{.appId = "demo", .name = "Demo"});
  const std::string id = start_job(state, request(std::nullopt, std::nullopt, "app-7"));
  EXPECT_FALSE(state->opening.get());
  // A hyphenated UUID has 32 hex digits and 4 hyphens. Index 14 comes after 8 digits, a hyphen, 4
  // digits and a hyphen, which is where the version digit stands; 4 means a random UUID.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id, Uuid::parse(id)->to_hyphenated());  // lower case

  auto job = job_by_id(*state, id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, JobState::connecting);
  EXPECT_EQ(job->message, "Starting");
  EXPECT_EQ(job->startedAt, clock.system_now());
  // Unset fields come in two kinds: bundleId, deviceUdid, expiresAt and finishedAt are written as
  // null, while reason, appId and code are left out altogether. Here only appId of the latter is
  // set.
  EXPECT_EQ(dump(serialize_job(*job)),
            R"({"id":")" + id +
                R"(","state":"connecting","message":"Starting","progress":0.0,"appName":"Demo",)"
                R"("bundleId":null,"deviceUdid":null,"expiresAt":null,)"
                R"("startedAt":"2027-01-15T08:00:00Z","finishedAt":null,"appId":"app-7"})");

  // start_job has only queued the task, so its arguments can be looked at once io has been polled.
  drain();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].first, id);
  EXPECT_EQ(tasks[0].second.ipa_url, "https://tolvo.one/b.ipa");
  EXPECT_EQ(tasks[0].second.app_id, "app-7");
}

TEST_F(JobsTest, SerializedJobsInEveryState) {
  // The times are picked for their fractions, which print in 0, 3, 6 or 9 digits as needed: the
  // whole second of expiresAt has none, 120 ms gives .120, and further down 1500 us gives .001500
  // and 1 ns gives .000000001.
  Job job{.id = "0f8fad5b-d9cb-469f-a165-70867728950e",
          .state = JobState::connecting,
          .message = "m",
          .progress = 0.1f,
          .appName = "Demo",
          .bundleId = "one.tolvo.demo",
          .deviceUdid = "00008110-AAAA",
          .expiresAt = kT0 + 7 * 24h,
          .startedAt = kT0 + 120ms,
          .finishedAt = std::nullopt,
          .reason = std::nullopt,
          .appId = std::nullopt,
          .code = std::nullopt};
  // head stops inside the quotes of the state's value and tail opens with the closing quote, so
  // the state word fits between them.
  const std::string head = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","state":")";
  const std::string tail =
      R"(","message":"m","progress":0.1,"appName":"Demo","bundleId":"one.tolvo.demo",)"
      R"("deviceUdid":"00008110-AAAA","expiresAt":"2027-01-22T08:00:00Z",)"
      R"("startedAt":"2027-01-15T08:00:00.120Z","finishedAt":null})";
  for (JobState s :
       {JobState::connecting, JobState::downloading, JobState::signing, JobState::installing}) {
    job.state = s;
    EXPECT_EQ(dump(serialize_job(job)), head + std::string(job_state_word(s)) + tail);
  }
  job.state = JobState::done;
  job.progress = 1.0f;
  job.finishedAt = kT0 + 90s + 1500us;
  EXPECT_EQ(dump(serialize_job(job)),
            head + R"(done","message":"m","progress":1.0,"appName":"Demo",)"
                   R"("bundleId":"one.tolvo.demo","deviceUdid":"00008110-AAAA",)"
                   R"("expiresAt":"2027-01-22T08:00:00Z","startedAt":"2027-01-15T08:00:00.120Z",)"
                   R"("finishedAt":"2027-01-15T08:01:30.001500Z"})");
  job.state = JobState::failed;
  job.progress = 0.0f;
  job.message = "Your iPhone is locked, so unlock it and try again.";
  // The order of these assignments does not matter: the output puts reason, appId and code after
  // finishedAt, in that order.
  job.code = "phoneLocked";
  job.appId = "app-1";
  job.reason = "phone";
  job.finishedAt = kT0 + 1ns;
  EXPECT_EQ(dump(serialize_job(job)),
            head + R"(failed","message":"Your iPhone is locked, so unlock it and try again.",)"
                   R"("progress":0.0,"appName":"Demo","bundleId":"one.tolvo.demo",)"
                   R"("deviceUdid":"00008110-AAAA","expiresAt":"2027-01-22T08:00:00Z",)"
                   R"("startedAt":"2027-01-15T08:00:00.120Z",)"
                   R"("finishedAt":"2027-01-15T08:00:00.000000001Z",)"
                   R"("reason":"phone","appId":"app-1","code":"phoneLocked"})");
}

// One form prints the fewest digits that read back as the same float, the other turns the float
// into a double first and prints that. 0.1f is really 0.100000001490116..., so the two differ,
// while 0.25f is exact and looks the same in both. JSON has no NaN or infinity, so these become
// null.
TEST_F(JobsTest, ProgressIsTheShortestFloatTextOrTheWidenedDouble) {
  struct Case {
    float p;
    std::string shortest, widened;
  };
  const Case cases[] = {
      {0.0f, "0.0", "0.0"},
      {1.0f, "1.0", "1.0"},
      {0.1f, "0.1", "0.10000000149011612"},
      {0.25f, "0.25", "0.25"},
      {0.7f, "0.7", "0.699999988079071"},
      {1.0f / 3.0f, "0.33333334", "0.3333333432674408"},
      // A float whose nearest double the writer's own printer does not print
      // in its shortest form.
      {std::bit_cast<float>(0x3e8002e9u), "0.2500222", "0.25002220273017883"},
      {1e-10f, "1e-10", "1.000000013351432e-10"},
      {std::numeric_limits<float>::quiet_NaN(), "null", "null"},
      {std::numeric_limits<float>::infinity(), "null", "null"},
  };
  for (const auto& c : cases) {
    Job job;
    job.progress = c.p;
    EXPECT_EQ(dump(job_json(job, ProgressForm::ShortestFloat)["progress"]), c.shortest) << c.p;
    EXPECT_EQ(dump(job_json(job, ProgressForm::WidenedDouble)["progress"]), c.widened) << c.p;
  }
}

TEST_F(JobsTest, StatusRoutesShowConnectingAsDownloadingAndAFailedJobsHelpTopic) {
  Job job;
  job.state = JobState::connecting;
  EXPECT_EQ(job_view(job).state, JobState::downloading);
  EXPECT_FALSE(job_view(job).reason);
  job.state = JobState::failed;
  // job_view finds the topic from this sentence: the test sets neither reason nor code on the job.
  // A change to the wording can therefore lose the help topic.
  job.message = "Your iPhone is locked, so unlock it and try again.";
  EXPECT_EQ(job_view(job).reason, "phone");
  // The message from the failed case is still there, so the missing reason below shows that the
  // state is looked at too.
  job.state = JobState::done;
  EXPECT_EQ(job_view(job).state, JobState::done);
  EXPECT_FALSE(job_view(job).reason);
}

TEST_F(JobsTest, StartJobDropsJobsThatFinishedADayAgoOrMore) {
  const std::string old_done = start_job(state, request());
  const std::string young_done = start_job(state, request());
  const std::string running = start_job(state, request());
  finish_job(*state, old_done, JobState::done, "ok");
  clock.advance(1s);
  finish_job(*state, young_done, JobState::failed, "no");
  clock.advance(std::chrono::hours(24 * 7));
  // With old_done finished at T and young_done at T+1 s, the clock now reads T + 1 s + 7 days, and
  // this sets it to T + 86400 s. Had the week counted towards a job's age, young_done would have
  // gone as well.
  clock.set_system(clock.system_now() - std::chrono::hours(24 * 7) + 86399s);
  // old_done finished 86400 s ago, young_done 86399 s ago.
  const std::string fresh = start_job(state, request());
  EXPECT_FALSE(job_by_id(*state, old_done));
  EXPECT_TRUE(job_by_id(*state, young_done));
  EXPECT_TRUE(job_by_id(*state, running));
  EXPECT_TRUE(job_by_id(*state, fresh));
}

TEST_F(JobsTest, PastTheCountTheJobsThatFinishedFirstGoAndRunningOnesStay) {
  // Within the day: the count alone bounds them. Half run on; the others
  // finish in the reverse of their start, a second apart.
  std::vector<std::string> running, finished;
  // Even numbers go to finished and odd ones to running. No job has ended yet, so this loop drops
  // nothing and leaves the count exactly at kJobsKept.
  for (std::size_t i = 0; i < kJobsKept; ++i)
    (i % 2 ? running : finished).push_back(start_job(state, request()));
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
    finish_job(*state, *it, JobState::done, "ok");
    clock.advance(1s);
  }
  // Each of these two starts goes one past the count and pushes out the job with the earliest
  // finishedAt, not the one started first.
  const std::string one = start_job(state, request());
  const std::string two = start_job(state, request());
  EXPECT_EQ(state->jobs.get().size(), kJobsKept);
  // The two that finished first (the last two started) went.
  EXPECT_FALSE(job_by_id(*state, finished.back()));
  EXPECT_FALSE(job_by_id(*state, finished[finished.size() - 2]));
  EXPECT_TRUE(job_by_id(*state, finished.front()));
  EXPECT_TRUE(job_by_id(*state, one));
  for (const auto& id : running) EXPECT_TRUE(job_by_id(*state, id)) << id;

  // Only running jobs left to drop: none goes, the count is passed.
  finish_job(*state, one, JobState::failed, "no");
  finish_job(*state, two, JobState::done, "ok");
  std::vector<std::string> more;
  // Were kJobsKept 6, there would be 3 running jobs and 3 finished ones here. The first three
  // starts replace the finished ones, the next three find nothing to drop, and the count ends at 3
  // + 6 = 9.
  for (std::size_t i = 0; i < kJobsKept; ++i) more.push_back(start_job(state, request()));
  EXPECT_EQ(state->jobs.get().size(), running.size() + more.size());
  for (const auto& id : running) EXPECT_TRUE(job_by_id(*state, id)) << id;
  EXPECT_FALSE(job_by_id(*state, one));
}

TEST_F(JobsTest, PhasesProgressAndFinishing) {
  const std::string id = start_job(state, request());
  set_job_phase(*state, id, JobState::installing, "Installing");
  set_job_progress(*state, id, 0.7f);
  set_job_phase(*state, id, JobState::installing, "Still installing");
  auto job = *job_by_id(*state, id);
  EXPECT_EQ(job.progress, 0.7f);  // same phase keeps the progress
  EXPECT_EQ(job.message, "Still installing");
  // Progress is held within 0 and 1, so values beyond either end land on that end.
  set_job_progress(*state, id, 1.7f);
  EXPECT_EQ(job_by_id(*state, id)->progress, 1.0f);
  set_job_progress(*state, id, -0.2f);
  EXPECT_EQ(job_by_id(*state, id)->progress, 0.0f);
  // The clamping check left progress at 0. It is raised again so that the 0 expected after the
  // failure can only come from finish_job.
  set_job_progress(*state, id, 0.7f);

  finish_job(*state, id, JobState::failed,
             "Your iPhone was disconnected, so plug it back in and try again.");
  job = *job_by_id(*state, id);
  EXPECT_EQ(job.state, JobState::failed);
  EXPECT_EQ(job.progress, 0.0f);
  EXPECT_EQ(job.finishedAt, clock.system_now());
  // A late progress report still lands on the ended job.
  set_job_progress(*state, id, 0.5f);
  EXPECT_EQ(job_by_id(*state, id)->progress, 0.5f);

  const std::string other = start_job(state, request());
  finish_job(*state, other, JobState::done, "Demo is on your iPhone");
  clock.advance(5s);
  // Finishing a job that has already ended is not ignored: finishedAt moves on to the second
  // call's time, 5 s later.
  finish_job(*state, other, JobState::done, "Again");
  job = *job_by_id(*state, other);
  EXPECT_EQ(job.progress, 1.0f);
  EXPECT_EQ(job.finishedAt, clock.system_now());
}

TEST_F(JobsTest, SmallAccessorsAndUnknownIds) {
  const std::string id = start_job(state, request(std::nullopt, "TARGET"));
  set_job_device_udid(*state, id, "FOUND");
  set_job_expires_at(*state, id, kT0);
  set_job_message(*state, id, "Signing");
  // The helper stores the code and hands the sentence back for the caller to pass on. The job's
  // own message is untouched, which is why it still reads "Signing" below, and a later code
  // replaces an earlier one.
  EXPECT_EQ(fail_job_with(*state, id, "phoneFull", "Full."), "Full.");
  EXPECT_EQ(job_by_id(*state, id)->code, "phoneFull");
  EXPECT_EQ(fail_job_free_app_id_limit(*state, id, "Limit."), "Limit.");
  auto job = *job_by_id(*state, id);
  EXPECT_EQ(job.code, "freeAppIdLimit");
  EXPECT_EQ(job.deviceUdid, "FOUND");
  EXPECT_EQ(job.expiresAt, kT0);
  EXPECT_EQ(job.message, "Signing");

  // Setters given an unknown id do nothing; in particular they do not create a job.
  const auto before = state->jobs.get();
  set_job_message(*state, "nope", "x");
  set_job_progress(*state, "nope", 0.5f);
  finish_job(*state, "nope", JobState::done, "x");
  EXPECT_EQ(state->jobs.get().size(), before.size());
  EXPECT_FALSE(job_by_id(*state, "nope"));
}

TEST_F(JobsTest, AFinishedPhoneSideAppInstallMarksTheAppPresentAndWakesTheWaiter) {
  const std::string other = start_job(state, request("one.tolvo.demo", "UDID-1"));
  finish_job(*state, other, JobState::done, "ok");
  EXPECT_FALSE(state->changed.try_consume());
  EXPECT_FALSE(tolvo_app_status(*state, "UDID-1"));

  // The bundle is the right one, but the request names no phone, so there is nothing to note the
  // app against and no one is woken.
  const std::string no_phone = start_job(state, request("one.tolvo.ios"));
  finish_job(*state, no_phone, JobState::done, "ok");
  EXPECT_FALSE(state->changed.try_consume());

  const std::string failed = start_job(state, request("one.tolvo.ios", "UDID-1"));
  finish_job(*state, failed, JobState::failed, "no");
  EXPECT_FALSE(tolvo_app_status(*state, "UDID-1"));

  // An extension's bundle id counts as the app itself, so this finished install leaves a note for
  // the phone.
  const std::string id = start_job(state, request("one.tolvo.ios.widget", "UDID-1"));
  finish_job(*state, id, JobState::done, "ok");
  EXPECT_TRUE(state->changed.try_consume());
  auto note = tolvo_app_status(*state, "UDID-1");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->installed);
  clock.advance(3s);
  EXPECT_EQ(tolvo_app_status(*state, "UDID-1")->age, 3s);
}

TEST_F(JobsTest, PhoneSideAppNotesAreExactPerPhoneAndStaleAtFiveMinutes) {
  set_tolvo_app_status(*state, "UDID-1", false);
  clock.advance(10s);
  // The second note replaces the first and its age starts again from 0, so one phone keeps one
  // entry.
  set_tolvo_app_status(*state, "UDID-1", true);
  auto note = tolvo_app_status(*state, "UDID-1");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->installed);
  EXPECT_EQ(note->age, 0s);
  EXPECT_EQ(state->tolvo_app.get().size(), 1u);
  EXPECT_FALSE(tolvo_app_status(*state, "UDID1"));
  EXPECT_FALSE(tolvo_app_status(*state, "udid-1"));

  // 299.9 s is still fresh and 300 s is not: the limit itself already counts as stale.
  clock.advance(std::chrono::milliseconds(299'900));
  EXPECT_TRUE(is_fresh(*tolvo_app_status(*state, "UDID-1")));
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(is_fresh(*tolvo_app_status(*state, "UDID-1")));
}

// The id must be the app's own or go on with a dot after it. "one.tolvo.iosx" begins with the same
// letters but has no dot there, so it is another app.
TEST(TolvoAppBundleId, ThePhoneSideAppAndItsExtensions) {
  EXPECT_TRUE(install::is_tolvo_app_bundle_id("one.tolvo.ios"));
  EXPECT_TRUE(install::is_tolvo_app_bundle_id("one.tolvo.ios.share"));
  EXPECT_FALSE(install::is_tolvo_app_bundle_id("one.tolvo.iosx"));
  EXPECT_FALSE(install::is_tolvo_app_bundle_id("one.tolvo.io"));
  EXPECT_FALSE(install::is_tolvo_app_bundle_id("one.tolvo.demo"));
}

// Derives from StateTest directly, so the recording hook of JobsTest is not in place.
class JobsWithoutPipelineTest : public StateTest {};

TEST_F(JobsWithoutPipelineTest, AJobThatCannotRunFailsInsteadOfHangingForever) {
  auto state = load();
  // With no task to run, start_job fails the job before it returns, which is why io is never
  // polled here. finishedAt is set as well, so the job can be dropped later like other ended ones.
  const std::string id = start_job(state, request());
  auto job = job_by_id(*state, id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, JobState::failed);
  EXPECT_TRUE(job->finishedAt);
  EXPECT_TRUE(job->code);
  EXPECT_TRUE(state->changed.try_consume());
}

TEST_F(JobsWithoutPipelineTest, AnInstallTaskThatThrowsFailsItsJob) {
  auto state = load();
  state->hooks.with([](StateHooks& h) {
    h.run_install_job = [](std::string, std::shared_ptr<AppState>,
                           install::InstallRequest) -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
      // the plain call of the hook instead of coming out of the running task, which is the case
      // under test.
      co_return;
    };
  });
  const std::string id = start_job(state, request());
  // The coroutine has not begun yet, so nothing has been thrown; the poll below runs it, and the
  // exception turns into a failed job.
  EXPECT_EQ(job_by_id(*state, id)->state, JobState::connecting);
  io.poll();
  EXPECT_EQ(job_by_id(*state, id)->state, JobState::failed);
}

}  // namespace
}  // namespace zovazizor::state
