/*
 * Checks a hand-driven clock, and briefly the real one, through coroutines spawned on an
 * io_context. Most sleeper tests run on one thread in a fixed order: spawn, drain so the coroutine
 * reaches its sleep and is counted, move the clock, then drain again so that whatever woke can
 * run. Futures are read with a zero wait after a drain, so a sleeper that is still parked shows up
 * as a failed check and not as a hang.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async_test_util.hpp"

namespace zovazizor {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::drain;
using testing::poll_until;

// Finishes without suspending, so it wins a `||` against any sleep still pending.
asio::awaitable<void> nothing() {
  co_return;
}

TEST(ManualClock, WakesALongSleeperOnlyAtItsDeadline) {
  asio::io_context io;
  ManualClock clock;
  auto done = asio::co_spawn(io, clock.sleep_for(600s), asio::use_future);
  // No work guard: the parked sleeper itself must keep run() going.
  std::thread runner([&] { io.run(); });

  // The sleeper parks on the runner's thread, so time must not move until it has been counted.
  ASSERT_TRUE(poll_until([&] { return clock.sleeper_count() == 1; }));
  clock.advance(599s);
  EXPECT_EQ(clock.sleeper_count(), 1u);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

  clock.advance(1s);
  // Completion happens on the other thread, hence a wait in real time; run() then has no work left
  // and the join returns.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  runner.join();
}

TEST(ManualClock, AdvancingWakesExactlyTheDueSleepersInDeadlineOrder) {
  asio::io_context io;
  ManualClock clock;
  std::vector<int> woke;
  // Spawned out of deadline order and with a tie, so the order of waking cannot simply be the
  // order of spawning. Each coroutine copies s because it first runs in the drain, after the loop
  // has ended.
  for (int s : {30, 10, 20, 10}) {
    asio::co_spawn(
        io,
        [&, s]() -> asio::awaitable<void> {
          co_await clock.sleep_for(std::chrono::seconds(s));
          woke.push_back(s);
        },
        asio::detached);
  }
  drain(io);
  ASSERT_EQ(clock.sleeper_count(), 4u);

  clock.advance(9s);
  drain(io);
  EXPECT_TRUE(woke.empty());

  // Now at 9 + 11 = 20 s: one step passes both 10 s deadlines and lands exactly on the 20 s one,
  // which counts as due; 30 stays parked.
  clock.advance(11s);
  drain(io);
  EXPECT_EQ(woke, (std::vector<int>{10, 10, 20}));
  EXPECT_EQ(clock.sleeper_count(), 1u);

  clock.advance(10s);
  drain(io);
  EXPECT_EQ(woke, (std::vector<int>{10, 10, 20, 30}));
}

TEST(ManualClock, DeadlineAlreadyPassedCompletesAtOnce) {
  asio::io_context io;
  ManualClock clock;
  auto a = asio::co_spawn(io, clock.sleep_until(clock.steady_now()), asio::use_future);
  auto b = asio::co_spawn(io, clock.sleep_for(-5s), asio::use_future);
  drain(io);
  EXPECT_EQ(a.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(b.wait_for(0s), std::future_status::ready);
}

TEST(ManualClock, SleepLosingARaceIsCancelledAndForgotten) {
  asio::io_context io;
  ManualClock clock;
  auto winner = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        // The result's index names the winner: 0 for the sleep, 1 for nothing(). The losing sleep
        // must also leave the clock's count, though its hour never passes.
        auto r = co_await (clock.sleep_for(1h) || nothing());
        co_return r.index();
      },
      asio::use_future);
  drain(io);
  ASSERT_EQ(winner.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(winner.get(), 1u);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(ManualClock, WallTimeMovesWithAdvanceAndCanBeSetAlone) {
  const auto start = std::chrono::sys_days(std::chrono::year(2026) / 12 / 13);
  ManualClock clock(start);
  const auto steady0 = clock.steady_now();
  EXPECT_EQ(clock.system_now(), start);

  clock.advance(90s);
  EXPECT_EQ(clock.system_now(), start + 90s);
  EXPECT_EQ(clock.steady_now(), steady0 + 90s);

  // A wall-clock change (NTP, the user) leaves monotonic time and its
  // sleepers alone.
  clock.set_system(start - 24h);
  EXPECT_EQ(clock.system_now(), start - 24h);
  EXPECT_EQ(clock.steady_now(), steady0 + 90s);
}

// A suspend moves the wall and boot time only: the steady time and its
// sleepers stand still, as they do on Linux while the lid is closed.
TEST(ManualClock, ASuspendMovesTheBootTimeButNotTheSteadyTime) {
  asio::io_context io;
  ManualClock clock;
  const auto system0 = clock.system_now();
  const auto steady0 = clock.steady_now();
  const auto boot0 = clock.boot_now();
  auto done = asio::co_spawn(io, clock.sleep_for(1h), asio::use_future);
  drain(io);
  ASSERT_EQ(clock.sleeper_count(), 1u);

  // Far longer than the 1 h sleep, so a deadline held against wall or boot time would wake the
  // sleeper here.
  clock.suspend(72h);
  drain(io);
  EXPECT_EQ(clock.system_now(), system0 + 72h);
  EXPECT_EQ(clock.boot_now(), boot0 + 72h);
  EXPECT_EQ(clock.steady_now(), steady0);
  EXPECT_EQ(clock.sleeper_count(), 1u);

  clock.advance(1h);
  drain(io);
  EXPECT_EQ(clock.boot_now(), boot0 + 73h);
  EXPECT_EQ(clock.steady_now(), steady0 + 1h);
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
}

TEST(ManualClock, DestroyingTheClockEndsItsSleepersWithAnAbort) {
  asio::io_context io;
  auto clock = std::make_unique<ManualClock>();
  auto done = asio::co_spawn(io, clock->sleep_for(1h), asio::use_future);
  drain(io);
  clock.reset();
  // Lets the aborted coroutine finish, so its exception reaches the future.
  drain(io);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(done.get(), boost::system::system_error);
}

TEST(SystemClock, SleepsAndCanBeCancelled) {
  asio::io_context io;
  Clock& clock = default_clock();
  const auto before = clock.steady_now();
  auto slept = asio::co_spawn(io, clock.sleep_for(2ms), asio::use_future);
  auto raced = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        auto r = co_await (clock.sleep_for(1h) || nothing());
        co_return r.index();
      },
      asio::use_future);
  // Returns as soon as no work is left, so 20 s is only a ceiling; stopped() below shows that the
  // cancelled 1 h sleep did not keep the context busy.
  io.run_for(20s);
  ASSERT_EQ(slept.wait_for(0s), std::future_status::ready);
  EXPECT_GE(clock.steady_now() - before, 2ms);
  ASSERT_EQ(raced.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(raced.get(), 1u);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace zovazizor
