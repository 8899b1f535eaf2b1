/*
 * Carries out the Pair exchange over an open lockdown connection. It reads two values from the
 * phone, makes certificates from the phone's public key, and sends them in a Pair request until
 * the phone gives a final answer. The record that was sent is then completed with the host's
 * private key and any escrow bag from the reply, and goes through the same conversion as a stored
 * pairing record to become a PairingFile.
 */
#include "device/pairing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "device/mobrix_error.hpp"
#include "device/pair_certificates.hpp"

namespace zovazizor::device {

namespace {

auto pairing_log() {
  return log::module("pairing");
}

}  // namespace

asio::awaitable<Result<PairingFile>> lockdown_pair(LockdownConnection& lockdown,
                                                   std::string host_id, std::string system_buid,
                                                   std::optional<std::string> host_name,
                                                   Clock& clock) {
  DeviceConnection& c = lockdown.connection;
  // A value of the wrong type counts as an unexpected response, separate from a failed request,
  // whose error is passed on unchanged.
  auto public_key = co_await lockdown_get_value(lockdown, "DevicePublicKey", std::nullopt);
  if (!public_key) co_return fail(std::move(public_key).error());
  if (!public_key->data()) {
    pairing_log()->warn("Did not get public key data response");
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing DevicePublicKey data in pair response"));
  }
  auto wifi = co_await lockdown_get_value(lockdown, "WiFiAddress", std::nullopt);
  if (!wifi) co_return fail(std::move(wifi).error());
  if (!wifi->string()) {
    pairing_log()->warn("Did not get WiFiAddress string");
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing WiFiAddress string in pair response"));
  }
  const plist::Data device_public_key = *public_key->data();
  const std::string wifi_address = *wifi->string();

  // This runs without suspending, so RSA key generation occupies the executor's thread until it is
  // done.
  auto certs = generate_pair_certificates(device_public_key);
  if (!certs) co_return fail(std::move(certs).error().context("making pairing certificates"));

  // The host certificate doubles as the root certificate, so one key serves both roles.
  // HostPrivateKey is left out on purpose of this first form: the request gets a copy of the
  // record as it is here, and the key is added only after the phone accepts.
  plist::Dict record{
      {"DevicePublicKey", plist::Value(device_public_key)},
      {"DeviceCertificate", plist::Value(certs->device_certificate)},
      {"HostCertificate", plist::Value(certs->host_certificate)},
      {"HostID", plist::Value(host_id)},
      {"RootCertificate", plist::Value(certs->host_certificate)},
      {"RootPrivateKey", plist::Value(certs->private_key)},
      {"WiFiMACAddress", plist::Value(wifi_address)},
      {"SystemBUID", plist::Value(system_buid)},
  };
  plist::Dict request{{"Label", plist::Value(c.label)}, {"Request", plist::Value("Pair")}};
  if (host_name) request.set("HostName", plist::Value(*host_name));
  request.set("PairRecord", plist::Value(record));
  request.set("ProtocolVersion", plist::Value("2"));
  request.set("PairingOptions",
              plist::Value(plist::Dict{{"ExtendedPairingErrors", plist::Value(true)}}));
  // Built once, outside the loop, so that each retry offers the same certificates and the key
  // saved at the end matches the ones the phone accepted.
  const plist::Value message(std::move(request));

  plist::Dict reply;
  for (;;) {
    // Tracing is withheld in both directions: the request contains RootPrivateKey and the reply
    // can contain EscrowBag.
    if (auto sent = co_await send_plist(c, message, PlistTrace::Withheld); !sent) {
      co_return fail(std::move(sent).error());
    }
    auto answer = co_await read_plist(c, PlistTrace::Withheld);
    if (answer) {
      reply = std::move(*answer);
      break;
    }
    // Only the pending-dialog answer leads to another round. An error that holds no MobrixError,
    // or one of another kind, such as UserDeniedPairing, ends the pairing with that error.
    const auto* m = find_mobrix(answer.error());
    if (!m || m->kind != MobrixError::Kind::PairingDialogResponsePending) {
      co_return fail(std::move(answer).error());
    }
    pairing_log()->debug("Trust dialog pending, asking again");
    co_await clock.sleep_for(kPairRetryInterval);
  }

  // Same key as RootPrivateKey. The conversion below requires both fields and fails if either is
  // missing.
  record.set("HostPrivateKey", plist::Value(certs->private_key));
  // The escrow bag is optional; a reply without one still gives a valid pairing file.
  if (const auto* bag = reply.get_data("EscrowBag")) record.set("EscrowBag", plist::Value(*bag));
  record.erase("DevicePublicKey");
  auto raw = pairing_file_plist_from_dict(record);
  if (!raw) co_return mobrix_fail(MobrixError::plist(raw.error().one_line()));
  auto file = pairing_file_from_plist(std::move(*raw));
  if (!file) {
    pairing_log()->warn("Unable to convert raw pairing file into pairing file: {}",
                        file.error().one_line());
    co_return mobrix_fail(
        MobrixError::unexpected_response("failed to convert raw pairing file into pairing file"));
  }
  // The record built here has no UDID entry, so the result leaves without one and a caller that
  // needs it must fill it in.
  file->udid.reset();
  co_return std::move(*file);
}

}  // namespace zovazizor::device
