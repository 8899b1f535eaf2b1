// The Apple ID login: the password login, then whatever Apple asks for next
// (a code pushed to the trusted devices, a code by text message, another
// password login, an extra step), until the account is logged in.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.hpp"
#include "signin/login_records.hpp"

namespace zovazizor::signin {

// More passes than this end the login.
inline constexpr std::uint32_t kMaxLoginPasses = 15;

// Logs the account in; on success its `login_state` is LoggedIn and its
// `spd` is that of the last password login. `pool` runs the password key
// derivation (the process's blocking pool when null).
boost::asio::awaitable<Status> login_apple_account(AppleAccount& account, std::string password,
                                                   TwoFactorCallback two_factor_callback,
                                                   boost::asio::thread_pool* pool = nullptr);

// NeedsSMS2FA for a number of the account's trusted list, or an error.
Result<LoginState> select_trusted_number(const AppleAccount& account, std::uint32_t phone_id);

}  // namespace zovazizor::signin
