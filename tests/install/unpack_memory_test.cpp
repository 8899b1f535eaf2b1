// What unpacking a build holds in memory: the archive's directory as libzip
// and the entries' list hold it, charged to the build's budget before libzip
// reads it; each name held once beside libzip's; a real app at the caps
// within the default budget.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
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

void spit_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The archive at `path` with its end record given again as its comment:
// libzip read the directory once for each, holding both at once.
void name_twice(const fs::path& path, const fs::path& out) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string record = bytes.substr(bytes.size() - 22);
  bytes[bytes.size() - 2] = 22;
  spit_bytes(out, bytes + record);
}

// Past the build's budget the archive is refused before libzip reads its
// directory, so before anything is written, and the budget is given back
// whole either way. Long names cost libzip its copy and the entries' list
// theirs beside the extraction's share (which alone, 1.2 MB, fits the
// small budget); a directory named by two end records, libzip's reading of
// one (it is shown that one alone); a directory of empty extra fields costs
// libzip eight times its own size.
TEST(UnpackMemory, TheDirectoryIsChargedToTheBuildBeforeLibzipReadsIt) {
  testing::TempDir dir;
  std::vector<ZipItem> long_names;
  for (int i = 0; i < 4000; ++i)
    long_names.push_back({"Payload/Demo.app/" + std::string(180, 'n') + std::to_string(i), ""});
  testing::make_zip(dir / "names.ipa", long_names);
  name_twice(dir / "names.ipa", dir / "twice.ipa");
  std::vector<testing::RawEntry> few;
  for (int i = 0; i < 200; ++i) few.push_back({"Payload/Demo.app/f" + std::to_string(i), ""});
  // 4,000 empty fields per entry: 16 kB of the directory, 128 kB in libzip.
  spit_bytes(dir / "fields.ipa", testing::raw_zip(few, std::string(16'000, '\0')));
  struct Case {
    std::string what;
    std::string ipa;
    std::uint64_t budget;
    bool ok;
  };
  const Case cases[] = {
      {"long names past the budget", "names.ipa", 2u << 20, false},
      {"long names within it", "names.ipa", 4u << 20, true},
      {"long names named twice, read once", "twice.ipa", 4u << 20, true},
      {"extra fields past the budget", "fields.ipa", 16u << 20, false},
      {"extra fields within it", "fields.ipa", 64u << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / c.what;
    fs::create_directories(out);
    plist::ReadBudget budget(c.budget);
    Status done;
    std::int64_t peak = 0;
    {
      testing::PeakMemory meter;
      done = safe_extractor()(dir / c.ipa, out, {.budget = &budget});
      peak = meter.peak();
    }
    EXPECT_EQ(bool(done), c.ok) << (done ? "" : done.error().full_text());
    EXPECT_EQ(budget.left(), c.budget) << "what was held is given back";
    EXPECT_EQ(budget.ran_out(), !c.ok);
    if (!c.ok) {
      EXPECT_TRUE(fs::is_empty(out)) << "something was written";
      // Had libzip read the directory it would hold megabytes.
      if (testing::PeakMemory::available()) {
        EXPECT_LT(peak, 1 << 20) << "libzip read it";
      }
    }
  }
}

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

// The most files a bundle may hold, with 70-byte paths in 500 folders and the
// times and owner fields of a zip tool, and 120,000 small files, unpack on
// the build's default budget.
TEST(UnpackMemoryRealApp, AnAppAtTheCapsUnpacksOnTheDefaultBudget) {
  struct Case {
    std::string what;
    int files;
    std::size_t path;
    std::string data;
  };
  const Case cases[] = {
      {"150,000 files of 70-byte paths", 150'000, 70, ""},
      {"120,000 small files", 120'000, 60, std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir(testing::TempDir::Where::Memory);
    std::vector<testing::RawEntry> entries;
    for (int f = 0; f < 500; ++f)
      entries.push_back({"Payload/Demo.app/d" + std::to_string(f) + "/", ""});
    for (int i = 0; i < c.files; ++i) {
      std::string name = "Payload/Demo.app/d" + std::to_string(i % 500) + "/" + std::to_string(i);
      name.insert(name.rfind('/') + 1, c.path - name.size(), 'n');
      entries.push_back({name, c.data});
    }
    spit_bytes(dir / "a.ipa", testing::raw_zip(entries, testing::kToolFields));
    entries = {};
    fs::create_directories(dir / "out");
    plist::ReadBudget budget;
    const auto done = safe_extractor()(dir / "a.ipa", dir / "out", {.budget = &budget});
    EXPECT_TRUE(done) << done.error().full_text();
    EXPECT_EQ(budget.left(), plist::ReadBudget::kDefault);
  }
}

}  // namespace
}  // namespace zovazizor::install::unpack_memory_tests
