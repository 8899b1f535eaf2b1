// The certificate signing request sent to have a development certificate
// issued for our key. Its subject is the same fixed texts for everybody:
// nothing of the person or the computer goes into it.
#pragma once

#include <string>

#include <openssl/evp.h>

#include "base/error.hpp"

namespace zovazizor::developer {

// PKCS#10 for the RSA key, signed with SHA-256, as PEM ("CERTIFICATE
// REQUEST") in 64-character lines each ending in CR LF. The subject is C=US,
// ST=STATE, L=LOCAL, O=ORGNIZATION, CN=CN, every value a UTF8String (the
// service's form, spelling included); no attributes.
Result<std::string> generate_csr(EVP_PKEY* key);

}  // namespace zovazizor::developer
