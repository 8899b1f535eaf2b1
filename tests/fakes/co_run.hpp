// Runs one coroutine to its end on a fresh io_context and gives its result.
// A coroutine that has not ended after `limit` fails the test instead of
// hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace zovazizor::fakes {

template <class T>
T co_run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
         std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> out;
  std::exception_ptr error;
  io.restart();
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
    io.stop();
  });
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  if (!out) {
    ADD_FAILURE() << "coroutine did not finish in time";
    std::abort();
  }
  return std::move(*out);
}

// co_run on an io_context of its own, for a test's one call of an awaitable
// API (a keyring call through its lane, say).
template <class T>
T run_now(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  return co_run(io, std::move(task), limit);
}

// The same for an awaitable without a result.
inline void run_now(boost::asio::awaitable<void> task,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto wrapped = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  (void)run_now(wrapped(std::move(task)), limit);
}

}  // namespace zovazizor::fakes
