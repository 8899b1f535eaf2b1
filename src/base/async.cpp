#include "base/async.hpp"

#include "base/parking.hpp"

#include <map>
#include <system_error>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/system_error.hpp>

namespace zovazizor {

using boost::system::error_code;

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : io_(static_cast<int>(threads == 0 ? 1 : threads)),
      work_(io_.get_executor()),
      pool_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
  join();
}

asio::any_io_executor Runtime::executor() {
  return io_.get_executor();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  pool_.stop();
  stop_.request_stop();
}

void Runtime::join() {
  std::lock_guard lock(join_mutex_);
  for (auto& t : threads_) {
    // A handler that ends the runtime from one of its own threads must not join itself.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
  pool_.join();
}

namespace detail {

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.what();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

// ---- AsyncMutex

using detail::resume;
using detail::Waiter;

namespace {

// Destroys, outside the lock, the waiters parked for `context`.
void drop_waiters(std::mutex& mutex, std::map<std::uint64_t, Waiter>& waiters,
                  asio::execution_context& context) {
  std::vector<Waiter> dropped;
  std::lock_guard lock(mutex);
  for (auto it = waiters.begin(); it != waiters.end();) {
    if (it->second.context == &context) {
      dropped.push_back(std::move(it->second));
      it = waiters.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

struct AsyncMutex::State : detail::ParkingOwner {
  mutable std::mutex mutex;
  bool locked = false;
  std::uint64_t next_id = 0;
  // Ordered by id: the first asker is first in line.
  std::map<std::uint64_t, Waiter> waiters;

  void drop_for(asio::execution_context& context) override {
    drop_waiters(mutex, waiters, context);
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() {
  std::map<std::uint64_t, Waiter> left;
  {
    std::lock_guard lock(state_->mutex);
    left.swap(state_->waiters);
  }
  for (auto& [id, w] : left) resume(std::move(w), asio::error::operation_aborted);
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (auto* m = std::exchange(mutex_, nullptr)) m->release();
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  // Waiters exist only while the lock is held (release hands it straight to
  // the first of them), so taking a free lock never jumps the queue.
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(this);
}

void AsyncMutex::release() {
  std::unique_lock lock(state_->mutex);
  if (state_->waiters.empty()) {
    state_->locked = false;
    return;
  }
  auto first = state_->waiters.begin();
  Waiter next = std::move(first->second);
  state_->waiters.erase(first);
  lock.unlock();
  resume(std::move(next), {});
}

// The initiation of a wait on a waiter queue: resumes the awaiting coroutine at
// once when `ready` (called under the queue's lock) says it need not wait,
// else parks it, cancellable, until it is handed on.
template <class QueueState, class Ready>
auto park_or_resume(std::shared_ptr<QueueState> queue, Ready ready) {
  return [captured = std::move(queue), ready](auto handler) {
    // A local copy: once the lock is released the waiter can be resumed on
    // another thread and the coroutine frame holding this lambda freed.
    const auto state = captured;
    asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                              asio::execution::outstanding_work.tracked);
    // Type-erase first: the erased handler puts its own cancellation state
    // into the caller's slot, so our canceller must go into the slot it
    // offers, not the original one (which it would overwrite).
    asio::any_completion_handler<void(error_code)> erased(std::move(handler));
    auto slot = erased.get_cancellation_slot();
    std::unique_lock lock(state->mutex);
    if (ready(*state)) {
      lock.unlock();
      resume(Waiter{std::move(work), std::move(erased)}, {});
      return;
    }
    const auto id = state->next_id++;
    if (slot.is_connected()) {
      slot.template emplace<detail::ParkedCanceller<Waiter>>(detail::ParkedCanceller<Waiter>{
          std::weak_ptr<void>(state), &state->mutex, &state->waiters, id});
    }
    auto* context = state->waiters.emplace(id, Waiter{std::move(work), std::move(erased)})
                        .first->second.context;
    lock.unlock();
    detail::watch_context(*context, state);
  };
}

// ---- Signal

struct Signal::State : detail::ParkingOwner {
  std::mutex mutex;
  bool pending = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Waiter> waiters;

  void drop_for(asio::execution_context& context) override {
    drop_waiters(mutex, waiters, context);
  }
};

Signal::Signal() : state_(std::make_shared<State>()) {}

Signal::Signal(asio::any_io_executor) : Signal() {}

Signal::~Signal() {
  std::map<std::uint64_t, Waiter> left;
  {
    std::lock_guard lock(state_->mutex);
    left.swap(state_->waiters);
  }
  for (auto& [id, w] : left) resume(std::move(w), asio::error::operation_aborted);
}

void Signal::raise() {
  std::unique_lock lock(state_->mutex);
  if (state_->waiters.empty()) {
    // Raising again while one is pending adds nothing: that is the point.
    state_->pending = true;
    return;
  }
  auto first = state_->waiters.begin();
  Waiter w = std::move(first->second);
  state_->waiters.erase(first);
  // Posted before the lock goes: a raise from another thread (the keyring's
  // lane) must not post into a context whose shutdown has meanwhile dropped
  // the waiters it found; that shutdown waits for this lock.
  resume(std::move(w), {});
}

bool Signal::try_consume() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->pending, false);
}

asio::awaitable<void> Signal::wait() {
  if (try_consume()) co_return;
  auto state = state_;
  // Named, not a temporary inside the co_await (see the note at the top).
  auto enqueue = park_or_resume(state, [](State& st) { return std::exchange(st.pending, false); });
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      enqueue, asio::use_awaitable);
}

// ---- AsyncMutex (lock)

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  auto state = state_;
  // Named, not a temporary inside the co_await: g++ 12 destroys a temporary
  // initiation object there twice.
  auto enqueue = park_or_resume(state, [](State& st) {
    // Released between try_lock above and here.
    if (st.locked) return false;
    st.locked = true;
    return true;
  });

  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      enqueue, asio::use_awaitable);
  co_return Guard(this);
}

// ---- AsyncSharedMutex

namespace {

struct RwWaiter {
  Waiter waiter;
  bool shared;
};

}  // namespace

struct AsyncSharedMutex::State : detail::ParkingOwner {
  mutable std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  std::uint64_t next_id = 0;
  // Ordered by id: requests are served in the order they were made.
  std::map<std::uint64_t, RwWaiter> waiters;

  // Whether a new request may take the lock now, without waiting.
  bool free_for(bool shared) const {
    if (writer || !waiters.empty()) return false;
    return shared || readers == 0;
  }

  // Hands the lock to the waiters at the head of the queue that can have it
  // now; they are resumed by the caller, outside the lock.
  std::vector<Waiter> grant() {
    std::vector<Waiter> ready;
    while (!waiters.empty() && !writer) {
      auto first = waiters.begin();
      if (first->second.shared) {
        ++readers;
      } else {
        if (readers != 0) break;
        writer = true;
      }
      ready.push_back(std::move(first->second.waiter));
      waiters.erase(first);
    }
    return ready;
  }

  void drop_for(asio::execution_context& context) override {
    std::vector<RwWaiter> dropped;
    std::lock_guard lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (it->second.waiter.context == &context) {
        dropped.push_back(std::move(it->second));
        it = waiters.erase(it);
      } else {
        ++it;
      }
    }
  }
};

namespace {

void resume_all(std::vector<Waiter> ready) {
  for (auto& w : ready) resume(std::move(w), {});
}

// A cancelled waiter leaves the queue; when it stood at the head, the
// requests behind it may now be served.
struct RwCanceller {
  std::weak_ptr<AsyncSharedMutex::State> owner;
  std::uint64_t id;

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto state = owner.lock();
    if (!state) return;
    std::unique_lock lock(state->mutex);
    auto it = state->waiters.find(id);
    if (it == state->waiters.end()) return;  // handed the lock already: that stands
    Waiter cancelled = std::move(it->second.waiter);
    state->waiters.erase(it);
    auto ready = state->grant();
    lock.unlock();
    resume(std::move(cancelled), asio::error::operation_aborted);
    resume_all(std::move(ready));
  }
};

}  // namespace

AsyncSharedMutex::AsyncSharedMutex() : state_(std::make_shared<State>()) {}

AsyncSharedMutex::~AsyncSharedMutex() {
  std::map<std::uint64_t, RwWaiter> left;
  {
    std::lock_guard lock(state_->mutex);
    left.swap(state_->waiters);
  }
  for (auto& [id, w] : left) resume(std::move(w.waiter), asio::error::operation_aborted);
}

AsyncSharedMutex::Guard& AsyncSharedMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
    shared_ = other.shared_;
  }
  return *this;
}

void AsyncSharedMutex::Guard::unlock() {
  AsyncSharedMutex* m = std::exchange(mutex_, nullptr);
  if (!m) return;
  State& st = *m->state_;
  std::unique_lock lock(st.mutex);
  if (shared_) {
    --st.readers;
  } else {
    st.writer = false;
  }
  auto ready = st.grant();
  lock.unlock();
  resume_all(std::move(ready));
}

std::optional<AsyncSharedMutex::Guard> AsyncSharedMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (!state_->free_for(false)) return std::nullopt;
  state_->writer = true;
  return Guard(this, false);
}

std::optional<AsyncSharedMutex::Guard> AsyncSharedMutex::try_lock_shared() {
  std::lock_guard lock(state_->mutex);
  if (!state_->free_for(true)) return std::nullopt;
  ++state_->readers;
  return Guard(this, true);
}

std::size_t AsyncSharedMutex::readers() const {
  std::lock_guard lock(state_->mutex);
  return state_->readers;
}

bool AsyncSharedMutex::has_writer() const {
  std::lock_guard lock(state_->mutex);
  return state_->writer;
}

std::size_t AsyncSharedMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

asio::awaitable<AsyncSharedMutex::Guard> AsyncSharedMutex::lock() {
  co_return co_await acquire(false);
}

asio::awaitable<AsyncSharedMutex::Guard> AsyncSharedMutex::lock_shared() {
  co_return co_await acquire(true);
}

asio::awaitable<AsyncSharedMutex::Guard> AsyncSharedMutex::acquire(bool shared) {
  auto state = state_;
  // Named, not a temporary inside the co_await (see the note in the header).
  auto enqueue = [captured = state, shared](auto handler) {
    const auto st = captured;  // the frame holding this lambda may go once unlocked
    asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                              asio::execution::outstanding_work.tracked);
    asio::any_completion_handler<void(error_code)> erased(std::move(handler));
    auto slot = erased.get_cancellation_slot();
    std::unique_lock lock(st->mutex);
    if (st->free_for(shared)) {
      if (shared)
        ++st->readers;
      else
        st->writer = true;
      lock.unlock();
      resume(Waiter{std::move(work), std::move(erased)}, {});
      return;
    }
    const auto id = st->next_id++;
    if (slot.is_connected()) slot.template emplace<RwCanceller>(RwCanceller{st, id});
    auto* context =
        st->waiters.emplace(id, RwWaiter{Waiter{std::move(work), std::move(erased)}, shared})
            .first->second.waiter.context;
    lock.unlock();
    detail::watch_context(*context, st);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      enqueue, asio::use_awaitable);
  co_return Guard(this, shared);
}

// ---- with_timeout

asio::awaitable<Status> with_timeout(Clock& clock, Clock::Duration limit, asio::awaitable<void> op,
                                     std::string what) {
  auto as_status = [](asio::awaitable<void> inner) -> asio::awaitable<Status> {
    co_await std::move(inner);
    co_return Status{};
  };
  co_return co_await with_timeout<void>(clock, limit, as_status(std::move(op)), std::move(what));
}

}  // namespace zovazizor
