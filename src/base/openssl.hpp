// Owning pointers for OpenSSL objects and the text of OpenSSL's last error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace zovazizor {

template <auto Free>
struct OpensslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using OpensslPtr = std::unique_ptr<T, OpensslFree<Free>>;

using EvpPkeyPtr = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpensslPtr<X509, X509_free>;
using BioPtr = OpensslPtr<BIO, BIO_free_all>;

// "what: reason" from the oldest queued OpenSSL error (just "what" when none
// is queued); without `what`, the reason alone or "unknown OpenSSL error".
// The queue is emptied either way, so a later failure never reports this one.
std::string openssl_error(std::string_view what = {});

// Every certificate of a PEM text, in order; empty when it holds none. Reading
// stops at the first block that is not a certificate.
std::vector<X509Ptr> pem_certificates(std::string_view pem);

}  // namespace zovazizor
