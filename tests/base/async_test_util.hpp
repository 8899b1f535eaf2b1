// Helpers for tests that drive coroutines.
#pragma once

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace zovazizor::testing {

// Polls pred until it holds or a generous real-time limit passes (a hung
// test fails instead of waiting forever).
template <class Pred>
bool poll_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs every handler that is ready now, on this thread.
inline void drain(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace zovazizor::testing
