#include "signin/sign_in_commands.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "signin/apple_id_entry.hpp"
#include "signin/apple_session.hpp"
#include "signin/code_prompt.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"

namespace zovazizor::signin {

namespace asio = boost::asio;
namespace word = state::sign_in_word;

namespace {

bool transient(const ErrorChain& error, const std::string& sentence) {
  return state::is_network_error(error) || sentence == state::sentence::kSignInHelperUnreachable ||
         sentence == state::sentence::kAppleUnreachable ||
         sentence == state::sentence::kAppleSignInServiceDown;
}

}  // namespace

asio::awaitable<std::optional<std::string>> sign_in(state::AppState& state, std::string email,
                                                    std::string password, bool remember) {
  email = text::to_lower(text::trim(email));
  if (email.empty() || password.empty()) co_return std::string(kEnterEmailAndPassword);
  auto guard = co_await state.apple_session_lock.lock();
  state::set_sign_in_status(state,
                            state::new_sign_in_status(word::kSigningIn, email, std::nullopt));
  auto session = co_await sign_in_with_servers(state, email, password);
  if (!session) {
    std::string sentence = state::error_sentence(session.error());
    state::set_sign_in_status(state, state::new_sign_in_status(word::kFailed, email, sentence));
    co_return sentence;
  }
  state.apple_session = std::make_shared<AppleSession>(std::move(*session));
  state::set_sign_in_status(state, state::new_sign_in_status(word::kSignedIn, email, std::nullopt));
  state::Settings settings = state::load_settings(state.data_dir);
  if (remember) {
    const KeychainEntry entry = apple_id_keychain_entry(email);
    if (auto stored = state.secrets->set_text(entry.service, entry.user, password); !stored) {
      log::module("signin")->warn("the password was not kept: {}", stored.error().one_line());
      co_return std::string(kPasswordNotKept);
    }
    // The previous Apple ID's password would stay with nothing pointing at it.
    if (settings.rememberedEmail && *settings.rememberedEmail != email)
      forget_saved_password(*state.secrets, *settings.rememberedEmail);
    settings.rememberedEmail = email;
  } else if (settings.rememberedEmail == email) {
    forget_saved_password(*state.secrets, email);
    settings.rememberedEmail.reset();
  }
  (void)state::save_settings(state.data_dir, settings);
  co_return std::nullopt;
}

asio::awaitable<void> sign_out(state::AppState& state) {
  // Counted before the Cancel goes out: a sign-in that asks for a code again
  // after it ends at once too.
  std::optional<SignOutWaiting> waiting(std::in_place, state);
  (void)answer_sign_in(state, CancelSignIn{});
  auto guard = co_await state.apple_session_lock.lock();
  waiting.reset();
  std::shared_ptr<AppleSession> session = std::exchange(state.apple_session, nullptr);
  std::optional<std::string> email;
  if (session) email = session->email;
  if (!email) email = state::sign_in_status(state).email;
  state::Settings settings = state::load_settings(state.data_dir);
  if (!email) email = settings.rememberedEmail;
  if (email) forget_saved_password(*state.secrets, *email);
  settings.rememberedEmail.reset();
  (void)state::save_settings(state.data_dir, settings);
  state.checkup.apple.set(devices::AppleAccountCheck{});
  state::set_sign_in_status(
      state, state::new_sign_in_status(word::kSignedOut, std::nullopt, std::nullopt));
}

state::SignInStatus set_retrying_status(std::string email) {
  return state::new_sign_in_status(word::kSigningIn, std::move(email),
                                   std::string(state::kSignInRetrying));
}

std::uint32_t keeper_pause_seconds(std::uint32_t attempt) {
  return std::min<std::uint32_t>(15u << std::min<std::uint32_t>(attempt, 6), 600);
}

asio::awaitable<void> keep_signed_in(std::shared_ptr<state::AppState> state) {
  const state::Settings settings = state::load_settings(state->data_dir);
  if (!settings.rememberedEmail) co_return;
  const std::string email = *settings.rememberedEmail;
  const std::optional<std::string> password = load_saved_password(*state->secrets, email);
  if (!password) co_return;
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto guard = co_await state->apple_session_lock.lock();
    if (state->apple_session) co_return;
    if (attempt == 0) {
      state::set_sign_in_status(*state,
                                state::new_sign_in_status(word::kSigningIn, email, std::nullopt));
    } else {
      const state::SignInStatus now = state::sign_in_status(*state);
      if (now.state != word::kSigningIn || now.message != state::kSignInRetrying) co_return;
      state::set_sign_in_status(*state, set_retrying_status(email));
    }
    auto session = co_await sign_in_with_servers(*state, email, *password);
    if (session) {
      state->apple_session = std::make_shared<AppleSession>(std::move(*session));
      state::set_sign_in_status(*state,
                                state::new_sign_in_status(word::kSignedIn, email, std::nullopt));
      co_return;
    }
    const std::string sentence = state::error_sentence(session.error());
    if (!transient(session.error(), sentence)) {
      state::set_sign_in_status(*state, state::new_sign_in_status(word::kFailed, email, sentence));
      co_return;
    }
    state::log_error(session.error());
    state::set_sign_in_status(*state, set_retrying_status(email));
    guard.unlock();
    co_await state->clock.sleep_for(std::chrono::seconds(keeper_pause_seconds(attempt)));
  }
}

}  // namespace zovazizor::signin
