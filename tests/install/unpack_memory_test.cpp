// What unpacking a build holds in memory: each name held once beside
// libzip's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/plist.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/zip_maker.hpp"
#include "install/unpack.hpp"

namespace zovazizor::install::unpack_memory_tests {
namespace {

namespace fs = std::filesystem;
using testing::ZipItem;

// The extraction's paths are views of the entries' names, which the archive
// holds once beside libzip's: opening and extracting holds two copies of the
// names, not three.
TEST(UnpackMemory, EachNameIsHeldOnceBesideLibzips) {
  if (!testing::PeakMemory::available()) GTEST_SKIP() << "the heap is metered under ASan only";
  constexpr int kEntries = 5000;
  testing::TempDir dir(testing::TempDir::Where::Memory);
  // Names of some 2 kB, eight folders deep.
  std::string folder = "Payload/Demo.app";
  for (char c = 'a'; c < 'i'; ++c) folder += "/" + std::string(240, c);
  std::vector<ZipItem> items;
  std::uint64_t names = 0;
  for (int i = 0; i < kEntries; ++i) {
    items.push_back({folder + "/f" + std::to_string(i), ""});
    names += items.back().name.size();
  }
  testing::make_zip(dir / "a.ipa", items);
  items.clear();
  fs::create_directories(dir / "out");
  plist::ReadBudget budget;
  testing::PeakMemory meter;
  const auto done = safe_extractor()(dir / "a.ipa", dir / "out", {.budget = &budget});
  ASSERT_TRUE(done) << done.error().full_text();
  // Beside the two copies, a kilobyte per entry is far more than libzip's
  // records, the list's, the paths and the set of names take.
  EXPECT_LT(meter.peak(), static_cast<std::int64_t>(2 * names + kEntries * 1024))
      << "names of " << names << " bytes";
}

}  // namespace
}  // namespace zovazizor::install::unpack_memory_tests
