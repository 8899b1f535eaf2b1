#include "signing/codesign/parallel.hpp"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <atomic>
#include <optional>

#include "base/errors.hpp"

namespace zovazizor::signing {
namespace {

TEST(ParallelMap, KeepsListOrderAndNestsWithoutDeadlock) {
  // Each outer item runs its own parallel map, as fat slices do with their
  // page chunks.
  auto r = parallel_map<int>(64, [](std::size_t i) -> Result<int> {
    auto inner = parallel_map<int>(
        256, [i](std::size_t j) -> Result<int> { return static_cast<int>(i * 1000 + j); });
    if (!inner) return std::unexpected(inner.error());
    return (*inner)[255] - 255;
  });
  ASSERT_TRUE(r);
  for (std::size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i], static_cast<int>(i * 1000));
}

TEST(ParallelMap, ReturnsAFailureAndStartsNothingAfterIt) {
  // On one worker the list runs in order, so nothing after the failing first
  // item may start.
  std::atomic<int> started = 0;
  std::optional<Result<std::vector<int>>> r;
  tbb::task_arena one(1);
  one.execute([&] {
    r = parallel_map<int>(1000, [&](std::size_t i) -> Result<int> {
      ++started;
      if (i == 0) return fail(TimeoutError{"item 0"});
      return 1;
    });
  });
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(), to_string(TimeoutError{"item 0"}));
  EXPECT_EQ(started.load(), 1);
}

}  // namespace
}  // namespace zovazizor::signing
