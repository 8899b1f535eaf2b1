#include "app/certificate_commands.hpp"

#include "base/async.hpp"
#include "base/log.hpp"
#include "developer/certificates.hpp"
#include "developer/identity.hpp"
#include "platform/keyring_lane.hpp"
#include "signin/apple_session.hpp"
#include "signin/certificate_chooser.hpp"
#include "signin/credential_storage.hpp"
#include "signing/team_choice.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"

namespace zovazizor::app {

namespace asio = boost::asio;

json::Json certificate_entry(const developer::DevelopmentCertificate& c) {
  json::Json entry = json::Json::object();
  entry["name"] = json::or_null(c.name);
  entry["machineName"] = json::or_null(c.machine_name);
  entry["serialNumber"] = json::or_null(c.serial_number);
  entry["madeByZovazizor"] = c.machine_name == signin::kMachineName;
  return entry;
}

namespace {

// This computer's signing key for an Apple ID, as read from the keyring;
// `key` empty when none is stored.
struct KeyHere {
  std::string email;
  std::optional<EvpPkeyPtr> key;
};

// Read before the Apple session lock is taken, and waited for at most
// kKeyringAnswerWait: a locked keyring whose prompt nobody answers keeps
// neither the command from answering nor, through that lock, the installs,
// refreshes and check-ups behind it. The key is looked for under the Apple ID
// the status shows (the session's), else the remembered one (the one a
// sign-in would use), in the program's own store, where every session keeps
// it. None when it cannot tell.
asio::awaitable<std::optional<KeyHere>> read_key_here(state::AppState& state,
                                                      asio::thread_pool* pool) {
  std::optional<std::string> email = state::sign_in_status(state).email;
  if (!email) {
    auto remembered = [dir = state.data_dir] { return state::load_settings(dir).rememberedEmail; };
    email = co_await run_blocking_or_inline(pool, std::move(remembered));
  }
  if (!email) co_return std::nullopt;
  signin::KeyringStorage storage(std::string(signin::kKeyringServiceBase), state.keyring);
  auto key = co_await with_timeout(state.clock, platform::kKeyringAnswerWait,
                                   developer::stored_signing_key(*email, storage), "the keyring");
  if (!key) {
    log::module("app")->warn("the signing key could not be read: {}", key.error().one_line());
    co_return std::nullopt;
  }
  co_return KeyHere{std::move(*email), std::move(*key)};
}

// Whether the certificate of that serial number is the one this computer
// signs the Apple ID's apps with. A check that cannot be made (the key
// unread, read for another Apple ID, or the listing unreadable) counts as
// no: it only decides what the command says, and the revocation itself was
// asked for.
asio::awaitable<bool> signs_here(signin::AppleSession& session,
                                 const developer::DeveloperTeam& team,
                                 const std::string& serial_number,
                                 const std::optional<KeyHere>& here) {
  if (!here || here->email != session.signer.email || !here->key) co_return false;
  auto listed = co_await developer::list_all_development_certs(session.signer.session, team);
  if (!listed) co_return false;
  for (const auto& c : *listed)
    if (c.serial_number == serial_number && developer::issued_for_key(c, here->key->get()))
      co_return true;
  co_return false;
}

}  // namespace

// Both commands hold the Apple session lock until they have Apple's answer.
asio::awaitable<std::expected<json::Json, std::string>> list_certificates(state::AppState& state,
                                                                          asio::thread_pool* pool) {
  auto lock = co_await signin::ensure_apple_session(state, false, pool);
  if (!lock) co_return std::unexpected(std::move(lock).error());
  signin::AppleSession& session = *lock->session();
  auto team = co_await signing::get_team(session.signer);
  if (!team) co_return std::unexpected(state::error_sentence(team.error()));
  auto certificates = co_await developer::list_all_development_certs(session.signer.session, *team);
  if (!certificates) co_return std::unexpected(state::error_sentence(certificates.error()));
  json::Json list = json::Json::array();
  for (const auto& c : *certificates) list.push_back(certificate_entry(c));
  co_return list;
}

asio::awaitable<std::expected<void, std::string>> revoke_certificate(state::AppState& state,
                                                                     std::string serial_number,
                                                                     asio::thread_pool* pool) {
  const std::optional<KeyHere> here = co_await read_key_here(state, pool);
  auto lock = co_await signin::ensure_apple_session(state, false, pool);
  if (!lock) co_return std::unexpected(std::move(lock).error());
  signin::AppleSession& session = *lock->session();
  auto team = co_await signing::get_team(session.signer);
  if (!team) co_return std::unexpected(state::error_sentence(team.error()));
  // Asked before the revocation, while Apple still lists the certificate.
  const bool ours = co_await signs_here(session, *team, serial_number, here);
  auto revoked = co_await developer::revoke_development_cert(session.signer.session, *team,
                                                             std::move(serial_number));
  if (!revoked) co_return std::unexpected(state::error_sentence(revoked.error()));
  if (ours) co_return std::unexpected(std::string(kRevokedTheOneSigningHere));
  co_return std::expected<void, std::string>{};
}

}  // namespace zovazizor::app
