#include "state/sign_in_status.hpp"

#include "signin/apple_id_entry.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"

namespace zovazizor::state {

SignInStatus new_sign_in_status(std::string_view word, std::optional<std::string> email,
                                std::optional<std::string> message) {
  return SignInStatus{.state = std::string(word),
                      .email = std::move(email),
                      .message = std::move(message),
                      .phoneNumbers = {},
                      .codeSentBySms = false};
}

SignInStatus sign_in_status(AppState& state) {
  return state.sign_in.get();
}

void set_sign_in_status(AppState& state, SignInStatus status) {
  (void)change_sign_in_status(state, [&](SignInStatus& current) {
    current = std::move(status);
    return true;
  });
}

bool change_sign_in_status(AppState& state, const std::function<bool(SignInStatus&)>& change) {
  bool word_changed = false;
  const bool changed = state.sign_in.with([&](SignInStatus& current) {
    const std::string word = current.state;
    const bool changing = change(current);
    word_changed = changing && current.state != word;
    return changing;
  });
  // Raised after the lock is released: a woken waiter reads the status at once.
  if (word_changed) state.changed.raise();
  return changed;
}

void stop_sign_in_retries(AppState& state) {
  (void)change_sign_in_status(state, [&](SignInStatus& current) {
    if (current.message != kSignInRetrying) return false;
    state.sign_in_stops.fetch_add(1);
    current = new_sign_in_status(sign_in_word::kFailed, current.email.value_or(""),
                                 std::string(sentence::kAppleUnreachable));
    return true;
  });
}

bool has_saved_password(AppState& state, std::string_view email) {
  const std::shared_ptr<SavedPasswordChecks> checks = state.saved_passwords;
  const std::string key(email);
  std::unique_lock lock(checks->mutex);
  SavedPasswordCheck& check = checks->by_email[key];
  if (!check.asking) {
    // Asked of the keyring's lane, which may wait on the desktop's unlock
    // prompt for as long as nobody answers it; the caller waits for the
    // answer at most kSavedPasswordWait. One read per e-mail at a time.
    check.asking = true;
    check.asked_at = std::chrono::steady_clock::now();
    const auto entry = signin::apple_id_keychain_entry(key);
    state.keyring->get_text(entry.service, entry.user,
                            [checks, key](platform::KeyringLane::TextAnswer password) {
                              {
                                std::lock_guard done(checks->mutex);
                                SavedPasswordCheck& c = checks->by_email[key];
                                // Any failure of the store counts as none, as a
                                // direct read does.
                                c.known = password && password->has_value();
                                c.asking = false;
                                ++c.answers;
                              }
                              checks->answered.notify_all();
                            });
  }
  const std::uint64_t answers = check.answers;
  const bool answered = checks->answered.wait_until(lock, check.asked_at + kSavedPasswordWait,
                                                    [&] { return check.answers != answers; });
  if (answered) return *check.known;
  // The store has not answered yet: its last answer stands; with none, the
  // remembered e-mail counts, since it is remembered only once its password
  // was stored (and forgotten before the password is removed).
  return check.known.value_or(true);
}

std::optional<std::string> active_apple_id(AppState& state) {
  const SignInStatus status = sign_in_status(state);
  if (status.state == sign_in_word::kSignedIn) return status.email;
  Settings settings = load_settings(state.data_dir);
  if (settings.rememberedEmail && has_saved_password(state, *settings.rememberedEmail))
    return settings.rememberedEmail;
  return std::nullopt;
}

}  // namespace zovazizor::state
