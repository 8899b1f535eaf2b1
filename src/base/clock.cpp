#include "base/clock.hpp"

#include "base/parking.hpp"

#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zovazizor {

using boost::system::error_code;

asio::awaitable<void> Clock::sleep_for(Duration d) {
  co_await sleep_until(steady_now() + d);
}

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Clock::SystemTime SystemClock::system_now() const {
  return std::chrono::system_clock::now();
}

Clock::SteadyTime SystemClock::steady_now() const {
  return std::chrono::steady_clock::now();
}

Clock::BootTime SystemClock::boot_now() const {
  return BootClock::now();
}

asio::awaitable<void> SystemClock::sleep_until(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Clock& default_clock() {
  static SystemClock clock;
  return clock;
}

namespace {

// A parked sleeper. The work-counted executor inside keeps its io_context
// from running out of work (and returning from run()) while nothing else is
// pending, just as a real timer wait would.
struct Parked {
  Clock::SteadyTime deadline;
  detail::Waiter waiter;

  Parked(Clock::SteadyTime d, asio::any_io_executor w, detail::ErasedHandler h)
      : deadline(d), waiter(std::move(w), std::move(h)) {}
  Parked(Parked&&) noexcept = default;
  Parked& operator=(Parked&&) noexcept = default;
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
};

void resume(Parked p, error_code ec) {
  detail::resume(std::move(p.waiter), ec);
}

}  // namespace

struct ManualClock::State : detail::ParkingOwner {
  mutable std::mutex mutex;
  SystemTime system;
  SteadyTime steady;
  BootTime boot;
  std::uint64_t next_id = 0;
  // Ordered by id, so sleepers with equal deadlines wake in the order they slept.
  std::map<std::uint64_t, Parked> sleepers;

  void drop_for(asio::execution_context& context) override {
    std::vector<Parked> dropped;
    std::lock_guard lock(mutex);
    for (auto it = sleepers.begin(); it != sleepers.end();) {
      if (it->second.waiter.context == &context) {
        dropped.push_back(std::move(it->second));
        it = sleepers.erase(it);
      } else {
        ++it;
      }
    }
    // Destroyed only after the lock is released (declared before it).
  }
};

namespace {

constexpr auto kManualStart = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);

}  // namespace

ManualClock::ManualClock() : ManualClock(SystemTime(kManualStart)) {}

ManualClock::ManualClock(SystemTime start) : state_(std::make_shared<State>()) {
  state_->system = start;
  // Far from zero so that "deadline minus something" never wraps below the epoch.
  state_->steady = SteadyTime(std::chrono::hours(24 * 365));
  state_->boot = BootTime(std::chrono::hours(24 * 365));
}

ManualClock::~ManualClock() {
  std::map<std::uint64_t, Parked> left;
  {
    std::lock_guard lock(state_->mutex);
    left.swap(state_->sleepers);
  }
  for (auto& [id, p] : left) resume(std::move(p), asio::error::operation_aborted);
}

Clock::SystemTime ManualClock::system_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->system;
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

Clock::BootTime ManualClock::boot_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->boot;
}

void ManualClock::suspend(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  std::lock_guard lock(state_->mutex);
  state_->system += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  state_->boot += d;
}

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

bool ManualClock::has_sleeper_for(Duration from_now) const {
  std::lock_guard lock(state_->mutex);
  const auto deadline = state_->steady + from_now;
  for (const auto& [id, p] : state_->sleepers)
    if (p.deadline == deadline) return true;
  return false;
}

void ManualClock::set_system(SystemTime t) {
  std::lock_guard lock(state_->mutex);
  state_->system = t;
}

void ManualClock::advance(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  std::vector<Parked> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->system += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    state_->steady += d;
    state_->boot += d;
    // Waking goes by deadline; ties in the order the sleepers started.
    std::vector<std::pair<SteadyTime, std::uint64_t>> order;
    for (const auto& [id, p] : state_->sleepers) {
      if (p.deadline <= state_->steady) order.emplace_back(p.deadline, id);
    }
    std::sort(order.begin(), order.end());
    due.reserve(order.size());
    for (const auto& [deadline, id] : order) {
      auto node = state_->sleepers.extract(id);
      due.push_back(std::move(node.mapped()));
    }
  }
  for (auto& p : due) resume(std::move(p), {});
}

asio::awaitable<void> ManualClock::sleep_until(SteadyTime deadline) {
  auto state = state_;
  // Named, not a temporary inside the co_await: g++ 12 destroys a temporary
  // initiation object there twice.
  auto park = [state, deadline](auto handler) {
    asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                              asio::execution::outstanding_work.tracked);
    // Type-erase first: the erased handler puts its own cancellation state
    // into the caller's slot, so our canceller must go into the slot it
    // offers, not the original one (which it would overwrite).
    asio::any_completion_handler<void(error_code)> erased(std::move(handler));
    auto slot = erased.get_cancellation_slot();
    std::unique_lock lock(state->mutex);
    if (deadline <= state->steady) {
      lock.unlock();
      resume(Parked{deadline, std::move(work), std::move(erased)}, {});
      return;
    }
    const auto id = state->next_id++;
    if (slot.is_connected()) {
      slot.template emplace<detail::ParkedCanceller<Parked>>(detail::ParkedCanceller<Parked>{
          std::weak_ptr<void>(state), &state->mutex, &state->sleepers, id});
    }
    auto& parked = state->sleepers.emplace(id, Parked{deadline, std::move(work), std::move(erased)})
                       .first->second;
    auto* context = parked.waiter.context;
    lock.unlock();
    detail::watch_context(*context, state);
  };

  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      park, asio::use_awaitable);
}

}  // namespace zovazizor
