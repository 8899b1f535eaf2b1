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
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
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

namespace detail {

bool is_cancellation(std::exception_ptr e);
void log_step_timeout(InstallStep step, Clock::Duration limit);

// Runs op; its result, or none when it ended by an exception. Notes the
// clock's reading when op ended.
template <class R>
asio::awaitable<std::optional<R>> run_capturing(asio::awaitable<R> op, std::exception_ptr& error,
                                                Clock& clock, Clock::SteadyTime& ended_at) {
  try {
    std::optional<R> result(co_await std::move(op));
    ended_at = clock.steady_now();
    co_return result;
  } catch (...) {
    error = std::current_exception();
  }
  co_return std::nullopt;
}

asio::awaitable<void> sleep_ignoring_cancel(Clock& clock, Clock::SteadyTime deadline);

}  // namespace detail

// Runs op until `deadline`. When the deadline comes first op is cancelled and
// waited for (blocking work it started finishes before this returns, so
// nothing is left writing into files the caller then removes), and the
// result is none. A result op had ready by the deadline wins; one that came
// later (from work that could not be interrupted) does not.
// An exception from op (other than its own cancellation) reaches the caller.
template <class R>
asio::awaitable<std::optional<R>> run_until(Clock& clock, Clock::SteadyTime deadline,
                                            asio::awaitable<R> op) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  std::exception_ptr op_error;
  Clock::SteadyTime ended_at{};
  auto guarded = detail::run_capturing(std::move(op), op_error, clock, ended_at);
  auto timer = detail::sleep_ignoring_cancel(clock, deadline);
  auto op_task = asio::co_spawn(executor, std::move(guarded), asio::deferred);
  auto timer_task = asio::co_spawn(executor, std::move(timer), asio::deferred);
  auto group = ex::make_parallel_group(std::move(op_task), std::move(timer_task));
  auto [order, e_op, result, e_timer] =
      co_await group.async_wait(ex::wait_for_one(), asio::use_awaitable);
  (void)e_timer;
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
template <class T>
asio::awaitable<SentenceResult<T>> run_install_step(Clock& clock, InstallStep step,
                                                    Clock::Duration limit,
                                                    asio::awaitable<SentenceResult<T>> op) {
  const auto now = clock.steady_now();
  // A limit past the clock's range counts as none.
  if (limit >= Clock::SteadyTime::max() - now) co_return co_await std::move(op);
  auto result = co_await run_until(clock, now + limit, std::move(op));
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
