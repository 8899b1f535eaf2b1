// The timed waits of an install: each named step has its own limit and its
// own sentence, so that a job that hangs ends saying which wait failed.
//
// Here in the shared state rather than in the pipeline because the phone
// pairing runs the Trust step itself and the device layer cannot reach up to
// the install pipeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.hpp"

namespace zovazizor::state {

// A value, or the one user sentence that says why there is none.
template <class T>
using SentenceResult = std::expected<T, std::string>;

// In install order; the index is the order.
enum class InstallStep : std::uint8_t { FindPhone, Trust, Download, SignIn, Sign, Copy };

// The step's name as log lines write it ("FindPhone", ...).
std::string_view install_step_name(InstallStep step);
// The step's limit; none for Download, which is bounded by silence instead.
std::optional<std::chrono::seconds> install_step_limit(InstallStep step);
// The sentence a step ends the install with when its time runs out.
std::string_view timeout_sentence(InstallStep step);

// How long the check that an app is on the phone may take.
inline constexpr std::chrono::seconds kCheckTimeout{30};

// How long an operation dropped at its deadline gets to end. One still
// running by then is stuck in work that cannot be interrupted (blocking
// work on the pool); its install is ended without waiting for it.
inline constexpr std::chrono::seconds kStuckGrace{5};

// The install under the gate hears here of a step of its own whose time ran
// out while the step's operation could not be dropped, and ends its job then
// rather than when that operation returns. Thread-safe.
class StuckSteps {
 public:
  using Handler = std::function<void(InstallStep)>;

  // `handler` is the current one while the returned hold lives.
  [[nodiscard]] std::shared_ptr<void> hold(Handler handler);
  // For one run of `step`: calls the handler that is current now, if it is
  // still held then. A step of an install that was ended and let go of the
  // gate never reaches the handler of the install after it.
  std::function<void()> for_step(InstallStep step) const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<Handler> current_;
};

namespace detail {

bool is_cancellation(std::exception_ptr e);
void log_step_timeout(InstallStep step, Clock::Duration limit);

// What run_until knows of its operation once the deadline has passed: the
// watch for an operation that does not end after being dropped. Touched
// only on run_until's executor.
struct StuckWatch {
  std::function<void()> when_stuck;
  bool op_ended = false;
  bool watching = false;
  bool finished = false;
  asio::cancellation_signal cancel;
};

// Runs op; its result, or none when it ended by an exception. Notes the
// clock's reading when op ended.
template <class R>
asio::awaitable<std::optional<R>> run_capturing(asio::awaitable<R> op, std::exception_ptr& error,
                                                Clock& clock, Clock::SteadyTime& ended_at,
                                                StuckWatch& watch) {
  try {
    std::optional<R> result(co_await std::move(op));
    ended_at = clock.steady_now();
    watch.op_ended = true;
    co_return result;
  } catch (...) {
    error = std::current_exception();
  }
  watch.op_ended = true;
  co_return std::nullopt;
}

// Sleeps until the deadline (a cancelled sleep just ends); once it passed
// and a stuck handler is given, starts the watch that calls it when the
// operation has still not ended `kStuckGrace` later.
asio::awaitable<void> deadline_then_watch(Clock& clock, Clock::SteadyTime deadline,
                                          std::shared_ptr<StuckWatch> watch);
// Ends the watch, if it runs.
void stop_watch(StuckWatch& watch);
// Throws operation_aborted when `cancelled` holds any cancellation.
void throw_if_abandoned(asio::cancellation_type cancelled);

}  // namespace detail

// Runs op until `deadline`. When the deadline comes first op is cancelled and
// waited for (blocking work it started finishes before this returns, so
// nothing is left writing into files the caller then removes), and the
// result is none. A result op had ready by the deadline wins; one that came
// later (from work that could not be interrupted) does not.
// When op has still not ended `kStuckGrace` after the deadline, `when_stuck`
// (if given) is called once, on this coroutine's executor, while this keeps
// waiting: the caller's owner can then give up on it without waiting.
// An exception from op (other than its own cancellation) reaches the caller.
// When the calling coroutine itself was cancelled meanwhile (its owner gave
// up on it), this throws operation_aborted once op has ended, whatever op
// gave: nothing after an abandoned wait may act on a job that has ended.
template <class R>
asio::awaitable<std::optional<R>> run_until(Clock& clock, Clock::SteadyTime deadline,
                                            asio::awaitable<R> op,
                                            std::function<void()> when_stuck = {}) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  std::exception_ptr op_error;
  Clock::SteadyTime ended_at{};
  auto watch = std::make_shared<detail::StuckWatch>();
  watch->when_stuck = std::move(when_stuck);
  auto guarded = detail::run_capturing(std::move(op), op_error, clock, ended_at, *watch);
  auto timer = detail::deadline_then_watch(clock, deadline, watch);
  auto op_task = asio::co_spawn(executor, std::move(guarded), asio::deferred);
  auto timer_task = asio::co_spawn(executor, std::move(timer), asio::deferred);
  auto group = ex::make_parallel_group(std::move(op_task), std::move(timer_task));
  auto [order, e_op, result, e_timer] =
      co_await group.async_wait(ex::wait_for_one(), asio::use_awaitable);
  (void)e_timer;
  detail::stop_watch(*watch);
  asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
  detail::throw_if_abandoned(own.cancelled());
  if (e_op) std::rethrow_exception(e_op);
  // Work that cannot be interrupted may end after the deadline: its result
  // then comes too late.
  if (result && (order[0] == 0 || ended_at <= deadline)) co_return std::move(result);
  if (op_error && !(order[0] == 1 && detail::is_cancellation(op_error)))
    std::rethrow_exception(op_error);
  co_return std::nullopt;
}

// Runs one install step's operation under its limit, counted from now. When
// the limit passes first the operation is dropped, a warning names the step
// and the limit, and the result is the step's time-out sentence.
// `when_stuck` as for run_until.
template <class T>
asio::awaitable<SentenceResult<T>> run_install_step(Clock& clock, InstallStep step,
                                                    Clock::Duration limit,
                                                    asio::awaitable<SentenceResult<T>> op,
                                                    std::function<void()> when_stuck = {}) {
  const auto now = clock.steady_now();
  // A limit past the clock's range counts as none.
  if (limit >= Clock::SteadyTime::max() - now) co_return co_await std::move(op);
  auto result = co_await run_until(clock, now + limit, std::move(op), std::move(when_stuck));
  if (result) co_return std::move(*result);
  detail::log_step_timeout(step, limit);
  co_return std::unexpected(std::string(timeout_sentence(step)));
}

// The check that an app is on the phone, within 30 seconds from now; none
// when the time ran out.
template <class R>
asio::awaitable<std::optional<R>> with_check_timeout(Clock& clock, asio::awaitable<R> check) {
  co_return co_await run_until(clock, clock.steady_now() + kCheckTimeout, std::move(check));
}

}  // namespace zovazizor::state
