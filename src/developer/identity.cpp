/*
 * Obtains the private key and the certificate that a signing run uses. The key comes first, read
 * from storage under a name derived from the e-mail, or generated and stored. The team's
 * certificates are then searched for one issued for that key, and a new one is requested only when
 * the list was read and held no match. The key's public bytes decide ownership throughout: they
 * pick the certificate to reuse and keep possible certificates of our own off the list offered for
 * revocation.
 */
#include "developer/identity.hpp"

#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <set>

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/errors.hpp"
#include "base/log.hpp"
#include "developer/certificates.hpp"
#include "developer/csr.hpp"
#include "signin/sideload_error.hpp"

namespace zovazizor::developer {

namespace asio = boost::asio;
using signin::SideloadError;

namespace {

// Counts submissions, whatever made them necessary: the first one and at most three more, after a
// transport failure or after a certificate was revoked.
constexpr int kMaxAttempts = 4;

auto identity_log() {
  return log::module("developer");
}

ErrorChain identity_ssl_failure(std::string_view what) {
  return ErrorChain::message(openssl_error(what));
}

// d2i_X509 moves `p` past what it parsed, so comparing it with the end of the buffer refuses bytes
// that follow the certificate.
Result<X509Ptr> decode_certificate(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size())
    return fail(identity_ssl_failure("decoding the certificate content"));
  return cert;
}

// DER of the key's public part as a PKCS#1 RSAPublicKey.
Result<std::vector<std::uint8_t>> rsa_public_key_der(EVP_PKEY* key) {
  // A null `out` makes OpenSSL allocate the buffer, so the bytes are copied and the buffer is then
  // released with OPENSSL_free.
  unsigned char* out = nullptr;
  // For an RSA key this writes the bare RSAPublicKey without an algorithm wrapper. A certificate's
  // public key bit string holds the same structure, so the two can be compared byte for byte.
  const int n = i2d_PublicKey(key, &out);
  if (n <= 0) return fail(identity_ssl_failure("encoding the public key"));
  std::vector<std::uint8_t> v(out, out + n);
  OPENSSL_free(out);
  return v;
}

// The certificate's subjectPublicKey bits, which must have no unused bits.
Result<std::vector<std::uint8_t>> subject_public_key_bits(X509* cert) {
  // The bit string belongs to the certificate, so its bytes are copied out and the result may
  // outlive `cert`.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  if (!bits) return fail_msg("certificate has no public key");
  // With the flag set, the low three bits of `flags` give the number of unused bits in the last
  // byte. Flags of 0x0B, for example, mean three unused bits and are refused; 0x08 means whole
  // bytes and passes.
  if (bits->flags & ASN1_STRING_FLAG_BITS_LEFT && (bits->flags & 0x07) != 0)
    return fail_msg("certificate public key has unused bits");
  return std::vector<std::uint8_t>(bits->data, bits->data + bits->length);
}

// X509_cmp_time returns -1 when the certificate's end is earlier than or equal to the given time,
// so a certificate ending this very second counts as expired. Passing the time from `clock` keeps
// OpenSSL from using the current system time.
bool expired(X509* cert, const Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.system_now());
  return X509_cmp_time(X509_get0_notAfter(cert), const_cast<std::time_t*>(&now)) < 0;
}

// The record travels with the decoded certificate because the identity takes its machine id and
// name from the record.
struct Match {
  DevelopmentCertificate record;
  X509Ptr certificate;
};

// The store is asked through its awaitable calls (the keyring may wait on
// its unlock prompt without holding a thread); the key is made on `pool`.
asio::awaitable<Result<EvpPkeyPtr>> load_or_create_key(std::string email,
                                                       signin::CredentialStorage& storage,
                                                       asio::thread_pool* pool) {
  const std::string entry = signing_key_entry_name(email);
  auto stored = co_await storage.retrieve_data(entry);
  if (!stored) co_return fail(std::move(stored).error());
  // The outer result tells whether the store could be read, the inner optional whether it had an
  // entry. Only a successful read without an entry leads to a new key, so a failing store is not
  // mistaken for an empty one.
  if (*stored) {
    identity_log()->info("Using existing private key from storage");
    auto key = decode_pkcs8_rsa_key(**stored);
    if (key) co_return std::move(*key);
    // Overwriting it would lose the key, and every certificate issued for
    // it, for good: it stays, and the run fails as for a store that cannot
    // be read.
    identity_log()->error("Stored private key cannot be used: {}", key.error().one_line());
    ErrorChain e = ErrorChain::of(CredentialError{"the stored signing key cannot be decoded"});
    e.add_cause(std::move(key).error());
    co_return fail(std::move(e));
  }
  // The job captures nothing, so running it on a pool thread shares no state with this coroutine.
  // It returns the key with its encoding, ready to be stored.
  auto make = []() -> Result<std::pair<EvpPkeyPtr, std::vector<std::uint8_t>>> {
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    if (!key) return fail(identity_ssl_failure("generating the signing key"));
    auto der = ZV_TRY(encode_pkcs8(key.get()));
    return std::pair(std::move(key), std::move(der));
  };
  auto made = co_await run_blocking_or_inline(pool, std::move(make));
  if (!made) co_return fail(std::move(made).error());
  // The key is handed out only after the store accepted it. Otherwise a certificate could be
  // requested for a key that the next run no longer has.
  if (auto kept = co_await storage.store_data(entry, std::move(made->second)); !kept)
    co_return fail(std::move(kept).error());
  co_return std::move(made->first);
}

// An empty optional means that the list was read and nothing matched, an error that the question
// could not be answered. The caller requests a certificate only in the first case.
asio::awaitable<Result<std::optional<Match>>> find_matching_certificate(
    EVP_PKEY* key, std::string_view machine_name, DeveloperSession& session,
    const DeveloperTeam& team, const Clock& clock) {
  auto ours = rsa_public_key_der(key);
  if (!ours) co_return fail(std::move(ours).error());
  auto certs = co_await list_ios_development_certs(session, team);
  if (!certs) co_return fail(std::move(certs).error());
  for (auto& record : *certs) {
    // An absent machine name is compared as an empty text, so it matches only an empty
    // `machine_name`. Records without a machine id are passed over, so a reused identity has one
    // from the service.
    if (!record.cert_content || record.machine_name.value_or("") != machine_name ||
        !record.machine_id)
      continue;
    auto cert = decode_certificate(*record.cert_content);
    auto bits = cert ? subject_public_key_bits(cert->get())
                     : Result<std::vector<std::uint8_t>>(fail(cert.error()));
    if (!bits) {
      // One unreadable record must not hide a later one that matches.
      identity_log()->error("Failed to check for matching certificate: {}",
                            log::cut(bits.error().one_line()));
      continue;
    }
    if (*bits != *ours) continue;
    // An expired certificate of our key does not end the search, as a later record may hold a
    // valid one for the same key.
    if (expired(cert->get(), clock)) continue;
    co_return Match{std::move(record), std::move(*cert)};
  }
  co_return std::nullopt;
}

// There are three answers because the callers read Unknown in opposite ways: may_be_ours takes it
// as a possible yes, issued_for_key as a no.
enum class KeyCheck { Ours, NotOurs, Unknown };

// Machine name and expiry play no part here, so an expired certificate, or one requested under
// another machine name, is still Ours when the key agrees.
KeyCheck check_key(const DevelopmentCertificate& record, const std::vector<std::uint8_t>& ours) {
  if (!record.cert_content) return KeyCheck::Unknown;
  auto cert = decode_certificate(*record.cert_content);
  if (!cert) return KeyCheck::Unknown;
  auto bits = subject_public_key_bits(cert->get());
  if (!bits) return KeyCheck::Unknown;
  return *bits == ours ? KeyCheck::Ours : KeyCheck::NotOurs;
}

// Every app signed here carries the certificate of this computer's key, so
// the program never asks for one to be revoked that may be it: one that
// holds our key, and one whose key cannot be read from Apple's listing.
bool may_be_ours(const DevelopmentCertificate& record, const std::vector<std::uint8_t>& ours) {
  return check_key(record, ours) != KeyCheck::NotOurs;
}

// Takes over the key and the certificate; a machine id or name missing from the record becomes an
// empty string.
CertificateIdentity identity_of(EvpPkeyPtr key, X509Ptr cert, const DevelopmentCertificate& r) {
  return CertificateIdentity{std::move(key), std::move(cert), r.machine_id.value_or(""),
                             r.machine_name.value_or("")};
}

// Submits one request until it is accepted, refused for another reason than the limit, or out of
// attempts. With RevokeLast and two revocable certificates, for example, two limit refusals revoke
// the second and then the first, and the third submission follows. The key is given up only on
// success, as part of the identity.
asio::awaitable<Result<CertificateIdentity>> request_new_certificate(EvpPkeyPtr key,
                                                                     std::string_view machine_name,
                                                                     DeveloperSession& session,
                                                                     const DeveloperTeam& team,
                                                                     const MaxCertsPolicy& policy) {
  auto csr = generate_csr(key.get());
  if (!csr) {
    ErrorChain e = ErrorChain::message("Failed to generate CSR");
    e.add_cause(std::move(csr).error());
    co_return fail(std::move(e));
  }
  auto ours = rsa_public_key_der(key.get());
  if (!ours) co_return fail(std::move(ours).error());
  int attempts = 0;
  // Filled at the first limit refusal and kept across attempts. Successful revocations take their
  // entries out, so a later refusal works on what is left without listing again.
  std::optional<std::vector<DevelopmentCertificate>> revocable;
  for (;;) {
    if (attempts >= kMaxAttempts) co_return fail_msg("Reached max attempts to request certificate");
    ++attempts;
    auto submitted =
        co_await submit_development_csr(session, team, *csr, std::string(machine_name));
    if (submitted) {
      auto certs = co_await list_ios_development_certs(session, team);
      if (!certs) co_return fail(std::move(certs).error());
      // The answer to the submission is read only for its id, so the certificate itself comes from
      // a fresh listing, where that id appears as the certificate id.
      auto it = std::find_if(certs->begin(), certs->end(), [&](const DevelopmentCertificate& c) {
        return c.certificate_id && *c.certificate_id == submitted->cert_request_id;
      });
      if (it == certs->end()) co_return fail_msg("Failed to find certificate after submitting CSR");
      if (!it->cert_content) co_return fail_msg("Certificate content missing");
      auto cert = decode_certificate(*it->cert_content);
      if (!cert) co_return fail(std::move(cert).error());
      co_return identity_of(std::move(key), std::move(*cert), *it);
    }

    const SideloadError* e = submitted.error().find<SideloadError>();
    const auto* refusal = e ? e->get<SideloadError::DeveloperError>() : nullptr;
    if (!refusal) continue;  // a transport failure: submit the same request again
    if (refusal->code != kMaxCertificatesCode) co_return fail(std::move(submitted).error());

    if (!revocable) {
      auto certs = co_await list_ios_development_certs(session, team);
      if (!certs) co_return fail(std::move(certs).error());
      revocable.emplace();
      // A serial number names one certificate, however often Apple lists
      // it: revoked once, it is gone, and a second revocation would fail.
      std::set<std::string> listed;
      // Records without a serial number are left out because revocation names a certificate by it,
      // and the dereference of `last.serial_number` below relies on that. Listed serials A, B, A,
      // none of them possibly ours, give the two entries A and B.
      for (auto& c : *certs)
        if (c.serial_number && !may_be_ours(c, *ours) && listed.insert(*c.serial_number).second)
          revocable->push_back(std::move(c));
    }
    // One error for each way of giving up at the limit: the Fail policy, nothing left to revoke,
    // and no selection. It keeps the service's code under a fixed text.
    const ErrorChain limit = ErrorChain::of(
        SideloadError::developer(refusal->code, "Maximum number of certificates reached"));

    if (std::holds_alternative<MaxCertsPolicy::Fail>(policy.value)) co_return fail(limit);
    if (std::holds_alternative<MaxCertsPolicy::RevokeLast>(policy.value)) {
      if (revocable->empty()) {
        identity_log()->error("No more certificates to revoke but still hitting max certs error");
        co_return fail(limit);
      }
      // The last one is meant in the order of Apple's list; no dates are compared.
      DevelopmentCertificate last = std::move(revocable->back());
      revocable->pop_back();
      identity_log()->info("Revoking certificate with name: {} ({})",
                           log::cut(last.name.value_or("")),
                           log::cut(last.machine_name.value_or("no machine name")));
      auto revoked = co_await revoke_development_cert(session, team, *last.serial_number);
      if (!revoked) co_return fail(std::move(revoked).error());
      continue;
    }
    // The other two alternatives have returned or continued by now, so this std::get finds the
    // chooser.
    const auto& chooser = std::get<MaxCertsPolicy::AskChooser>(policy.value).chooser;
    // The chooser takes its list by value, so `revocable` stays intact for a further refusal.
    auto chosen = co_await chooser(*revocable);
    if (!chosen) co_return fail(std::move(chosen).error());
    // Only an absent selection gives up. A selection that is present but empty revokes nothing and
    // leads to the next submission.
    if (!*chosen) {
      identity_log()->error("User did not select any certificates to revoke");
      co_return fail(limit);
    }
    // Drops repeats in the selection: A, A, B sends two revocations.
    std::set<std::string> revoked_now;
    for (const auto& serial : **chosen) {
      if (!revoked_now.insert(serial).second) continue;
      identity_log()->info("Revoking certificate with serial number: {}", log::cut(serial));
      auto revoked = co_await revoke_development_cert(session, team, serial);
      if (!revoked) co_return fail(std::move(revoked).error());
      // Removes the revoked certificate, so that a chooser asked again is not offered it.
      std::erase_if(*revocable, [&](const DevelopmentCertificate& c) {
        return c.serial_number && *c.serial_number == serial;
      });
    }
  }
}

}  // namespace

// An empty vector means that the encoding failed.
std::vector<std::uint8_t> CertificateIdentity::certificate_der() const {
  unsigned char* out = nullptr;
  const int n = i2d_X509(certificate.get(), &out);
  if (n <= 0) return {};
  std::vector<std::uint8_t> v(out, out + n);
  OPENSSL_free(out);
  return v;
}

// The reason for a failure is dropped here; callers see an empty vector.
std::vector<std::uint8_t> CertificateIdentity::private_key_pkcs8_der() const {
  auto der = encode_pkcs8(private_key.get());
  return der ? std::move(*der) : std::vector<std::uint8_t>{};
}

// The 32 digest bytes become 64 hex digits, each byte padded to two (0x0a gives "0a"). Stored keys
// are found by this name alone, so another derivation would leave them unreachable and lead to new
// ones.
std::string signing_key_entry_name(std::string_view email) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(email.data()), email.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out + "/key";
}

Result<EvpPkeyPtr> decode_pkcs8_rsa_key(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return fail(identity_ssl_failure("decoding the stored key as PKCS#8"));
  // `p` now stands behind the parsed structure, so anything before the end of the buffer is
  // surplus.
  if (p != der.data() + der.size()) return fail_msg("stored key: bytes after the PKCS#8 structure");
  const ASN1_OBJECT* algorithm = nullptr;
  const X509_ALGOR* algor = nullptr;
  // `algorithm` and `algor` point into `info`, which has to stay alive while they are used.
  if (!PKCS8_pkey_get0(&algorithm, nullptr, nullptr, &algor, info.get()))
    return fail(identity_ssl_failure("reading the stored key's algorithm"));
  int param_type = V_ASN1_UNDEF;
  X509_ALGOR_get0(nullptr, &param_type, nullptr, algor);
  // Missing parameters are reported as V_ASN1_UNDEF and refused like those of another type; only
  // an explicit NULL passes.
  if (OBJ_obj2nid(algorithm) != NID_rsaEncryption || param_type != V_ASN1_NULL)
    return fail_msg("stored key: not rsaEncryption with NULL parameters");
  EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return fail(identity_ssl_failure("decoding the stored RSA key"));
  return key;
}

// Writes a PrivateKeyInfo without password encryption, the form that decode_pkcs8_rsa_key reads
// back.
Result<std::vector<std::uint8_t>> encode_pkcs8(EVP_PKEY* key) {
  OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(EVP_PKEY2PKCS8(key));
  if (!info) return fail(identity_ssl_failure("encoding the key as PKCS#8"));
  unsigned char* out = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (n <= 0) return fail(identity_ssl_failure("encoding the key as PKCS#8"));
  std::vector<std::uint8_t> v(out, out + n);
  OPENSSL_free(out);
  return v;
}

// Unlike load_or_create_key, this makes no key when the entry is absent, so asking leaves the
// store's content as it was.
asio::awaitable<Result<std::optional<EvpPkeyPtr>>> stored_signing_key(
    std::string email, signin::CredentialStorage& storage) {
  auto stored = co_await storage.retrieve_data(signing_key_entry_name(email));
  if (!stored) co_return fail(std::move(stored).error());
  if (!*stored) co_return std::optional<EvpPkeyPtr>{};
  auto key = decode_pkcs8_rsa_key(**stored);
  if (!key) co_return fail(std::move(key).error());
  co_return std::optional<EvpPkeyPtr>{std::move(*key)};
}

// A failure to encode `key` also gives false, so false does not prove that the certificate belongs
// to another key.
bool issued_for_key(const DevelopmentCertificate& record, EVP_PKEY* key) {
  auto ours = rsa_public_key_der(key);
  return ours && check_key(record, *ours) == KeyCheck::Ours;
}

// The loaded key is dropped on return; what counts is that the store holds a usable one
// afterwards.
asio::awaitable<Status> ensure_signing_key(std::string email, signin::CredentialStorage& storage,
                                           asio::thread_pool* pool) {
  auto key = co_await load_or_create_key(std::move(email), storage, pool);
  if (!key) co_return fail(std::move(key).error());
  co_return Status{};
}

// The awaitable keeps views and references to its arguments, so the caller must keep them alive
// until it has finished.
asio::awaitable<Result<CertificateIdentity>> get_or_create_cert_identity(
    std::string_view machine_name, std::string_view email, signin::CredentialStorage& storage,
    DeveloperSession& session, const DeveloperTeam& team, const MaxCertsPolicy& policy,
    const Clock& clock, asio::thread_pool* pool) {
  Result<EvpPkeyPtr> key = co_await load_or_create_key(std::string(email), storage, pool);
  if (!key) co_return fail(std::move(key).error());
  // The search only borrows the key. Ownership stays here until the key moves into an identity or
  // into the request for a new certificate.
  auto found = co_await find_matching_certificate(key->get(), machine_name, session, team, clock);
  if (found && *found) {
    identity_log()->info("Found matching certificate");
    co_return identity_of(std::move(*key), std::move((*found)->certificate), (*found)->record);
  }
  if (!found) {
    // Without Apple's list, a new request could end in revoking the very
    // certificate this key already has.
    identity_log()->error("Failed to check for matching certificate: {}",
                          log::cut(found.error().one_line()));
    co_return fail(std::move(found).error());
  }
  identity_log()->info("Requesting new certificate");
  auto identity =
      co_await request_new_certificate(std::move(*key), machine_name, session, team, policy);
  if (identity) identity_log()->info("Successfully obtained certificate");
  co_return identity;
}

}  // namespace zovazizor::developer
