/*
 * Builds the certificates for pairing from the phone's public key. The key's PEM text is checked
 * and decoded to PKCS#1 DER, OpenSSL parses that into a key object, and a new RSA key then signs
 * one certificate for itself and one for the phone's key. Certificates are produced as DER and
 * turned into PEM in a second step, while the private key is written straight to PEM. Problems
 * with the phone's key text are reported as PemParseFailed, failed OpenSSL steps as Tls.
 */
#include "device/pair_certificates.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/openssl.hpp"
#include "base/unicode_text.hpp"
#include "device/mobrix_error.hpp"

namespace zovazizor::device {

namespace {

// 3,348 years of 365 days: how long the phone keeps trusting the pairing.
constexpr std::int64_t kValiditySeconds = 105'582'528'000;

using Pkey = EvpPkeyPtr;

std::unexpected<ErrorChain> cert_fail(std::string_view what) {
  return mobrix_fail(MobrixError::with_text(MobrixError::Kind::Tls, openssl_error(what)));
}

// Copies the contents out, because the pointer OpenSSL hands back belongs to the BIO and dies with
// it. An empty or failed BIO gives empty bytes.
Bytes bio_bytes(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return Bytes(data, data + (n > 0 ? n : 0));
}

// The certificate is passed as both issuer and subject of the context, since "hash" reads the
// subject's public key from there. The key must therefore be set before this is called.
// X509_add_ext stores its own copy, so `ext` is still freed here; -1 appends at the end.
bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  OpensslPtr<X509_EXTENSION, X509_EXTENSION_free> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Result<Bytes> pem_of_cert(const Bytes& der) {
  // d2i_X509 advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    return cert_fail("writing certificate PEM");
  }
  return bio_bytes(bio.get());
}

}  // namespace

Result<Bytes> rsa_public_key_der_from_pem(std::span<const std::uint8_t> pem) {
  auto refuse = [](std::string text) {
    return mobrix_fail(MobrixError::with_text(MobrixError::Kind::PemParseFailed, std::move(text)));
  };
  const std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
  if (!text::is_valid_utf8(text)) return refuse("device public key is not UTF-8 text");
  // Exactly one block, and it must be the PKCS#1 form: the SubjectPublicKeyInfo
  // form ("PUBLIC KEY") is not what a phone sends.
  const auto first = text.find("-----BEGIN ");
  if (first == std::string_view::npos) return refuse("no PEM block in device public key");
  // The search runs from the first marker, so a last match at offset 0 means it is also the only
  // one. With a second block the last match lies further on and the text is refused.
  if (text.substr(first).rfind("-----BEGIN ") != 0) {
    return refuse("more than one PEM block in device public key");
  }
  if (!text.substr(first).starts_with("-----BEGIN RSA PUBLIC KEY-----")) {
    return refuse("device public key is not an RSA PUBLIC KEY block");
  }
  std::string error;
  // The label is already settled here; this step still refuses a missing or mismatched end line
  // and bad base64.
  auto der = pem_first_section(text, "RSA PUBLIC KEY", &error);
  if (!der) return refuse(error.empty() ? "bad RSA PUBLIC KEY block" : error);
  return std::move(*der);
}

// Order matters inside: subject name before the issuer copied from it, public key before the key
// identifier hashed from it, and the signature last because it covers everything else. The issuer
// is copied from the subject even when `signer` belongs to another key. The version value 2 is how
// X.509 encodes v3.
Result<Bytes> make_pair_certificate(EVP_PKEY* signer, EVP_PKEY* subject_key,
                                    const std::optional<std::string>& common_name) {
  const auto now = std::chrono::system_clock::now();
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) {
    return mobrix_fail(MobrixError::unexpected_response("system clock is before 1970"));
  }
  X509Ptr cert(X509_new());
  if (!cert) return cert_fail("allocating certificate");
  // Points into the certificate, which keeps ownership; it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (common_name) {
    if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name->data()),
                                   static_cast<int>(common_name->size()), -1, 0) != 1) {
      return cert_fail("setting common name");
    }
  }
  // ASN1_TIME_set picks UTCTime through 2049 and GeneralizedTime after, as
  // RFC 5280 asks.
  if (X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(seconds)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                     static_cast<time_t>(seconds + kValiditySeconds)) ||
      X509_set_pubkey(cert.get(), subject_key) != 1) {
    return cert_fail("filling certificate");
  }
  if (!add_extension(cert.get(), NID_subject_key_identifier, "hash") ||
      !add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign")) {
    return cert_fail("adding certificate extensions");
  }
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return cert_fail("signing certificate");
  // With a null output pointer i2d_X509 allocates the buffer itself, so the bytes are copied out
  // and the buffer is released with OPENSSL_free.
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert.get(), &out);
  if (n <= 0) return cert_fail("encoding certificate");
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

Result<PairCertificates> generate_pair_certificates(
    std::span<const std::uint8_t> device_public_key) {
  auto der = ZV_TRY(rsa_public_key_der_from_pem(device_public_key));
  const unsigned char* p = der.data();
  Pkey phone_key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  // The parser stops at the end of the key structure, so the pointer comparison refuses trailing
  // bytes after a valid key.
  if (!phone_key || p != der.data() + der.size()) {
    // The refusal uses a fixed text, so OpenSSL's queued errors are dropped to keep them out of a
    // later, unrelated error report.
    ERR_clear_error();
    return mobrix_fail(MobrixError::with_text(MobrixError::Kind::PemParseFailed,
                                              "device public key is not a PKCS#1 RSA key"));
  }
  Pkey key(EVP_RSA_gen(2048));
  if (!key) return cert_fail("generating RSA key");

  // One fresh key signs both certificates. The host certificate also contains that key; the device
  // certificate contains the phone's key, which is why only the signer's private half is needed.
  auto host_der = ZV_TRY(make_pair_certificate(key.get(), key.get(), std::nullopt));
  auto device_der = ZV_TRY(make_pair_certificate(key.get(), phone_key.get(), "Device"));

  PairCertificates out;
  out.host_certificate = ZV_TRY(pem_of_cert(host_der));
  out.device_certificate = ZV_TRY(pem_of_cert(device_der));
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher and no passphrase write the key unencrypted.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return cert_fail("writing private key PEM");
  }
  out.private_key = bio_bytes(bio.get());
  return out;
}

}  // namespace zovazizor::device
