// The window's sign-in and sign-out, and the background task that signs in
// again with the remembered Apple ID after a start of the program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "state/records.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::signin {

inline constexpr std::string_view kEnterEmailAndPassword =
    "Enter your Apple ID email and password.";
inline constexpr std::string_view kPasswordNotKept =
    "Signed in, but this computer's keychain would not save the password, so Zovazedez will ask "
    "again next time.";

// Signs in with what the person typed; none, or the sentence to show. With
// `remember` the password is kept in the credential store. The keyring and
// settings work of these three runs on `pool` (without one, on the caller's
// thread): a keyring call may wait on an unlock prompt.
boost::asio::awaitable<std::optional<std::string>> sign_in(
    state::AppState& state, std::string email, std::string password, bool remember,
    boost::asio::thread_pool* pool = nullptr);

// Ends a waiting sign-in, drops the session, forgets the password and the
// remembered e-mail, and empties the check-up's Apple ID result. Never fails.
boost::asio::awaitable<void> sign_out(state::AppState& state,
                                      boost::asio::thread_pool* pool = nullptr);

// signingIn with the e-mail and "Couldn't reach Apple, trying again".
state::SignInStatus set_retrying_status(std::string email);

// The pause after the n-th failed attempt: 15 s doubled per attempt, at
// most 600 s.
std::uint32_t keeper_pause_seconds(std::uint32_t attempt);

// Signs in with the remembered Apple ID, retrying while Apple or the network
// cannot be reached; ends by itself.
boost::asio::awaitable<void> keep_signed_in(std::shared_ptr<state::AppState> state,
                                            boost::asio::thread_pool* pool = nullptr);

}  // namespace zovazizor::signin
