#include "state/sign_in_status.hpp"

#include "signin/apple_id_entry.hpp"
#include "state/app_state.hpp"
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
  const bool word_changed = state.sign_in.with([&](SignInStatus& current) {
    const bool differs = current.state != status.state;
    current = std::move(status);
    return differs;
  });
  // Raised after the lock is released: a woken waiter reads the status at once.
  if (word_changed) state.changed.raise();
}

bool has_saved_password(AppState& state, std::string_view email) {
  const auto entry = signin::apple_id_keychain_entry(email);
  auto password = state.secrets->get_text(entry.service, entry.user);
  return password && password->has_value();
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
