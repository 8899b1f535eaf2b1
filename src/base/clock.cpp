#include "base/clock.hpp"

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

Clock::SystemTime SystemClock::system_now() const {
  return std::chrono::system_clock::now();
}

Clock::SteadyTime SystemClock::steady_now() const {
  return std::chrono::steady_clock::now();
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

// A parked coroutine. The work-tracking executor keeps its io_context from
// running out of work (and returning from run()) while nothing else is
// pending, just as a real timer wait would.
struct Parked {
  Clock::SteadyTime deadline;
  asio::any_io_executor work;
  asio::any_completion_handler<void(error_code)> handler;
};

// Resumes a parked coroutine on its own executor, never on the caller's
// thread: advance() is called from test threads.
void resume(Parked p, error_code ec) {
  auto ex = p.work;
  asio::post(
      ex, [h = std::move(p.handler), work = std::move(p.work), ec]() mutable { std::move(h)(ec); });
}

}  // namespace

struct ManualClock::State {
  mutable std::mutex mutex;
  SystemTime system;
  SteadyTime steady;
  std::uint64_t next_id = 0;
  // Ordered by id, so sleepers with equal deadlines wake in the order they slept.
  std::map<std::uint64_t, Parked> sleepers;
};

namespace {

constexpr auto kManualStart = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);

}  // namespace

ManualClock::ManualClock() : ManualClock(SystemTime(kManualStart)) {}

ManualClock::ManualClock(SystemTime start) : state_(std::make_shared<State>()) {
  state_->system = start;
  // Far from zero so that "deadline minus something" never wraps below the epoch.
  state_->steady = SteadyTime(std::chrono::hours(24 * 365));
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

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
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
    for (auto it = state_->sleepers.begin(); it != state_->sleepers.end();) {
      if (it->second.deadline <= state_->steady) {
        due.push_back(std::move(it->second));
        it = state_->sleepers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : due) resume(std::move(p), {});
}

namespace {

struct SleepCanceller {
  std::weak_ptr<void> owner;
  std::mutex* mutex;
  std::map<std::uint64_t, Parked>* sleepers;
  std::uint64_t id;

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto alive = owner.lock();
    if (!alive) return;
    std::unique_lock lock(*mutex);
    auto it = sleepers->find(id);
    // Already woken by advance(): the wake-up stands.
    if (it == sleepers->end()) return;
    Parked p = std::move(it->second);
    sleepers->erase(it);
    lock.unlock();
    resume(std::move(p), asio::error::operation_aborted);
  }
};

}  // namespace

asio::awaitable<void> ManualClock::sleep_until(SteadyTime deadline) {
  auto state = state_;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [state, deadline](auto handler) {
        asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                                  asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(state->mutex);
        if (deadline <= state->steady) {
          lock.unlock();
          resume(Parked{deadline, std::move(work), std::move(handler)}, {});
          return;
        }
        const auto id = state->next_id++;
        if (slot.is_connected()) {
          slot.template emplace<SleepCanceller>(
              SleepCanceller{std::weak_ptr<void>(state), &state->mutex, &state->sleepers, id});
        }
        state->sleepers.emplace(id, Parked{deadline, std::move(work), std::move(handler)});
      },
      asio::use_awaitable);
}

}  // namespace zovazizor
