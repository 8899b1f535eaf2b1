#include "service/link_store.hpp"

#include <atomic>
#include <cstdint>

#include "base/async.hpp"

#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"

namespace zovazizor::service {

namespace asio = boost::asio;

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

// Taken by a save and by the forget of a refused token (each a keyring call
// and a settings change): a forget that read the token before a save must
// not remove what the save wrote after. An async lock: a keyring that waits
// holds no thread.
AsyncMutex& link_turn() {
  static AsyncMutex mutex;
  return mutex;
}

// Counts the forgets, so that a save that waited on the keyring does not
// write its account over a forget made meanwhile.
std::atomic<std::uint64_t>& forgets() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

void forget_now(platform::KeyringLane& keyring, const std::filesystem::path& data_dir) {
  forgets().fetch_add(1);
  delete_device_token(keyring);
  if (!state::load_settings(data_dir).tolvoAccount) return;
  (void)state::update_settings(data_dir, [](state::Settings& s) { s.tolvoAccount.reset(); });
}

std::optional<std::string> well_formed(platform::KeyringLane::TextAnswer stored) {
  if (!stored || !*stored || !is_hex64(**stored)) return std::nullopt;
  return std::move(**stored);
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

asio::awaitable<std::optional<std::string>> load_device_token(platform::KeyringLane& keyring) {
  co_return well_formed(
      co_await keyring.get_text(std::string(kTokenService), std::string(kTokenUser)));
}

asio::awaitable<std::optional<std::string>> load_device_token_within(platform::KeyringLane& keyring,
                                                                     Clock& clock) {
  auto stored = co_await with_timeout(
      clock, platform::kKeyringAnswerWait,
      keyring.get_text(std::string(kTokenService), std::string(kTokenUser)), "the keyring");
  if (!stored) co_return std::nullopt;
  co_return well_formed(std::move(*stored));
}

void delete_device_token(platform::KeyringLane& keyring) {
  keyring.ask_removal(std::string(kTokenService), std::string(kTokenUser));
}

asio::awaitable<std::optional<std::string>> save_tolvo_link(state::AppState& state,
                                                            std::string token,
                                                            std::string account) {
  const std::uint64_t forgets_before = forgets().load();
  // The store's error may quote what it was given; it is dropped unread so
  // the token never reaches a log.
  auto write = [&state, &token]() -> asio::awaitable<Result<AsyncMutex::Guard>> {
    auto turn = co_await link_turn().lock();
    auto stored = co_await state.keyring->set_text(std::string(kTokenService),
                                                   std::string(kTokenUser), std::move(token));
    if (!stored) co_return fail_msg("the keyring did not keep the token");
    co_return std::move(turn);
  };
  // A second save (a page retrying) waits for the first's turn within the
  // same bound.
  auto turn =
      co_await with_timeout(state.clock, platform::kKeyringAnswerWait, write(), "the keyring");
  if (!turn) co_return std::string(state::sentence::kLinkNotKept);
  std::string trimmed(text::trim(account));
  bool forgotten = false;
  auto saved = state::update_settings(state.data_dir, [&](state::Settings& s) {
    forgotten = forgets().load() != forgets_before;
    if (!forgotten) s.tolvoAccount = trimmed;
  });
  if (forgotten) co_return std::nullopt;
  if (!saved) co_return std::string(state::sentence::kLinkNotSaved);
  turn->unlock();
  log::module("tolvo")->info("linked to a Tolvo account");
  state.updater_wake.raise();
  state.changed.raise();
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> ForgottenToken::token() {
  co_return well_formed(co_await read_->wait());
}

ForgottenToken forget_tolvo_link(platform::KeyringLane& keyring,
                                 const std::filesystem::path& data_dir) {
  // Asked before the removal: the lane answers calls on an entry in order.
  auto read = std::make_shared<platform::KeyringAnswer<platform::KeyringLane::TextAnswer>>();
  keyring.get_text(std::string(kTokenService), std::string(kTokenUser), read->giver(read));
  forget_now(keyring, data_dir);
  return ForgottenToken(std::move(read));
}

asio::awaitable<RefusedLink> forget_refused_link(platform::KeyringLane& keyring,
                                                 std::filesystem::path data_dir,
                                                 std::string refused) {
  auto turn = co_await link_turn().lock();
  // Read as load_device_token does, but a store that fails (locked, its
  // prompt dismissed, no daemon) is not "no token".
  auto stored = co_await keyring.get_text(std::string(kTokenService), std::string(kTokenUser));
  if (!stored) co_return RefusedLink::Unread;
  if (*stored && is_hex64(**stored) && **stored != refused) co_return RefusedLink::NewerKept;
  forget_now(keyring, data_dir);
  co_return RefusedLink::Forgotten;
}

}  // namespace zovazizor::service
