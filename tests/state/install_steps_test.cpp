// The timed install steps: the limit counts from the step's start, the
// operation is dropped when it passes, and a result ready at the deadline
// wins.
#include "state/install_steps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <latch>
#include <thread>

#include "base/async.hpp"
#include "base/log.hpp"
#include "state/sentences.hpp"

namespace zovazizor::state {
namespace {

using namespace std::chrono_literals;

// One expected row per install step. An empty limit means that the step has no total time limit,
// as for Download, which still has a sentence of its own.
struct StepRow {
  InstallStep step;
  std::string_view name;
  std::optional<std::chrono::seconds> limit;
  std::string_view sentence;
};

TEST(InstallSteps, EachStepHasItsNameLimitAndSentence) {
  const StepRow rows[] = {
      {InstallStep::FindPhone, "FindPhone", 90s, sentence::kFindPhoneTookTooLong},
      {InstallStep::Trust, "Trust", 200s, sentence::kTrustTookTooLong},
      {InstallStep::Download, "Download", std::nullopt, sentence::kDownloadStalled},
      {InstallStep::SignIn, "SignIn", 720s, sentence::kSignInTookTooLong},
      {InstallStep::Sign, "Sign", 600s, sentence::kSignTookTooLong},
      {InstallStep::Copy, "Copy", 900s, sentence::kCopyTookTooLong},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(install_step_name(row.step), row.name);
    EXPECT_EQ(install_step_limit(row.step), row.limit) << row.name;
    EXPECT_EQ(timeout_sentence(row.step), row.sentence) << row.name;
  }
}

// Drives coroutines on one io_context with a manual clock, moving time on
// a second at a time whenever nothing else is ready.
class StepsTest : public ::testing::Test {
 protected:
  // Returns the task's value, or nothing if it hasn't ended when the rounds are used up; an
  // exception from the task is thrown again here. Each round moves the clock by one second at
  // most, so max_seconds * 20 rounds leave room for those that only run handlers.
  template <class T>
  std::optional<T> run(asio::awaitable<T> task, int max_seconds = 2000) {
    std::optional<T> out;
    std::exception_ptr error;
    io.restart();
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      // After an exception the value means nothing, so it is stored only when there was none.
      if (!e) out.emplace(std::move(value));
    });
    bool ended = false;
    for (int i = 0; i < max_seconds * 20 && !ended; ++i) {
      io.restart();
      // Ready handlers run first, then the loop waits up to 2 ms for work coming from another
      // thread. Only when both find nothing does time move, so the clock can't overtake a handler
      // that is due.
      if (io.poll() == 0 && io.run_one_for(2ms) == 0) {
        if (clock.sleeper_count() > 0) clock.advance(1s);
      }
      ended = out.has_value() || error;
    }
    if (error) std::rethrow_exception(error);
    return out;
  }

  // Stands in for an operation that needs how_long on the manual clock and then succeeds with
  // value.
  asio::awaitable<SentenceResult<int>> takes(std::chrono::seconds how_long, int value) {
    co_await clock.sleep_for(how_long);
    co_return value;
  }

  asio::io_context io;
  ManualClock clock;
};

TEST_F(StepsTest, APhoneThatNeeds91SecondsRunsOutOfTheFindPhoneStep) {
  log::Capture logs;
  const auto start = clock.steady_now();
  auto r = run(run_install_step(clock, InstallStep::FindPhone, 90s, takes(91s, 1)));
  // The outer optional tells whether the coroutine ended at all; the inner result tells whether
  // the step succeeded.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), sentence::kFindPhoneTookTooLong);
  // The step ends at its limit of 90 s and doesn't wait for the 91 s that the operation needs.
  EXPECT_EQ(clock.steady_now() - start, 90s);
  // The dropped operation is not left sleeping.
  EXPECT_EQ(clock.sleeper_count(), 0u);
  int lines = 0;
  for (const auto& line : logs.lines())
    if (line.find("WARN install: install step FindPhone ran out of time after 90 s") !=
        std::string::npos)
      ++lines;
  EXPECT_EQ(lines, 1);
}

TEST_F(StepsTest, ASignInOf721SecondsRunsOutAndNamesTheStep) {
  log::Capture logs;
  auto r = run(run_install_step(clock, InstallStep::SignIn, 720s, takes(721s, 1)));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(), sentence::kSignInTookTooLong);
  bool logged = false;
  for (const auto& line : logs.lines())
    logged |= line.ends_with("install step SignIn ran out of time after 720 s");
  EXPECT_TRUE(logged);
}

TEST_F(StepsTest, TheOperationsOwnResultComesBackWithinTheLimit) {
  auto ok = run(run_install_step(clock, InstallStep::FindPhone, 90s, takes(89s, 7)));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, 7);

  auto failing = []() -> asio::awaitable<SentenceResult<int>> {
    co_return std::unexpected(std::string("its own sentence"));
  };
  // An operation that fails by itself keeps its own sentence; the one for a timeout must not
  // replace it.
  auto failed = run(run_install_step(clock, InstallStep::Trust, 200s, failing()));
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error(), "its own sentence");
}

TEST_F(StepsTest, AResultReadyAtTheDeadlineWins) {
  // Both wake at the same advance of the clock.
  for (int i = 0; i < 5; ++i) {
    // The operation and the limit both come due at 90 s. The test repeats this because either
    // could be woken first, and a different value in each round shows that the result belongs to
    // that round.
    auto r = run(run_install_step(clock, InstallStep::FindPhone, 90s, takes(90s, i)));
    ASSERT_TRUE(r && *r) << "round " << i;
    EXPECT_EQ(**r, i);
  }
}

TEST_F(StepsTest, TheLimitCountsFromTheStepsStart) {
  // Moves the clock far past 90 s beforehand. A limit counted from the clock's zero would already
  // have passed when the step starts.
  clock.advance(10'000s);
  auto r = run(run_install_step(clock, InstallStep::FindPhone, 90s, takes(60s, 3)));
  ASSERT_TRUE(r && *r);
}

TEST_F(StepsTest, ATimedOutStepWaitsForItsBlockingWorkToEnd) {
  // The operation is inside pool work that cannot be interrupted when the
  // limit passes: the step's answer comes only after that work ended, and
  // the operation starts no further wait.
  asio::thread_pool pool(1);
  // Holds the pool thread inside the work until the test lets it go, like a blocking call that
  // can't be cancelled.
  std::latch release(1);
  // Atomic because the pool thread writes it and the test's thread reads it.
  std::atomic<bool> work_ended{false};
  auto op = [&]() -> asio::awaitable<SentenceResult<int>> {
    auto work = [&] {
      release.wait();
      work_ended = true;
    };
    co_await run_blocking(pool, std::move(work));
    // Must not be reached once the step has timed out. If it were, the clock would show a sleeper
    // at the end of the test.
    co_await clock.sleep_for(1s);
    co_return 1;
  };
  std::optional<SentenceResult<int>> out;
  io.restart();
  asio::co_spawn(io, run_install_step(clock, InstallStep::Sign, 600s, op()),
                 [&](std::exception_ptr, SentenceResult<int> r) { out = std::move(r); });
  // Waits until the step has set its timer on the clock. Advancing earlier would move time before
  // the limit began to count, and the step would not time out.
  for (int i = 0; i < 1000 && clock.sleeper_count() == 0; ++i) {
    io.restart();
    io.poll();
    std::this_thread::sleep_for(1ms);
  }
  clock.advance(600s);
  // Gives a wrong early answer about 50 ms to appear before the check that there is none.
  for (int i = 0; i < 50; ++i) {
    io.restart();
    io.poll();
    std::this_thread::sleep_for(1ms);
  }
  // EXPECT and not ASSERT: returning here would leave the latch closed, and the pool's destructor
  // would wait for its blocked thread without end.
  EXPECT_FALSE(out) << "answered while its pool work still ran";
  release.count_down();
  // Real time is needed now, as the pool thread has to finish and post back. The loop gives up
  // after about 10 seconds.
  for (int i = 0; i < 5000 && !out; ++i) {
    io.restart();
    io.run_one_for(2ms);
  }
  ASSERT_TRUE(out);
  EXPECT_TRUE(work_ended);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error(), sentence::kSignTookTooLong);
  EXPECT_EQ(clock.sleeper_count(), 0u) << "the dropped operation waited on after its pool work";
  pool.join();
}

TEST_F(StepsTest, TheCheckGetsThirtySeconds) {
  auto check = [this](std::chrono::seconds d) -> asio::awaitable<bool> {
    co_await clock.sleep_for(d);
    co_return true;
  };
  // 29 and 31 seconds lie on either side of the 30 second limit. The outer optional again means
  // that the coroutine ended; an empty inner one means that the check ran out of time, which is
  // reported without a sentence.
  auto in_time = run(with_check_timeout(clock, check(29s)));
  ASSERT_TRUE(in_time);
  EXPECT_EQ(*in_time, std::optional<bool>(true));
  auto late = run(with_check_timeout(clock, check(31s)));
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, std::nullopt);
}

}  // namespace
}  // namespace zovazizor::state
