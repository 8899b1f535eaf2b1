// Internal: coroutines parked by the clock, the signal and the async mutex.
// A parked handler holds its coroutine and a work-counted executor of its
// io_context, so it must not outlive that context: each context's shutdown
// drops the handlers parked for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>

namespace zovazizor::detail {

namespace asio = boost::asio;

using ErasedHandler = asio::any_completion_handler<void(boost::system::error_code)>;

struct Waiter {
  asio::any_io_executor work;
  ErasedHandler handler;
  asio::execution_context* context;

  Waiter(asio::any_io_executor w, ErasedHandler h);
  // any_completion_handler's catch-all constructor would make a "copy" that
  // wraps the original; only moves are meaningful.
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) noexcept = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
};

// Completes the handler with ec on its own executor, never on the calling
// thread.
void resume(Waiter w, boost::system::error_code ec);

// Something that keeps parked handlers.
class ParkingOwner {
 public:
  virtual ~ParkingOwner() = default;
  // Destroys, without resuming, every handler parked for `context`.
  virtual void drop_for(asio::execution_context& context) = 0;
};

// Makes the shutdown of `context` call owner->drop_for(context) (once per
// owner, while the owner lives).
void watch_context(asio::execution_context& context, std::weak_ptr<ParkingOwner> owner);

// The cancellation handler of one parked entry (`Entry` is resumed through an
// ADL `resume(Entry, error_code)`): takes the entry out and resumes it with
// operation_aborted, unless it was handed on already, in which case that
// hand-over stands.
template <class Entry>
struct ParkedCanceller {
  std::weak_ptr<void> owner;
  std::mutex* mutex;
  std::map<std::uint64_t, Entry>* parked;
  std::uint64_t id;

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto alive = owner.lock();
    if (!alive) return;
    std::unique_lock lock(*mutex);
    auto it = parked->find(id);
    if (it == parked->end()) return;
    Entry entry = std::move(it->second);
    parked->erase(it);
    lock.unlock();
    resume(std::move(entry), asio::error::operation_aborted);
  }
};

}  // namespace zovazizor::detail
