// The link to the person's Tolvo account: the device token in the credential
// store (this is the only code that reads, writes or deletes that entry),
// the account's e-mail in the settings, and the small tests the linking
// flow needs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/keyring_lane.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::service {

inline constexpr std::string_view kTokenService = "one.tolvo.zovazizor.tolvo-account";
inline constexpr std::string_view kTokenUser = "device-token";

// Exactly 64 characters, each 0-9 or a-f (the device token and the connect
// secret).
bool is_hex64(std::string_view text);

// Four characters, "-", four characters; each of the eight from 2-9, A-H,
// J-N, P-Z.
bool is_connect_code(std::string_view text);

// Trimmed of Unicode white space: 1 to 254 bytes, an "@", no character
// below U+0020 and none from U+007F to U+009F.
bool looks_like_email(std::string_view text);

// The stored device token; none when there is no entry, the store refuses,
// or the text is not exactly 64 characters of 0-9 and a-f. Waits for the
// keyring as long as it takes: for background work.
boost::asio::awaitable<std::optional<std::string>> load_device_token(
    platform::KeyringLane& keyring);

// The same for a person waiting: none when the keyring has not answered
// within kKeyringAnswerWait.
boost::asio::awaitable<std::optional<std::string>> load_device_token_within(
    platform::KeyringLane& keyring, Clock& clock);

// Hands the entry's removal to the keyring's lane (pending until the
// keyring confirms it); returns at once.
void delete_device_token(platform::KeyringLane& keyring);

// Stores the token, then the account (trimmed) as tolvoAccount in the
// settings; then wakes the updater and raises the change signal. The caller
// has checked both texts. Gives the user sentence of the step that failed:
// the credential store's (also when the keyring has not answered within
// kKeyringAnswerWait) or the settings'. A save answered as failed changes
// nothing: a write that may still land is followed in the keyring's lane by
// the take-back of what it replaced (the earlier link's token, or no entry),
// and the settings stay as they were. `still_wanted` turning false (an
// abandoned connect) fails the save the same way; a forget made meanwhile
// fails it and leaves no token at all.
boost::asio::awaitable<std::optional<std::string>> save_tolvo_link(
    state::AppState& state, std::string token, std::string account,
    std::function<bool()> still_wanted = {});

// The token a forget took away, read in the keyring's lane just ahead of
// its removal (asked in the same step, so what it reads is what the removal
// takes); waited for as long as the keyring takes.
class ForgottenToken {
 public:
  using Read = std::shared_ptr<platform::KeyringAnswer<platform::KeyringLane::TextAnswer>>;
  // None forgotten.
  ForgottenToken() = default;
  explicit ForgottenToken(Read read) : read_(std::move(read)) {}
  // None when there was none or it could not be read. Once only.
  boost::asio::awaitable<std::optional<std::string>> token();

 private:
  Read read_;
};

// Hands the token's removal to the keyring's lane and, once it is recorded
// among the pending removals, clears tolvoAccount (nothing is written to
// the settings when it was absent, nor when a link saved since the removal
// was asked named its own); the file work runs on `pool` (none: on
// the caller's thread). Never waits on the keyring; gives the token it
// forgot, for a caller that tells the service.
boost::asio::awaitable<ForgottenToken> forget_tolvo_link(platform::KeyringLane& keyring,
                                                         std::filesystem::path data_dir,
                                                         boost::asio::thread_pool* pool);

// What came of a refused token.
enum class RefusedLink {
  // The stored token was the refused one (or there was none): forgotten.
  Forgotten,
  // A link saved while the refused request was on its way: kept.
  NewerKept,
  // The credential store could not be read: nothing is known, so the link is
  // kept and the next pass decides.
  Unread,
};

// What the service's refusal of `refused` calls for: the link is forgotten
// only while the stored token is still that one (or there is none).
boost::asio::awaitable<RefusedLink> forget_refused_link(platform::KeyringLane& keyring,
                                                        std::filesystem::path data_dir,
                                                        std::string refused,
                                                        boost::asio::thread_pool* pool);

// The moments inside a link's and an unlink's steps (each a look at or a
// change of the forget count, and the keyring calls it asks) where a test
// steps in to start the other from a thread of its own: the hook runs on
// the step's thread, inside the step, under its lock. Empty in the program.
enum class LinkStep {
  // An unlink has counted itself; its read of the token and its removal are
  // not asked yet.
  ForgetCounting,
  // A save has looked at the count; its write is not asked yet.
  WriteChecking,
  // A save answered as not kept has looked at the count; its take-back (or,
  // after an unlink counted meanwhile, the token's removal) is not asked yet.
  TakeBackChecking,
};
std::function<void(LinkStep)>& link_step_hook();

}  // namespace zovazizor::service
