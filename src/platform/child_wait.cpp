/*
 * Watches a child through a pidfd on the coroutine's own executor, then has ChildProcess::wait
 * reap it and give the exit code.
 */
#include "platform/child_wait.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/errors.hpp"

namespace zovazizor::platform {

namespace asio = boost::asio;

// The child is held by reference across the suspension, so it must outlive this coroutine and must
// not be reaped before the call.
asio::awaitable<Result<std::optional<int>>> async_wait(ChildProcess& child) {
  // A pidfd turns readable when the process ends, so the reactor can watch
  // it like a socket.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (fd < 0)
    co_return fail_io(std::error_code(errno, std::system_category()), "watching a child process");
  // The descriptor owns fd from here and closes it on every way out.
  asio::posix::stream_descriptor ended(co_await asio::this_coro::executor, fd);
  auto [ec] = co_await ended.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail_io(ec, "watching a child process");
  // The process has ended by now, so this otherwise blocking call returns promptly.
  co_return child.wait();
}

}  // namespace zovazizor::platform
