#include "signin/sign_in_commands.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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

// With the Apple session lock held: ends a session whose sign-in began before
// the sign-out that made the count `count`.
void drop_session(state::AppState& state, std::uint64_t count) {
  if (!state.apple_session || state.apple_session->sign_outs_before >= count) return;
  const std::string email = state.apple_session->email;
  state.apple_session.reset();
  // Its password too, should a sign-in that began before have stored it.
  if (state.sign_outs.load() == count) forget_saved_password(*state.keyring, email);
}

}  // namespace

asio::awaitable<std::optional<std::string>> sign_in(state::AppState& state, std::string email,
                                                    std::string password, bool remember,
                                                    asio::thread_pool* pool) {
  email = text::to_lower(text::trim(email));
  if (email.empty() || password.empty()) co_return std::string(kEnterEmailAndPassword);
  const std::uint64_t sign_outs = state.sign_outs.load();
  auto guard = co_await state.apple_session_lock.lock();
  if (state.sign_outs.load() != sign_outs) co_return std::nullopt;
  state::set_sign_in_status(state,
                            state::new_sign_in_status(word::kSigningIn, email, std::nullopt));
  auto session = co_await sign_in_with_servers(state, email, password, pool);
  // A sign-out made meanwhile stands: nothing of this sign-in is kept.
  if (state.sign_outs.load() != sign_outs) co_return std::nullopt;
  if (!session) {
    std::string sentence = state::error_sentence(session.error());
    state::set_sign_in_status(state, state::new_sign_in_status(word::kFailed, email, sentence));
    co_return sentence;
  }
  state.apple_session = std::make_shared<AppleSession>(std::move(*session));
  state.apple_session->sign_outs_before = sign_outs;
  state::set_sign_in_status(state, state::new_sign_in_status(word::kSignedIn, email, std::nullopt));
  guard.unlock();
  if (remember) {
    // The person waits for this write at most kKeyringAnswerWait; the lane
    // stores it after every earlier call on the entry (a sign-out's removal).
    const KeychainEntry entry = apple_id_keychain_entry(email);
    auto stored = co_await with_timeout(
        state.clock, platform::kKeyringAnswerWait,
        state.keyring->set_text(entry.service, entry.user, std::move(password)), "the keyring");
    if (!stored) {
      log::module("signin")->warn("the password was not kept: {}", stored.error().one_line());
      // A write the keyring answers later would leave a password nothing
      // points at: it is removed after it, unless this Apple ID is the
      // remembered one already.
      auto read = [&state] { return state::load_settings(state.data_dir).rememberedEmail; };
      if (co_await run_blocking_or_inline(pool, std::move(read)) != email)
        forget_saved_password(*state.keyring, email);
      co_return std::string(kPasswordNotKept);
    }
  }
  // The settings change after the keyring's answer, never around it: a
  // change another part makes to the settings meanwhile must survive.
  auto keep = [&state, email, remember, sign_outs]() -> std::optional<std::string> {
    std::optional<std::string> unused;
    (void)state::update_settings(state.data_dir, [&](state::Settings& s) {
      if (state.sign_outs.load() != sign_outs) return;
      if (remember) {
        if (s.rememberedEmail != email) unused = std::exchange(s.rememberedEmail, email);
      } else if (s.rememberedEmail == email) {
        unused = std::exchange(s.rememberedEmail, std::nullopt);
      }
    });
    return unused;
  };
  // A password nothing points at any more would stay for ever.
  if (auto unused = co_await run_blocking_or_inline(pool, std::move(keep)))
    forget_saved_password(*state.keyring, *unused);
  co_return std::nullopt;
}

asio::awaitable<void> sign_out(state::AppState& state, asio::thread_pool* pool) {
  // Counted before the Cancel goes out: a sign-in that asks for a code again
  // after it ends at once too.
  auto waiting = std::make_shared<SignOutWaiting>(state);
  (void)answer_sign_in(state, CancelSignIn{});
  // Everything the person sees takes effect now, before any wait: the
  // remembered Apple ID leaves the settings, the password's removal goes to
  // the keyring's lane, and work that began before now keeps nothing it gets.
  const std::uint64_t sign_outs = state.sign_outs.fetch_add(1) + 1;
  const std::optional<std::string> shown = state::sign_in_status(state).email;
  auto forget = [&state, shown] {
    std::optional<std::string> remembered;
    (void)state::update_settings(state.data_dir, [&](state::Settings& s) {
      remembered = std::exchange(s.rememberedEmail, std::nullopt);
    });
    if (shown) forget_saved_password(*state.keyring, *shown);
    if (remembered && remembered != shown) forget_saved_password(*state.keyring, *remembered);
  };
  co_await run_blocking_or_inline(pool, std::move(forget));
  state.checkup.apple.set(devices::AppleAccountCheck{});
  state::set_sign_in_status(
      state, state::new_sign_in_status(word::kSignedOut, std::nullopt, std::nullopt));
  // The session goes once whoever holds it lets go (an install may, for a
  // while); the answer does not wait for that.
  if (auto guard = state.apple_session_lock.try_lock()) {
    drop_session(state, sign_outs);
    co_return;
  }
  auto drop = [](state::AppState& st, std::uint64_t count,
                 std::shared_ptr<SignOutWaiting> waiting) -> asio::awaitable<void> {
    auto guard = co_await st.apple_session_lock.lock();
    waiting.reset();
    drop_session(st, count);
  };
  asio::co_spawn(own_strand(state.executor), drop(state, sign_outs, std::move(waiting)),
                 asio::detached);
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
  // Whatever it reads, a sign-out made after this began ends it.
  const std::uint64_t sign_outs = state->sign_outs.load();
  const auto signed_out = [&] { return state->sign_outs.load() != sign_outs; };
  auto read = [state] { return state::load_settings(state->data_dir).rememberedEmail; };
  const std::optional<std::string> email = co_await run_blocking_or_inline(pool, std::move(read));
  if (!email) co_return;
  // At start-up the keyring is often still locked: its unlock prompt may wait
  // for as long as nobody answers it, in the keyring's lane.
  const std::optional<std::string> password = co_await load_saved_password(*state->keyring, *email);
  if (!password || signed_out()) co_return;
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto guard = co_await state->apple_session_lock.lock();
    if (state->apple_session || signed_out()) co_return;
    if (attempt == 0) {
      state::set_sign_in_status(*state,
                                state::new_sign_in_status(word::kSigningIn, *email, std::nullopt));
    } else {
      const state::SignInStatus now = state::sign_in_status(*state);
      if (now.state != word::kSigningIn || now.message != state::kSignInRetrying) co_return;
      state::set_sign_in_status(*state, set_retrying_status(*email));
    }
    auto session = co_await sign_in_with_servers(*state, *email, *password, pool);
    if (signed_out()) co_return;
    if (session) {
      state->apple_session = std::make_shared<AppleSession>(std::move(*session));
      state->apple_session->sign_outs_before = sign_outs;
      state::set_sign_in_status(*state,
                                state::new_sign_in_status(word::kSignedIn, *email, std::nullopt));
      co_return;
    }
    const std::string sentence = state::error_sentence(session.error());
    if (!transient(session.error(), sentence)) {
      state::set_sign_in_status(*state, state::new_sign_in_status(word::kFailed, *email, sentence));
      co_return;
    }
    state::log_error(session.error());
    state::set_sign_in_status(*state, set_retrying_status(*email));
    guard.unlock();
    co_await state->clock.sleep_for(std::chrono::seconds(keeper_pause_seconds(attempt)));
  }
}

}  // namespace zovazizor::signin
