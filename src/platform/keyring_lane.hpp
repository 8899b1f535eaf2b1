// The keyring's own lane: every call to the secret store runs on threads that
// serve the store alone, and callers wait for the answer without holding a
// thread of theirs. The desktop's keyring may wait on its unlock prompt for a
// minute or for ever; whatever waits on it then is only the keyring's.
//
// Order: calls on one entry (service and user; a whole-service removal counts
// as every entry of its service) run one after the other in the order they
// were asked, so a write asked after a removal stores its value after the
// old one is gone. Calls on other entries do not queue behind them while a
// thread of the lane is free.
//
// Removals: each asked removal is pending until the store confirms it. The
// pending ones (names only, never a secret) are kept in a file once
// `keep_pending_in` names it, written by the lane's own thread (see
// `removals_recorded`); a failed one is asked again when the store next
// answers a call (also one refused after such an answer while it was on its
// way) and at the next start. A call on an entry a failed removal
// covers first finishes that removal: a write fails when it cannot (it would
// otherwise be removed later), a read answers "no entry".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "platform/secret_store.hpp"

namespace zovazizor::platform {

// One removal not yet confirmed: an entry, or every entry of the service.
struct PendingRemoval {
  std::string service;
  std::optional<std::string> user;
  friend bool operator==(const PendingRemoval&, const PendingRemoval&) = default;
};

// How long the end of the program or of a probe waits for the lane's file
// thread (a small write and a sync; never a keyring call).
inline constexpr std::chrono::seconds kPendingFileLimit{5};

// An answer of the lane that a coroutine waits for: given once from a lane
// thread, waited for on the waiter's own executor (cancellable).
template <class R>
class KeyringAnswer {
 public:
  void give(R r) {
    {
      std::lock_guard lock(mutex_);
      answer_.emplace(std::move(r));
    }
    done_.raise();
  }
  // Once only.
  asio::awaitable<R> wait() {
    co_await done_.wait();
    std::lock_guard lock(mutex_);
    co_return std::move(*answer_);
  }
  std::function<void(R)> giver(std::shared_ptr<KeyringAnswer> self) {
    return [self = std::move(self)](R r) { self->give(std::move(r)); };
  }

 private:
  std::mutex mutex_;
  std::optional<R> answer_;
  Signal done_;
};

class KeyringLane {
 public:
  using TextAnswer = Result<std::optional<std::string>>;
  using BytesAnswer = Result<std::optional<std::vector<uint8_t>>>;

  // Threads that may wait on the store at once (more only queue).
  static constexpr unsigned kThreads = 4;

  explicit KeyringLane(SecretStorePtr store);
  // The calls asked go on in the lane's threads, which keep the store.
  ~KeyringLane();
  KeyringLane(const KeyringLane&) = delete;
  KeyringLane& operator=(const KeyringLane&) = delete;

  // Awaitable calls: the caller resumes on its own executor. Cancelling the
  // wait (a time limit) leaves the call to the lane: a write or removal still
  // happens.
  asio::awaitable<TextAnswer> get_text(std::string service, std::string user);
  asio::awaitable<BytesAnswer> get_bytes(std::string service, std::string user);
  asio::awaitable<Status> set_text(std::string service, std::string user, std::string text);
  asio::awaitable<Status> set_bytes(std::string service, std::string user,
                                    std::vector<uint8_t> bytes);
  asio::awaitable<Status> remove(std::string service, std::string user);
  asio::awaitable<Status> remove_service(std::string service);

  // The same calls for callers that are not coroutines (the GTK main thread,
  // a synchronous snapshot). `done` runs on a lane thread: it must only hand
  // the answer on (post it, store it and notify), never wait.
  void get_text(std::string service, std::string user, std::function<void(TextAnswer)> done);
  void get_bytes(std::string service, std::string user, std::function<void(BytesAnswer)> done);
  void set_text(std::string service, std::string user, std::string text,
                std::function<void(Status)> done);
  void set_bytes(std::string service, std::string user, std::vector<uint8_t> bytes,
                 std::function<void(Status)> done);
  // Removals are asked at once (and counted as pending before this returns;
  // on disk once removals_recorded says so); nobody needs to wait for them.
  void remove(std::string service, std::string user, std::function<void(Status)> done);
  void remove_service(std::string service, std::function<void(Status)> done);
  // A text write that its caller may take back (one answered as not kept):
  // what the entry held is read in the same call, just before the write; a
  // store that refuses that read is not written to, and `done` gets its
  // error.
  class TextWrite;
  std::shared_ptr<TextWrite> set_text_undoably(std::string service, std::string user,
                                               std::string text, std::function<void(Status)> done);
  // Puts back what the entry held before `write` (removes it when it held
  // nothing), in the entry's order: after the write, before every call asked
  // later. Nothing when the write never reached the store; one still queued
  // is not made at all.
  void take_back(const std::shared_ptr<TextWrite>& write);
  // The same without an answer, for callers that only hand the removal on.
  void ask_removal(std::string service, std::string user) {
    remove(std::move(service), std::move(user), {});
  }
  void ask_service_removal(std::string service) { remove_service(std::move(service), {}); }

  // Keeps the pending removals in `file` from now on: those the file names
  // (left by an earlier run) join them and are asked of the store again. A
  // file that cannot be read or parsed is kept aside (as every record file
  // is) before a new one is written; one that cannot be kept aside either
  // leaves no file this run. Reads and writes the file before it returns (a
  // start-up's work, never an io thread's); after that the file is written
  // by a thread of the lane's own, never by a removal's caller.
  void keep_pending_in(const std::filesystem::path& file);
  // Resumes once the file holds every removal asked until now (at once when
  // no file was asked for); the error when it could not be written (a later
  // wait tries again), is no longer kept, or could not be kept while a
  // removal is pending. A caller about to clear what points at a secret
  // waits for this first, and clears nothing on an error, so that no crash
  // or end between the two can leave a secret nothing names.
  asio::awaitable<Status> removals_recorded();
  // The same for a caller that is not a coroutine; `done` may run on a lane
  // thread (the same rule as the other answers).
  void when_removals_recorded(std::function<void(Status)> done);
  // The same for blocking work (a settings change on the blocking pool, a
  // start-up): the lane's writer waits only on the disk, never the keyring.
  Status wait_removals_recorded();
  // Ends the keeping of the file (the end of the program, or of a probe
  // before its data folder goes): what the file does not hold yet is written
  // first (a save that fails is tried again, a few times within `limit`),
  // then no save starts until keep_pending_in names a file again.
  // Removals asked later are still made, kept in memory only (a wait for
  // them to be recorded is refused). Waits at most `limit` for the file
  // thread, never for a keyring call; true when no save runs any more.
  bool end_pending_file(std::chrono::milliseconds limit = kPendingFileLimit);
  // The removals not confirmed yet, in the order they were asked.
  std::vector<PendingRemoval> pending_removals() const;

  // The store under the lane, for a test's own look at it.
  const SecretStorePtr& store_for_tests() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

using KeyringLanePtr = std::shared_ptr<KeyringLane>;

// A lane of its own over `store` (a probe's, a test's).
inline KeyringLanePtr make_keyring_lane(SecretStorePtr store) {
  return std::make_shared<KeyringLane>(std::move(store));
}

// The lane of `store` that every part of the program given that store
// shares, so that the order of calls on an entry holds between them; kept
// with its store until the process ends.
KeyringLanePtr keyring_lane_for(const SecretStorePtr& store);

// end_pending_file for every lane of the process whose file lies inside
// `folder`: before that folder is removed or its lock released. True when
// no save into it runs any more.
bool end_pending_files_in(const std::filesystem::path& folder,
                          std::chrono::milliseconds limit = kPendingFileLimit);

// How long a person waits on the keyring (a window command, a loopback API
// route) before the answer says what the keyring did not give.
inline constexpr std::chrono::seconds kKeyringAnswerWait{4};

// Test hook for the save steps of the pending removals' file; empty in the
// program.
SaveFaults& pending_save_faults();
// Test hook run as an end of a lane's file begins, before it waits for the
// file thread; empty in the program.
std::function<void()>& pending_end_hook();

// The file name of the pending removals in the data folder.
inline constexpr const char* kPendingRemovalsFile = "keyring-pending.json";

}  // namespace zovazizor::platform
