#include "signin/sign_in_commands.hpp"

#include <algorithm>
#include <utility>

#include "base/async.hpp"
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
                                                    std::string password, bool remember,
                                                    asio::thread_pool* pool) {
  email = text::to_lower(text::trim(email));
  if (email.empty() || password.empty()) co_return std::string(kEnterEmailAndPassword);
  auto guard = co_await state.apple_session_lock.lock();
  state::set_sign_in_status(state,
                            state::new_sign_in_status(word::kSigningIn, email, std::nullopt));
  auto session = co_await sign_in_with_servers(state, email, password, pool);
  if (!session) {
    std::string sentence = state::error_sentence(session.error());
    state::set_sign_in_status(state, state::new_sign_in_status(word::kFailed, email, sentence));
    co_return sentence;
  }
  state.apple_session = std::make_shared<AppleSession>(std::move(*session));
  state::set_sign_in_status(state, state::new_sign_in_status(word::kSignedIn, email, std::nullopt));
  // The keyring calls come before and after the settings change, never inside
  // it: each may wait on an unlock prompt, and a change another part makes to
  // the settings meanwhile must survive.
  auto keep = [&state, email, password = std::move(password),
               remember]() -> std::optional<std::string> {
    if (remember) {
      const KeychainEntry entry = apple_id_keychain_entry(email);
      if (auto stored = state.secrets->set_text(entry.service, entry.user, password); !stored) {
        log::module("signin")->warn("the password was not kept: {}", stored.error().one_line());
        return std::string(kPasswordNotKept);
      }
    }
    std::optional<std::string> unused;
    (void)state::update_settings(state.data_dir, [&](state::Settings& s) {
      if (remember) {
        if (s.rememberedEmail != email) unused = std::exchange(s.rememberedEmail, email);
      } else if (s.rememberedEmail == email) {
        unused = std::exchange(s.rememberedEmail, std::nullopt);
      }
    });
    // A password nothing points at any more would stay for ever.
    if (unused) forget_saved_password(*state.secrets, *unused);
    return std::nullopt;
  };
  co_return co_await run_blocking_or_inline(pool, std::move(keep));
}

asio::awaitable<void> sign_out(state::AppState& state, asio::thread_pool* pool) {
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
  // The settings change first, in one locked update: the keyring's remove may
  // wait on an unlock prompt, and a change made meanwhile must survive.
  auto forget = [&state, email] {
    std::optional<std::string> remembered;
    (void)state::update_settings(state.data_dir, [&](state::Settings& s) {
      remembered = std::exchange(s.rememberedEmail, std::nullopt);
    });
    const std::optional<std::string> whose = email ? email : remembered;
    if (whose) forget_saved_password(*state.secrets, *whose);
  };
  co_await run_blocking_or_inline(pool, std::move(forget));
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

asio::awaitable<void> keep_signed_in(std::shared_ptr<state::AppState> state,
                                     asio::thread_pool* pool) {
  // At start-up the keyring is often still locked: its unlock prompt may wait
  // for as long as nobody answers it.
  auto remembered = [state]() -> std::optional<std::pair<std::string, std::string>> {
    const state::Settings settings = state::load_settings(state->data_dir);
    if (!settings.rememberedEmail) return std::nullopt;
    auto password = load_saved_password(*state->secrets, *settings.rememberedEmail);
    if (!password) return std::nullopt;
    return std::pair(*settings.rememberedEmail, std::move(*password));
  };
  const auto credentials = co_await run_blocking_or_inline(pool, std::move(remembered));
  if (!credentials) co_return;
  const std::string& email = credentials->first;
  const std::optional<std::string> password = credentials->second;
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
    auto session = co_await sign_in_with_servers(*state, email, *password, pool);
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
