/*
 * Turns OpenSSL's error queue into text and PEM text into owned certificates; the queue is per
 * thread, so openssl_error must run on the thread whose call failed.
 */
#include "base/openssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace zovazizor {

std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string reason;
  if (code != 0) {
    char buf[256];
    // Cuts a longer text to fit buf and still ends it with a NUL.
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  if (what.empty()) return code != 0 ? reason : "unknown OpenSSL error";
  std::string text(what);
  if (code != 0) text += ": " + reason;
  return text;
}

std::vector<X509Ptr> pem_certificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  // The BIO reads the caller's bytes in place, without a copy.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  ERR_clear_error();  // the loop ends on an expected "no start line"
  return certs;
}

}  // namespace zovazizor
