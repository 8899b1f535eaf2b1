#include "service/link_store.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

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

// Taken for a forget's count together with the removal it asks, and for a
// save's look at the count together with the call it then asks (its write,
// its take-back): the keyring's lane gets their calls in the order of the
// count, so a write asked under a count comes after every removal counted
// before it, and a take-back before every removal counted after it. Held
// only while the calls are queued, never across a wait.
std::mutex& count_and_ask() {
  static std::mutex mutex;
  return mutex;
}

// Which save last kept its account, by the forget count it began under.
// Read and written together with the account in the settings, under one
// lock: a forget's clear undoes only saves that began before its count.
struct KeptAccount {
  std::mutex mutex;
  std::uint64_t began_under = 0;
};

KeptAccount& kept_account() {
  static KeptAccount kept;
  return kept;
}

void step_taken(LinkStep step) {
  if (auto& hook = link_step_hook()) hook(step);
}

asio::thread_pool* pool_of(state::AppState& state) {
  return state.hooks.with([](state::StateHooks& h) { return h.blocking_pool; });
}

// The token's removal is on disk among the pending ones before the account
// leaves the settings: a crash in between must not leave a token that no
// file names (the updater and the installs act on the token alone). The
// settings' work runs on `pool`, never on the caller's io thread.
// `read`, when given, gets the token the removal takes: asked in the same
// step, just before it, so no save's write can reach the lane in between.
asio::awaitable<void> forget_now(platform::KeyringLane& keyring, std::filesystem::path data_dir,
                                 asio::thread_pool* pool, ForgottenToken::Read read = {}) {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(count_and_ask());
    count = forgets().fetch_add(1) + 1;
    step_taken(LinkStep::ForgetCounting);
    if (read)
      keyring.get_text(std::string(kTokenService), std::string(kTokenUser), read->giver(read));
    delete_device_token(keyring);
  }
  if (auto recorded = co_await keyring.removals_recorded(); !recorded)
    log::module("tolvo")->warn("the link's removal may not survive a restart: {}",
                               recorded.error().one_line());
  auto clear = [data_dir = std::move(data_dir), count]() -> Status {
    auto& kept = kept_account();
    std::lock_guard lock(kept.mutex);
    // A link saved after the count (while the record was written) stands:
    // its token was written after this removal.
    if (kept.began_under >= count) return {};
    if (!state::load_settings(data_dir).tolvoAccount) return {};
    return state::update_settings(data_dir, [](state::Settings& s) { s.tolvoAccount.reset(); });
  };
  if (auto cleared = co_await run_blocking_or_inline(pool, std::move(clear)); !cleared)
    log::module("tolvo")->warn("the settings still name the unlinked account: {}",
                               cleared.error().one_line());
}

std::optional<std::string> well_formed(platform::KeyringLane::TextAnswer stored) {
  if (!stored || !*stored || !is_hex64(**stored)) return std::nullopt;
  return std::move(**stored);
}

}  // namespace

std::function<void(LinkStep)>& link_step_hook() {
  static std::function<void(LinkStep)> hook;
  return hook;
}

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
                                                            std::string token, std::string account,
                                                            std::function<bool()> still_wanted) {
  const std::uint64_t forgets_before = forgets().load();
  const auto wanted = [forgets_before, still_wanted] {
    return forgets().load() == forgets_before && (!still_wanted || still_wanted());
  };
  // Kept out of `write`, which a time-out ends: the turn stays taken until
  // what this save leaves in the lane is settled, so that no later save's
  // write lands between this one's and its take-back.
  std::optional<AsyncMutex::Guard> turn;
  std::shared_ptr<platform::KeyringLane::TextWrite> queued;
  // The store's error may quote what it was given; it is dropped unread so
  // the token never reaches a log.
  auto write = [&]() -> asio::awaitable<Status> {
    turn.emplace(co_await link_turn().lock());
    auto stored = std::make_shared<platform::KeyringAnswer<Status>>();
    {
      std::lock_guard lock(count_and_ask());
      const bool still = wanted();
      step_taken(LinkStep::WriteChecking);
      if (still)
        queued = state.keyring->set_text_undoably(
            std::string(kTokenService), std::string(kTokenUser), token, stored->giver(stored));
    }
    if (!queued) co_return fail_msg("the link was forgotten or abandoned meanwhile");
    auto r = co_await stored->wait();
    if (!r) co_return fail_msg("the keyring did not keep the token");
    co_return Status{};
  };
  // A second save (a page retrying) waits for the first's turn within the
  // same bound.
  auto written =
      co_await with_timeout(state.clock, platform::kKeyringAnswerWait, write(), "the keyring");
  // Whenever the person is told the token was not kept, its write is taken
  // back, also one still in the lane (the keyring opens after the answer) or
  // one answered just as the limit fired: the entry gets back what it held
  // before (the earlier link stays in use), in the lane, while this save
  // still holds the turn, so before any later save's write. A forget counted
  // since wants the entry gone instead.
  const auto take_back = [&] {
    if (!queued) return;
    {
      std::lock_guard lock(count_and_ask());
      const bool forgotten = forgets().load() != forgets_before;
      step_taken(LinkStep::TakeBackChecking);
      if (forgotten)
        delete_device_token(*state.keyring);
      else
        state.keyring->take_back(queued);
    }
  };
  if (!written) {
    take_back();
    co_return std::string(queued || wanted() ? state::sentence::kLinkNotKept
                                             : state::sentence::kLinkNotSaved);
  }
  std::string trimmed(text::trim(account));
  // The check and the write of the account are one step of the settings'
  // own turn: a forget (which clears the account after it counts itself)
  // either comes before and wins here, or after and clears what this wrote.
  // A failed save leaves the file as it was (the atomic save).
  auto keep = [&state, wanted, trimmed, forgets_before]() -> std::pair<Status, bool> {
    auto& account = kept_account();
    std::lock_guard lock(account.mutex);
    bool kept = false;
    Status saved = state::update_settings(state.data_dir, [&](state::Settings& s) {
      kept = wanted();
      if (kept) s.tolvoAccount = trimmed;
    });
    if (saved && kept) account.began_under = forgets_before;
    return {std::move(saved), kept};
  };
  auto [saved, kept] = co_await run_blocking_or_inline(pool_of(state), std::move(keep));
  if (!kept || !saved) {
    take_back();
    if (!saved) log::module("tolvo")->warn("could not save the link: {}", saved.error().one_line());
    co_return std::string(state::sentence::kLinkNotSaved);
  }
  turn->unlock();
  log::module("tolvo")->info("linked to a Tolvo account");
  state.updater_wake.raise();
  state.changed.raise();
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> ForgottenToken::token() {
  if (!read_) co_return std::nullopt;
  co_return well_formed(co_await read_->wait());
}

asio::awaitable<ForgottenToken> forget_tolvo_link(platform::KeyringLane& keyring,
                                                  std::filesystem::path data_dir,
                                                  asio::thread_pool* pool) {
  auto read = std::make_shared<ForgottenToken::Read::element_type>();
  co_await forget_now(keyring, std::move(data_dir), pool, read);
  co_return ForgottenToken(std::move(read));
}

asio::awaitable<RefusedLink> forget_refused_link(platform::KeyringLane& keyring,
                                                 std::filesystem::path data_dir,
                                                 std::string refused, asio::thread_pool* pool) {
  auto turn = co_await link_turn().lock();
  // Read as load_device_token does, but a store that fails (locked, its
  // prompt dismissed, no daemon) is not "no token".
  auto stored = co_await keyring.get_text(std::string(kTokenService), std::string(kTokenUser));
  if (!stored) co_return RefusedLink::Unread;
  if (*stored && is_hex64(**stored) && **stored != refused) co_return RefusedLink::NewerKept;
  co_await forget_now(keyring, std::move(data_dir), pool);
  co_return RefusedLink::Forgotten;
}

}  // namespace zovazizor::service
