/*
 * Checks the shared lock for coroutines: readers hold it together, a writer holds it alone, and
 * requests are served in the order they were made. The first two tests run on one thread, where
 * draining the context after each change gives the coroutines their turn and keeps the order
 * fixed. The last one mixes readers and writers on several threads and looks for overlaps and lost
 * updates.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "async_test_util.hpp"
#include "base/async.hpp"

namespace zovazizor {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::drain;

// Each task takes the lock (shared or not), notes its name, and holds the
// lock until its gate is raised.
struct Tasks {
  asio::io_context io;
  AsyncSharedMutex mutex;
  std::vector<std::string> entered;
  // Held by pointer because each coroutine and each caller of `spawn` keeps the address of its
  // gate, which must not move when the vector grows.
  std::vector<std::unique_ptr<Signal>> gates;

  // Drains before returning, so the task has by then either entered or joined the queue. The order
  // of the calls is therefore the order of the lock requests.
  Signal& spawn(std::string name, bool shared) {
    gates.push_back(std::make_unique<Signal>());
    Signal* gate = gates.back().get();
    asio::co_spawn(
        io,
        [this, name, shared, gate]() -> asio::awaitable<void> {
          // Not a conditional around co_await: g++ 12 destroys its result twice.
          AsyncSharedMutex::Guard guard;
          if (shared)
            guard = co_await mutex.lock_shared();
          else
            guard = co_await mutex.lock();
          entered.push_back(name);
          // The guard lives in the coroutine's frame, so the lock is given back when the gate is
          // raised and the coroutine ends.
          co_await gate->wait();
        },
        asio::detached);
    drain(io);
    return *gate;
  }
};

TEST(AsyncSharedMutex, ReadersShareAndRequestsAreServedInOrder) {
  Tasks t;
  Signal& r1 = t.spawn("r1", true);
  Signal& r2 = t.spawn("r2", true);
  EXPECT_EQ(t.entered, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(t.mutex.readers(), 2u);

  // A writer waits for the readers, and holds back the readers asking after it.
  Signal& w1 = t.spawn("w1", false);
  t.spawn("r3", true);
  t.spawn("r4", true);
  Signal& w2 = t.spawn("w2", false);
  EXPECT_EQ(t.entered.size(), 2u);
  // Only readers hold the lock, but a new one may not overtake the waiting writer, not even by
  // trying. The four in the queue are w1, r3, r4 and w2.
  EXPECT_FALSE(t.mutex.try_lock_shared().has_value());
  EXPECT_EQ(t.mutex.waiting(), 4u);

  r1.raise();
  drain(t.io);
  EXPECT_EQ(t.entered.size(), 2u);  // one reader still holds it
  r2.raise();
  drain(t.io);
  EXPECT_EQ(t.entered.back(), "w1");
  EXPECT_TRUE(t.mutex.has_writer());

  // The two readers behind the writer get the lock together; the second
  // writer waits for both of them.
  w1.raise();
  drain(t.io);
  EXPECT_EQ(t.entered, (std::vector<std::string>{"r1", "r2", "w1", "r3", "r4"}));
  EXPECT_EQ(t.mutex.readers(), 2u);
  // Gates are numbered in spawn order from 0, so 3 and 4 belong to r3 and r4.
  t.gates[3]->raise();
  t.gates[4]->raise();
  drain(t.io);
  EXPECT_EQ(t.entered.back(), "w2");
  w2.raise();
  drain(t.io);
  EXPECT_FALSE(t.mutex.has_writer());
  EXPECT_EQ(t.mutex.readers(), 0u);
  EXPECT_TRUE(t.mutex.try_lock().has_value());
}

TEST(AsyncSharedMutex, AnAbandonedWriterAtTheHeadLetsTheReadersBehindItIn) {
  asio::io_context io;
  ManualClock clock;
  AsyncSharedMutex mutex;
  auto reader = mutex.try_lock_shared();
  ASSERT_TRUE(reader.has_value());

  auto impatient = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        // The result's index names the winner: 0 for the lock, 1 for the time limit.
        auto r = co_await (mutex.lock() || clock.sleep_for(5s));
        co_return r.index();
      },
      asio::use_future);
  bool second_reader_in = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock_shared();
        second_reader_in = true;
      },
      asio::detached);
  drain(io);
  EXPECT_FALSE(second_reader_in);  // behind the waiting writer

  clock.advance(5s);
  drain(io);
  ASSERT_EQ(impatient.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(impatient.get(), 1u);
  // The first reader still holds its lock here. The writer's leaving the queue must by itself let
  // the next reader in, with no release to set it off.
  EXPECT_TRUE(second_reader_in);
  reader.reset();
  // The second reader's coroutine has already ended and given its share back, so only the first
  // one was left to release.
  EXPECT_EQ(mutex.readers(), 0u);
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_FALSE(mutex.has_writer());
}

TEST(AsyncSharedMutex, WritersExcludeEveryoneAcrossThreads) {
  Runtime rt(4, 1);
  AsyncSharedMutex mutex;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  long counter = 0;  // changed only under the write lock
  constexpr int kTasks = 8;
  constexpr int kRounds = 150;

  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(asio::co_spawn(
        rt.executor(),
        [&, t]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto ex = co_await asio::this_coro::executor;
            // Any 150 rounds in a row hold exactly 50 multiples of 3, whatever `t` adds. Eight
            // tasks thus write 8 * 50 = 400 times, which equals kTasks * kRounds / 3.
            if ((i + t) % 3 == 0) {
              auto guard = co_await mutex.lock();
              // Both sides enter their own count before they read the other's, so when a reader
              // and a writer overlap, at least one of them notices.
              if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
              const long before = counter;
              // Suspending between the read and the write gives a second writer the chance to slip
              // in, and its increment would then be lost from `counter`.
              co_await asio::post(ex, asio::use_awaitable);
              counter = before + 1;
              writers.fetch_sub(1);
            } else {
              auto guard = co_await mutex.lock_shared();
              readers.fetch_add(1);
              if (writers.load() != 0) broken = true;
              co_await asio::post(ex, asio::use_awaitable);
              readers.fetch_sub(1);
            }
          }
        },
        asio::use_future));
  }
  // The limit turns a deadlock or a lost wake-up into a failure instead of a test that hangs.
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(counter, kTasks * kRounds / 3);
  EXPECT_EQ(mutex.readers(), 0u);
  EXPECT_FALSE(mutex.has_writer());
}

}  // namespace
}  // namespace zovazizor
