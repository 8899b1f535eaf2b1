// Blocking work that stops part-way when the coroutine awaiting it is
// cancelled.
#pragma once

#include <memory>
#include <stop_token>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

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
  // The slot that the work's own wait is cancelled through; the handler put
  // there stays until the coroutine's next operation's, and requesting a
  // stop twice is harmless.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected())
    slot.assign([source](asio::cancellation_type) { source->request_stop(); });
  // Named, not a temporary inside the co_await: g++ 12 destroys a temporary
  // there twice.
  auto work = [&f, stop = source->get_token()]() mutable -> R { return f(stop); };
  co_return co_await run_blocking(pool, std::move(work));
}

}  // namespace zovazizor
