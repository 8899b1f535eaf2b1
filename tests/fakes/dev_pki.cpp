/*
 * Builds a small X.509 hierarchy in memory with OpenSSL, then issues leaf certificates and signs
 * content with it. The file-local helpers make keys, fill in and sign certificates, and encode
 * them; the constructor runs them parent first, because a child takes its issuer name and
 * signature from a finished parent. Afterwards issue() signs with the authority's key and
 * sign_profile() with the signer's, both without changing the object. OpenSSL failures that are
 * checked end the process through die(), so callers get no error value to handle.
 */
#include "fakes/dev_pki.hpp"

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace zovazizor::fakes {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "developer PKI: %s failed: %s\n", what, openssl_error().c_str());
  std::abort();
}

EvpPkeyPtr rsa_key() {
  EvpPkeyPtr key(EVP_RSA_gen(2048));
  if (!key) die("EVP_RSA_gen");
  return key;
}

// Builds the extension from its textual configuration form. The context names issuer and subject
// because some values are computed from the certificates: "hash" is taken from the subject's
// public key, so the key must be set on cert before this runs.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) die("X509V3_EXT_conf_nid");
  // The certificate stores its own copy, appended at the end (-1), so ext is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void add_name(X509_NAME* name, const char* field, const std::string& value) {
  if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()), -1, 0))
    die("X509_NAME_add_entry_by_txt");
}

// With a null issuer the certificate is self-signed: the subject doubles as issuer name, and
// issuer_key must then be the private half of key or the signature won't verify.
X509Ptr make_cert(EVP_PKEY* key, const std::vector<std::uint8_t>& serial, X509_NAME* subject,
                  X509* issuer, EVP_PKEY* issuer_key, bool ca, std::time_t not_after) {
  X509Ptr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // The number goes through a BIGNUM, which drops leading zeros; DER puts one back when the top
  // bit is set. {0x00, 0x9A} becomes 0x9A and is encoded as 00 9A again.
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(cert.get(), sn);
  ASN1_INTEGER_free(sn);
  BN_free(bn);
  // Validity starts an hour ago, so a verifier whose clock runs slightly behind accepts a
  // certificate made just now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), key);
  X509* iss = issuer ? issuer : cert.get();
  if (ca) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), iss, NID_ext_key_usage, "codeSigning");
  }
  add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  // Signing has to come last, as the signature covers every field and extension set above.
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) die("X509_sign");
  return cert;
}

std::vector<std::uint8_t> der(X509* cert) {
  unsigned char* out = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  int n = i2d_X509(cert, &out);
  if (n <= 0) die("i2d_X509");
  std::vector<std::uint8_t> v(out, out + n);
  OPENSSL_free(out);
  return v;
}

std::string pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied into the returned string before
  // the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The caller owns the returned name and frees it; make_cert copies it into the certificate. An
// empty ou leaves the OU entry out.
X509_NAME* name_of(const std::string& cn, const std::string& ou = {}) {
  X509_NAME* name = X509_NAME_new();
  add_name(name, "CN", cn);
  if (!ou.empty()) add_name(name, "OU", ou);
  add_name(name, "O", "Zovazizor Test Services");
  add_name(name, "C", "US");
  return name;
}

std::time_t in_days(int days) {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() +
                                              std::chrono::hours(24 * days));
}

}  // namespace

DevPki::DevPki() : root_key_(rsa_key()), authority_key_(rsa_key()), signer_key_(rsa_key()) {
  X509_NAME* root_name = name_of("Zovazizor Test Developer Root");
  root_ =
      make_cert(root_key_.get(), {0x01}, root_name, nullptr, root_key_.get(), true, in_days(30));
  X509_NAME_free(root_name);
  X509_NAME* authority_name = name_of("Zovazizor Test Development Authority");
  authority_ = make_cert(authority_key_.get(), {0x02}, authority_name, root_.get(), root_key_.get(),
                         true, in_days(30));
  X509_NAME_free(authority_name);
  X509_NAME* signer_name = name_of("Zovazizor Test Profile Signing");
  // The signer hangs directly under the root and is not a CA, so it can sign content but not issue
  // certificates.
  signer_ = make_cert(signer_key_.get(), {0x03}, signer_name, root_.get(), root_key_.get(), false,
                      in_days(30));
  X509_NAME_free(signer_name);
  root_pem = pem(root_.get());
  authority_pem = pem(authority_.get());
  root_der = der(root_.get());
  authority_der = der(authority_.get());
}

const DevPki& DevPki::shared() {
  // Initialised once even when threads race for it, and not deleted, so the reference stays valid
  // during static destruction too.
  static const DevPki* pki = new DevPki();
  return *pki;
}

std::vector<std::uint8_t> DevPki::issue(EVP_PKEY* subject_key,
                                        const std::vector<std::uint8_t>& serial,
                                        const std::string& common_name, const std::string& team_id,
                                        std::chrono::system_clock::time_point not_after) const {
  // The team id becomes the subject's OU entry.
  X509_NAME* subject = name_of(common_name, team_id);
  X509Ptr cert = make_cert(subject_key, serial, subject, authority_.get(), authority_key_.get(),
                           false, std::chrono::system_clock::to_time_t(not_after));
  X509_NAME_free(subject);
  return der(cert.get());
}

std::vector<std::uint8_t> DevPki::sign_profile(const std::vector<std::uint8_t>& content) const {
  // The BIO reads straight from content without copying it, so content must stay alive until
  // CMS_sign has returned.
  BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  STACK_OF(X509)* extra = sk_X509_new_null();
  sk_X509_push(extra, authority_.get());
  sk_X509_push(extra, root_.get());
  CMS_ContentInfo* cms =
      CMS_sign(signer_.get(), signer_key_.get(), extra, in.get(), CMS_BINARY | CMS_NOSMIMECAP);
  // Frees only the stack; the certificates on it still belong to authority_ and root_.
  sk_X509_free(extra);
  if (!cms) die("CMS_sign");
  unsigned char* out = nullptr;
  int n = i2d_CMS_ContentInfo(cms, &out);
  CMS_ContentInfo_free(cms);
  if (n <= 0) die("i2d_CMS_ContentInfo");
  std::vector<std::uint8_t> v(out, out + n);
  OPENSSL_free(out);
  return v;
}

}  // namespace zovazizor::fakes
