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

}  // namespace zovazizor::fakes
