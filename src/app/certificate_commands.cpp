#include "app/certificate_commands.hpp"

#include "base/log.hpp"
#include "developer/certificates.hpp"
#include "developer/identity.hpp"
#include "signin/apple_session.hpp"
#include "signin/certificate_chooser.hpp"
#include "signing/team_choice.hpp"
#include "state/sentences.hpp"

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

// Whether the certificate of that serial number is the one this computer
// signs the Apple ID's apps with. A check that cannot be made (the listing or
// the stored key unreadable) counts as no: it only decides what the command
// says, and the revocation itself was asked for.
asio::awaitable<bool> signs_here(signin::AppleSession& session,
                                 const developer::DeveloperTeam& team,
                                 const std::string& serial_number) {
  if (!session.signer.storage) co_return false;
  auto key = co_await developer::stored_signing_key(session.signer.email, *session.signer.storage);
  if (!key || !*key) {
    if (!key)
      log::module("app")->warn("the signing key could not be read: {}", key.error().one_line());
    co_return false;
  }
  auto listed = co_await developer::list_all_development_certs(session.signer.session, team);
  if (!listed) co_return false;
  for (const auto& c : *listed)
    if (c.serial_number == serial_number && developer::issued_for_key(c, key->value().get()))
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
  auto lock = co_await signin::ensure_apple_session(state, false, pool);
  if (!lock) co_return std::unexpected(std::move(lock).error());
  signin::AppleSession& session = *lock->session();
  auto team = co_await signing::get_team(session.signer);
  if (!team) co_return std::unexpected(state::error_sentence(team.error()));
  // Asked before the revocation, while Apple still lists the certificate.
  const bool ours = co_await signs_here(session, *team, serial_number);
  auto revoked = co_await developer::revoke_development_cert(session.signer.session, *team,
                                                             std::move(serial_number));
  if (!revoked) co_return std::unexpected(state::error_sentence(revoked.error()));
  if (ours) co_return std::unexpected(std::string(kRevokedTheOneSigningHere));
  co_return std::expected<void, std::string>{};
}

}  // namespace zovazizor::app
