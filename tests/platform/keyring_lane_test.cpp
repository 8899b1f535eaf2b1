// The keyring's lane: its callers wait without holding a thread of theirs,
// calls on one entry keep the order they were asked in, and a removal stays
// pending (in a file, names only) until the store confirms it.
#include "platform/keyring_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_test_util.hpp"
#include "base/atomic_file.hpp"
#include "fakes/co_run.hpp"
#include "fakes/files.hpp"
#include "fakes/held_secret_store.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::platform::keyring_lane_tests {
namespace {

using namespace std::chrono_literals;
using testing::HeldSecretStore;
using testing::poll_until;

// The answer of a callback-form call, waited for at most 20 s.
template <class R>
struct Answer {
  std::shared_ptr<std::promise<R>> promise = std::make_shared<std::promise<R>>();
  std::future<R> future = promise->get_future();
  std::function<void(R)> done() {
    return [p = promise](R r) { p->set_value(std::move(r)); };
  }
  std::optional<R> get() {
    if (future.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

class KeyringLaneTest : public ::testing::Test {
 protected:
  ~KeyringLaneTest() override {
    store->release_reads();
    pending_save_faults() = {};
  }
  // The next `count` saves of the pending file fail as a full disk does
  // (a negative count: every save from now on), each once `gate` opens.
  void fail_saves(int count, std::shared_future<void> gate = {}) {
    auto left = std::make_shared<std::atomic<int>>(count);
    pending_save_faults() = [left, gate](SaveStep step) -> std::error_code {
      if (step != SaveStep::Write || left->load() == 0) return {};
      if (gate.valid()) (void)gate.wait_for(20s);
      if (left->load() > 0) --*left;
      return std::make_error_code(std::errc::no_space_on_device);
    };
  }
  std::optional<std::string> file_text() {
    auto text = read_file_if_present(pending_file());
    return text ? *text : std::nullopt;
  }
  std::filesystem::path pending_file() const { return dir.path() / kPendingRemovalsFile; }

  testing::TempDir dir;
  std::shared_ptr<HeldSecretStore> store = std::make_shared<HeldSecretStore>();
  MemorySecretStore& inner = store->inner();
};

// However many callers wait on a store that does not answer, the one thread
// of their io_context goes on running everything else, and a caller with a
// time limit gets its answer at the limit.
TEST_F(KeyringLaneTest, ManyWaitingCallersHoldNoThreadOfTheirs) {
  store->hold_every_call();
  KeyringLane lane(store);
  boost::asio::io_context io;
  int ended = 0;
  // No captures: the coroutine outlives the lambda that made it.
  auto call = [](KeyringLane& lane, std::string user, bool read,
                 int& ended) -> asio::awaitable<void> {
    if (read)
      (void)co_await lane.get_text("svc", user);
    else
      (void)co_await lane.set_text("svc", user, "x");
    ++ended;
  };
  for (int i = 0; i < 40; ++i)
    boost::asio::co_spawn(io, call(lane, "u" + std::to_string(i % 8), i % 2 == 1, ended),
                          boost::asio::detached);
  // Each caller asks and parks.
  io.poll();
  ASSERT_TRUE(store->wait_for_held_calls(static_cast<int>(KeyringLane::kThreads), 20s));
  SystemClock clock;
  auto bounded = [&]() -> asio::awaitable<Result<std::optional<std::string>>> {
    co_return co_await with_timeout(clock, 200ms, lane.get_text("svc", "other"), "the keyring");
  };
  auto limited = fakes::co_run(io, bounded());
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().find<TimeoutError>(), nullptr);
  EXPECT_EQ(ended, 0);
  // Only the lane's own threads wait in the store, whatever the queue's length.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(store->wait_for_held_calls(static_cast<int>(KeyringLane::kThreads) + 1, 0s));

  store->release_reads();
  io.restart();
  io.run_for(20s);
  EXPECT_EQ(ended, 40);
}

// A call on one entry runs after every call asked before it on that entry:
// a sign-in's password written after a sign-out's removal stays; a write held
// on one entry does not keep a read of another waiting.
TEST_F(KeyringLaneTest, CallsOnOneEntryKeepTheirOrderAndOthersGoOn) {
  ASSERT_TRUE(inner.set_text("apple", "me", "old"));
  store->hold_writes_only();
  KeyringLane lane(store);
  Answer<Status> removed, written;
  lane.remove("apple", "me", removed.done());
  lane.set_text("apple", "me", "new", written.done());
  lane.remove_service("wifi", {});
  ASSERT_TRUE(inner.set_text("other", "x", "open"));
  Answer<KeyringLane::TextAnswer> other;
  lane.get_text("other", "x", other.done());
  auto got = other.get();
  ASSERT_TRUE(got) << "a read of another entry waited behind a held removal";
  EXPECT_EQ(got->value(), "open");

  store->release_reads();
  ASSERT_TRUE(removed.get().has_value());
  ASSERT_TRUE(written.get().has_value());
  EXPECT_EQ(inner.get_text("apple", "me").value(), "new");
  EXPECT_TRUE(poll_until([&] { return lane.pending_removals().empty(); }));
}

// The removals the store has not confirmed are in the file (names, never a
// secret) from the moment they are asked; a lane of the next start finishes
// them, and the file goes once they are done.
TEST_F(KeyringLaneTest, UnconfirmedRemovalsAreKeptAndFinishedAtTheNextStart) {
  ASSERT_TRUE(inner.set_text("apple", "me", "hunter2"));
  ASSERT_TRUE(inner.set_text("wifi", "P1", "k1"));
  ASSERT_TRUE(inner.set_text("wifi", "P2", "k2"));
  store->hold_every_call();
  {
    KeyringLane lane(store);
    lane.keep_pending_in(pending_file());
    lane.ask_removal("apple", "me");
    lane.ask_service_removal("wifi");
    EXPECT_EQ(lane.pending_removals(),
              (std::vector<PendingRemoval>{{"apple", "me"}, {"wifi", std::nullopt}}));
    ASSERT_TRUE(fakes::run_now(lane.removals_recorded()));
    auto text = file_text();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"apple\""), std::string::npos) << *text;
    EXPECT_EQ(text->find("hunter2"), std::string::npos) << *text;
    ASSERT_TRUE(store->wait_for_held_calls(1, 20s));
  }
  // The program ended with the keyring still waiting; at the next start it
  // answers.
  auto next = std::make_shared<HeldSecretStore>();
  ASSERT_TRUE(next->inner().set_text("apple", "me", "hunter2"));
  ASSERT_TRUE(next->inner().set_text("wifi", "P1", "k1"));
  ASSERT_TRUE(next->inner().set_text("keep", "x", "y"));
  KeyringLane lane(next);
  lane.keep_pending_in(pending_file());
  EXPECT_TRUE(poll_until([&] { return lane.pending_removals().empty(); }));
  EXPECT_FALSE(next->inner().contains("apple", "me"));
  EXPECT_FALSE(next->inner().contains("wifi", "P1"));
  EXPECT_TRUE(next->inner().contains("keep", "x"));
  EXPECT_TRUE(poll_until([&] { return !std::filesystem::exists(pending_file()); }));
}

// A removal the store refused (a locked keyring) is not done: it is asked
// again when the store next answers (also when that answer came while the
// refusal was on its way), and a write asked after it on its entry waits for
// it, so the removal never takes the new value away.
TEST_F(KeyringLaneTest, ARefusedRemovalIsAskedAgainAndNeverRemovesALaterWrite) {
  ASSERT_TRUE(inner.set_text("apple", "me", "old"));
  ASSERT_TRUE(inner.set_text("token", "t", "tok"));
  ASSERT_TRUE(inner.set_text("token", "u", "tok"));
  KeyringLane lane(store);
  lane.keep_pending_in(pending_file());

  inner.fail_all("locked");
  Answer<Status> refused, refused_too;
  lane.remove("apple", "me", refused.done());
  lane.remove("token", "u", refused_too.done());
  for (auto* answer : {&refused, &refused_too}) {
    auto first = answer->get();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->has_value()) << "a removal the store refused reported success";
  }
  ASSERT_EQ(lane.pending_removals().size(), 2u);
  ASSERT_TRUE(fakes::run_now(lane.removals_recorded()));
  EXPECT_TRUE(std::filesystem::exists(pending_file()));

  // The keyring opens while the token's removal, refused, is still on its
  // way: a write on the other entry first finishes that entry's removal,
  // then stores its value, and its answer comes before the token's removal
  // ends. That removal is asked again all the same.
  auto wrote = std::make_shared<std::promise<Status>>();
  // A copy for each thread that waits on it.
  std::shared_future<Status> written = wrote->get_future().share();
  store->after_next_removal("token", "t", [this, &lane, wrote, written] {
    inner.fail_all(std::nullopt);
    lane.set_text("apple", "me", "new", [wrote](Status s) { wrote->set_value(std::move(s)); });
    (void)written.wait_for(20s);
  });
  lane.ask_removal("token", "t");
  ASSERT_EQ(written.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(written.get().has_value()) << written.get().error().full_text();
  EXPECT_TRUE(poll_until([&] { return lane.pending_removals().empty(); }, 60s))
      << lane.pending_removals().size() << " removals still pending";
  EXPECT_EQ(inner.get_text("apple", "me").value(), "new");
  EXPECT_FALSE(inner.contains("token", "t"));
  EXPECT_FALSE(inner.contains("token", "u"));
  EXPECT_TRUE(poll_until([&] { return !std::filesystem::exists(pending_file()); }));

  // A read of an entry whose removal the store refuses reads as gone: the
  // program asked for it to be.
  ASSERT_TRUE(inner.set_text("apple", "you", "x"));
  inner.fail_all("locked");
  lane.ask_removal("apple", "you");
  auto read = [&]() -> asio::awaitable<KeyringLane::TextAnswer> {
    co_return co_await lane.get_text("apple", "you");
  };
  boost::asio::io_context io;
  auto gone = fakes::co_run(io, read());
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
  inner.fail_all(std::nullopt);
}

// A pending file this run cannot read or parse may name removals an earlier
// run could not finish: it is kept aside, as every record file is, and the
// new file holds this run's removals.
TEST_F(KeyringLaneTest, AnUnreadablePendingFileIsKeptAsideNotReplaced) {
  const std::string cases[] = {"{\"removals\": [{\"service\": \"apple\", \"us", "{\"removals\": 5}",
                               "not json"};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    testing::spit(pending_file(), bytes);
    KeyringLane lane(store);
    lane.keep_pending_in(pending_file());
    store->hold_every_call();
    lane.ask_removal("wifi", "P1");
    ASSERT_TRUE(fakes::run_now(lane.removals_recorded()));
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(std::string(kPendingRemovalsFile) +
                                                   ".unreadable-"))
        aside.push_back(testing::slurp(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{bytes});
    auto text = file_text();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"P1\""), std::string::npos) << *text;
    store->release_reads();
    // Done once the lane has also written that (no file), before the next case.
    EXPECT_TRUE(poll_until([&] {
      return lane.pending_removals().empty() && !std::filesystem::exists(pending_file());
    }));
  }
}

// A pending file that can be neither read nor kept aside leaves no file this
// run: a removal the store has not confirmed is on no disk, and is never
// answered as recorded (what names its secret must stay); once the store
// confirms it, nothing is left to record.
TEST_F(KeyringLaneTest, APendingFileThatCannotBeKeptAsideRecordsNoRemoval) {
  // Its name leaves no room for the suffix a file kept aside takes, as a
  // folder that refuses the move would.
  const std::filesystem::path file = dir.path() / (std::string(240, 'p') + ".json");
  testing::spit(file, "not json");
  KeyringLane lane(store);
  lane.keep_pending_in(file);
  EXPECT_EQ(testing::slurp(file), "not json") << "replaced by this run's removals";

  store->hold_every_call();
  lane.ask_removal("apple", "me");
  auto recorded = fakes::run_now(lane.removals_recorded());
  ASSERT_FALSE(recorded);
  EXPECT_NE(recorded.error().one_line().find("cannot be kept"), std::string::npos)
      << recorded.error().one_line();
  EXPECT_FALSE(lane.wait_removals_recorded());

  store->release_reads();
  ASSERT_TRUE(poll_until([&] { return lane.pending_removals().empty(); }));
  EXPECT_TRUE(lane.wait_removals_recorded());
  EXPECT_EQ(testing::slurp(file), "not json");
}

// Asking a removal does no file work on the caller's thread (an io thread,
// often): the lane's own thread writes the file, and a caller that must
// know the removal is on disk waits for that without holding a thread.
TEST_F(KeyringLaneTest, ThePendingFileIsWrittenByTheLaneNotByTheCaller) {
  KeyringLane lane(store);
  lane.keep_pending_in(pending_file());
  ASSERT_TRUE(fakes::run_now(lane.removals_recorded()));
  store->hold_every_call();
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  auto writer = std::make_shared<std::promise<std::thread::id>>();
  auto wrote = writer->get_future();
  auto once = std::make_shared<std::once_flag>();
  pending_save_faults() = [=](SaveStep step) {
    if (step == SaveStep::Write) {
      std::call_once(*once, [&] { writer->set_value(std::this_thread::get_id()); });
      opened.wait_for(20s);
    }
    return std::error_code();
  };
  auto asked = std::async(std::launch::async, [&] {
    lane.ask_removal("apple", "me");
    return std::this_thread::get_id();
  });
  ASSERT_EQ(asked.wait_for(20s), std::future_status::ready) << "the caller writes the file";
  const std::thread::id caller = asked.get();
  ASSERT_EQ(wrote.wait_for(20s), std::future_status::ready);
  EXPECT_NE(wrote.get(), caller);
  boost::asio::io_context io;
  auto recorded = boost::asio::co_spawn(io, lane.removals_recorded(), boost::asio::use_future);
  io.poll();
  EXPECT_EQ(recorded.wait_for(0s), std::future_status::timeout) << "recorded before the write";
  gate->set_value();
  io.restart();
  io.run_for(20s);
  ASSERT_EQ(recorded.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(recorded.get());
  pending_save_faults() = {};
  auto text = file_text();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"apple\""), std::string::npos) << *text;
}

// Only a save that reached the disk counts as written: a wait for the
// record after a failed save writes again, the end tries again (within its
// bound) what the file lacks, and a removal the end could not write is
// never answered as recorded.
TEST_F(KeyringLaneTest, OnlyASaveThatReachedTheDiskCountsAsWritten) {
  KeyringLane lane(store);
  lane.keep_pending_in(pending_file());
  store->hold_every_call();

  // The first save fails; a wait for the record asked after that writes it.
  auto gate = std::make_shared<std::promise<void>>();
  fail_saves(1, gate->get_future().share());
  lane.ask_removal("apple", "me");
  Answer<Status> failed;
  lane.when_removals_recorded(failed.done());
  gate->set_value();
  auto first = failed.get();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value()) << "a failed save answered as written";
  auto recorded = lane.wait_removals_recorded();
  EXPECT_TRUE(recorded) << recorded.error().full_text();
  auto text = file_text();
  EXPECT_TRUE(text && text->find("\"me\"") != std::string::npos)
      << "answered as recorded with the file lacking the removal: " << text.value_or("no file");

  // The save of this removal fails, and the end, begun meanwhile or after,
  // saves it.
  fail_saves(1);
  lane.ask_removal("wifi", "P1");
  EXPECT_TRUE(lane.end_pending_file());
  text = file_text();
  EXPECT_TRUE(text && text->find("\"P1\"") != std::string::npos)
      << "the end left out what a failed save lacked: " << text.value_or("no file");

  // A disk that refuses every save: the end gives up within its bound, and
  // what it could not write is not answered as recorded.
  lane.keep_pending_in(pending_file());
  fail_saves(-1);
  lane.ask_removal("apple", "you");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(lane.end_pending_file(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_FALSE(lane.wait_removals_recorded()) << "a removal not on disk answered as recorded";
  fail_saves(0);
  text = file_text();
  EXPECT_TRUE(text && text->find("\"you\"") == std::string::npos) << text.value_or("no file");
}

// A probe given `--data-dir .` (or any other spelling of a folder) ends the
// file work of the lanes whose file lies in it, however their file's path
// is spelled.
TEST_F(KeyringLaneTest, AFolderHoldsItsFilesHoweverEitherPathIsSpelled) {
  namespace fs = std::filesystem;
  struct InFolder {
    const fs::path before = fs::current_path();
    explicit InFolder(const fs::path& p) { fs::current_path(p); }
    ~InFolder() { fs::current_path(before); }
  } in_folder(dir.path());
  fs::create_directories("sub");
  const std::string here = dir.path().string();
  struct Case {
    std::string folder;
    std::string file;
    bool inside;
  };
  const Case cases[] = {
      {".", kPendingRemovalsFile, true},
      {".", std::string("./") + kPendingRemovalsFile, true},
      {"./", kPendingRemovalsFile, true},
      {"sub/..", kPendingRemovalsFile, true},
      {here, kPendingRemovalsFile, true},
      {".", here + "/" + kPendingRemovalsFile, true},
      {here + "/sub/../", std::string("./") + kPendingRemovalsFile, true},
      {"sub", kPendingRemovalsFile, false},
      {"sub", "sub-not/" + std::string(kPendingRemovalsFile), false},
      {"./sub", std::string("sub/") + kPendingRemovalsFile, true},
  };
  fs::create_directories("sub-not");
  for (const auto& c : cases) {
    SCOPED_TRACE("folder " + c.folder + ", file " + c.file);
    KeyringLane lane(store);
    lane.keep_pending_in(c.file);
    EXPECT_TRUE(end_pending_files_in(c.folder));
    lane.ask_removal("apple", "me");
    // Ended, the lane keeps a later removal in memory only.
    EXPECT_EQ(lane.wait_removals_recorded().has_value(), !c.inside);
    // Done (no file) before the next case's lane reads it.
    ASSERT_TRUE(poll_until([&] { return lane.pending_removals().empty(); }));
    (void)lane.wait_removals_recorded();
  }
}

}  // namespace
}  // namespace zovazizor::platform::keyring_lane_tests
