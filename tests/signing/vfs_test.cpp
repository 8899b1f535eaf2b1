// The file-system hook on the operating system, and the provider slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "base/errors.hpp"
#include "fakes/temp_dir.hpp"
#include "signing/vfs.hpp"

namespace zovazizor::signing::vfs_tests {
namespace {

namespace fs = std::filesystem;
using zovazizor::testing::TempDir;

// The temporary stream is closed at the end of the statement, so the text is in the file when the
// function returns. Binary mode prevents newline conversion.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Gives an empty code when the chain holds no IoError. That equals none of the errc values
// expected below, so a failure of another kind fails the check instead of passing unseen.
std::error_code code_of(const ErrorChain& e) {
  const auto* io = e.find<IoError>();
  return io ? io->code : std::error_code();
}

TEST(Vfs, ReadDirGivesNamesAndFailsOnNonFolders) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  write_text(dir / "a", "1");
  write_text(dir / "b", "22");
  auto listed = vfs_read_dir(dir.path()).value();
  // The order of a directory listing isn't fixed, so it is sorted before the comparison.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b", "sub"}));
  EXPECT_TRUE(vfs_read_dir(dir / "sub").value().empty());
  EXPECT_EQ(code_of(vfs_read_dir(dir / "missing").error()), std::errc::no_such_file_or_directory);
  EXPECT_EQ(code_of(vfs_read_dir(dir / "a").error()), std::errc::not_a_directory);
}

TEST(Vfs, MetadataFollowsLinks) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  write_text(dir / "file", "12345");
  // A relative link target is resolved from the folder that holds the link, so "folder" means
  // dir/folder whatever the working directory is.
  fs::create_directory_symlink("folder", dir / "to-folder");
  fs::create_symlink("file", dir / "to-file");
  fs::create_symlink("nowhere", dir / "dangling");

  const auto folder = vfs_metadata(dir / "to-folder").value();
  EXPECT_TRUE(folder.is_dir);
  EXPECT_FALSE(folder.is_file);
  const auto file = vfs_metadata(dir / "to-file").value();
  EXPECT_TRUE(file.is_file);
  // The metadata describes the file behind the link, so the link itself is not visible here; the
  // length is that of "12345".
  EXPECT_FALSE(file.is_symlink);
  EXPECT_EQ(file.len, 5u);
  // Following the link ends at a missing target and fails. vfs_symlink_metadata looks at the link
  // itself and so succeeds.
  EXPECT_FALSE(vfs_metadata(dir / "dangling"));
  EXPECT_TRUE(vfs_symlink_metadata(dir / "dangling").value().is_symlink);
}

TEST(Vfs, OpenFlags) {
  TempDir dir;
  write_text(dir / "hundred", std::string(100, 'x'));
  {
    // Opening this way empties the existing file: its 100 bytes are gone before anything is
    // written.
    auto f = vfs_open_file(dir / "hundred", VfsOpenOptions::create_for_writing()).value();
    EXPECT_EQ(f->metadata().value().len, 0u);
    const std::string text = "new";
    ASSERT_TRUE(f->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 3)));
    ASSERT_TRUE(f->sync());
  }
  // Exactly three bytes come back, so nothing of the old content is left behind the new text. The
  // block above has already dropped the file handle.
  EXPECT_EQ(vfs_read_file(dir / "hundred").value(), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(code_of(vfs_open_file(dir / "missing", VfsOpenOptions::read_only()).error()),
            std::errc::no_such_file_or_directory);
  // create_new refuses an existing file, and a link planted at the name.
  fs::create_symlink("hundred", dir / "planted");
  // With create_new a taken name is an error. The link counts as taken even though its target is
  // an ordinary file, so the open never writes through it.
  VfsOpenOptions fresh{.write = true, .create_new = true};
  EXPECT_EQ(code_of(vfs_open_file(dir / "hundred", fresh).error()), std::errc::file_exists);
  EXPECT_EQ(code_of(vfs_open_file(dir / "planted", fresh).error()), std::errc::file_exists);

  auto f = vfs_open_file(dir / "hundred", VfsOpenOptions::read_only()).value();
  // The file holds "new". From offset 1 the first read gives the two bytes "ew", and the next
  // gives 0, which means the end of the file and is not an error.
  ASSERT_EQ(f->seek(1, VfsSeek::Start).value(), 1u);
  std::uint8_t two[2];
  EXPECT_EQ(f->read(two).value(), 2u);
  EXPECT_EQ(two[0], 'e');
  EXPECT_EQ(f->read(two).value(), 0u);
}

TEST(Vfs, CreateAndRemoveTrees) {
  TempDir dir;
  ASSERT_TRUE(vfs_create_dir_all(dir / "a/b/c"));
  EXPECT_TRUE(vfs_create_dir_all(dir / "a/b/c"));  // already there
  write_text(dir / "a/b/c/f", "x");
  EXPECT_FALSE(vfs_create_dir_all(dir / "a/b/c/f"));  // a file is in the way
  ASSERT_TRUE(vfs_remove_dir_all(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  // Removing a tree that is already gone is an error, unlike creating one that already exists.
  EXPECT_EQ(code_of(vfs_remove_dir_all(dir / "a").error()), std::errc::no_such_file_or_directory);
  // A link to a folder is removed itself; what it points to stays.
  fs::create_directory(dir / "kept");
  write_text(dir / "kept/f", "x");
  fs::create_directory_symlink("kept", dir / "link");
  ASSERT_TRUE(vfs_remove_dir_all(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "kept/f"));
  EXPECT_FALSE(vfs_temp_dir().value().empty());
}

// A provider that never touches the disk. Its answers differ from what the operating system would
// give, so a test can tell who replied. Only open_file and read_file are recorded in calls.
class Recording : public Vfs {
 public:
  std::vector<std::string> calls;
  Result<VfsFilePtr> open_file(const fs::path& p, VfsOpenOptions) override {
    calls.push_back("open " + p.string());
    return fail_file_io(std::make_error_code(std::errc::read_only_file_system), p.string());
  }
  Result<std::vector<std::uint8_t>> read_file(const fs::path& p) override {
    calls.push_back("read " + p.string());
    return std::vector<std::uint8_t>{'h', 'i'};
  }
  Status rename(const fs::path&, const fs::path&) override { return {}; }
  Status remove_file(const fs::path&) override { return {}; }
  Status remove_dir_all(const fs::path&) override { return {}; }
  Status create_dir_all(const fs::path&) override { return {}; }
  Result<fs::path> canonicalize(const fs::path& p) override { return p; }
  Result<VfsMetadata> metadata(const fs::path&) override { return VfsMetadata{.is_dir = true}; }
  Result<VfsMetadata> symlink_metadata(const fs::path&) override { return VfsMetadata{}; }
  Result<std::vector<std::string>> read_dir(const fs::path&) override {
    return std::vector<std::string>{};
  }
  Result<fs::path> temp_dir() override { return fs::path("/virtual/tmp"); }
};

TEST(Vfs, AnInstalledProviderTakesEveryCallAndIsPutBack) {
  // Taken before the provider goes in, to compare with once the scope has ended.
  const fs::path os_temp = vfs_temp_dir().value();
  {
    // The test keeps its own pointer to the provider so that it can read calls while the slot uses
    // it.
    auto provider = std::make_shared<Recording>();
    ScopedVfsProvider scope(provider);
    EXPECT_EQ(vfs_temp_dir().value(), "/virtual/tmp");
    // Two bytes are the provider's fixed "hi", whatever the real file holds.
    EXPECT_EQ(vfs_read_file("/etc/hostname").value().size(), 2u);
    EXPECT_EQ(code_of(vfs_open_file("/x", VfsOpenOptions::read_only()).error()),
              std::errc::read_only_file_system);
    EXPECT_TRUE(vfs_metadata("/nothing").value().is_dir);
    // The temp_dir and metadata calls were answered too but leave no entry, so two entries in call
    // order are expected.
    EXPECT_EQ(provider->calls, (std::vector<std::string>{"read /etc/hostname", "open /x"}));
  }
  EXPECT_EQ(vfs_temp_dir().value(), os_temp);
}

TEST(Vfs, APoisonedSlotFailsEveryCall) {
  // An exception from the callback reaches the caller and leaves the slot poisoned, so later calls
  // fail instead of using a half-replaced provider.
  EXPECT_THROW(replace_vfs_provider([](std::shared_ptr<Vfs>) -> std::shared_ptr<Vfs> {
                 throw std::runtime_error("failed while replacing");
               }),
               std::runtime_error);
  const auto r = vfs_metadata("/");
  // The slot is shared by the whole process. It is cleared before the ASSERT because a failing
  // ASSERT returns at once and would leave the later tests with a poisoned slot.
  vfs_clear_poison();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VFS lock poisoned");
  EXPECT_TRUE(vfs_metadata("/"));
}

}  // namespace
}  // namespace zovazizor::signing::vfs_tests
