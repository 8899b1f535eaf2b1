#include "tools/data_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "base/atomic_file.hpp"
#include "fakes/files.hpp"
#include "fakes/held_pending_save.hpp"
#include "fakes/held_secret_store.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/keyring_lane.hpp"

namespace zovazizor::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A probe's private data folder goes only once the keyring's file thread has
// saved into it what it was saving; a lane keeping its file elsewhere goes
// on keeping it. The keyring itself never answers here: the end waits only
// for the disk.
TEST(ProbeDataFolder, GoesOnlyOnceTheKeyringsFileInItIsWritten) {
  auto store = std::make_shared<testing::HeldSecretStore>();
  store->hold_every_call();
  auto folder = DataFolder::open(std::nullopt, "data-folder-test");
  ASSERT_TRUE(folder);
  const fs::path path = folder->path();
  auto lane = platform::make_keyring_lane(store);
  lane->keep_pending_in(path / platform::kPendingRemovalsFile);
  testing::TempDir elsewhere;
  auto other = platform::make_keyring_lane(store);
  other->keep_pending_in(elsewhere / platform::kPendingRemovalsFile);

  testing::HeldPendingSave save;

  lane->ask_removal("apple", "me");
  ASSERT_TRUE(save.wait_held(30s));
  auto recorded = std::make_shared<std::promise<Status>>();
  auto was_recorded = recorded->get_future();
  lane->when_removals_recorded([recorded](Status s) { recorded->set_value(std::move(s)); });
  auto closed = std::async(std::launch::async, [&folder] { folder->close(); });
  ASSERT_TRUE(save.wait_end_began(30s)) << "the folder went without ending the keyring's file";
  // The end has begun and is still waiting for the save, keeping the folder.
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout)
      << "the folder did not wait for the keyring's file";
  EXPECT_TRUE(fs::exists(path)) << "the folder went while its record was being written";
  save.release();
  closed.get();
  ASSERT_EQ(was_recorded.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(was_recorded.get()) << "the save was cut short";
  EXPECT_FALSE(fs::exists(path));
  // Nothing is written there any more, not even into a folder made again
  // at its place: a removal asked now is kept in memory only.
  fs::create_directories(path);
  lane->ask_removal("wifi", "P1");
  EXPECT_FALSE(lane->wait_removals_recorded());
  EXPECT_TRUE(fs::is_empty(path)) << "a removal asked after the end was written";
  fs::remove_all(path);

  other->ask_removal("apple", "you");
  ASSERT_TRUE(other->wait_removals_recorded());
  EXPECT_NE(testing::slurp(elsewhere / platform::kPendingRemovalsFile).find("\"you\""),
            std::string::npos);
  store->release_reads();
}

}  // namespace
}  // namespace zovazizor::tools
