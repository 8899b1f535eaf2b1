// The ZIP reader against hostile archives: links that chain their way out,
// entries that run past their declared size, directories too large to read.
#include "base/zip.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <stop_token>

#include "base/plist.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/zip_maker.hpp"

namespace zovazizor::zip {
namespace {

namespace fs = std::filesystem;
using testing::ZipItem;
using K = ZipItem::Kind;

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An archive in memory that counts the bytes it hands out.
class CountingSource final : public Source {
 public:
  explicit CountingSource(std::vector<std::uint8_t> bytes, std::uint64_t* count)
      : inner_(memory_source(std::move(bytes))), count_(count) {}
  std::uint64_t size() const override { return inner_->size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> data) override {
    auto n = inner_->read_at(offset, data);
    if (n) *count_ += *n;
    return n;
  }

 private:
  std::unique_ptr<Source> inner_;
  std::uint64_t* count_;
};

// Every file below `dir`, links not followed.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it)
    out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Extracts `base` and `extra`, as one archive, into `dir`/out.
Result<void> extract_items(const testing::TempDir& dir, std::vector<ZipItem> base,
                           const std::vector<ZipItem>& extra) {
  const fs::path out = dir / "out";
  fs::create_directories(out);
  base.insert(base.end(), extra.begin(), extra.end());
  testing::make_zip(dir / "a.zip", base);
  auto archive = Archive::open(file_source(dir / "a.zip").value());
  if (!archive) return std::unexpected(archive.error());
  return archive->extract_to(out);
}

// Each link is resolved through the tree as extracted so far: it must reach
// a real file or folder inside, through real folders only. Whatever the
// verdict, nothing appears beside the extraction folder.
TEST(ZipExtract, LinksMustLeadToSomethingRealInsideThroughRealFolders) {
  const std::vector<ZipItem> base{
      {"app/", "", K::Folder}, {"app/Info.plist", "plist"}, {"app/res/a/b/c/deep.txt", "deep"}};
  struct Case {
    std::string what;
    std::vector<ZipItem> links;
    bool ok;
  };
  const Case cases[] = {
      {"a file beside it", {{"app/alias", "Info.plist", K::Link}}, true},
      {"a folder up and down", {{"app/res/a/up", "../../Info.plist", K::Link}}, true},
      {"a folder", {{"app/res/to_b", "a/b", K::Link}}, true},
      {"a climb inside a real path", {{"app/x", "res/a/b/../b/c/deep.txt", K::Link}}, true},
      // Each link alone stays inside; together they lead out (the second is
      // then written through the first by a later save).
      {"a chain out",
       {{"app/res/a/b/c/up", "../../../../..", K::Link},
        {"app/Info.plist.tmp", "res/a/b/c/up/../FILE", K::Link}},
       false},
      {"the extraction folder itself", {{"app/res/up", "../..", K::Link}}, false},
      {"out directly", {{"app/out", "../../FILE", K::Link}}, false},
      {"absolute", {{"app/abs", "/etc/passwd", K::Link}}, false},
      {"empty", {{"app/empty", "", K::Link}}, false},
      {"dangling", {{"app/later", "FILE", K::Link}}, false},
      {"through a file", {{"app/odd", "Info.plist/../Info.plist", K::Link}}, false},
      {"through another link",
       {{"app/to_a", "res/a", K::Link}, {"app/via", "to_a/b/c/deep.txt", K::Link}},
       false},
      {"at another link", {{"app/one", "Info.plist", K::Link}, {"app/two", "one", K::Link}}, false},
      // Made later in the archive, the link it names does not exist yet.
      {"at a link made later",
       {{"app/first", "second", K::Link}, {"app/second", "Info.plist", K::Link}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto done = extract_items(dir, base, c.links);
    EXPECT_EQ(bool(done), c.ok) << (done ? "" : done.error().full_text());
    EXPECT_FALSE(fs::exists(dir / "FILE"));
    for (const auto& name : tree(dir.path()))
      EXPECT_TRUE(name == "a.zip" || name.starts_with("out")) << name;
  }
}

// A link to the folder it lies in, or to one above it, makes a loop that a
// walk through links never leaves (the looped build's PlugIns/a.appex -> ..);
// a tree deeper than any app costs its remover one descriptor per level; a
// target that can only be a folder ("name/", "name/.") on a file dangles.
TEST(ZipExtract, LoopsTooDeepTreesAndFolderTargetsOnFilesAreRefused) {
  const std::vector<ZipItem> base{{"app/Info.plist", "plist"},
                                  {"app/PlugIns/E.appex/Info.plist", "plist"},
                                  {"app/res/a/b/c/deep.txt", "deep"}};
  std::string deep64, deep65;
  for (int i = 0; i < 64; ++i) deep64 += "d/";
  deep65 = deep64 + "d/";
  struct Case {
    std::string what;
    std::vector<ZipItem> extra;
    bool ok;
  };
  const Case cases[] = {
      {"its own folder", {{"app/res/self", ".", K::Link}}, false},
      {"its own folder by name", {{"app/res/self", "../res", K::Link}}, false},
      {"its own folder with a slash", {{"app/res/self", "./", K::Link}}, false},
      {"the folder above", {{"app/PlugIns/a.appex", "..", K::Link}}, false},
      {"two folders above", {{"app/res/a/b/up", "../..", K::Link}}, false},
      {"the looped build",
       {{"app/PlugIns/a.appex", "..", K::Link},
        {"app/PlugIns/b.appex", "..", K::Link},
        {"app/Frameworks/c.framework", "../PlugIns", K::Link}},
       false},
      {"a folder beside it", {{"app/Frameworks/c.framework", "../PlugIns", K::Link}}, true},
      {"a folder below a sibling", {{"app/res/to_b", "a/b", K::Link}}, true},
      {"a file named as a folder", {{"app/alias", "Info.plist/", K::Link}}, false},
      {"a file named as a folder with a dot", {{"app/alias", "Info.plist/.", K::Link}}, false},
      {"a deep file named as a folder", {{"app/alias", "res/a/b/c/deep.txt//", K::Link}}, false},
      {"a folder named as a folder", {{"app/to_a", "res/a/", K::Link}}, true},
      {"a folder named with a dot", {{"app/to_a", "res/a/.", K::Link}}, true},
      {"a file 64 folders deep", {{deep64 + "f", "x"}}, true},
      {"a file 65 folders deep", {{deep65 + "f", "x"}}, false},
      {"a folder 65 deep", {{deep65, "", K::Folder}}, false},
      {"a link 65 folders deep", {{deep65 + "l", "../f", K::Link}, {deep64 + "f", "x"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto done = extract_items(dir, base, c.extra);
    EXPECT_EQ(bool(done), c.ok) << (done ? "" : done.error().full_text());
  }
}

// libzip inflates to the end of the stream whatever the directory says; the
// reader stops at the first byte past the declared size, so a few kilobytes
// cannot make megabytes of memory or disk.
TEST(ZipExtract, NoEntryIsReadPastItsDeclaredSize) {
  constexpr std::size_t kInflated = 64u << 20;
  struct Case {
    std::string what;
    ZipItem item;
    std::uint32_t declared;
  };
  const Case cases[] = {
      {"a link", {"app/link", std::string(kInflated, '/'), K::Link}, 9},
      {"a link past the target limit", {"app/link", std::string(kInflated, '/'), K::Link}, 5000},
      {"a file", {"app/file", std::string(kInflated, '\0')}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    testing::make_zip(dir / "a.zip", {c.item});
    testing::declare_size(dir / "a.zip", c.item.name, c.declared);
    const auto zip_bytes = bytes_of(dir / "a.zip");
    const std::uint64_t zip_size = zip_bytes.size();
    std::uint64_t count = 0;
    auto archive = Archive::open(std::make_unique<CountingSource>(zip_bytes, &count));
    ASSERT_TRUE(archive) << archive.error().full_text();
    ASSERT_EQ(archive->entries().front().size, c.declared);

    count = 0;
    EXPECT_FALSE(archive->read(0));
    EXPECT_LT(count, zip_size / 2) << "the whole stream was read";

    count = 0;
    fs::create_directories(dir / "out");
    EXPECT_FALSE(archive->extract_to(dir / "out"));
    EXPECT_LT(count, zip_size / 2) << "the whole stream was read";
    std::error_code ec;
    if (c.item.kind == K::File) {
      EXPECT_LE(fs::file_size(dir / "out" / c.item.name, ec), c.declared);
    }
    EXPECT_FALSE(fs::is_symlink(dir / "out" / c.item.name));
  }
}

// An archive in memory that calls `on_read` before each read it serves.
class WatchedSource final : public Source {
 public:
  WatchedSource(std::vector<std::uint8_t> bytes, std::function<void()> on_read)
      : inner_(memory_source(std::move(bytes))), on_read_(std::move(on_read)) {}
  std::uint64_t size() const override { return inner_->size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> data) override {
    if (on_read_) on_read_();
    return inner_->read_at(offset, data);
  }

 private:
  std::unique_ptr<Source> inner_;
  std::function<void()> on_read_;
};

// The work an extraction belongs to stopped (its step cut short): the stop
// is seen before the next entry and within a long one, so an archive that
// inflates for minutes ends with its step, not after it.
TEST(ZipExtract, AStoppedExtractionEndsBetweenEntriesAndWithinALongOne) {
  constexpr std::size_t kLong = 64u << 20;
  std::vector<ZipItem> items{{"app/long", std::string(kLong, '\0')}};
  for (int i = 0; i < 50; ++i) items.push_back({"app/f" + std::to_string(i), "x"});
  testing::TempDir dir;
  testing::make_zip(dir / "a.zip", items);
  const auto zip_bytes = bytes_of(dir / "a.zip");
  struct Case {
    std::string what;
    bool stopped_before;  // else once the long entry's data is first read
  };
  for (const Case& c : {Case{"stopped before it began", true},
                        Case{"stopped while the long entry inflates", false}}) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / ("out-" + std::to_string(c.stopped_before));
    fs::create_directories(out);
    std::stop_source stop;
    if (c.stopped_before) stop.request_stop();
    bool opened = false;
    auto archive = Archive::open(std::make_unique<WatchedSource>(zip_bytes, [&] {
      if (opened) stop.request_stop();
    }));
    ASSERT_TRUE(archive) << archive.error().full_text();
    opened = true;
    const auto done = archive->extract_to(out, {}, {.stop = stop.get_token()});
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().full_text().find("stopped"), std::string::npos)
        << done.error().full_text();
    std::error_code ec;
    const std::uint64_t written = fs::file_size(out / "app/long", ec);
    EXPECT_LT(ec ? 0 : written, std::uint64_t{1} << 20) << "the long entry was written on";
    EXPECT_FALSE(fs::exists(out / "app/f0")) << "the next entry was begun";
  }
}

// What an extraction holds while it runs beside the archive (the paths and
// the set of names, the folders made) is charged to the budget it is given
// and given back at its end; past the budget, or past the folders an archive
// may make, nothing is written.
TEST(ZipExtract, WhatAnExtractionHoldsIsChargedAndBounded) {
  std::vector<ZipItem> items;
  for (int i = 0; i < 1000; ++i)
    items.push_back({"app/" + std::string(100, 'n') + std::to_string(i), ""});
  std::string ten_deep = "app/";
  for (int i = 0; i < 9; ++i) ten_deep += "d/";
  items.push_back({ten_deep + "f", "x"});
  testing::TempDir dir;
  testing::make_zip(dir / "a.zip", items);
  struct Case {
    std::string what;
    std::uint64_t budget;
    std::size_t max_folders;
    bool ok;
  };
  const Case cases[] = {
      {"within both", 1u << 20, 10, true},
      {"paths past the budget", 64u << 10, 10, false},
      {"folders past their limit", 1u << 20, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / ("out-" + c.what);
    fs::create_directories(out);
    auto archive = Archive::open(file_source(dir / "a.zip").value());
    ASSERT_TRUE(archive);
    plist::ReadBudget budget(c.budget);
    ExtractLimits limits;
    limits.max_folders = c.max_folders;
    const auto done = archive->extract_to(out, limits, {.budget = &budget});
    EXPECT_EQ(bool(done), c.ok) << (done ? "" : done.error().full_text());
    EXPECT_EQ(budget.left(), c.budget) << "what was held is given back";
    EXPECT_EQ(budget.ran_out(), c.what == "paths past the budget");
    if (c.what == "paths past the budget") {
      EXPECT_TRUE(fs::is_empty(out)) << "something was written";
    }
  }
}

// An archive's end record says how many entries follow; one that declares
// more than the limit is refused from those bytes, before the directory
// (hundreds of kilobytes here, gigabytes in a hostile build) is read.
TEST(ZipOpen, TooManyEntriesAreRefusedBeforeTheDirectoryIsRead) {
  constexpr std::size_t kLimit = 100;
  testing::TempDir dir;
  std::vector<ZipItem> items;
  for (std::size_t i = 0; i <= kLimit; ++i)
    items.push_back({std::to_string(i) + std::string(4000, 'n'), ""});
  testing::make_zip(dir / "many.zip", items);
  const auto zip_bytes = bytes_of(dir / "many.zip");
  std::uint64_t count = 0;
  auto archive = Archive::open(std::make_unique<CountingSource>(zip_bytes, &count), kLimit);
  ASSERT_FALSE(archive);
  EXPECT_NE(archive.error().full_text().find("entries"), std::string::npos);
  EXPECT_LT(count, zip_bytes.size() / 4) << "the directory was read";

  // One entry fewer opens.
  items.pop_back();
  testing::make_zip(dir / "many.zip", items);
  EXPECT_TRUE(Archive::open(file_source(dir / "many.zip").value(), kLimit));
}

// libzip reads directory records on past the count a classic end record
// gives (some writers keep it modulo 65,536), so the limit counts the
// records: an archive whose record says one entry while a thousand follow is
// refused before libzip reads them, not after.
TEST(ZipOpen, ACountShortOfTheRecordsIsNoWayPastTheLimit) {
  constexpr std::size_t kLimit = 100;
  std::vector<testing::RawEntry> entries;
  for (std::size_t i = 0; i < 1000; ++i)
    entries.push_back({std::to_string(i) + std::string(4000, 'n'), ""});
  const std::string zip = testing::raw_zip(entries, {}, 1);
  std::uint64_t count = 0;
  auto archive = Archive::open(
      std::make_unique<CountingSource>(std::vector<std::uint8_t>(zip.begin(), zip.end()), &count),
      kLimit);
  ASSERT_FALSE(archive);
  EXPECT_NE(archive.error().full_text().find("entries"), std::string::npos);
  EXPECT_LT(count, zip.size() / 4) << "the directory was read";
}

// Opened with its consistency checks, libzip read every entry's local header
// and kept each of its extra fields beside the directory's for as long as
// the archive was open: an archive of 330 KB whose 4,000 directory records
// all point at one header of 13,000 one-byte fields took 3.2 GB. Opened
// without them it reads no more of a header than where its data begins, so
// what the checks were is done here: a name given twice is refused, and a
// build whose headers carry such fields opens within a few kilobytes of what
// its directory costs.
TEST(ZipOpen, LibzipKeepsNothingOfTheLocalHeaders) {
  if (!testing::PeakMemory::available()) GTEST_SKIP() << "the heap is metered under ASan only";
  const std::string fields = testing::one_byte_fields(65'532);
  testing::TempDir dir;
  // 40 empty files whose local headers carry the fields, beside one with data.
  testing::make_zip(dir / "app.zip", {{"app/Info.plist", "<plist/>"}});
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("app/empty" + std::to_string(i));
  testing::add_empty_entries(dir / "app.zip", names, fields);
  struct Case {
    std::string what;
    std::vector<std::uint8_t> zip;
    bool opens;
  };
  const std::string one = testing::one_header_many_records(40, "app/same", fields);
  const Case cases[] = {
      {"40 records of one name at one header", {one.begin(), one.end()}, false},
      {"40 files whose headers carry the fields", bytes_of(dir / "app.zip"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::PeakMemory meter;
    plist::ReadBudget budget;
    auto archive = Archive::open(memory_source(c.zip), kMaxEntries, &budget);
    ASSERT_EQ(bool(archive), c.opens) << (archive ? "" : archive.error().full_text());
    if (archive) {
      const fs::path out = dir / "out";
      fs::create_directories(out);
      const auto done = archive->extract_to(out, {}, {.budget = &budget});
      EXPECT_TRUE(done) << done.error().full_text();
      EXPECT_TRUE(fs::is_regular_file(out / "app/empty39"));
    } else {
      EXPECT_NE(archive.error().full_text().find("appears twice"), std::string::npos)
          << archive.error().full_text();
    }
    // The archive itself is a copy of 2.6 MB; libzip kept 20 MB of fields.
    EXPECT_LT(meter.peak(), static_cast<std::int64_t>(c.zip.size()) + (1 << 20));
  }
}

// Each entry's local header is checked against its directory record before
// anything is read through it, as libzip's own checks did: its signature,
// name, method, CRC-32 and sizes (left zero when a data descriptor follows),
// and the whole entry lying before the directory.
TEST(ZipOpen, EachLocalHeaderMustMatchItsDirectoryRecord) {
  const std::string base = testing::raw_zip({{"app/a", "hello"}, {"app/b", "world"}});
  const std::size_t second = 30 + 5 + 5;  // the second local header
  const std::size_t directory = 2 * second;
  struct Case {
    std::string what;
    std::function<void(std::string&)> change;
    std::string refused;  // empty: it opens
  };
  const auto set = [](std::string& z, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) z[at + i] = char((v >> (8 * i)) & 0xFF);
  };
  const Case cases[] = {
      {"as written", [](std::string&) {}, ""},
      {"no signature", [&](std::string& z) { z[second] = 'X'; }, "has no local header"},
      {"another name", [&](std::string& z) { z[second + 34] = 'c'; }, "named otherwise"},
      {"a longer name", [&](std::string& z) { set(z, second + 26, 6, 2); }, "runs into"},
      {"another method", [&](std::string& z) { set(z, second + 8, 8, 2); }, "compressed otherwise"},
      {"another CRC-32", [&](std::string& z) { z[second + 14] ^= 1; }, "CRC-32"},
      {"another size", [&](std::string& z) { set(z, second + 22, 4, 4); }, "CRC-32"},
      {"sizes after the data",
       [&](std::string& z) {
         set(z, second + 6, 8, 2);
         for (const std::size_t field : {14, 18, 22}) set(z, second + field, 0, 4);
       },
       ""},
      {"an extra area into the directory", [&](std::string& z) { set(z, second + 28, 8, 2); },
       "runs into"},
      {"a header inside the directory",
       [&](std::string& z) { set(z, directory + 46 + 5 + 42, directory, 4); }, "no local header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = base;
    c.change(zip);
    auto archive = Archive::open(memory_source({zip.begin(), zip.end()}));
    if (c.refused.empty()) {
      ASSERT_TRUE(archive) << archive.error().full_text();
      EXPECT_EQ(archive->read(1).value(), std::vector<std::uint8_t>({'w', 'o', 'r', 'l', 'd'}));
    } else {
      ASSERT_FALSE(archive);
      EXPECT_NE(archive.error().full_text().find(c.refused), std::string::npos)
          << archive.error().full_text();
    }
  }
}

// An archive comment holds up to 2,978 end records, each of which libzip
// weighed by walking the directory it names (for each other count, another
// walk), and a hostile comment of them took a minute. One directory is
// walked once whatever its records count, at most 16 records are weighed,
// from the last back, and libzip is shown the one directory chosen.
TEST(ZipOpen, EachDirectoryIsWalkedOnceWhateverItsEndRecordsCount) {
  testing::TempDir dir;
  std::vector<ZipItem> items;
  for (int i = 0; i < 500; ++i)
    items.push_back({"app/" + std::string(40, 'n') + std::to_string(i), ""});
  testing::make_zip(dir / "a.zip", items);
  struct Case {
    std::string what;
    std::size_t more;  // end records in the comment, each with another count
    bool opens;
  };
  const Case cases[] = {
      {"one end record", 0, true},
      {"two, the last with another count", 1, true},
      {"2,978 end records, each with another count", 2978, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::make_zip(dir / "a.zip", items);
    testing::add_end_records(dir / "a.zip", c.more);
    const auto zip_bytes = bytes_of(dir / "a.zip");
    std::uint64_t count = 0;
    auto archive = Archive::open(std::make_unique<CountingSource>(zip_bytes, &count));
    EXPECT_EQ(bool(archive), c.opens) << (archive ? "" : archive.error().full_text());
    if (archive) {
      EXPECT_EQ(archive->entries().size(), items.size());
    }
    // The tail, two walks of the directory (the reckoning and the local
    // headers'), libzip's and the headers themselves: some five archives.
    EXPECT_LT(count, 6 * zip_bytes.size()) << "the directory was walked again";
  }
}

// The opening of an archive takes the stop of the work it is part of: asked
// before it, or while libzip reads the directory, it ends at once.
TEST(ZipOpen, AStoppedOpeningEnds) {
  std::vector<testing::RawEntry> entries;
  for (int i = 0; i < 20'000; ++i)
    entries.push_back({"app/" + std::string(200, 'n') + std::to_string(i), ""});
  const std::string zip = testing::raw_zip(entries);
  const std::vector<std::uint8_t> bytes(zip.begin(), zip.end());
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "stopped before" : "stopped as the directory is read");
    std::stop_source stop;
    if (before) stop.request_stop();
    // Past the tail and the walk of the directory (some 40 reads of 128
    // KiB), libzip reads it a record at a time.
    std::uint64_t read = 0;
    auto watched = std::make_unique<WatchedSource>(bytes, [&] {
      if (++read == 200) stop.request_stop();
    });
    auto archive = Archive::open(std::move(watched), kMaxEntries, nullptr, stop.get_token());
    ASSERT_FALSE(archive);
    EXPECT_NE(archive.error().full_text().find("stopped"), std::string::npos)
        << archive.error().full_text();
    EXPECT_LT(read, 300u) << "the opening went on";
  }
}

}  // namespace
}  // namespace zovazizor::zip
