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

// Blocking work only: the settings stop naming a password only once its
// removal is on disk, so that no crash between the two leaves a password
// nothing names. False when it is not (a failed save, or the end of the
// program, whose quit may not wait for this step, has ended the file): the
// settings then go on naming it, and it can be forgotten again.
bool wait_removals_recorded(state::AppState& state) {
  auto r = state.keyring->wait_removals_recorded();
  if (!r)
    log::module("signin")->warn("a password's removal is not recorded, so its Apple ID stays: {}",
                                r.error().one_line());
  return r.has_value();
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
  if (!remember) {
    // The remembered password of this Apple ID goes: its removal is recorded
    // before the settings stop naming it, so that nothing is left that no
    // setting points at, whatever ends the program in between. A save that
    // fails leaves a name without a password, which asks again all the same.
    auto forget = [&state, email, sign_outs] {
      (void)state::update_settings(state.data_dir, [&](state::Settings& s) {
        if (state.sign_outs.load() != sign_outs || s.rememberedEmail != email) return;
        forget_saved_password(*state.keyring, email);
        if (wait_removals_recorded(state)) s.rememberedEmail.reset();
      });
    };
    co_await run_blocking_or_inline(pool, std::move(forget));
    co_return std::nullopt;
  }
  const KeychainEntry entry = apple_id_keychain_entry(email);
  const std::uint64_t write = state.password_writes.with(
      [&](std::unordered_map<std::string, std::uint64_t>& writes) { return ++writes[email]; });
  auto answer = std::make_shared<platform::KeyringAnswer<Status>>();
  state.keyring->set_text(entry.service, entry.user, std::move(password), answer->giver(answer));
  // Checked once the write is queued: a sign-out counted before now may have
  // queued its removal ahead of the write, so the write is removed after it;
  // one counted after queues its removal behind the write.
  if (state.sign_outs.load() != sign_outs) {
    forget_saved_password(*state.keyring, email);
    co_return std::nullopt;
  }
  // The person waits for this write at most kKeyringAnswerWait.
  auto stored = co_await with_timeout(state.clock, platform::kKeyringAnswerWait, answer->wait(),
                                      "the keyring");
  if (!stored) {
    log::module("signin")->warn("the password was not kept: {}", stored.error().one_line());
    // The answer says the password is not kept, and the lane may still store
    // it (the keyring answers late): it is removed after the write and the
    // settings stop naming it, unless a later sign-in of this Apple ID queued
    // a write of its own, whose answer stands. Decided under the settings'
    // lock, which that sign-in's own settings change takes too.
    auto undo = [&state, email, write] {
      (void)state::update_settings(state.data_dir, [&](state::Settings& s) {
        const bool later =
            state.password_writes.with([&](std::unordered_map<std::string, std::uint64_t>& writes) {
              return writes[email] != write;
            });
        if (later) return;
        forget_saved_password(*state.keyring, email);
        if (wait_removals_recorded(state) && s.rememberedEmail == email) s.rememberedEmail.reset();
      });
    };
    co_await run_blocking_or_inline(pool, std::move(undo));
    co_return std::string(kPasswordNotKept);
  }
  // The settings change after the keyring's answer, never around it: a
  // change another part makes to the settings meanwhile must survive.
  struct Kept {
    bool saved = true;
    std::optional<std::string> replaced;
  };
  auto keep = [&state, email, sign_outs]() -> Kept {
    Kept kept;
    bool changed = false;
    const Status saved = state::update_settings(state.data_dir, [&](state::Settings& s) {
      if (state.sign_outs.load() != sign_outs || s.rememberedEmail == email) return;
      kept.replaced = std::exchange(s.rememberedEmail, email);
      changed = true;
    });
    kept.saved = saved.has_value() || !changed;
    return kept;
  };
  const Kept kept = co_await run_blocking_or_inline(pool, std::move(keep));
  if (!kept.saved) {
    // The settings still name the Apple ID they named: its password stays,
    // and the new one, which nothing names, goes.
    forget_saved_password(*state.keyring, email);
    co_return std::string(kPasswordNotKept);
  }
  // A password nothing points at any more would stay for ever.
  if (kept.replaced) forget_saved_password(*state.keyring, *kept.replaced);
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> sign_out(state::AppState& state,
                                                     asio::thread_pool* pool) {
  // Counted before the Cancel goes out: a sign-in that asks for a code again
  // after it ends at once too.
  auto waiting = std::make_shared<SignOutWaiting>(state);
  (void)answer_sign_in(state, CancelSignIn{});
  // Everything the person sees takes effect now, before any wait: the
  // password's removal goes to the keyring's lane, the remembered Apple ID
  // leaves the settings, and work that began before now keeps nothing it
  // gets.
  const std::uint64_t sign_outs = state.sign_outs.fetch_add(1) + 1;
  const std::optional<std::string> shown = state::sign_in_status(state).email;
  // True when the settings still name an Apple ID.
  auto forget = [&state, shown] {
    bool named = false;
    bool recorded = true;
    // Each removal is recorded before the settings stop naming its password.
    const Status saved = state::update_settings(state.data_dir, [&](state::Settings& s) {
      if (shown) forget_saved_password(*state.keyring, *shown);
      if (s.rememberedEmail && s.rememberedEmail != shown)
        forget_saved_password(*state.keyring, *s.rememberedEmail);
      named = s.rememberedEmail.has_value();
      recorded = wait_removals_recorded(state);
      if (recorded) s.rememberedEmail.reset();
    });
    if (!saved && named)
      log::module("signin")->warn("the sign-out was not saved: {}", saved.error().one_line());
    return named && (!saved || !recorded);
  };
  std::optional<std::string> answer;
  // Signed out all the same; the answer says that the settings still name
  // the Apple ID (not saved, or its password's removal not on disk).
  if (co_await run_blocking_or_inline(pool, std::move(forget)))
    answer = std::string(state::sentence::kSettingNotSaved);
  state.checkup.apple.set(devices::AppleAccountCheck{});
  state::set_sign_in_status(
      state, state::new_sign_in_status(word::kSignedOut, std::nullopt, std::nullopt));
  // The session goes once whoever holds it lets go (an install may, for a
  // while); the answer does not wait for that.
  if (auto guard = state.apple_session_lock.try_lock()) {
    drop_session(state, sign_outs);
    co_return answer;
  }
  auto drop = [](state::AppState& st, std::uint64_t count,
                 std::shared_ptr<SignOutWaiting> waiting) -> asio::awaitable<void> {
    auto guard = co_await st.apple_session_lock.lock();
    waiting.reset();
    drop_session(st, count);
    // A sign-in that held the session meanwhile may have shown its progress
    // over the sign-out; none after this one has begun.
    if (st.sign_outs.load() == count)
      state::set_sign_in_status(
          st, state::new_sign_in_status(word::kSignedOut, std::nullopt, std::nullopt));
  };
  asio::co_spawn(own_strand(state.executor), drop(state, sign_outs, std::move(waiting)),
                 asio::detached);
  co_return answer;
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
  // And once the person stopped its retries, no attempt of it is kept or
  // followed by another, whenever it ends.
  const std::uint64_t stops = state->sign_in_stops.load();
  const auto signed_out = [&] {
    return state->sign_outs.load() != sign_outs || state->sign_in_stops.load() != stops;
  };
  auto read = [state] { return state::load_settings(state->data_dir).rememberedEmail; };
  const std::optional<std::string> email = co_await run_blocking_or_inline(pool, std::move(read));
  if (!email) co_return;
  // At start-up the keyring is often still locked: its unlock prompt may wait
  // for as long as nobody answers it, in the keyring's lane.
  const std::optional<std::string> password = co_await load_saved_password(*state->keyring, *email);
  if (!password || signed_out()) co_return;
  // Each write is made only while no sign-out or stop has come, checked under
  // the status's lock, which the stop counts and writes under: a stop landing
  // between a check and its write would be overwritten by "retrying", which
  // would then show until the button was pressed again.
  const auto show = [&](state::SignInStatus status) {
    return state::change_sign_in_status(*state, [&](state::SignInStatus& current) {
      if (signed_out()) return false;
      current = std::move(status);
      return true;
    });
  };
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto guard = co_await state->apple_session_lock.lock();
    if (state->apple_session || signed_out()) co_return;
    if (attempt == 0) {
      if (!show(state::new_sign_in_status(word::kSigningIn, *email, std::nullopt))) co_return;
    } else {
      // Ends once another sign-in or the person changed the status during the
      // pause.
      const bool retrying = state::change_sign_in_status(*state, [&](state::SignInStatus& current) {
        if (signed_out() || current.state != word::kSigningIn ||
            current.message != state::kSignInRetrying)
          return false;
        current = set_retrying_status(*email);
        return true;
      });
      if (!retrying) co_return;
    }
    auto session = co_await sign_in_with_servers(*state, *email, *password, pool);
    if (signed_out()) co_return;
    if (session) {
      (void)state::change_sign_in_status(*state, [&](state::SignInStatus& current) {
        if (signed_out()) return false;
        state->apple_session = std::make_shared<AppleSession>(std::move(*session));
        state->apple_session->sign_outs_before = sign_outs;
        current = state::new_sign_in_status(word::kSignedIn, *email, std::nullopt);
        return true;
      });
      co_return;
    }
    const std::string sentence = state::error_sentence(session.error());
    if (!transient(session.error(), sentence)) {
      (void)show(state::new_sign_in_status(word::kFailed, *email, sentence));
      co_return;
    }
    state::log_error(session.error());
    if (!show(set_retrying_status(*email))) co_return;
    guard.unlock();
    co_await state->clock.sleep_for(std::chrono::seconds(keeper_pause_seconds(attempt)));
  }
}

}  // namespace zovazizor::signin
