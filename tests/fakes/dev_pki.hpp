// The simulated developer service's certificate hierarchy, RSA 2048, made
// once per process: a root, a development-certificate authority under it
// (it issues the teams' development certificates) and a profile signer under
// the root (it signs provisioning profiles as CMS SignedData whose
// certificate set carries the signer, the authority and the root, so that a
// signing run's chain resolves from a profile alone).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/openssl.hpp"

namespace zovazizor::fakes {

class DevPki {
 public:
  static const DevPki& shared();

  std::string root_pem;
  std::string authority_pem;
  std::vector<std::uint8_t> root_der;
  std::vector<std::uint8_t> authority_der;

  // A development certificate for `subject_key` (its public half), DER.
  // `serial` is the serial number's big-endian bytes as written into the
  // certificate (a leading zero byte included).
  std::vector<std::uint8_t> issue(EVP_PKEY* subject_key, const std::vector<std::uint8_t>& serial,
                                  const std::string& common_name, const std::string& team_id,
                                  std::chrono::system_clock::time_point not_after) const;

  // `content` wrapped in a CMS SignedData (DER) by the profile signer.
  std::vector<std::uint8_t> sign_profile(const std::vector<std::uint8_t>& content) const;

 private:
  DevPki();
  EvpPkeyPtr root_key_, authority_key_, signer_key_;
  X509Ptr root_, authority_, signer_;
};

}  // namespace zovazizor::fakes
