// The two-factor code prompt: a sign-in that needs a code shows itself as the
// needsCode status and waits for the person's answer, which the window's
// commands hand over through `answer_sign_in`.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "signin/login_records.hpp"
#include "signin/sign_in_answer.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::signin {

// How long a prompt waits for an answer.
inline constexpr int kCodePromptSeconds = 600;

// The message shown with a prompt (none when there is nothing to add).
std::optional<std::string> code_prompt_message(const TwoFactorPrompt& prompt);

// Publishes needsCode, waits (on the state's clock) for an answer, and sets
// signingIn again. A prompt that times out, or that a newer prompt replaces,
// gives Cancel. Never fails.
boost::asio::awaitable<SignInAnswer> prompt_for_code(std::string email, TwoFactorPrompt prompt,
                                                     state::AppState& state);

// Hands `answer` to the waiting prompt: none when it was delivered, else the
// refusal sentence. Never waits for the Apple session.
std::optional<std::string> answer_sign_in(state::AppState& state, SignInAnswer answer);

// Held by a sign-out from before its Cancel goes out until it has the Apple
// session: a prompt that starts meanwhile (the sign-in asking again) gives
// Cancel at once instead of holding the session for its whole wait.
class SignOutWaiting {
 public:
  explicit SignOutWaiting(state::AppState& state);
  ~SignOutWaiting();
  SignOutWaiting(const SignOutWaiting&) = delete;
  SignOutWaiting& operator=(const SignOutWaiting&) = delete;

 private:
  const state::AppState* state_;
};

}  // namespace zovazizor::signin
