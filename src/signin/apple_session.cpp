/*
 * Turns an Apple ID and its password into a developer session and keeps it in the shared state.
 * `ensure_apple_session` takes the session lock, reuses a young enough session or loads the saved
 * password, and calls `sign_in_with_servers`, which runs `sign_in_once` for one anisette server
 * after another until a sign-in succeeds or a failure rules out moving on. One atomic flag, shared
 * by all attempts, records that a code was asked for or the login passed. The sign-out count, read
 * at the start and compared after the long waits, keeps a sign-in from outliving a sign-out.
 */
#include "signin/apple_session.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "signin/app_token.hpp"
#include "signin/apple_id_entry.hpp"
#include "signin/apple_login.hpp"
#include "signin/certificate_chooser.hpp"
#include "signin/code_prompt.hpp"
#include "signin/credential_storage.hpp"
#include "signin/plist_getters.hpp"
#include "signin/remote_v3.hpp"
#include "signin/sideload_error.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"

namespace zovazizor::signin {

namespace asio = boost::asio;

namespace {

// Looks for a 500 to 599 status anywhere in the chain and ends the walk at the first hit. An
// `HttpError` without a status does not count, so `sign_in_once` does not repeat its token request
// for it.
bool has_server_failure(const ErrorChain& error) {
  bool found = false;
  error.walk([&](const ErrorNode& n) {
    const HttpError* e = n.get<HttpError>();
    if (e && e->status && *e->status >= 500 && *e->status <= 599) found = true;
    return !found;
  });
  return found;
}

// The parameters are taken by value because the coroutine runs on after the callback that made it
// has returned; `state` is a bare pointer and must outlive the prompt.
asio::awaitable<SignInAnswer> ask_person(std::shared_ptr<std::atomic<bool>> code_requested,
                                         std::string email, state::AppState* state,
                                         TwoFactorPrompt prompt) {
  // Set before the wait, so a prompt that fails or is given up still keeps the walk from trying
  // another server.
  code_requested->store(true);
  co_return co_await prompt_for_code(std::move(email), std::move(prompt), *state);
}

}  // namespace

AppleEndpoints apple_endpoints(state::AppState& state) {
  // The caller gets a copy, so a sign-in under way keeps its endpoints when `set_apple_endpoints`
  // puts in a new set.
  auto set = state.apple_endpoints.get();
  return set ? *set : AppleEndpoints::defaults();
}

void set_apple_endpoints(state::AppState& state, AppleEndpoints endpoints) {
  state.apple_endpoints.set(std::make_shared<const AppleEndpoints>(std::move(endpoints)));
}

// Needs an account that `login_apple_account` has logged in, since the directory id is read from
// its `spd`. The account must stay alive until this coroutine ends.
asio::awaitable<Result<DeveloperSession>> from_account(AppleAccount& account) {
  auto token = co_await get_app_token(account, "xcode.auth");
  if (!token)
    co_return fail(
        std::move(token).error().context("Failed to get xcode token from Apple account"));
  if (!account.spd) co_return fail_msg("SPD not available, cannot get adsid");
  auto adsid = plist_get_string(*account.spd, "adsid");
  if (!adsid) co_return fail(std::move(adsid).error());
  DeveloperSession session;
  session.xcode_token = std::move(*token);
  session.adsid = std::move(*adsid);
  session.grandslam = account.grandslam;
  session.anisette = account.anisette;
  session.endpoints = account.endpoints;
  co_return session;
}

// The steps depend on each other: the provider gives the client info, the URL bag request needs
// that info, and the login needs both along with the HTTP client. Only then can the developer
// token be fetched.
asio::awaitable<Result<AppleSession>> sign_in_once(
    std::string email, std::string password, std::string server_url, state::AppState& state,
    std::shared_ptr<std::atomic<bool>> code_requested) {
  auto executor = co_await asio::this_coro::executor;
  const AppleEndpoints endpoints = apple_endpoints(state);
  // The service name comes from the server's address, unlike the signer's storage below, which
  // uses the plain base name whichever server is in use.
  auto storage = std::make_shared<KeyringStorage>(anisette_service_name(server_url), state.keyring);
  RemoteV3Options options;
  options.extra_ca_pem = endpoints.extra_ca_pem;
  options.request_timeout = endpoints.anisette_request_timeout;
  auto provider = RemoteV3AnisetteProvider::create(executor, storage, server_url, options);
  if (!provider) co_return fail(std::move(provider).error());
  AnisetteProviderHandle handle = share_anisette_provider(*provider);

  // Starts as a failure only so that it can be declared outside the block; the assignment under
  // the lock replaces it.
  Result<AnisetteClientInfo> info = fail_msg("");
  {
    // The block ends the shared lock right after the read, so it is not held through the requests
    // and the login that follow.
    auto reading = co_await handle->lock.lock_shared();
    info = co_await handle->provider->client_info();
  }
  if (!info) co_return fail(std::move(info).error().context("Failed to get anisette client info"));

  auto client = build_http_client(executor, endpoints);
  if (!client) co_return fail(std::move(client).error());
  auto bag = co_await fetch_url_bag(*client, *info, endpoints);
  if (!bag) co_return fail(std::move(bag).error());

  AppleAccount account;
  account.email = email;
  account.anisette = AnisetteSource{handle, nullptr, nullptr};
  account.grandslam = std::make_shared<GrandSlam>(std::move(*client), *info, std::move(*bag));
  account.endpoints = endpoints;

  // A plain lambda, not a coroutine: it copies its captures into `ask_person`, so the running
  // prompt does not depend on the callback object staying alive.
  TwoFactorCallback callback = [code_requested, email, s = &state](TwoFactorPrompt prompt) {
    return ask_person(code_requested, email, s, std::move(prompt));
  };
  auto login = co_await login_apple_account(account, std::move(password), std::move(callback));
  if (!login) co_return fail(std::move(login).error());
  // The password has been accepted, so a later failure, such as one in `from_account`, must not
  // start the whole login again through another server.
  code_requested->store(true);

  auto session = co_await from_account(account);
  // At most three tries in all: after a 5xx failure it waits 3 seconds, after a second one 6. Any
  // other error ends the loop at once.
  for (int retries = 0; !session && retries < 2 && has_server_failure(session.error());) {
    state::log_error(session.error());
    ++retries;
    co_await state.clock.sleep_for(std::chrono::seconds(3 * retries));
    session = co_await from_account(account);
  }
  if (!session) co_return fail(std::move(session).error());

  signing::Sideloader signer{
      .session = std::move(*session),
      .team_selection = {},
      .cached_team = std::nullopt,
      .machine_name = std::string(kMachineName),
      .email = email,
      .storage = std::make_shared<KeyringStorage>(std::string(kKeyringServiceBase), state.keyring),
      .max_certs_policy = developer::MaxCertsPolicy::ask(zovazizor_certificate_serials),
  };
  // The age counts from the end of the sign-in, not its start. `sign_outs_before` stays 0 here;
  // `ensure_apple_session` fills it in.
  co_return AppleSession{std::move(signer), email, state.clock.boot_now()};
}

std::vector<std::string> anisette_candidates(std::optional<std::string> configured,
                                             std::optional<std::string> last_good,
                                             const std::vector<std::string>& built_in) {
  std::vector<std::string> raw;
  if (configured) raw.push_back(*configured);
  if (last_good) raw.push_back(*last_good);
  raw.insert(raw.end(), built_in.begin(), built_in.end());
  std::vector<std::string> kept;
  // `c` is a view into `raw`, so `raw` must not change inside this loop.
  for (std::string_view c : raw) {
    const auto is_space = [](char ch) {
      return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
    };
    while (!c.empty() && is_space(c.front())) c.remove_prefix(1);
    while (!c.empty() && is_space(c.back())) c.remove_suffix(1);
    while (c.ends_with('/')) c.remove_suffix(1);
    std::string url(c);
    if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;
    if (url.size() < 9) continue;
    // Compared after the clean-up, so a last good server that equals the configured one is tried
    // once, at its earlier place. The comparison is exact: a difference in letter case makes two
    // entries.
    if (std::find(kept.begin(), kept.end(), url) != kept.end()) continue;
    kept.push_back(std::move(url));
  }
  return kept;
}

namespace {

// Whether `word` stands in `text` on its own, not inside a longer run of
// letters and digits: "429 too many requests" holds 429, a server address on
// port 42987 does not.
bool holds_token(std::string_view text, std::string_view word) {
  const auto is_alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  // Searches on from one byte after a rejected hit. In "4290 429" the hit at 0 fails because a "0"
  // follows it; the one at 5 ends the text and counts.
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !is_alnum(text[at - 1])) && (end == text.size() || !is_alnum(text[end])))
      return true;
  }
  return false;
}

}  // namespace

// Three tests in falling priority: the code of an Apple authentication error, then words in the
// error text, then the kind of HTTP failure. The first that applies decides.
bool try_next_anisette_server(const ErrorChain& error) {
  const SideloadError::AuthWithMessage* auth = nullptr;
  error.walk([&](const ErrorNode& n) {
    if (const SideloadError* se = n.get<SideloadError>())
      auth = se->get<SideloadError::AuthWithMessage>();
    return auth == nullptr;
  });
  // With such an error present the code alone decides, even if the message mentions anisette.
  if (auth) return auth->code == -80045 || auth->code == -45061 || auth->code == -36607;
  const std::string text = text::ascii_lower(error.full_text());
  // Must come before the word search below: "provision failed: 429" holds "provision" too, yet has
  // to stop the walk.
  if (holds_token(text, "2fa") || holds_token(text, "429")) return false;
  for (const char* word : {"anisette", "provision", "websocket"})
    if (text.find(word) != std::string::npos) return true;
  bool network = false;
  error.walk([&](const ErrorNode& n) {
    if (const HttpError* e = n.get<HttpError>()) {
      // Each `HttpError` overwrites the last result, but the walk ends at the first true one, so a
      // single connect, timeout or 5xx failure is enough. A lone 404 gives false.
      network = e->is_connect() || e->is_timeout() ||
                (e->status && *e->status >= 500 && *e->status <= 599);
    }
    return !network;
  });
  return network;
}

asio::awaitable<Result<AppleSession>> sign_in_with_servers(state::AppState& state,
                                                           std::string email, std::string password,
                                                           asio::thread_pool* pool) {
  auto log = log::module("signin");
  auto read_settings = [&state] { return state::load_settings(state.data_dir); };
  const state::Settings settings = co_await run_blocking_or_inline(pool, std::move(read_settings));
  const std::vector<std::string> candidates = anisette_candidates(
      settings.anisetteUrl, settings.anisetteLastGood, apple_endpoints(state).anisette_servers);
  auto code_requested = std::make_shared<std::atomic<bool>>(false);
  if (candidates.empty()) co_return fail_msg("no anisette server configured");
  std::optional<ErrorChain> last_error;
  for (const std::string& server : candidates) {
    // Email and password are copied into each attempt because the next one needs them again.
    auto session = co_await sign_in_once(email, password, server, state, code_requested);
    if (session) {
      log->info("signed in to Apple with anisette server {}", server);
      auto note_server = [&state, &server] {
        // Reading first spares a write when the server is already the noted one. A failed update
        // is ignored, as the sign-in itself succeeded.
        if (state::load_settings(state.data_dir).anisetteLastGood == server) return;
        (void)state::update_settings(
            state.data_dir, [&server](state::Settings& s) { s.anisetteLastGood = server; });
      };
      co_await run_blocking_or_inline(pool, std::move(note_server));
      co_return std::move(*session);
    }
    // Checked before the error is looked at: once a code was requested, even a plain timeout ends
    // the walk, and the person is not asked again through another server.
    if (code_requested->load()) co_return fail(std::move(session).error());
    if (!try_next_anisette_server(session.error())) co_return fail(std::move(session).error());
    state::log_error(session.error());
    log->warn("anisette server {} did not get Zovazedez signed in; trying the next one", server);
    last_error = std::move(session).error();
  }
  // `last_error` is set here: there is at least one candidate, and each pass either returns or
  // stores its error.
  co_return fail(std::move(*last_error));
}

// Refers to the state's own slot, so assigning through it replaces the shared session. Not for a
// default-constructed lock, whose `state_` is null, nor for use after `unlock`.
std::shared_ptr<AppleSession>& AppleSessionLock::session() {
  return state_->apple_session;
}

void AppleSessionLock::hand_over() {
  // Makes a second call, or one on a default-constructed lock, do nothing.
  if (!guard_.owns_lock()) return;
  // The copy goes in while the lock is still held, so the next holder cannot pick up the object
  // that the abandoned work is using.
  if (auto& current = state_->apple_session)
    current = std::make_shared<AppleSession>(std::as_const(*current));
  guard_.unlock();
}

asio::awaitable<std::expected<AppleSessionLock, std::string>> ensure_apple_session(
    state::AppState& state, bool force, asio::thread_pool* pool) {
  // Read before waiting for the lock, so a sign-out made during that wait also shows up in the
  // comparisons below.
  const std::uint64_t sign_outs = state.sign_outs.load();
  auto guard = co_await state.apple_session_lock.lock();
  AppleSessionLock lock(std::move(guard), state);
  std::shared_ptr<AppleSession> current = state.apple_session;
  if (current && !force) {
    // Cut down to whole seconds: 21599.9 counts as 21599 and is reused, 21600 is not.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(state.clock.boot_now() -
                                                                      current->signed_in_at);
    if (age < kAppleSessionLifetime) co_return std::move(lock);
  }
  // The saved password may sit behind the keyring's unlock prompt: it is
  // waited for in the keyring's lane, the caller's time limits going on.
  auto read_email = [data_dir = state.data_dir,
                     known = current ? std::optional(current->email) : std::nullopt] {
    // A session already present settles the email, so renewing it stays with the same Apple ID
    // whatever the settings remember.
    return known ? known : state::load_settings(data_dir).rememberedEmail;
  };
  const std::optional<std::string> email =
      co_await run_blocking_or_inline(pool, std::move(read_email));
  std::optional<std::string> password;
  if (email) password = co_await load_saved_password(*state.keyring, *email);
  // Comes before the status is set, so a sign-out during the keyring wait does not show up as a
  // sign-in in progress.
  if (state.sign_outs.load() != sign_outs) co_return std::unexpected(std::string(kSignInFirst));
  if (!email || !password) {
    // An old session with no saved password to renew it is still handed out; with `force` the
    // caller gets the sentence instead.
    if (current && !force) co_return std::move(lock);
    co_return std::unexpected(std::string(kSignInFirst));
  }
  state::set_sign_in_status(
      state, state::new_sign_in_status(state::sign_in_word::kSigningIn, *email, std::nullopt));
  auto session = co_await sign_in_with_servers(state, *email, std::move(*password), pool);
  // Signed out while this signed in: nothing of it is kept.
  if (state.sign_outs.load() != sign_outs) co_return std::unexpected(std::string(kSignInFirst));
  // A failed renewal leaves the earlier session in the state; only the status and the returned
  // sentence tell of the failure.
  if (!session) {
    const std::string sentence = state::error_sentence(session.error());
    state::set_sign_in_status(
        state, state::new_sign_in_status(state::sign_in_word::kFailed, *email, sentence));
    co_return std::unexpected(sentence);
  }
  // Puts in a new object instead of changing the old one, so work that still holds the earlier
  // pointer keeps its session.
  state.apple_session = std::make_shared<AppleSession>(std::move(*session));
  state.apple_session->sign_outs_before = sign_outs;
  state::set_sign_in_status(
      state, state::new_sign_in_status(state::sign_in_word::kSignedIn, *email, std::nullopt));
  co_return std::move(lock);
}

asio::awaitable<std::optional<std::string>> load_saved_password(platform::KeyringLane& keyring,
                                                                std::string email) {
  const KeychainEntry entry = apple_id_keychain_entry(email);
  auto password = co_await keyring.get_text(entry.service, entry.user);
  // Both the outer result and the text inside it can be missing; either way the caller sees no
  // password.
  if (!password || !*password) co_return std::nullopt;
  co_return std::move(**password);
}

void forget_saved_password(platform::KeyringLane& keyring, std::string_view email) {
  // Built by the same function as in `load_saved_password`, so the removal names the very entry
  // that is read there.
  const KeychainEntry entry = apple_id_keychain_entry(email);
  keyring.ask_removal(entry.service, entry.user);
}

}  // namespace zovazizor::signin
