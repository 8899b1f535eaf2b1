// The sign-in status: what the program knows about the Apple ID sign-in, and
// which Apple ID it can act for right now.
#pragma once

#include <chrono>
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
