// Holds the keyring lane's next save of its pending removals at one step
// until release(), as a slow disk would; the lane's save hook is emptied
// again when this goes (released first, so the held save ends).
#pragma once

#include <atomic>
#include <chrono>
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
      if (step == at && !shared->reached.exchange(true)) {
        shared->entered.set_value();
        shared->released.wait();
      }
      return {};
    };
  }
  ~HeldPendingSave() {
    release();
    platform::pending_save_faults() = {};
  }
  HeldPendingSave(const HeldPendingSave&) = delete;
  HeldPendingSave& operator=(const HeldPendingSave&) = delete;

  // True once a save is held (within `limit`).
  bool wait_held(std::chrono::seconds limit) {
    return shared_->entered_future.wait_for(limit) == std::future_status::ready;
  }
  void release() {
    std::call_once(shared_->release_once, [&] { shared_->release.set_value(); });
  }

 private:
  struct Shared {
    std::atomic<bool> reached{false};
    std::promise<void> entered;
    std::future<void> entered_future = entered.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag release_once;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace zovazizor::testing
