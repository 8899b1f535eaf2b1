// Holds the keyring lane's next save of its pending removals at one step
// until release(), as a slow disk would, and tells when a lane's end of its
// file begins. The lane's hooks are emptied again when this goes (the held
// save released first and waited for, bounded, to leave its hook, so that a
// case that ends early never empties the hook under it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/atomic_file.hpp"
#include "platform/keyring_lane.hpp"

namespace zovazizor::testing {

class HeldPendingSave {
 public:
  explicit HeldPendingSave(SaveStep at = SaveStep::Rename) {
    platform::pending_save_faults() = [shared = shared_, at](SaveStep step) -> std::error_code {
      if (step != at || shared->reached.exchange(true)) return {};
      // Kept by this call itself: the hook may be emptied while it is in it.
      const std::shared_ptr<Shared> keep = shared;
      keep->entered.set_value();
      // Bounded, so that a failing case still ends.
      (void)keep->released.wait_for(std::chrono::minutes(2));
      {
        std::lock_guard lock(keep->mutex);
        keep->left = true;
      }
      keep->left_changed.notify_all();
      return {};
    };
    platform::pending_end_hook() = [shared = shared_] {
      std::call_once(shared->end_once, [&] { shared->end_began.set_value(); });
    };
  }
  ~HeldPendingSave() {
    release();
    platform::pending_save_faults() = {};
    platform::pending_end_hook() = {};
  }
  HeldPendingSave(const HeldPendingSave&) = delete;
  HeldPendingSave& operator=(const HeldPendingSave&) = delete;

  // True once a save is held (within `limit`).
  bool wait_held(std::chrono::seconds limit) {
    return shared_->entered_future.wait_for(limit) == std::future_status::ready;
  }
  // True once a lane's end of its file has begun (within `limit`).
  bool wait_end_began(std::chrono::seconds limit) {
    return shared_->end_future.wait_for(limit) == std::future_status::ready;
  }
  // Lets the held save go on, and waits (at most 30 s) until it has left
  // the hook.
  void release() {
    std::call_once(shared_->release_once, [&] { shared_->release.set_value(); });
    if (!shared_->reached.load()) return;
    std::unique_lock lock(shared_->mutex);
    shared_->left_changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared_->left; });
  }

 private:
  struct Shared {
    std::atomic<bool> reached{false};
    std::promise<void> entered;
    std::future<void> entered_future = entered.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag release_once;
    std::mutex mutex;
    std::condition_variable left_changed;
    bool left = false;
    std::promise<void> end_began;
    std::future<void> end_future = end_began.get_future();
    std::once_flag end_once;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace zovazizor::testing
