// The accepted nonces read back at a start: each for the rest of its memory,
// never more, whatever the file's times and the wall clock say.
#include "network/lan_nonces.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "fakes/files.hpp"
#include "network/lan.hpp"
#include "network_fixture.hpp"

namespace zovazizor::network {
namespace {

class LanNoncesTest : public NetworkTest {};

// A stored time far past the window (a fault, or a file written by hand)
// with a wall clock before 1970 gives a whole memory, as any time past the
// window does; once, the difference of the two overflowed.
TEST_F(LanNoncesTest, AStoredTimeIsReadAsTheRestOfAMemoryAtMost) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMemory = kNonceMemory.count();
  struct Case {
    const char* name;
    std::int64_t wall;                 // the wall clock at the start, in seconds since 1970
    std::int64_t until;                // the file's time
    std::optional<std::int64_t> left;  // the memory left; none: not read
  };
  const Case cases[] = {
      {"the largest time, a clock before 1970", -1'000'000'000, kLargest, kMemory},
      {"the largest time", 1'700'000'000, kLargest, kMemory},
      {"a memory and a second away", -5, kMemory - 4, kMemory},
      {"a whole memory away", -5, kMemory - 5, kMemory},
      {"a second left, before 1970", -5, -4, 1},
      {"its time now", -5, -5, std::nullopt},
  };
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set_system(std::chrono::system_clock::time_point{} + std::chrono::seconds(c.wall));
    testing::spit(dir.path() / kLanNoncesFile,
                  R"({"nonces":[[")" + nonce + R"(",)" + std::to_string(c.until) + "]]}");
    auto state = load();
    load_lan_nonces(*state);
    const auto at = state->lan.nonces.with([&](NonceCache& cache) -> std::optional<MonoTime> {
      const auto it = cache.find(nonce);
      if (it == cache.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_EQ(at.has_value(), c.left.has_value());
    if (c.left) {
      EXPECT_EQ(*at, clock.steady_now() - (kNonceMemory - std::chrono::seconds(*c.left)));
    }
  }
}

}  // namespace
}  // namespace zovazizor::network
