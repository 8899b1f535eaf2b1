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
// `remember` the password is kept in the credential store, waited for at most
// platform::kKeyringAnswerWait in the keyring's lane. The settings work of
// these three runs on `pool` (without one, on the caller's thread).
boost::asio::awaitable<std::optional<std::string>> sign_in(
    state::AppState& state, std::string email, std::string password, bool remember,
    boost::asio::thread_pool* pool = nullptr);

// Ends a waiting sign-in, hands the password's removal to the keyring's lane
// (recorded first), forgets the remembered e-mail, empties the check-up's Apple ID result and
// shows signedOut, all at once; the session is dropped as soon as its holder
// lets go, without waiting for that. Work that began signing in before it
// keeps nothing. Signs out whatever happens; the sentence to show when the
// settings could not be saved (they still name the Apple ID, whose password
// is removed all the same).
boost::asio::awaitable<std::optional<std::string>> sign_out(
    state::AppState& state, boost::asio::thread_pool* pool = nullptr);

// signingIn with the e-mail and "Couldn't reach Apple, trying again".
state::SignInStatus set_retrying_status(std::string email);

// The pause after the n-th failed attempt: 15 s doubled per attempt, at
// most 600 s.
std::uint32_t keeper_pause_seconds(std::uint32_t attempt);

// Signs in with the remembered Apple ID, retrying while Apple or the network
// cannot be reached; ends by itself, and at once after a sign-out made while
// it ran.
boost::asio::awaitable<void> keep_signed_in(std::shared_ptr<state::AppState> state,
                                            boost::asio::thread_pool* pool = nullptr);

}  // namespace zovazizor::signin
