/*
 * Checks the coroutine tools: blocking work on a pool, signals, the mutex, time limits and the
 * runtime. Most tests spawn a coroutine and collect its result through a future. With a bare
 * io_context the test usually drains it on its own thread and moves a manual clock, so every step
 * happens in a known order. With a Runtime other threads do the work, and the test waits with a
 * generous limit. Where an operation races a sleep, index 0 means the operation won and 1 means
 * the time ran out.
 */
#include "base/async.hpp"
#include "base/stoppable_blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "async_test_util.hpp"

namespace zovazizor {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::drain;
using testing::poll_until;

// Asks without blocking. The future must still be valid, so this has to come before get(), which
// empties it.
template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

// ---- run_blocking

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime rt(1, 2);
  auto f = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<std::pair<bool, bool>> {
        const auto io_thread = std::this_thread::get_id();
        std::thread::id worker;
        auto value = co_await run_blocking(rt.blocking_pool(), [&] {
          // Writing to a local of the coroutine is sound here, because its frame stays suspended
          // until the work has returned.
          worker = std::this_thread::get_id();
          return std::make_unique<int>(42);  // move-only results pass through
        });
        EXPECT_EQ(*value, 42);
        // Evaluated after the await, so the second value tells where the coroutine was resumed,
        // not where it began.
        co_return std::pair{worker != io_thread,
                            rt.context().get_executor().running_in_this_thread()};
      },
      asio::use_future);
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  const auto [on_pool, back_home] = f.get();
  EXPECT_TRUE(on_pool);
  EXPECT_TRUE(back_home);
}

TEST(RunBlocking, KeepsABareIoContextRunningWhileThePoolWorks) {
  // No work guard: only the pending blocking call keeps run() going.
  asio::io_context io;
  asio::thread_pool pool(1);
  std::promise<void> release;
  // Shared so that the lambda can hold a copy. It keeps the work blocked on the pool until the
  // test sets `release`.
  auto gate = release.get_future().share();
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        auto work = [gate] {
          gate.wait();
          return 7;
        };
        co_return co_await run_blocking(pool, std::move(work));
      },
      asio::use_future);
  // If the pending call did not count as work, run() could return at once, nothing would resume
  // the coroutine and the wait below would time out.
  std::thread runner([&] { io.run(); });
  EXPECT_FALSE(ready(f));
  release.set_value();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
  // run() returns by itself once the coroutine has ended and no work is left, so this join needs
  // no stop.
  runner.join();
  pool.join();
}

TEST(RunBlocking, ExceptionsBecomeErrorsOrReachTheCaller) {
  Runtime rt(1, 1);
  // The same exception takes two routes. A callable returning Result gets it as an error value,
  // while one returning a plain int has no place for an error, so the exception reaches whoever
  // awaits the call.
  auto as_result = asio::co_spawn(
      rt.executor(),
      run_blocking(rt.blocking_pool(),
                   []() -> Result<int> { throw std::runtime_error("disk on fire"); }),
      asio::use_future);
  auto plain = asio::co_spawn(
      rt.executor(),
      run_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("no result"); }),
      asio::use_future);
  // Covers a callable that returns nothing.
  auto nothing =
      asio::co_spawn(rt.executor(), run_blocking(rt.blocking_pool(), [] {}), asio::use_future);

  ASSERT_EQ(as_result.wait_for(20s), std::future_status::ready);
  const Result<int> r = as_result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().one_line().find("disk on fire"), std::string::npos);

  ASSERT_EQ(plain.wait_for(20s), std::future_status::ready);
  EXPECT_THROW(plain.get(), std::runtime_error);

  ASSERT_EQ(nothing.wait_for(20s), std::future_status::ready);
  EXPECT_NO_THROW(nothing.get());
}

// The work watches its stop: the caller's cancellation (a step's time
// limit) requests it, and the caller resumes once the work has returned.
TEST(RunBlocking, StoppableWorkIsStoppedWhenItsCallerIsCancelled) {
  Runtime rt(1, 2);
  std::atomic<bool> started{false};
  auto work = [&](std::stop_token stop) {
    started = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds, so the wait ends only by the stop or after 30 s, and the result
    // says whether a stop was requested. The 30 s are longer than the 20 s allowed below, so work
    // that is not stopped fails the test.
    return cv.wait_for(lock, stop, 30s, [] { return false; }) || stop.stop_requested();
  };
  asio::cancellation_signal cancel;
  auto stopped = asio::co_spawn(rt.executor(), run_blocking_stoppable(rt.blocking_pool(), work),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // The work must be running first, otherwise the cancellation might arrive before there is
  // anything to stop.
  ASSERT_TRUE(poll_until([&] { return started.load(); }));
  // Emitted on the runtime's single context thread, because a cancellation signal must not be used
  // at the same time as the coroutine it is bound to.
  asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());

  // Not cancelled, the work is never stopped.
  auto unstopped = asio::co_spawn(
      rt.executor(),
      run_blocking_stoppable(rt.blocking_pool(),
                             [](std::stop_token stop) { return stop.stop_requested(); }),
      asio::use_future);
  ASSERT_EQ(unstopped.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(unstopped.get());
}

// ---- Signal

TEST(Signal, RaisesWhileNobodyWaitsCoalesceIntoOneWake) {
  asio::io_context io;
  ManualClock clock;
  // The raises come before anyone waits, so the signal has to remember them, as one pending wake
  // and not as three.
  Signal signal(io.get_executor());
  signal.raise();
  signal.raise();
  signal.raise();

  int wakes = 0;
  auto second = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        co_await signal.wait();
        ++wakes;
        // Nothing is left pending: this wait only ends by the time limit.
        auto r = co_await (signal.wait() || clock.sleep_for(1s));
        if (r.index() == 0) ++wakes;
        co_return r.index();
      },
      asio::use_future);
  drain(io);
  // The first wait took the one pending wake. The second is still open, held only by its time
  // limit.
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(ready(second));

  clock.advance(1s);
  drain(io);
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(second.get(), 1u);
  EXPECT_EQ(wakes, 1);

  // The abandoned wait took nothing with it: a new raise is kept for later.
  signal.raise();
  EXPECT_TRUE(signal.try_consume());
  // The first call took the raise, so nothing is left for this one.
  EXPECT_FALSE(signal.try_consume());
}

TEST(Signal, OneRaiseWakesOneOfSeveralWaiters) {
  asio::io_context io;
  Signal signal(io.get_executor());
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await signal.wait();
          ++woken;
        },
        asio::detached);
  }
  drain(io);
  ASSERT_EQ(woken, 0);
  // Three coroutines wait, and each raise may free just one of them, so the count goes 1, 2, 3.
  for (int expected = 1; expected <= 3; ++expected) {
    signal.raise();
    drain(io);
    EXPECT_EQ(woken, expected);
  }
}

TEST(Signal, RaisesFromAnotherThreadAreNeverLost) {
  Runtime rt(2, 1);
  Signal ping(rt.executor());
  std::atomic<int> seen{0};
  constexpr int kRounds = 500;
  auto done = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          // A raise may arrive after the count below went up but before this wait begins again. It
          // must be kept for the wait, or the round would never end.
          co_await ping.wait();
          ++seen;
        }
      },
      asio::use_future);
  for (int i = 0; i < kRounds; ++i) {
    ping.raise();
    // Waits for each raise to be seen before making the next one. Raises can merge, and two merged
    // into one would leave the coroutine short of its 500 wakes.
    ASSERT_TRUE(poll_until([&] { return seen.load() == i + 1; })) << "round " << i;
  }
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
}

// ---- AsyncMutex

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  asio::io_context io;
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());

  std::vector<int> order;
  // The lock is already held, so all five must queue. They are spawned in order on one context,
  // which makes 0 to 4 the order of asking.
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
          // Hold it across a suspension so the next waiter has to wait.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        },
        asio::detached);
  }
  drain(io);
  EXPECT_TRUE(order.empty());

  first->unlock();
  // Handed straight to the first waiter: a late comer cannot barge in.
  EXPECT_FALSE(mutex.try_lock().has_value());
  drain(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // The last waiter's guard goes with its coroutine, and with nobody behind it the mutex ends up
  // free.
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndAwaits) {
  Runtime rt(4, 1);
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long counter = 0;  // deliberately unsynchronised: the mutex is the only guard
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;

  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto guard = co_await mutex.lock();
            // fetch_add returns the value from before, so anything but 0 means that another task
            // is inside as well.
            if (inside.fetch_add(1) != 0) overlap = true;
            // The read and the write are split by a suspension on purpose. Two tasks inside at
            // once could both read the same value, and one increment would be lost from the
            // expected 8 * 200 = 1600.
            const long before = counter;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = before + 1;
            inside.fetch_sub(1);
          }
        },
        asio::use_future));
  }
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, GuardsMoveAndReleaseOnce) {
  AsyncMutex mutex;
  {
    auto g = mutex.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    // Moving takes the lock along and leaves `g` filled with a guard that owns nothing. The mutex
    // is then freed when `moved` goes out of scope.
    AsyncMutex::Guard moved = std::move(*g);
    EXPECT_FALSE(g->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    g.reset();  // the empty guard releases nothing
    EXPECT_TRUE(mutex.is_locked());
  }
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, AbandonedWaitLeavesTheQueue) {
  asio::io_context io;
  ManualClock clock;
  AsyncMutex mutex;
  // Held throughout the time limit, so the first waiter can only give up, with the second one
  // queued behind it.
  auto holder = mutex.try_lock();

  auto impatient = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        auto r = co_await (mutex.lock() || clock.sleep_for(5s));
        co_return r.index();
      },
      asio::use_future);
  bool patient_got_it = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        patient_got_it = true;
      },
      asio::detached);
  drain(io);

  clock.advance(5s);
  drain(io);
  ASSERT_TRUE(ready(impatient));
  EXPECT_EQ(impatient.get(), 1u);

  // The lock must go to the waiter still in the queue. If the abandoned entry were still at the
  // head, the lock would be handed to nobody and the second waiter would never get it.
  holder.reset();
  drain(io);
  EXPECT_TRUE(patient_got_it);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, LockHandedOverDuringCancellationIsNotLeaked) {
  // Both orders of "the holder releases" and "the time limit passes" within
  // the same turn: whichever side wins, the lock ends up free.
  for (bool release_first : {true, false}) {
    asio::io_context io;
    ManualClock clock;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    auto raced = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::size_t> {
          auto r = co_await (mutex.lock() || clock.sleep_for(5s));
          co_return r.index();
        },
        asio::use_future);
    drain(io);
    // There is no drain between the two steps, so the coroutine sees both events only when it next
    // runs.
    if (release_first) {
      holder.reset();
      clock.advance(5s);
    } else {
      clock.advance(5s);
      holder.reset();
    }
    drain(io);
    ASSERT_TRUE(ready(raced)) << release_first;
    // The first event wins. In the release-first case the race's result holds the guard, which
    // frees the lock when the coroutine ends; in the other case no guard may keep it.
    EXPECT_EQ(raced.get(), release_first ? 0u : 1u);
    EXPECT_FALSE(mutex.is_locked()) << release_first;
  }
}

// ---- with_timeout

struct FrameProbe {
  // Placed in a coroutine's frame, it sets the flag when that frame finishes or is destroyed, so a
  // test can tell that an operation ended even if it never reached its co_return. The flag must
  // outlive the frame.
  bool* ended;
  ~FrameProbe() { *ended = true; }
};

// Takes both arguments by reference, so the caller's signal and flag must live until the coroutine
// is gone.
asio::awaitable<Result<int>> wait_for_value(Signal& signal, bool& ended) {
  FrameProbe probe{&ended};
  co_await signal.wait();
  co_return 7;
}

TEST(WithTimeout, GivesTimeoutErrorAndEndsTheSlowOperation) {
  asio::io_context io;
  ManualClock clock;
  Signal signal(io.get_executor());
  bool op_ended = false;
  auto f = asio::co_spawn(
      io, with_timeout(clock, 600s, wait_for_value(signal, op_ended), "waiting for the phone"),
      asio::use_future);
  drain(io);
  // One second short of the 600 s limit must change nothing; the next second reaches it exactly
  // and ends the wait.
  clock.advance(599s);
  drain(io);
  EXPECT_FALSE(ready(f));

  clock.advance(1s);
  drain(io);
  ASSERT_TRUE(ready(f));
  const Result<int> r = f.get();
  ASSERT_FALSE(r.has_value());
  const auto* timeout = r.error().find<TimeoutError>();
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->what, "waiting for the phone");
  // The slow operation's frame is already gone when the caller has its error, so it cannot go on
  // working in the background.
  EXPECT_TRUE(op_ended);
  // The cancelled operation no longer waits on the signal.
  signal.raise();
  EXPECT_TRUE(signal.try_consume());
}

TEST(WithTimeout, PassesResultsAndErrorsThroughInTime) {
  asio::io_context io;
  ManualClock clock;
  Signal signal(io.get_executor());
  bool op_ended = false;
  auto value = asio::co_spawn(
      io, with_timeout(clock, 10s, wait_for_value(signal, op_ended), "value"), asio::use_future);
  // This operation ends at once with an error of its own. It must arrive as that IoError, not
  // replaced by or wrapped in a timeout. The lambda captures nothing, so the coroutine does not
  // depend on the temporary closure.
  auto failing = asio::co_spawn(
      io,
      with_timeout(
          clock, 10s,
          []() -> asio::awaitable<Result<int>> {
            co_return fail(IoError{std::make_error_code(std::errc::io_error), "reading"});
          }(),
          "failing"),
      asio::use_future);
  drain(io);
  signal.raise();
  drain(io);

  ASSERT_TRUE(ready(value));
  const Result<int> v = value.get();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);
  ASSERT_TRUE(ready(failing));
  const Result<int> r = failing.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find<IoError>(), nullptr);
  EXPECT_EQ(r.error().find<TimeoutError>(), nullptr);
  // Neither timer is left behind.
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(WithTimeout, AnEscapingExceptionFailsAtOnce) {
  asio::io_context io;
  ManualClock clock;
  auto f = asio::co_spawn(io,
                          with_timeout(
                              clock, 1h,
                              []() -> asio::awaitable<Result<int>> {
                                throw std::runtime_error("parser exploded");
                                // Never reached, but the co_return makes the lambda a coroutine.
                                // Without it, the exception would be thrown while the arguments
                                // are being built, before with_timeout is involved.
                                co_return 1;
                              }(),
                              "parsing"),
                          asio::use_future);
  drain(io);
  // The clock has not moved, so the result can only come from the exception and not from the
  // one-hour limit.
  ASSERT_TRUE(ready(f));
  const Result<int> r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().one_line().find("parser exploded"), std::string::npos);
  EXPECT_EQ(r.error().find<TimeoutError>(), nullptr);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(WithTimeout, WorksForOperationsWithoutResult) {
  asio::io_context io;
  ManualClock clock;
  Signal signal(io.get_executor());
  // A plain wait has no value to give, so with_timeout reports success or the timeout as a Status.
  auto in_time =
      asio::co_spawn(io, with_timeout(clock, 5s, signal.wait(), "first"), asio::use_future);
  drain(io);
  signal.raise();
  drain(io);
  ASSERT_TRUE(ready(in_time));
  EXPECT_TRUE(in_time.get().has_value());

  // Uses the same signal again. The first wait took its raise, so nothing is pending and only the
  // clock can end this one.
  auto too_late =
      asio::co_spawn(io, with_timeout(clock, 5s, signal.wait(), "second"), asio::use_future);
  drain(io);
  clock.advance(5s);
  drain(io);
  ASSERT_TRUE(ready(too_late));
  const Status s = too_late.get();
  ASSERT_FALSE(s.has_value());
  ASSERT_NE(s.error().find<TimeoutError>(), nullptr);
  EXPECT_EQ(s.error().find<TimeoutError>()->what, "second");
}

TEST(Runtime, StopsAndJoinsWithWorkPending) {
  auto rt = std::make_unique<Runtime>(3, 2);
  std::atomic<bool> started{false};
  asio::co_spawn(
      rt->executor(),
      [&]() -> asio::awaitable<void> {
        started = true;
        // Sleeps on the real clock for far longer than the test may take, so join() can only
        // return if stopping does not wait for pending work.
        co_await default_clock().sleep_for(1h);
      },
      asio::detached);
  ASSERT_TRUE(poll_until([&] { return started.load(); }));
  rt->stop();
  rt->join();
  // Destroys the runtime while `started`, which the coroutine refers to, still exists.
  rt.reset();
}

// Races whose two sides end at the same moment, many at once on a runtime of
// several threads. Each tree runs on a strand of its own; off one, the
// winner's cancellation of the loser could reach a handler the loser's thread
// had just destroyed (the sanitizers stop the test when that happens).
TEST(Runtime, RacesOnTheirOwnStrandEndCleanly) {
  constexpr int kTrees = 32;
  constexpr int kRounds = 150;
  Runtime rt(4, 1);
  auto tree = []() -> asio::awaitable<int> {
    int timers_won = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto ex = co_await asio::this_coro::executor;
      // Both timers are due at once, so the loser has often finished by the time the winner
      // cancels it.
      asio::steady_timer first(ex, 0ms);
      asio::steady_timer second(ex, 0ms);
      auto timers = co_await (first.async_wait(asio::use_awaitable) ||
                              second.async_wait(asio::use_awaitable));
      // The index is 0 or 1 whichever timer wins, so each finished round adds one. The sum counts
      // completed races and must reach 150 per tree.
      timers_won += timers.index() <= 1;
      // The same kind of race between two posted handlers. Its result does not matter, only that
      // it ends cleanly.
      co_await (asio::post(ex, asio::use_awaitable) || asio::post(ex, asio::use_awaitable));
    }
    co_return timers_won;
  };
  std::vector<std::future<int>> trees;
  for (int i = 0; i < kTrees; ++i)
    trees.push_back(asio::co_spawn(own_strand(rt.executor()), tree(), asio::use_future));
  for (auto& t : trees) {
    ASSERT_EQ(t.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(t.get(), kRounds);
  }
}

// Parks one coroutine each on the clock, the mutex and the signal, then destroys the context
// before these three. The mutex is held from outside so that its coroutine really has to wait.
TEST(Parking, AnIoContextMayEndBeforeTheClockMutexAndSignal) {
  ManualClock clock;
  AsyncMutex mutex;
  Signal signal;
  auto held = mutex.try_lock();
  {
    asio::io_context io;
    auto sleeping = [&]() -> asio::awaitable<void> { co_await clock.sleep_for(1h); };
    auto locking = [&]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); };
    auto waiting = [&]() -> asio::awaitable<void> { co_await signal.wait(); };
    asio::co_spawn(io, sleeping, asio::detached);
    asio::co_spawn(io, locking, asio::detached);
    asio::co_spawn(io, waiting, asio::detached);
    drain(io);
    EXPECT_EQ(clock.sleeper_count(), 1u);
  }
  // The context's end took its parked coroutines along.
  EXPECT_EQ(clock.sleeper_count(), 0u);
  // Each of the three is now used once more. None may reach for a coroutine that is gone: the
  // release must leave the mutex free instead of handing it to a vanished waiter, and the raise
  // must stay pending until it is consumed.
  clock.advance(2h);
  held.reset();
  EXPECT_FALSE(mutex.is_locked());
  signal.raise();
  EXPECT_TRUE(signal.try_consume());
}

}  // namespace
}  // namespace zovazizor
