// The certificates a Pair request carries, made on the spot from the phone's
// public key: a host certificate and a device certificate, both signed with a
// fresh RSA key, and that key.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "base/error.hpp"
#include "device/pairing_file.hpp"

namespace zovazizor::device {

// All three as PEM text ("CERTIFICATE", "CERTIFICATE", "PRIVATE KEY" PKCS#8).
struct PairCertificates {
  Bytes host_certificate;
  Bytes device_certificate;
  Bytes private_key;
};

// The phone's public key must be one PEM block "RSA PUBLIC KEY" (PKCS#1).
// Every call makes a new 2048-bit key.
Result<PairCertificates> generate_pair_certificates(
    std::span<const std::uint8_t> device_public_key);

// A self-issued X.509 v3 CA certificate (serial 1, sha256WithRSAEncryption)
// for `subject_key`, signed with `signer`; DER. Without a common name the
// subject and issuer are the empty name.
Result<Bytes> make_pair_certificate(EVP_PKEY* signer, EVP_PKEY* subject_key,
                                    const std::optional<std::string>& common_name);

// ASN.1 DER of a PKCS#1 RSAPublicKey read from "RSA PUBLIC KEY" PEM text.
// The error text says what was wrong.
Result<Bytes> rsa_public_key_der_from_pem(std::span<const std::uint8_t> pem);

}  // namespace zovazizor::device
