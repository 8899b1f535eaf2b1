// The check-up's calls to Apple for the Apple ID step, made with the stored
// session.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "devices/records.hpp"

namespace zovazizor::signin {
struct AppleSession;
}

namespace zovazizor::app {

// The chosen team, the team list as Apple sent it, and the team's app IDs and
// development certificates; the first failing call's error. The caller holds
// the Apple session lock.
boost::asio::awaitable<Result<devices::AppleCheckupAnswers>> apple_checkup_calls(
    std::shared_ptr<signin::AppleSession> session);

}  // namespace zovazizor::app
