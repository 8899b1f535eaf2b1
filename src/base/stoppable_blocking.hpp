// Blocking work that stops part-way when the coroutine awaiting it is
// cancelled.
#pragma once

#include <memory>
#include <stop_token>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>

#include "base/async.hpp"

namespace zovazizor {

// run_blocking for work that can stop part-way: f(stop) runs on `pool`, and
// the stop is requested when the calling coroutine is cancelled meanwhile
// (its step cut short by a time limit, or its job ended). The caller still
// waits for f to return, so f is to watch the stop between its pieces of
// work; nothing of it then outlives the step.
template <class F, class R = std::invoke_result_t<F&, std::stop_token>>
asio::awaitable<R> run_blocking_stoppable(asio::thread_pool& pool, F f) {
  auto source = std::make_shared<std::stop_source>();
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> out;
  std::exception_ptr error;
  auto start = [&pool, &f, &out, &error, source](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The slot is the awaiting coroutine's; the handler put there stays
    // until its next operation's, and requesting a stop twice is harmless.
    if (slot.is_connected())
      slot.assign([source](asio::cancellation_type) { source->request_stop(); });
    asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                              asio::execution::outstanding_work.tracked);
    asio::post(pool, [&f, &out, &error, source, work = std::move(work),
                      handler = std::move(handler)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f(source->get_token());
          out.emplace();
        } else {
          out.emplace(f(source->get_token()));
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(work, std::move(handler));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
  if (error) {
    if constexpr (detail::IsResult<R>::value) {
      co_return fail_msg("unexpected failure in blocking work: " +
                         detail::describe_exception(error));
    } else {
      std::rethrow_exception(error);
    }
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace zovazizor
