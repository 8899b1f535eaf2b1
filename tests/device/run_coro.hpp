// Runs one coroutine to completion on a fresh io_context, for tests.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zovazizor::testing {

// A hung peer fails the test instead of hanging it; the limit is generous and
// never measures speed.
template <class T>
T run_coro(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  auto wrapper = [](boost::asio::awaitable<T> inner, auto& slot) -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      slot.emplace(true);
    } else {
      slot.emplace(co_await std::move(inner));
    }
  };
  boost::asio::co_spawn(io, wrapper(std::move(aw), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(std::chrono::seconds(30));
  if (!out) throw std::runtime_error("coroutine did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace zovazizor::testing
