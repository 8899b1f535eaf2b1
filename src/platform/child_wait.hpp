// Waiting for a child process from a coroutine, without parking a thread.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "platform/child_process.hpp"

namespace zovazizor::platform {

// Suspends until the child has ended, then reaps it: its exit code, none
// when a signal ended it. Cancellable (the child is left running then).
boost::asio::awaitable<Result<std::optional<int>>> async_wait(ChildProcess& child);

}  // namespace zovazizor::platform
