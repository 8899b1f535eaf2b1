// The refusals before signing: the iOS version comparison and the room a
// build needs on the phone.
#include "install/early_checks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zovazizor::install {
namespace {

TEST(IosTooOld, ComparesDottedPiecesAsNumbers) {
  struct Row {
    const char* phone;
    const char* minimum;
    bool too_old;
  };
  const Row rows[] = {
      {"16.4.1", "16.4", false},
      {"16.7.2", "17", true},
      {"16.4", "16.4", false},
      {"16.4.0", "16.4", false},
      {"16.4", "16.4.1", true},
      {"16.10", "16.9", false},  // numbers, not text
      {"9.3", "10.0", true},
      {" 17.0 ", "\t17.1", true},        // trimmed
      {"17. 1", "17.1", false},          // each piece trimmed
      {"17.+1", "17.1", false},          // a leading "+" is allowed
      {"17.+", "17.0", false},           // "+" alone is 0
      {"17.x", "17.0", false},           // not a number: 0
      {"17.-1", "17.1", true},           // a sign other than "+": 0
      {"17..1", "17.0.1", false},        // an empty piece: 0
      {"17.4294967296", "17.1", true},   // beyond 32 bits: 0
      {"17.4294967295", "17.1", false},  // the largest piece
      {"", "17", false},                 // nothing to compare
      {"16", "  ", false},
      {"16", "", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(ios_too_old(row.phone, row.minimum), row.too_old)
        << "phone '" << row.phone << "', minimum '" << row.minimum << "'";
}

TEST(PhoneTooFull, NeedsTwiceTheBuildsSize) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::uint64_t free_mb;
    std::uint64_t size;
    bool too_full;
  };
  const Row rows[] = {
      {100, 60'000'000, true},   // 120,000,000 > 104,857,600
      {100, 50'000'000, false},  // 100,000,000
      {100, 52'428'800, false},  // exactly equal is enough
      {100, 52'428'801, true},
      {0, 0, false},
      {0, 1, true},
      {1, kMax / 2 + 1, true},               // twice the size overflows: too full
      {kMax / 1'048'576 + 1, 1'000, false},  // the free bytes overflow: enough
      {kMax, kMax, true},                    // both: the size's rule first
  };
  for (const auto& row : rows)
    EXPECT_EQ(phone_too_full(row.free_mb, row.size), row.too_full)
        << row.free_mb << " MB free, " << row.size << " bytes";
}

}  // namespace
}  // namespace zovazizor::install
