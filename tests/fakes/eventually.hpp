// Waiting for what another thread, a child process or an io_context brings
// about: the condition is looked at until it holds, for at most a generous
// limit, so that a busy machine is waited for however slow it is and a
// fault still ends the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zovazizor::testing {

inline constexpr std::chrono::seconds kEventuallyLimit{60};

// Polls `done` from this thread; false when `limit` passed first.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The same from a coroutine, which waits on a timer of its own executor
// between looks instead of holding its thread.
template <class F>
boost::asio::awaitable<bool> eventually_async(F done,
                                              std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

// Runs `io` on this thread until `done` holds; false when `limit` passed
// first. An io_context that ran out of work is started again, since another
// thread may still post to it.
template <class F>
bool run_until(boost::asio::io_context& io, F&& done,
               std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.restart();
    if (io.run_for(std::chrono::milliseconds(10)) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zovazizor::testing
