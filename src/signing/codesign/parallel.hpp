// Fork-join helpers over the shared work-stealing pool (oneTBB). Waiting
// threads run other pool tasks, so nesting these calls cannot deadlock.
#pragma once

#include <tbb/parallel_for.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"

namespace zovazizor::signing {

// f(i) for i in [0, n) on the pool, results in index order. After the first
// failure no new item starts; that failure (the first one recorded) is
// returned.
template <class T, class F>
Result<std::vector<T>> parallel_map(std::size_t n, F&& f) {
  std::vector<std::optional<T>> slots(n);
  std::atomic<bool> stop{false};
  std::mutex first_mutex;
  std::optional<ErrorChain> first;
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    Result<T> r = f(i);
    if (r) {
      slots[i].emplace(std::move(*r));
      return;
    }
    std::lock_guard lock(first_mutex);
    if (!first) first.emplace(std::move(r).error());
    stop.store(true, std::memory_order_relaxed);
  });
  if (first) return std::unexpected(std::move(*first));
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace zovazizor::signing
