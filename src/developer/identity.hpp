// The signing identity of one signing run: the Apple ID's RSA key, kept in
// the secret store, and the development certificate the service issued for
// it (reused while the team still holds it, requested otherwise).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/openssl.hpp"
#include "developer/records.hpp"
#include "developer/requests.hpp"
#include "signin/credential_storage.hpp"

namespace zovazizor::developer {

struct CertificateIdentity {
  EvpPkeyPtr private_key;  // RSA 2048, exponent 65537
  X509Ptr certificate;     // the development certificate
  std::string machine_id;
  std::string machine_name;

  std::vector<std::uint8_t> certificate_der() const;
  std::vector<std::uint8_t> private_key_pkcs8_der() const;
};

// The secret-store entry of an Apple ID's key: the lower-case hex SHA-256 of
// the e-mail as given, then "/key".
std::string signing_key_entry_name(std::string_view email);

// The message of a certificate-limit refusal that nobody resolved.
inline constexpr std::int64_t kMaxCertificatesCode = 7460;

// The identity for the run. `clock` decides which listed certificates have
// expired (they are never reused). The key is read from the secret store, or
// made (a 2048-bit RSA key, on `pool` when one is given) and stored.
boost::asio::awaitable<Result<CertificateIdentity>> get_or_create_cert_identity(
    std::string_view machine_name, std::string_view email, signin::CredentialStorage& storage,
    DeveloperSession& session, const DeveloperTeam& team, const MaxCertsPolicy& policy,
    const Clock& clock = default_clock(), boost::asio::thread_pool* pool = nullptr);

// Reads the account's signing key, or makes and stores it, as the identity
// step would. Run ahead of that step, it leaves the step only the read of a
// stored key.
boost::asio::awaitable<Status> ensure_signing_key(std::string email,
                                                  signin::CredentialStorage& storage,
                                                  boost::asio::thread_pool* pool = nullptr);

// The account's signing key as the secret store holds it; none when none is
// stored.
boost::asio::awaitable<Result<std::optional<EvpPkeyPtr>>> stored_signing_key(
    std::string email, signin::CredentialStorage& storage);

// Whether Apple's listed certificate was issued for `key`: the certificate of
// every app signed with that key. False when its content cannot tell.
bool issued_for_key(const DevelopmentCertificate& record, EVP_PKEY* key);

// Key helpers, exposed for the payload writers and the tests.
Result<EvpPkeyPtr> decode_pkcs8_rsa_key(std::span<const std::uint8_t> der);
Result<std::vector<std::uint8_t>> encode_pkcs8(EVP_PKEY* key);

}  // namespace zovazizor::developer
