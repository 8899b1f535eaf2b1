// The signed-in Apple ID the program works with: one attempt to sign in
// through one anisette server, the walk over the anisette servers, and the
// session kept in the shared state (reused for six hours).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/keyring_lane.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/developer_session.hpp"
#include "signin/login_records.hpp"
#include "signing/sideloader.hpp"
#include "state/sentences.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::signin {

struct AppleSession {
  signing::Sideloader signer;
  std::string email;
  // On the boot clock: a session is as old on waking from a suspend as
  // Apple counts it.
  Clock::BootTime signed_in_at{};
  // The state's sign-out count when its sign-in began: a sign-out made after
  // that ends this session.
  std::uint64_t sign_outs_before = 0;
};

// A session is reused while it is younger than this.
inline constexpr std::chrono::seconds kAppleSessionLifetime{21600};

inline constexpr std::string_view kSignInFirst = state::sentence::kSignInWithAppleIdFirst;

// The endpoints the state points at, else Apple's own.
AppleEndpoints apple_endpoints(state::AppState& state);
void set_apple_endpoints(state::AppState& state, AppleEndpoints endpoints);

// The developer session of a logged-in account: the "xcode.auth" token and
// the account's directory id.
boost::asio::awaitable<Result<DeveloperSession>> from_account(AppleAccount& account);

// One sign-in attempt through the anisette server at `server_url`.
// `code_requested` is set once Apple asked for a code or the login passed;
// from then on no other server should be tried.
boost::asio::awaitable<Result<AppleSession>> sign_in_once(
    std::string email, std::string password, std::string server_url, state::AppState& state,
    std::shared_ptr<std::atomic<bool>> code_requested);

// The servers to try, in order: anisetteUrl, anisetteLastGood, the built-in
// ones; trimmed, without trailing "/", "https://" in front unless the
// address names http or https; shorter than 9 bytes or repeated ones left out.
std::vector<std::string> anisette_candidates(std::optional<std::string> configured,
                                             std::optional<std::string> last_good,
                                             const std::vector<std::string>& built_in);

// Whether a failed attempt should go on with the next anisette server.
bool try_next_anisette_server(const ErrorChain& error);

// Signs in, moving to the next anisette server on the failures that name the
// server. Takes no lock: the caller holds the Apple session lock. The keyring
// and settings work (the anisette identity, the last good server) runs on
// `pool`; without one, on the caller's thread.
boost::asio::awaitable<Result<AppleSession>> sign_in_with_servers(
    state::AppState& state, std::string email, std::string password,
    boost::asio::thread_pool* pool = nullptr);

// The Apple session lock, held for the caller, with the session it guards.
class AppleSessionLock {
 public:
  AppleSessionLock() = default;
  AppleSessionLock(AsyncMutex::Guard guard, state::AppState& state)
      : guard_(std::move(guard)), state_(&state) {}
  std::shared_ptr<AppleSession>& session();
  void unlock() { guard_.unlock(); }
  // For work that is stuck with the session and abandoned: the state keeps
  // a copy of the session for its next user and the lock goes; the session
  // this holder's work uses is not touched (its users keep it alive).
  void hand_over();

 private:
  AsyncMutex::Guard guard_;
  state::AppState* state_ = nullptr;
};

// The session to work with, signing in (again) when there is none, it is six
// hours old or `force` is set; or the sentence that says why not. The saved
// password (a keyring call that may wait on the desktop's unlock prompt) is
// waited for in the keyring's lane, so the caller's thread and its time
// limits go on meanwhile; the settings are read on `pool` when one is given.
boost::asio::awaitable<std::expected<AppleSessionLock, std::string>> ensure_apple_session(
    state::AppState& state, bool force, boost::asio::thread_pool* pool = nullptr);

// The remembered password of an Apple ID, waited for in the keyring's lane;
// every failure counts as none.
boost::asio::awaitable<std::optional<std::string>> load_saved_password(
    platform::KeyringLane& keyring, std::string email);
// Hands its removal to the keyring's lane (pending until the keyring
// confirms it); returns at once.
void forget_saved_password(platform::KeyringLane& keyring, std::string_view email);

}  // namespace zovazizor::signin
