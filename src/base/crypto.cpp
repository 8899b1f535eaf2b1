/*
 * Wraps OpenSSL's hashing, key derivation, AES and big-number calls so that callers handle byte
 * spans and vectors, never raw contexts. Wrong sizes are refused before OpenSSL is called, and a
 * refusal inside the ciphers or key derivations becomes a CryptoError through crypto_fail. The CBC
 * pair shares one routine that works on whole blocks only, so the PKCS#7 functions are applied
 * before encrypting or after decrypting. Big-number arithmetic gives each result a fresh BigNum
 * and aborts the process when OpenSSL reports failure; only the padded export returns an error
 * instead.
 */
#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "base/openssl.hpp"

namespace zovazizor::crypto {

std::string to_string(const CryptoError& e) {
  return "cipher error: " + e.message;
}

namespace {

std::unexpected<ErrorChain> crypto_fail(std::string_view what) {
  return fail(CryptoError{openssl_error(what)});
}

using CipherCtx = OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 20> sha1(ByteView data) {
  std::array<std::uint8_t, 20> out{};
  SHA1(data.data(), data.size(), out.data());
  return out;
}

Bytes digest(std::string_view name, ByteView data) {
  // OpenSSL wants a null-terminated name, which a string_view does not promise, hence the
  // temporary string.
  const EVP_MD* md = EVP_get_digestbyname(std::string(name).c_str());
  if (!md) return {};
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  // A failed computation also gives an empty vector, so the caller cannot tell it from an unknown
  // name.
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return {};
  out.resize(n);
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &n);
  return out;
}

Result<Bytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                 std::size_t length) {
  if (iterations == 0) return fail(CryptoError{"PBKDF2 needs at least one iteration"});
  Bytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1)
    return crypto_fail("PBKDF2");
  return out;
}

// Derives `length` bytes in one call. HKDF can expand to at most 255 hash blocks, which for
// SHA-512 is 255 * 64 = 16320 bytes; a longer request fails.
Result<Bytes> hkdf_sha512(ByteView key, ByteView salt, ByteView info, std::size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  Bytes out(length);
  // Passed in as the room in `out` and handed back as the bytes written, so it must start at
  // `length` and is compared with it afterwards.
  std::size_t out_length = length;
  // An empty salt is HKDF's "no salt": the extract step keys HMAC with zeros.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha512()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.data(), static_cast<int>(key.size())) != 1 ||
      (!salt.empty() &&
       EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) != 1) ||
      (!info.empty() &&
       EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) != 1) ||
      EVP_PKEY_derive(ctx.get(), out.data(), &out_length) != 1 || out_length != length)
    return crypto_fail("HKDF");
  return out;
}

namespace {

// Runs both directions of CBC; `encrypt` picks which. Output is as long as the input.
Result<Bytes> aes256_cbc(bool encrypt, ByteView key, ByteView iv, ByteView in) {
  if (key.size() != 32) return fail(CryptoError{"AES-256 needs a 32-byte key"});
  if (iv.size() != 16) return fail(CryptoError{"AES-CBC needs a 16-byte IV"});
  if (in.empty() || in.size() % 16 != 0)
    return fail(CryptoError{"AES-CBC input is not a positive multiple of 16 bytes"});
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                encrypt ? 1 : 0) != 1)
    return crypto_fail("AES-CBC setup");
  // With padding on, encryption would add a block that `out` has no room for, and decryption would
  // hold back and check the last block. With it off, 32 bytes in give n = 32 and tail = 0.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(in.size());
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    return crypto_fail("AES-CBC");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plain) {
  return aes256_cbc(true, key, iv, plain);
}

Result<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView cipher) {
  return aes256_cbc(false, key, iv, cipher);
}

// Appends `pad` bytes that each hold the value `pad`. With a block of 16, 13 bytes gain three
// bytes of 3, while 16 bytes gain a full block of sixteen 16s, so there is always a last byte for
// pkcs7_unpad to read. `block` must be 1 to 255: zero would divide by zero, and a larger count may
// not fit in one byte.
Bytes pkcs7_pad(ByteView data, std::size_t block) {
  const std::size_t pad = block - data.size() % block;
  Bytes out(data.begin(), data.end());
  out.insert(out.end(), pad, static_cast<std::uint8_t>(pad));
  return out;
}

Result<Bytes> pkcs7_unpad(ByteView data, std::size_t block) {
  if (data.empty()) return fail(CryptoError{"no padding in empty data"});
  const std::size_t v = data.back();
  // The test against data.size() also keeps the loop's start below from wrapping under zero.
  if (v == 0 || v > block || v > data.size()) return fail(CryptoError{"bad PKCS#7 padding"});
  for (std::size_t i = data.size() - v; i < data.size(); ++i)
    if (data[i] != v) return fail(CryptoError{"bad PKCS#7 padding"});
  return Bytes(data.begin(), data.end() - static_cast<std::ptrdiff_t>(v));
}

// Encrypts and authenticates in one pass, the cipher text being as long as `plain`. The caller
// must supply a nonce not used before with the same key, since GCM loses its protection when one
// repeats.
Result<Sealed> aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plain) {
  if (key.size() != 32) return fail(CryptoError{"AES-256 needs a 32-byte key"});
  if (nonce.empty()) return fail(CryptoError{"AES-GCM needs a nonce"});
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The set-up takes two steps because the nonce length must be set after the cipher is chosen but
  // before the nonce is read.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return crypto_fail("AES-GCM setup");
  int n = 0;
  // A null output pointer marks these bytes as AAD: authenticated but not encrypted. They must go
  // in before any plain text.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return crypto_fail("AES-GCM");
  Sealed out;
  out.cipher.resize(plain.size());
  int len = 0, tail = 0;
  // The tag exists only once the final step has run, so it is fetched last.
  if ((!plain.empty() && EVP_EncryptUpdate(ctx.get(), out.cipher.data(), &len, plain.data(),
                                           static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.cipher.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) != 1)
    return crypto_fail("AES-GCM");
  return out;
}

// Mirrors aes256_gcm_encrypt, with the same nonce and AAD needed to succeed. The bytes in `out`
// are unauthenticated until the final step accepts the tag, so they are not returned before then.
Result<Bytes> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView cipher,
                                 ByteView tag) {
  if (key.size() != 32) return fail(CryptoError{"AES-256 needs a 32-byte key"});
  if (nonce.empty()) return fail(CryptoError{"AES-GCM needs a nonce"});
  if (tag.size() != 16) return fail(CryptoError{"AES-GCM needs a 16-byte tag"});
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return crypto_fail("AES-GCM setup");
  int n = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return crypto_fail("AES-GCM");
  Bytes out(cipher.size());
  int len = 0, tail = 0;
  if (!cipher.empty() && EVP_DecryptUpdate(ctx.get(), out.data(), &len, cipher.data(),
                                           static_cast<int>(cipher.size())) != 1)
    return crypto_fail("AES-GCM");
  // The control call takes a non-const pointer, so it gets a copy of the caller's read-only tag.
  Bytes tag_copy(tag.begin(), tag.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag_copy.data()) != 1)
    return crypto_fail("AES-GCM tag");
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    // A mismatch is reported with its own message, so the thread's OpenSSL error queue is emptied
    // lest a leftover entry be taken for the cause of a later failure.
    ERR_clear_error();
    return fail(CryptoError{"AES-GCM tag does not match"});
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

bool equal_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Empty spans are settled here because their data pointers may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- BigNum

namespace {

// Scratch space for the arithmetic below. A BN_CTX must not be used by two threads at once, so
// each thread makes its own on first use and frees it on exit.
BN_CTX* ctx() {
  thread_local OpensslPtr<BN_CTX, BN_CTX_free> c(BN_CTX_new());
  if (!c) std::abort();
  return c.get();
}

BIGNUM* checked(BIGNUM* bn) {
  // Only allocation fails here; a program out of memory for a few hundred
  // bytes cannot go on.
  if (!bn) std::abort();
  return bn;
}

}  // namespace

BigNum::BigNum() : bn_(checked(BN_new())) {}

BigNum::BigNum(std::uint64_t value) : BigNum() {
  if (BN_set_word(bn_, value) != 1) std::abort();
}

// Copying a moved-from number aborts, as BN_dup gives null for null.
BigNum::BigNum(const BigNum& other) : bn_(checked(BN_dup(other.bn_))) {}

BigNum& BigNum::operator=(const BigNum& other) {
  if (this != &other) {
    BIGNUM* copy = checked(BN_dup(other.bn_));
    BN_clear_free(bn_);
    bn_ = copy;
  }
  return *this;
}

BigNum::~BigNum() {
  // Overwrites the digits before freeing them, as they may be secret; null, left by a move, is
  // accepted.
  BN_clear_free(bn_);
}

// An empty span gives zero, and leading zero bytes are not kept: 00 05 becomes 5, one byte long.
BigNum BigNum::from_bytes(ByteView big_endian) {
  BigNum n;
  if (!BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), n.bn_)) std::abort();
  return n;
}

BigNum BigNum::from_hex(std::string_view hex) {
  BigNum n;
  std::string text(hex);
  BIGNUM* p = n.bn_;
  // Since p already points at a number, OpenSSL fills that one rather than allocating. It answers
  // how many characters it parsed, stopping at the first that is not a hex digit: "12g4" gives 2
  // against a size of 4 and aborts.
  if (BN_hex2bn(&p, text.c_str()) != static_cast<int>(text.size())) std::abort();
  return n;
}

Bytes BigNum::to_bytes() const {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn_)));
  BN_bn2bin(bn_, out.data());
  return out;
}

// For fixed-width fields: 256 padded to 4 bytes is 00 00 01 00.
Result<Bytes> BigNum::to_bytes_padded(std::size_t size) const {
  if (byte_length() > size) return fail(CryptoError{"number longer than its padded size"});
  Bytes out(size);
  if (BN_bn2binpad(bn_, out.data(), static_cast<int>(size)) < 0) return crypto_fail("BN_bn2binpad");
  return out;
}

std::size_t BigNum::byte_length() const {
  return static_cast<std::size_t>(BN_num_bytes(bn_));
}

bool BigNum::is_zero() const {
  return BN_is_zero(bn_);
}

// As in the other modular functions, a zero modulus makes OpenSSL fail and so aborts.
BigNum BigNum::mod(const BigNum& a, const BigNum& m) {
  BigNum r;
  if (BN_nnmod(r.bn_, a.bn_, m.bn_, ctx()) != 1) std::abort();
  return r;
}

BigNum BigNum::mod_add(const BigNum& a, const BigNum& b, const BigNum& m) {
  BigNum r;
  if (BN_mod_add(r.bn_, a.bn_, b.bn_, m.bn_, ctx()) != 1) std::abort();
  return r;
}

// The difference may go below zero before reduction: 3 - 5 modulo 7 gives 5.
BigNum BigNum::mod_sub(const BigNum& a, const BigNum& b, const BigNum& m) {
  BigNum r;
  if (BN_mod_sub(r.bn_, a.bn_, b.bn_, m.bn_, ctx()) != 1) std::abort();
  return r;
}

BigNum BigNum::mod_mul(const BigNum& a, const BigNum& b, const BigNum& m) {
  BigNum r;
  if (BN_mod_mul(r.bn_, a.bn_, b.bn_, m.bn_, ctx()) != 1) std::abort();
  return r;
}

BigNum BigNum::mod_exp(const BigNum& base, const BigNum& exponent, const BigNum& m) {
  BigNum r;
  if (BN_mod_exp(r.bn_, base.bn_, exponent.bn_, m.bn_, ctx()) != 1) std::abort();
  return r;
}

BigNum BigNum::mod_exp_secret(const BigNum& base, const BigNum& exponent, const BigNum& m) {
  // The flag is set on a copy because the caller's exponent is const; the copy is wiped when it
  // goes out of scope.
  BigNum secret(exponent);
  BN_set_flags(secret.bn_, BN_FLG_CONSTTIME);
  BigNum r;
  // An even modulus fails here and aborts. The null argument makes OpenSSL build the Montgomery
  // values for this call alone.
  if (BN_mod_exp_mont_consttime(r.bn_, base.bn_, secret.bn_, m.bn_, ctx(), nullptr) != 1)
    std::abort();
  return r;
}

BigNum BigNum::add(const BigNum& a, const BigNum& b) {
  BigNum r;
  if (BN_add(r.bn_, a.bn_, b.bn_) != 1) std::abort();
  return r;
}

BigNum BigNum::mul(const BigNum& a, const BigNum& b) {
  BigNum r;
  if (BN_mul(r.bn_, a.bn_, b.bn_, ctx()) != 1) std::abort();
  return r;
}

bool operator==(const BigNum& a, const BigNum& b) {
  return BN_cmp(a.bn_, b.bn_) == 0;
}

}  // namespace zovazizor::crypto
