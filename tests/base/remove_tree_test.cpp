// Removing trees: deep ones under a desktop's descriptor limit, links taken
// away and never followed.
#include "base/remove_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "fakes/in_child.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::remove_tree_tests {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// `levels` real folders below `root`, each holding a file, made through
// descriptors: the full path is longer than any path the system takes.
bool make_deep_tree(const fs::path& root, int levels) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < levels; ++i) {
    const int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0 || ::close(file) != 0 || ::mkdirat(fd, "level-folder", 0755) != 0) break;
    const int next = ::openat(fd, "level-folder", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (i + 1 == levels) {
      ::close(fd);
      return true;
    }
  }
  if (fd >= 0) ::close(fd);
  return false;
}

// One file 2,000 folders deep: std::filesystem::remove_all holds a
// descriptor per level and fails under a desktop's limit of 1,024 (here 64,
// set in a child so the test keeps its own).
TEST(RemoveTree, RemovesATreeThousandsOfFoldersDeepUnderASmallDescriptorLimit) {
  testing::TempDir dir;
  const fs::path root = dir / "work";
  fs::create_directories(root);
  ASSERT_TRUE(make_deep_tree(root, 2000));
  const int status = testing::run_in_child(
      [&] {
        const rlimit narrow{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &narrow) != 0) return 2;
        return remove_tree(root) ? 0 : 1;
      },
      120);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
}

TEST(RemoveTree, TakesLinksAwayWithoutFollowingThem) {
  testing::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "inner");
  write(outside / "inner" / "file", "not ours");
  const fs::path root = dir / "work";
  fs::create_directories(root / "a" / "b");
  write(root / "a" / "b" / "file", "ours");
  fs::create_directory_symlink(outside, root / "a" / "to-outside");
  fs::create_symlink(outside / "inner" / "file", root / "a" / "b" / "to-file");
  fs::create_directory_symlink("..", root / "a" / "b" / "up");

  ASSERT_TRUE(remove_tree(root));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  std::ifstream in(outside / "inner" / "file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not ours");

  // A link given itself is removed, never what it leads to.
  fs::create_directory_symlink(outside, dir / "link");
  ASSERT_TRUE(remove_tree(dir / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(outside / "inner" / "file"));

  // A plain file, and nothing at all.
  write(dir / "plain", "x");
  EXPECT_TRUE(remove_tree(dir / "plain"));
  EXPECT_FALSE(fs::exists(dir / "plain"));
  EXPECT_TRUE(remove_tree(dir / "missing"));
}

TEST(RemoveTree, AFailureNamesWhatCouldNotBeRemoved) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes whatever it likes";
  testing::TempDir dir;
  const fs::path root = dir / "work";
  fs::create_directories(root / "locked");
  write(root / "locked" / "file", "x");
  fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto removed = remove_tree(root);
  fs::permissions(root / "locked", fs::perms::owner_all);
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().full_text().find("locked/file"), std::string::npos)
      << removed.error().full_text();
}

}  // namespace
}  // namespace zovazizor::remove_tree_tests
