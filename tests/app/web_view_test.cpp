/*
 * Checks when the web view is made and when it is let go. The first test runs the bare decision
 * through a table of cases. The fixture runs the keeper coroutine on a runtime, with a clock moved
 * by hand and a fake shell that records events. Each step advances the clock and waits until the
 * keeper sleeps again, so the test touches the shell while the keeper is parked.
 */
#include "app/web_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <thread>

#include "app/fake_shell.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/sign_in_status.hpp"

namespace zovazizor::app {
namespace {

using namespace std::chrono_literals;

TEST(WebViewLook, MadeForWorkAndLetGoOnlyAfterTheWholeHiddenIdleStretch) {
  const MonoTime t0{std::chrono::hours(1)};
  const auto limit = kWebViewIdleRelease;
  struct Row {
    const char* what;
    bool has_view, visible, busy;
    MonoTime now;
    // The start of the running idle stretch, or nothing when none runs. Each look returns the
    // value to hand to the next look, which `next_idle_since` checks.
    std::optional<MonoTime> idle_since;
    ViewStep step;
    std::optional<MonoTime> next_idle_since;
  };
  // The limit itself counts as long enough: one second short of it keeps the view, and exactly
  // `limit` releases it.
  const Row rows[] = {
      {"no view, nothing runs", false, false, false, t0, std::nullopt, ViewStep::Keep,
       std::nullopt},
      {"no view, work starts", false, false, true, t0, std::nullopt, ViewStep::Create,
       std::nullopt},
      {"hidden view, idle starts now", true, false, false, t0, std::nullopt, ViewStep::Keep, t0},
      {"hidden view, just short", true, false, false, t0 + limit - 1s, t0, ViewStep::Keep, t0},
      {"hidden view, idle long enough", true, false, false, t0 + limit, t0, ViewStep::Release,
       std::nullopt},
      {"shown view restarts the stretch", true, true, false, t0 + limit, t0, ViewStep::Keep,
       std::nullopt},
      {"work restarts the stretch", true, false, true, t0 + limit, t0, ViewStep::Keep,
       std::nullopt},
  };
  for (const auto& r : rows) {
    const auto look = look_at_view(r.has_view, r.visible, r.busy, r.now, r.idle_since);
    EXPECT_EQ(look.step, r.step) << r.what;
    EXPECT_EQ(look.idle_since, r.next_idle_since) << r.what;
  }
  // A dismissed result must not come back on a new page: the page forgets
  // finished jobs after 10 minutes.
  EXPECT_GT(kWebViewIdleRelease, 10min);
}

// Polls because a runtime thread makes the condition true. The condition is tested before the
// deadline, so one that already holds returns without sleeping.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class WebViewKeeper : public ::testing::Test {
 protected:
  // The coroutine starts in the constructor body, when all members exist, including the state and
  // clock declared at the end.
  WebViewKeeper() {
    asio::co_spawn(runtime.executor(), keep_web_view(shell, state), asio::detached);
  }
  // Joining first means that no runtime thread still uses the shell or the state while the members
  // are destroyed.
  ~WebViewKeeper() override {
    runtime.stop();
    runtime.join();
  }

  // Lets the keeper take one more look, `later` (at least its own wait)
  // after its last.
  void look(Clock::Duration later = kWebViewCheckEvery) {
    // The keeper must be asleep before the clock moves, or the step would not count towards its
    // wait. The second check holds the test until that look is over. A failed ASSERT_TRUE leaves
    // only this helper, not the calling test.
    ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
    clock.advance(later);
    ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
  }
  void set_job(state::JobState s) {
    // Writes the same "job-1" entry each time, so a later call changes that job's state instead of
    // adding another job.
    state->jobs.with([&](auto& jobs) { jobs["job-1"] = state::Job{.id = "job-1", .state = s}; });
  }
  void set_sign_in(std::string_view word) {
    state->sign_in.with([&](state::SignInStatus& s) { s.state = std::string(word); });
  }

  testing::TempDir dir;
  testing::FakeShell shell;
  // After the runtime: the keeper parked on the clock goes with the clock,
  // while the runtime it belongs to still exists.
  Runtime runtime{1, 1};
  ManualClock clock;
  // Built from the folder, the runtime and the clock, so it is declared after them and destroyed
  // before them.
  std::shared_ptr<state::AppState> state = state::load_state(
      dir.path(), runtime.executor(), std::make_shared<platform::MemorySecretStore>(), clock);
};

TEST_F(WebViewKeeper, AHiddenProgramMakesTheViewForAJobAndLetsItGoLongAfter) {
  look(1h);
  EXPECT_THAT(shell.events(), ::testing::IsEmpty()) << "nothing runs: no view is made";

  set_job(state::JobState::downloading);
  look();
  EXPECT_THAT(shell.events(), ::testing::ElementsAre("create view"));

  // Hours of work never let the view go.
  look(3h);
  set_job(state::JobState::done);
  look();
  // The look just before this one saw the finished job and began the stretch. This step ends one
  // check interval short of the limit, and the next look adds that interval and reaches it
  // exactly.
  look(kWebViewIdleRelease - kWebViewCheckEvery);
  EXPECT_THAT(shell.events(), ::testing::ElementsAre("create view"));
  look();
  EXPECT_THAT(shell.events(), ::testing::ElementsAre("create view", "release view"));
  EXPECT_FALSE(shell.has_web_view());
}

TEST_F(WebViewKeeper, ASignInUnderWayKeepsTheViewAndAShownWindowIsNeverLetGo) {
  for (auto word : {state::sign_in_word::kSigningIn, state::sign_in_word::kNeedsCode}) {
    // Takes the view away by hand, so that each of the two words must cause a new one to be made.
    shell.web_view = false;
    set_sign_in(word);
    look();
    EXPECT_TRUE(shell.has_web_view()) << word;
    look(kWebViewIdleRelease * 2);
    EXPECT_TRUE(shell.has_web_view()) << word;
  }
  set_sign_in(state::sign_in_word::kSignedIn);
  shell.visible = true;
  look();
  // Twice the limit passes while the window is shown. None of it may count once the window is
  // hidden.
  look(kWebViewIdleRelease * 2);
  EXPECT_TRUE(shell.has_web_view());
  // Hidden again: the stretch starts at the hiding.
  shell.visible = false;
  look();
  look(kWebViewIdleRelease - kWebViewCheckEvery);
  EXPECT_TRUE(shell.has_web_view());
  look();
  EXPECT_FALSE(shell.has_web_view());
}

}  // namespace
}  // namespace zovazizor::app
