// The async runtime: one io_context run by a few threads, a pool for
// blocking work, and the small coordination tools built on them (a
// notify-one signal, a first-come-first-served async mutex, time-outs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/errors.hpp"

// A g++ 12 fault to keep in mind in every coroutine: a lambda with captures
// (or any aggregate temporary with members that own something) written
// inside a co_await expression is destroyed twice. Name it first:
//   auto work = [data] { return hash(data); };
//   co_await run_blocking(pool, std::move(work));
// Temporaries returned by a function call are not affected.

namespace zovazizor {

namespace asio = boost::asio;

// One io_context run by `threads` threads (network and device work) and a
// thread_pool of `blocking_threads` threads for blocking work. Threads start
// in the constructor; the destructor stops and joins.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 2, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  asio::io_context& context() { return io_; }
  asio::thread_pool& blocking_pool() { return pool_; }
  // Requested by stop(). Blocking work that may wait without end (on a child
  // process's output, say) watches it and returns, since the pool's threads
  // are joined only once their work has returned.
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Asks every thread to finish (pending handlers are abandoned) and
  // requests the stop of blocking work.
  void stop();
  // Waits for the threads; call after stop() (or from the destructor).
  void join();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  std::mutex join_mutex_;
  std::stop_source stop_;
};

// The executor to start a new tree of coroutines on: a strand of its own on
// `ex`. The io_context has several threads, and a race (`a || b`, a parallel
// group, a time limit) cancels the loser from the thread where the winner
// finished; off a strand the loser may be finishing on another thread at that
// moment, and the cancellation then reaches a handler already destroyed.
// Children started with `co_await asio::this_coro::executor` share the strand.
inline asio::any_io_executor own_strand(const asio::any_io_executor& ex) {
  return asio::make_strand(ex);
}

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, ErrorChain>> : std::true_type {};

std::string describe_exception(std::exception_ptr e);

}  // namespace detail

// Runs f() on `pool` and resumes the calling coroutine on its own executor
// with f's result. Blocking work cannot be interrupted: a cancelled caller
// still waits for f to finish. An exception thrown by f becomes an error when
// f returns a Result; otherwise it is rethrown in the caller (never on the
// pool thread, which would end the program).
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(asio::thread_pool& pool, F f) {
  // Filled on the pool thread before the caller is resumed; the handler keeps
  // the suspended coroutine frame (and so these locals) alive until then.
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> out;
  std::exception_ptr error;
  // Named, not a temporary inside the co_await: g++ 12 destroys a temporary
  // initiation object there twice.
  auto start = [&pool, &f, &out, &error](auto handler) {
    // Counts as work of the caller's io_context, so its run() does not return
    // while only the pool is busy.
    asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                              asio::execution::outstanding_work.tracked);
    asio::post(pool,
               [&f, &out, &error, work = std::move(work), handler = std::move(handler)]() mutable {
                 try {
                   if constexpr (std::is_void_v<R>) {
                     f();
                     out.emplace();
                   } else {
                     out.emplace(f());
                   }
                 } catch (...) {
                   error = std::current_exception();
                 }
                 asio::post(work, std::move(handler));
               });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
  if (error) {
    if constexpr (detail::IsResult<R>::value) {
      co_return fail_msg("unexpected failure in blocking work: " +
                         detail::describe_exception(error));
    } else {
      std::rethrow_exception(error);
    }
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// run_blocking on `pool` when there is one; without one (a probe, a caller
// that has no pool to give) f() runs right here.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking_or_inline(asio::thread_pool* pool, F f) {
  if (pool) co_return co_await run_blocking(*pool, std::move(f));
  co_return f();
}

// A notify-one signal. raise() from any thread wakes one waiting task; when
// nobody waits it leaves one pending notification for the next wait()
// (raising again while one is pending changes nothing).
class Signal {
 public:
  Signal();
  // The executor is not needed (waiters resume on their own executors); kept
  // so that a signal can be built where only an executor is at hand.
  explicit Signal(asio::any_io_executor ex);
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void raise();
  // Completes at the next (or the pending) notification and consumes it.
  // Cancellable; a cancelled wait consumes nothing and throws
  // operation_aborted like any Asio operation.
  asio::awaitable<void> wait();
  // Consumes a pending notification without waiting; true when there was one.
  bool try_consume();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A mutex for coroutines that may be held across co_await. Waiters get the
// lock strictly in the order they asked (unlock hands it to the first waiter,
// so no late comer can barge in). Thread-safe; a waiting lock() is
// cancellable and then throws operation_aborted without taking the lock.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases early; does nothing on an empty guard.
    void unlock();
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  struct State;
  void release();
  std::shared_ptr<State> state_;
};

// A reader-writer lock for coroutines that may be held across co_await.
// Fair: requests are served strictly in the order they were made, so a
// waiting writer holds back readers that come after it, and the readers
// queued behind a writer get the lock together once it is done. A waiting
// lock() or lock_shared() is cancellable (then it throws operation_aborted
// without taking the lock). Thread-safe.
class AsyncSharedMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), shared_(other.shared_) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases early; does nothing on an empty guard.
    void unlock();
    bool owns_lock() const { return mutex_ != nullptr; }
    bool is_shared() const { return shared_; }

   private:
    friend class AsyncSharedMutex;
    Guard(AsyncSharedMutex* m, bool shared) : mutex_(m), shared_(shared) {}
    AsyncSharedMutex* mutex_ = nullptr;
    bool shared_ = false;
  };

  AsyncSharedMutex();
  ~AsyncSharedMutex();
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

  // Exclusive access.
  asio::awaitable<Guard> lock();
  // Shared access: any number of readers at once, none while a writer holds it.
  asio::awaitable<Guard> lock_shared();
  std::optional<Guard> try_lock();
  std::optional<Guard> try_lock_shared();

  // For tests and diagnostics.
  std::size_t readers() const;
  bool has_writer() const;
  std::size_t waiting() const;

  struct State;

 private:
  asio::awaitable<Guard> acquire(bool shared);
  std::shared_ptr<State> state_;
};

// Runs op with a time limit. When the time runs out first, op is cancelled
// (and waited for) and the result is TimeoutError{what}. An exception escaping
// op becomes an error instead of waiting out the limit.
template <class T>
asio::awaitable<Result<T>> with_timeout(Clock& clock, Clock::Duration limit,
                                        asio::awaitable<Result<T>> op, std::string what) {
  using namespace asio::experimental::awaitable_operators;
  auto guarded = [](asio::awaitable<Result<T>> inner) -> asio::awaitable<Result<T>> {
    try {
      co_return co_await std::move(inner);
    } catch (...) {
      co_return fail_msg(detail::describe_exception(std::current_exception()));
    }
  };
  auto r = co_await (guarded(std::move(op)) || clock.sleep_for(limit));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return fail(TimeoutError{std::move(what)});
}

// The same for an operation without a result.
asio::awaitable<Status> with_timeout(Clock& clock, Clock::Duration limit, asio::awaitable<void> op,
                                     std::string what);

}  // namespace zovazizor
