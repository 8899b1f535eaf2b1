// Internal: coroutines parked by the clock, the signal and the async mutex.
// A parked handler holds its coroutine and a work-counted executor of its
// io_context, so it must not outlive that context: each context's shutdown
// drops the handlers parked for it.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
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

}  // namespace zovazizor::detail
