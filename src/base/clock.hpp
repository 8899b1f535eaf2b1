// Injectable time source. Everything that reads the time or waits goes
// through a Clock so that tests can drive time by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace zovazizor {

namespace asio = boost::asio;

// CLOCK_BOOTTIME as a chrono clock: monotonic like the steady clock, but it
// goes on counting while the computer is suspended, which the steady clock on
// Linux does not.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using BootTime = BootClock::time_point;

  virtual ~Clock() = default;

  // Wall time, for timestamps shown or stored.
  virtual SystemTime system_now() const = 0;
  // Monotonic time, for deadlines and intervals.
  virtual SteadyTime steady_now() const = 0;
  // Monotonic time that counts suspended time too, for ages a closed lid must
  // not stop (how old a sign-in is, how long since the last of a kind).
  virtual BootTime boot_now() const = 0;

  // Completes once steady_now() >= deadline. Honours per-operation
  // cancellation (so it can be the losing side of `a || b`); when cancelled it
  // ends like any Asio operation awaited with use_awaitable: by throwing
  // boost::system::system_error(operation_aborted).
  virtual asio::awaitable<void> sleep_until(SteadyTime deadline) = 0;
  asio::awaitable<void> sleep_for(Duration d);
};

// The real clock; waits on an asio::steady_timer of the calling coroutine's
// executor.
class SystemClock final : public Clock {
 public:
  SystemTime system_now() const override;
  SteadyTime steady_now() const override;
  BootTime boot_now() const override;
  asio::awaitable<void> sleep_until(SteadyTime deadline) override;
};

// The process-wide real clock.
Clock& default_clock();

// A clock for tests: time stands still until advance() or set_system().
// advance() wakes exactly the sleepers whose deadline has been reached; each
// resumes on its own executor. Every member is safe to call from any thread,
// also while io_context threads are running the sleepers.
class ManualClock final : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z wall time unless told otherwise.
  ManualClock();
  explicit ManualClock(SystemTime start);
  ~ManualClock() override;

  SystemTime system_now() const override;
  SteadyTime steady_now() const override;
  BootTime boot_now() const override;
  asio::awaitable<void> sleep_until(SteadyTime deadline) override;

  // Moves the wall, steady and boot time forward by d (d >= 0).
  void advance(Duration d);
  // Moves the wall and boot time forward by d (d >= 0) and the steady time
  // not at all, as a computer suspended for d finds them on waking; no
  // sleeper wakes.
  void suspend(Duration d);
  // Sets the wall time only (a clock change); sleepers are not affected.
  void set_system(SystemTime t);
  // Number of sleepers currently waiting; lets a test poll until a task has
  // reached its wait before advancing.
  std::size_t sleeper_count() const;
  // True when some sleeper waits for exactly `from_now` past the current
  // time: tells one wait apart from the others a task may hold.
  bool has_sleeper_for(Duration from_now) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zovazizor
