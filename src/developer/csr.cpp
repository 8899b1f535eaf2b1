/*
 * Makes a PKCS#10 certificate request for an RSA key and returns it as PEM text. generate_csr
 * fills in the subject and the public key, signs, encodes to DER and hands the bytes to pem_crlf,
 * which wraps them in base64 lines. Signing must come after the other fields are set, because the
 * signature covers them.
 */
#include "developer/csr.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "base/openssl.hpp"

namespace zovazizor::developer {

namespace {

using ReqPtr = OpensslPtr<X509_REQ, X509_REQ_free>;
using NamePtr = OpensslPtr<X509_NAME, X509_NAME_free>;

ErrorChain ssl_failure(std::string_view what) {
  return ErrorChain::message(openssl_error(what));
}

std::string pem_crlf(const std::vector<unsigned char>& der) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // 100 bytes need 4 * 34 + 1 = 137; the call returns 136, and the resize below drops the NUL.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(),
                                static_cast<int>(der.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string out = "-----BEGIN CERTIFICATE REQUEST-----\r\n";
  // Lines of 64 characters: 136 give 64, 64 and 8, as append stops at the end of the text. An
  // exact multiple of 64 leaves no empty line.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += "\r\n";
  }
  out += "-----END CERTIFICATE REQUEST-----\r\n";
  return out;
}

}  // namespace

// The key is borrowed and stays the caller's; it must hold the private part, which signs the
// request.
Result<std::string> generate_csr(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    return fail_msg("The certificate request needs an RSA key");
  ReqPtr req(X509_REQ_new());
  // Version 0 is how PKCS#10 writes its version 1.
  if (!req || !X509_REQ_set_version(req.get(), 0)) return fail(ssl_failure("X509_REQ_new"));

  // Added as UTF8String explicitly: a UTF-8 text would make OpenSSL choose
  // PrintableString for the country.
  NamePtr name(X509_NAME_new());
  const std::pair<int, const char*> entries[] = {{NID_countryName, "US"},
                                                 {NID_stateOrProvinceName, "STATE"},
                                                 {NID_localityName, "LOCAL"},
                                                 {NID_organizationName, "ORGNIZATION"},
                                                 {NID_commonName, "CN"}};
  // The first -1 lets OpenSSL measure the string, the second appends the entry at the end, and 0
  // puts it in a component of its own, so the subject keeps the table's order.
  for (const auto& [nid, value] : entries)
    if (!X509_NAME_add_entry_by_NID(name.get(), nid, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(value), -1, -1, 0))
      return fail(ssl_failure("adding the request's subject"));
  // The request takes a copy of the name, so the local one is still freed by its own pointer.
  if (!X509_REQ_set_subject_name(req.get(), name.get()) || !X509_REQ_set_pubkey(req.get(), key))
    return fail(ssl_failure("building the certificate request"));
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
    return fail(ssl_failure("signing the certificate request"));

  // Must start as null: i2d_X509_REQ then allocates the buffer itself, which is copied and
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return fail(ssl_failure("encoding the certificate request"));
  std::vector<unsigned char> bytes(der, der + n);
  OPENSSL_free(der);
  return pem_crlf(bytes);
}

}  // namespace zovazizor::developer
