#include "service/link_store.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"

namespace zovazizor::service {

namespace {

bool is_code_char(char c) {
  return (c >= '2' && c <= '9') || (c >= 'A' && c <= 'H') || (c >= 'J' && c <= 'N') ||
         (c >= 'P' && c <= 'Z');
}

// The code point starting at `at` of valid UTF-8 (callers check validity).
char32_t code_point_at(std::string_view s, std::size_t& at) {
  auto b = static_cast<unsigned char>(s[at]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++at;
  for (int i = 0; i < extra && at < s.size(); ++i, ++at)
    cp = (cp << 6) | (static_cast<unsigned char>(s[at]) & 0x3F);
  return cp;
}

// Held around every save and forget of the link: its two halves are written
// one after the other, and a forget that read the token before a save must
// not delete what the save wrote after.
std::mutex& link_mutex() {
  static std::mutex mutex;
  return mutex;
}

void forget_locked(platform::SecretStore& secrets, const std::filesystem::path& data_dir) {
  delete_device_token(secrets);
  if (!state::load_settings(data_dir).tolvoAccount) return;
  (void)state::update_settings(data_dir, [](state::Settings& s) { s.tolvoAccount.reset(); });
}

}  // namespace

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_connect_code(std::string_view text) {
  if (text.size() != 9 || text[4] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != 4 && !is_code_char(text[i])) return false;
  return true;
}

bool looks_like_email(std::string_view text) {
  // Texts reach this from JSON (always valid UTF-8); anything else is not
  // an address.
  if (!text::is_valid_utf8(text)) return false;
  std::string_view t = text::trim(text);
  if (t.empty() || t.size() > 254 || t.find('@') == std::string_view::npos) return false;
  for (std::size_t at = 0; at < t.size();) {
    char32_t cp = code_point_at(t, at);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

std::optional<std::string> load_device_token(platform::SecretStore& secrets) {
  auto stored = secrets.get_text(kTokenService, kTokenUser);
  if (!stored || !*stored || !is_hex64(**stored)) return std::nullopt;
  return std::move(**stored);
}

void delete_device_token(platform::SecretStore& secrets) {
  (void)secrets.remove(kTokenService, kTokenUser);
}

std::optional<std::string> save_tolvo_link(state::AppState& state, std::string_view token,
                                           std::string_view account) {
  // The store's error may quote what it was given; it is dropped unread so
  // the token never reaches a log.
  {
    std::lock_guard lock(link_mutex());
    if (!state.secrets->set_text(kTokenService, kTokenUser, token))
      return std::string(state::sentence::kLinkNotKept);
    std::string trimmed(text::trim(account));
    auto saved = state::update_settings(state.data_dir,
                                        [&](state::Settings& s) { s.tolvoAccount = trimmed; });
    if (!saved) return std::string(state::sentence::kLinkNotSaved);
  }
  log::module("tolvo")->info("linked to a Tolvo account");
  state.updater_wake.raise();
  state.changed.raise();
  return std::nullopt;
}

void forget_tolvo_link(platform::SecretStore& secrets, const std::filesystem::path& data_dir) {
  std::lock_guard lock(link_mutex());
  forget_locked(secrets, data_dir);
}

RefusedLink forget_refused_link(platform::SecretStore& secrets,
                                const std::filesystem::path& data_dir, std::string_view refused) {
  std::lock_guard lock(link_mutex());
  // Read as load_device_token does, but a store that fails (locked, its
  // prompt dismissed, no daemon) is not "no token".
  auto stored = secrets.get_text(kTokenService, kTokenUser);
  if (!stored) return RefusedLink::Unread;
  if (*stored && is_hex64(**stored) && **stored != refused) return RefusedLink::NewerKept;
  forget_locked(secrets, data_dir);
  return RefusedLink::Forgotten;
}

}  // namespace zovazizor::service
