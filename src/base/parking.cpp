#include "base/parking.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace zovazizor::detail {

namespace {

// The completion as a move-only function object: a lambda holding an
// any_completion_handler would look copyable to Asio.
struct Completion {
  ErasedHandler handler;
  asio::any_io_executor work;
  boost::system::error_code ec;

  Completion(ErasedHandler h, asio::any_io_executor w, boost::system::error_code e)
      : handler(std::move(h)), work(std::move(w)), ec(e) {}
  Completion(Completion&&) noexcept = default;
  Completion(const Completion&) = delete;
  void operator()() { std::move(handler)(ec); }
};

class ParkingService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<ParkingOwner> owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(owners_, [](const auto& o) { return o.expired(); });
    const bool known = std::any_of(owners_.begin(), owners_.end(), [&](const auto& o) {
      return !o.owner_before(owner) && !owner.owner_before(o);
    });
    if (!known) owners_.push_back(std::move(owner));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ParkingOwner>> owners;
    {
      std::lock_guard lock(mutex_);
      owners.swap(owners_);
    }
    for (auto& o : owners) {
      if (auto alive = o.lock()) alive->drop_for(context());
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ParkingOwner>> owners_;
};

asio::execution_context::id ParkingService::id;

}  // namespace

Waiter::Waiter(asio::any_io_executor w, ErasedHandler h)
    : work(std::move(w)),
      handler(std::move(h)),
      context(&asio::query(work, asio::execution::context)) {}

void resume(Waiter w, boost::system::error_code ec) {
  // Untracked: the tracked executor travels with the completion. A tracked
  // copy here would end its count of work after the post, when the waiter's
  // context may already have run the completion and be gone (a resume from
  // another thread, such as the keyring's lane).
  auto ex = asio::prefer(w.work, asio::execution::outstanding_work.untracked);
  asio::post(ex, Completion(std::move(w.handler), std::move(w.work), ec));
}

void watch_context(asio::execution_context& context, std::weak_ptr<ParkingOwner> owner) {
  asio::use_service<ParkingService>(context).add(std::move(owner));
}

}  // namespace zovazizor::detail
