// The sign-in status: what the program knows about the Apple ID sign-in, and
// which Apple ID it can act for right now.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/records.hpp"

namespace zovazizor::state {

class AppState;

namespace sign_in_word {
inline constexpr std::string_view kSignedOut = "signedOut";
inline constexpr std::string_view kSigningIn = "signingIn";
inline constexpr std::string_view kSignedIn = "signedIn";
inline constexpr std::string_view kNeedsCode = "needsCode";
inline constexpr std::string_view kFailed = "failed";
}  // namespace sign_in_word

// The message of a sign-in that retries in the background.
inline constexpr std::string_view kSignInRetrying = "Couldn't reach Apple, trying again";

// A status with no phone numbers and the code not sent by SMS.
SignInStatus new_sign_in_status(std::string_view word, std::optional<std::string> email,
                                std::optional<std::string> message);

SignInStatus sign_in_status(AppState& state);

// Replaces the whole status; raises `changed` only when the state word changed.
void set_sign_in_status(AppState& state, SignInStatus status);

// Lets `change` look at the status and change it (returning true) or leave
// it (false), all under the status's lock: a writer whose write depends on a
// check (the keeper's "not stopped", the stop's "still retrying") makes both
// here, so that no other writer lands between them. `change` must not log or
// take other locks. Raises `changed` as set_sign_in_status does; returns what
// `change` returned.
bool change_sign_in_status(AppState& state, const std::function<bool(SignInStatus&)>& change);

// "Stop retrying": a sign-in retrying in the background sends the password no
// more and shows as failed. Counted in `sign_in_stops` together with the
// status change, under the status's lock, which the keeper checks that count
// under before each of its writes.
void stop_sign_in_retries(AppState& state);

// The signed-in e-mail; otherwise the remembered e-mail when a password is
// stored for it; otherwise none.
std::optional<std::string> active_apple_id(AppState& state);

// How long a caller waits for the credential store's answer on a saved
// password before the last answer (or the remembered e-mail) stands.
inline constexpr std::chrono::seconds kSavedPasswordWait{2};

// Whether the credential store holds a password for this Apple ID; any
// failure of the store counts as none. The password is not kept. A store
// that has not answered within kSavedPasswordWait (a keyring waiting on its
// unlock prompt) leaves its last answer for this e-mail standing, or, with
// none yet, counts the e-mail as having its password.
bool has_saved_password(AppState& state, std::string_view email);

}  // namespace zovazizor::state
