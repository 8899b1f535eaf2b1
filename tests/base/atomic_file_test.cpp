#include "base/atomic_file.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "fakes/files.hpp"
#include "fakes/step_at_log_line.hpp"
#include "fakes/temp_dir.hpp"

namespace {
// Set on a thread: its next reading of a folder fails as a disk that cannot
// be read fails.
thread_local bool next_folder_read_fails = false;
}  // namespace

// The folder reading the standard library's folder iterator calls, which a
// test may make fail; otherwise the C library's (or the sanitizer's) own.
extern "C" dirent* readdir(DIR* dir) {
  static const auto next = reinterpret_cast<dirent* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir"));
  if (std::exchange(next_folder_read_fails, false)) {
    errno = EIO;
    return nullptr;
  }
  return next(dir);
}

namespace zovazizor {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// Only the exact shape of a save's temporary counts as one: the start-up
// clears what has it.
TEST(AtomicSave, TemporariesHaveOneExactShape) {
  struct Case {
    const char* name;
    bool temporary;
  };
  for (const Case c :
       {Case{".settings.json.Ab3xZ9.tmp", true}, Case{".a.000000.tmp", true},
        Case{"..zzzzzz.tmp", false}, Case{".zzzzzz.tmp", false},
        Case{"settings.json.Ab3xZ9.tmp", false}, Case{".settings.json.Ab3xZ.tmp", false},
        Case{".settings.json.Ab3xZ99.tmp", false}, Case{".settings.json.Ab-xZ9.tmp", false},
        Case{".settings.json.Ab3xZ9.tmp~", false}, Case{".settings.jsonAb3xZ9.tmp", false},
        Case{"settings.json.tmp", false}, Case{".settings.json.Ab3x\xC3\xA9.tmp", false}}) {
    EXPECT_EQ(is_save_temporary(c.name), c.temporary) << c.name;
  }
}

TEST(AtomicSave, WritesOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir / "a.json";
  ASSERT_TRUE(save_file_atomically(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"a.json"});
  auto perms = std::filesystem::status(target).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST(AtomicSave, AFailureAtAnyStepBeforeTheRenameKeepsTheOldFileWhole) {
  for (SaveStep step :
       {SaveStep::Open, SaveStep::Write, SaveStep::Sync, SaveStep::Close, SaveStep::Rename}) {
    TempDir dir;
    auto target = dir / "a.json";
    spit(target, "old contents");
    auto r = save_file_atomically(target, "new contents", [&](SaveStep s) {
      return s == step ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
    });
    ASSERT_FALSE(r) << static_cast<int>(step);
    const IoError* io = r.error().find<IoError>();
    ASSERT_NE(io, nullptr);
    // A failed save is this computer's problem, never the phone's.
    EXPECT_TRUE(io->local_file);
    EXPECT_EQ(slurp(target), "old contents") << static_cast<int>(step);
    EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"a.json"});
  }
}

TEST(AtomicSave, AFailedFolderSyncAfterTheRenameStillCountsAsSaved) {
  TempDir dir;
  auto target = dir / "a.json";
  spit(target, "old");
  auto r = save_file_atomically(target, "new", [](SaveStep s) {
    return s == SaveStep::SyncDir ? std::make_error_code(std::errc::io_error) : std::error_code{};
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(slurp(target), "new");
}

// Whatever holds the temporary name is removed, not written through: a link
// there (to a file elsewhere, or to nothing yet) leaves its target alone.
TEST(AtomicSave, ALinkAtTheTemporaryNameIsReplacedNotFollowed) {
  TempDir dir;
  std::filesystem::create_directories(dir / "app");
  auto target = dir / "app" / "Info.plist";
  spit(dir / "elsewhere", "theirs");
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const Case cases[] = {
      {"a link to a file",
       [&](const auto& tmp) { std::filesystem::create_symlink(dir / "elsewhere", tmp); }},
      {"a dangling link",
       [&](const auto& tmp) { std::filesystem::create_symlink(dir / "created", tmp); }},
      {"a leftover file", [](const auto& tmp) { spit(tmp, "half a save"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto tmp = dir / "app" / "Info.plist.tmp";
    c.plant(tmp);
    ASSERT_TRUE(save_file_atomically(target, tmp, "ours"));
    EXPECT_EQ(slurp(target), "ours");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(slurp(dir / "elsewhere"), "theirs");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "created")));
  }
}

// Saves of one file at once (the pair record's, reached by the window's
// refresh and an install's phone lookup together): each save lands whole or
// is refused, a reader between them sees one writer's whole content, and no
// temporary is left beside the file.
TEST(AtomicSave, WritersOfOneFileAtOnceNeverMixTheirContent) {
  TempDir dir;
  const auto target = dir / "pair.plist";
  constexpr int kWriters = 12;
  constexpr int kSaves = 30;
  // Each writer's content is its own letter, at a length of its own, and long
  // enough for the writes to overlap.
  const auto content = [](int writer) {
    return std::string(256 * 1024 + static_cast<std::size_t>(writer), char('a' + writer));
  };
  const auto whole = [&](const std::string& text) {
    if (text.empty()) return false;
    const int writer = text.front() - 'a';
    return writer >= 0 && writer < kWriters && text == content(writer);
  };
  std::atomic<int> refused{0};
  std::atomic<int> mixed{0};
  std::latch start(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string mine = content(w);
      start.arrive_and_wait();
      for (int i = 0; i < kSaves; ++i) {
        if (!save_file_atomically(target, mine)) ++refused;
        if (!whole(slurp(target))) ++mixed;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(mixed, 0);
  EXPECT_TRUE(whole(slurp(target)));
  EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"pair.plist"});
}

// A read tells the three apart: no file, a file (an empty one too), and a
// name that is there but could not be read, which is never empty bytes.
TEST(ReadFile, TellsMissingReadAndFailedApart) {
  TempDir dir;
  spit(dir / "empty", "");
  spit(dir / "full", std::string(200'000, 'b'));
  std::filesystem::create_directories(dir / "folder");

  EXPECT_EQ(read_file_if_present(dir / "missing").value(), std::nullopt);
  EXPECT_EQ(read_file_if_present(dir / "empty").value(), std::optional<std::string>(""));
  EXPECT_EQ(read_file_if_present(dir / "full").value(), std::string(200'000, 'b'));

  auto folder = read_file_if_present(dir / "folder");
  ASSERT_FALSE(folder);
  const IoError* io = folder.error().find<IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->code, std::make_error_code(std::errc::is_a_directory));
  EXPECT_TRUE(io->local_file);

  EXPECT_FALSE(read_file(dir / "folder"));
  auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().find<IoError>()->code,
            std::make_error_code(std::errc::no_such_file_or_directory));
}

// A whole file is read into the room its size asks for: bytes grown run by
// run may hold twice what they are, 32 MiB for an Info.plist of 16.
TEST(ReadFile, HoldsTheRoomOfItsFileAndNoMore) {
  TempDir dir;
  for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    spit(dir / "file", std::string(size, 'c'));
    const auto bytes = read_file(dir / "file");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), size);
    EXPECT_LT(bytes->capacity(), size + size / 8) << size;
  }
}

// A whole file is read up to the bound and refused past it, unread: a
// record a fault made huge or sparse is an error, never a throw or a
// reading of terabytes.
TEST(ReadFile, AFilePastTheBoundIsRefusedUnread) {
  TempDir dir;
  struct Case {
    std::uintmax_t size;
    bool read;
  };
  for (const Case c : {Case{kWholeFileLimit, true}, Case{kWholeFileLimit + 1, false},
                       Case{testing::kHugeSparseSize, false}}) {
    SCOPED_TRACE(c.size);
    if (!testing::make_sparse_file(dir / "record.json", c.size))
      GTEST_SKIP() << "this file system holds no file of " << c.size << " bytes";
    const auto whole = read_file(dir / "record.json");
    const auto present = read_file_if_present(dir / "record.json");
    if (c.read) {
      ASSERT_TRUE(whole) << whole.error().one_line();
      EXPECT_EQ(whole->size(), c.size);
      ASSERT_TRUE(present) << present.error().one_line();
      EXPECT_EQ(present->value_or("").size(), c.size);
      continue;
    }
    for (const ErrorChain* error :
         {whole ? nullptr : &whole.error(), present ? nullptr : &present.error()}) {
      ASSERT_NE(error, nullptr) << "read";
      const IoError* io = error->find<IoError>();
      ASSERT_NE(io, nullptr) << error->one_line();
      EXPECT_EQ(io->code, std::make_error_code(std::errc::file_too_large));
      EXPECT_EQ(error->one_line(), "reading record.json: File too large");
    }
  }
}

// A folder that cannot be read on halfway through the sweep: the sweep ends
// there and says so, and the start that asked for it goes on.
TEST(AtomicSave, TheSweepEndsQuietlyWhereItsFolderCannotBeReadOn) {
  TempDir dir;
  spit(dir / ".settings.json.Ab3xZ9.tmp", "{");
  spit(dir / ".phones.json.Ab3xZ9.tmp", "[");
  // The sweep's first removal: it is halfway through the folder.
  testing::StepAtLogLine removals("state", "removed the leftover");
  removals.at(1, [] { next_folder_read_fails = true; });
  log::Capture capture;
  EXPECT_NO_THROW(clear_save_temporaries(dir.path()));
  next_folder_read_fails = false;
  const auto lines = capture.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("WARN state: could not read") != std::string::npos &&
                                   l.find(std::strerror(EIO)) != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(lines);
}

TEST(AtomicSave, MissingFolderIsAnIoError) {
  TempDir dir;
  auto target = dir / "missing" / "a.json";
  auto r = save_file_atomically(target, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<IoError>(), nullptr);
}

}  // namespace
}  // namespace zovazizor
