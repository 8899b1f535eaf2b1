/*
 * Supplies the fixed names, limits and time-out sentences of the install steps, and the plain
 * functions that run_until in the header is built on. There deadline_then_watch races the
 * operation; if the deadline wins, it can leave a detached watch_stuck behind, which run_until
 * ends through stop_watch once the operation is over. Both sides share one StuckWatch without a
 * lock, while StuckSteps guards its current handler with a mutex.
 */
#include "state/install_steps.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "state/sentences.hpp"

namespace zovazizor::state {

std::string_view install_step_name(InstallStep step) {
  switch (step) {
    case InstallStep::FindPhone:
      return "FindPhone";
    case InstallStep::Trust:
      return "Trust";
    case InstallStep::Download:
      return "Download";
    case InstallStep::SignIn:
      return "SignIn";
    case InstallStep::Sign:
      return "Sign";
    case InstallStep::Copy:
      // Leaving the switch here lets the final return also cover a value outside the enum.
      break;
  }
  return "Copy";
}

std::optional<std::chrono::seconds> install_step_limit(InstallStep step) {
  switch (step) {
    case InstallStep::FindPhone:
      return std::chrono::seconds(90);
    case InstallStep::Trust:
      return std::chrono::seconds(200);
    case InstallStep::Download:
      return std::nullopt;
    case InstallStep::SignIn:
      return std::chrono::seconds(720);
    case InstallStep::Sign:
      return std::chrono::seconds(600);
    case InstallStep::Copy:
      break;
  }
  return std::chrono::seconds(900);
}

std::string_view timeout_sentence(InstallStep step) {
  switch (step) {
    case InstallStep::FindPhone:
      return sentence::kFindPhoneTookTooLong;
    case InstallStep::Trust:
      return sentence::kTrustTookTooLong;
    case InstallStep::Download:
      return sentence::kDownloadStalled;
    case InstallStep::SignIn:
      return sentence::kSignInTookTooLong;
    case InstallStep::Sign:
      return sentence::kSignTookTooLong;
    case InstallStep::Copy:
      break;
  }
  return sentence::kCopyTookTooLong;
}

std::shared_ptr<void> StuckSteps::hold(Handler handler) {
  auto held = std::make_shared<Handler>(std::move(handler));
  std::lock_guard lock(mutex_);
  // Only a weak reference is kept, so the handler dies with the caller's hold; a newer hold
  // replaces an older one that still lives.
  current_ = held;
  return held;
}

std::function<void()> StuckSteps::for_step(InstallStep step) const {
  std::weak_ptr<Handler> current;
  {
    std::lock_guard lock(mutex_);
    current = current_;
  }
  return [current = std::move(current), step] {
    // The locked pointer keeps the handler alive during the call, and mutex_ is not held, so the
    // handler may itself use this object.
    if (auto handler = current.lock()) (*handler)(step);
  };
}

namespace detail {

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // A system_error with another code is a real failure, which run_until rethrows even after the
    // deadline.
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

void log_step_timeout(InstallStep step, Clock::Duration limit) {
  log::module("install")->warn("install step {} ran out of time after {} s",
                               install_step_name(step),
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

namespace {

asio::awaitable<void> watch_stuck(std::shared_ptr<StuckWatch> watch, Clock& clock,
                                  Clock::SteadyTime at) {
  try {
    co_await clock.sleep_until(at);
  } catch (const boost::system::system_error&) {
    // Stopped: the operation ended.
    watch->finished = true;
    co_return;
  }
  watch->finished = true;
  // The operation may have ended before stop_watch got to run, so waking up alone does not prove
  // it stuck.
  if (watch->op_ended || !watch->when_stuck) co_return;
  log::module("install")->warn(
      "a step's work was still running {} s after its time ran out; its install ends without it",
      kStuckGrace.count());
  std::exchange(watch->when_stuck, {})();
}

}  // namespace

asio::awaitable<void> deadline_then_watch(Clock& clock, Clock::SteadyTime deadline,
                                          std::shared_ptr<StuckWatch> watch) {
  try {
    co_await clock.sleep_until(deadline);
  } catch (const boost::system::system_error&) {
    // Cancelled because the operation finished first.
    co_return;
  }
  if (!watch->when_stuck || watch->op_ended) co_return;
  // Adding the grace this close to the clock's maximum would overflow, so no watch starts.
  if (deadline > Clock::SteadyTime::max() - kStuckGrace) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto slot = watch->cancel.slot();
  watch->watching = true;
  // Detached because the group drops the operation only when this coroutine returns: with a 90 s
  // limit the drop comes at 90 s and the watch wakes at 95 s.
  asio::co_spawn(executor, watch_stuck(watch, clock, deadline + kStuckGrace),
                 asio::bind_cancellation_slot(slot, asio::detached));
}

void throw_if_abandoned(asio::cancellation_type cancelled) {
  if (cancelled != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted, "an abandoned wait");
}

void stop_watch(StuckWatch& watch) {
  // The signal makes the watch's sleep throw, so it ends without calling the handler.
  if (watch.watching && !watch.finished) watch.cancel.emit(asio::cancellation_type::terminal);
}

}  // namespace detail

}  // namespace zovazizor::state
