// Thin wrappers over OpenSSL 3 for the digests, key derivation, ciphers and
// big-number arithmetic that protocols need. Inputs are byte spans, outputs
// byte vectors; failures are CryptoError values.
#pragma once

#include <openssl/bn.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zovazizor::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A failure of the cipher layer (bad key length, bad padding, failed tag).
struct CryptoError {
  std::string message;
};
std::string to_string(const CryptoError& e);

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 20> sha1(ByteView data);
// A digest by OpenSSL name ("SHA256", "SHA1"); empty for an unknown name.
Bytes digest(std::string_view name, ByteView data);
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);
// RFC 8018 PBKDF2 with HMAC-SHA256; `iterations` must be at least 1.
Result<Bytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                 std::size_t length);
// RFC 5869 HKDF with SHA-512 (extract and expand); an empty salt is none.
Result<Bytes> hkdf_sha512(ByteView key, ByteView salt, ByteView info, std::size_t length);

// AES-256-CBC without padding: the input must be a positive multiple of 16
// bytes. Callers that use PKCS#7 add or check it (see pkcs7_*).
Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plain);
Result<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView cipher);
Bytes pkcs7_pad(ByteView data, std::size_t block = 16);
// The data without its padding; fails unless the last byte v is 1..block and
// the last v bytes all equal v.
Result<Bytes> pkcs7_unpad(ByteView data, std::size_t block = 16);

// AES-256-GCM with a nonce of any length (12 bytes is the usual; other lengths
// derive the counter through GHASH) and a 16-byte tag.
struct Sealed {
  Bytes cipher;
  std::array<std::uint8_t, 16> tag{};
};
Result<Sealed> aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plain);
// Fails when the tag does not authenticate the cipher text and AAD.
Result<Bytes> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView cipher,
                                 ByteView tag);

// True when both spans are equally long and equal, in time independent of
// where they differ.
bool equal_constant_time(ByteView a, ByteView b);

// An arbitrary-precision non-negative integer (OpenSSL BIGNUM).
class BigNum {
 public:
  BigNum();
  explicit BigNum(std::uint64_t value);
  BigNum(const BigNum& other);
  BigNum& operator=(const BigNum& other);
  // A moved-from number may only be assigned to or destroyed.
  BigNum(BigNum&& other) noexcept : bn_(std::exchange(other.bn_, nullptr)) {}
  BigNum& operator=(BigNum&& other) noexcept {
    std::swap(bn_, other.bn_);
    return *this;
  }
  ~BigNum();

  static BigNum from_bytes(ByteView big_endian);
  // For constants: upper or lower case hex digits; a malformed literal aborts.
  static BigNum from_hex(std::string_view hex);

  // Minimal big-endian bytes (empty for zero).
  Bytes to_bytes() const;
  // Left-padded with zeros to `size` bytes; fails when the number is longer.
  Result<Bytes> to_bytes_padded(std::size_t size) const;
  std::size_t byte_length() const;
  bool is_zero() const;

  // Modular arithmetic; every result is reduced into [0, m).
  static BigNum mod(const BigNum& a, const BigNum& m);
  static BigNum mod_add(const BigNum& a, const BigNum& b, const BigNum& m);
  static BigNum mod_sub(const BigNum& a, const BigNum& b, const BigNum& m);
  static BigNum mod_mul(const BigNum& a, const BigNum& b, const BigNum& m);
  static BigNum mod_exp(const BigNum& base, const BigNum& exponent, const BigNum& m);
  // For an exponent (or a base) that must stay secret: OpenSSL's
  // constant-time exponentiation, whose timing and memory accesses do not
  // follow the exponent's bits. The modulus must be odd.
  static BigNum mod_exp_secret(const BigNum& base, const BigNum& exponent, const BigNum& m);
  static BigNum add(const BigNum& a, const BigNum& b);
  static BigNum mul(const BigNum& a, const BigNum& b);

  friend bool operator==(const BigNum& a, const BigNum& b);

  const BIGNUM* get() const { return bn_; }

 private:
  BIGNUM* bn_;
};

}  // namespace zovazizor::crypto
