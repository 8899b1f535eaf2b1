// The ZIP reader against hostile archives: links that chain their way out,
// entries that run past their declared size, directories too large to read.
#include "base/zip.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <stop_token>

#include "base/plist.hpp"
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

}  // namespace
}  // namespace zovazizor::zip
