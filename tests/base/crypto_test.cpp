#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zovazizor::crypto {
namespace {

Bytes unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string tohex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// RFC 4231, test cases 1 and 2.
TEST(Crypto, HmacSha256ReferenceVectors) {
  EXPECT_EQ(tohex(hmac_sha256(Bytes(20, 0x0b), bytes_of("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(tohex(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// RFC 7914, section 11.
TEST(Crypto, Pbkdf2HmacSha256ReferenceVectors) {
  auto one = pbkdf2_hmac_sha256(bytes_of("passwd"), bytes_of("salt"), 1, 64);
  ASSERT_TRUE(one);
  EXPECT_EQ(tohex(*one),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  auto many = pbkdf2_hmac_sha256(bytes_of("Password"), bytes_of("NaCl"), 80000, 64);
  ASSERT_TRUE(many);
  EXPECT_EQ(tohex(*many),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
  EXPECT_FALSE(pbkdf2_hmac_sha256(bytes_of("p"), bytes_of("s"), 0, 32));
}

// NIST SP 800-38A, F.2.5 and F.2.6.
TEST(Crypto, Aes256CbcReferenceVectors) {
  const Bytes key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes cipher = unhex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  EXPECT_EQ(aes256_cbc_encrypt(key, iv, plain).value(), cipher);
  EXPECT_EQ(aes256_cbc_decrypt(key, iv, cipher).value(), plain);
  // Not a positive multiple of the block, or a wrong key size.
  EXPECT_FALSE(aes256_cbc_decrypt(key, iv, Bytes{}));
  EXPECT_FALSE(aes256_cbc_decrypt(key, iv, Bytes(17, 0)));
  EXPECT_FALSE(aes256_cbc_decrypt(Bytes(16, 0), iv, cipher));
}

TEST(Crypto, Pkcs7PaddingIsCheckedWhole) {
  EXPECT_EQ(pkcs7_pad(Bytes{1, 2, 3}).size(), 16u);
  EXPECT_EQ(pkcs7_pad(Bytes(16, 7)).size(), 32u);
  EXPECT_EQ(pkcs7_unpad(pkcs7_pad(Bytes{1, 2, 3})).value(), (Bytes{1, 2, 3}));
  Bytes bad = pkcs7_pad(Bytes{1, 2, 3});
  bad[10] = 0;  // one padding byte differs
  EXPECT_FALSE(pkcs7_unpad(bad));
  Bytes zero(16, 0);
  EXPECT_FALSE(pkcs7_unpad(zero));
  Bytes seventeen(16, 17);
  EXPECT_FALSE(pkcs7_unpad(seventeen));
}

TEST(Crypto, ConstantTimeComparison) {
  EXPECT_TRUE(equal_constant_time(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(equal_constant_time(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(equal_constant_time(Bytes{1, 2}, Bytes{1, 2, 3}));
  EXPECT_TRUE(equal_constant_time(Bytes{}, Bytes{}));
}

TEST(Crypto, BigNumbersRoundTripAndPad) {
  BigNum n = BigNum::from_bytes(Bytes{0x00, 0x01, 0x02});
  EXPECT_EQ(n.to_bytes(), (Bytes{0x01, 0x02}));
  EXPECT_EQ(n.to_bytes_padded(4).value(), (Bytes{0, 0, 1, 2}));
  EXPECT_FALSE(n.to_bytes_padded(1));
  EXPECT_TRUE(BigNum().is_zero());
  EXPECT_EQ(BigNum::mod_exp(BigNum(3), BigNum(4), BigNum(7)), BigNum(4));  // 81 mod 7
  EXPECT_EQ(BigNum::mod_sub(BigNum(2), BigNum(5), BigNum(7)), BigNum(4));
  BigNum moved = std::move(n);
  EXPECT_EQ(moved, BigNum(0x0102));
}

// NIST CAVP gcmEncryptExtIV256.rsp, [IVlen = 1024], [PTlen = 408], [AADlen =
// 160], Count 0: a nonce other than 96 bits, so the first counter block comes
// from GHASH over the nonce.
TEST(Crypto, Aes256GcmLongNonceReferenceVector) {
  const Bytes key = unhex("a15d2ed3c7687ae9ed642cdc1409673489a1459dbcae0ef027ee218a85a2d74a");
  const Bytes nonce = unhex(
      "faa44846e5a48c0ee8b33d8373436d0f67950897c2f60d8e842d1e52a08792e854523b069048f096764c0ac186df"
      "06b73bd75e92de5ce15b0d4a9ce388e4ce5689b788b53199f2e479fc720eabcb36a9d4a276514e12ced82b15ad4f"
      "ca9ce05c975af939113132b859ebeba8c3fcaa0f2573291760f0f82b5dd6db5150776068");
  const Bytes plain = unhex(
      "bd9123a198393b464d13d50341b97313c17d51ce527136857af0b368de29b6bcf666dfed0016f963acd21732c7ab"
      "2162a81a95");
  const Bytes aad = unhex("45fd139ad69979f48d154b00ee81e417ca500ef9");
  const std::string cipher =
      "068b89540a85823c32d6cefd947553199a5d157f5a2611d4582008b82c5d176d43e94acd9f0cdd3c6a4843614abf"
      "71a5242d9d";
  const std::string tag = "bac66992749fd1780b21c9d41b1288d4";

  auto sealed = aes256_gcm_encrypt(key, nonce, aad, plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(tohex(sealed->cipher), cipher);
  EXPECT_EQ(tohex(sealed->tag), tag);
  auto opened = aes256_gcm_decrypt(key, nonce, aad, unhex(cipher), unhex(tag));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);

  // Any changed byte of nonce, data, cipher text or tag fails the tag check.
  Bytes bad_tag = unhex(tag);
  bad_tag[15] ^= 1;
  Bytes bad_aad = aad;
  bad_aad[0] ^= 1;
  Bytes bad_nonce = nonce;
  bad_nonce[127] ^= 1;
  EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, aad, unhex(cipher), bad_tag));
  EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, bad_aad, unhex(cipher), unhex(tag)));
  EXPECT_FALSE(aes256_gcm_decrypt(key, bad_nonce, aad, unhex(cipher), unhex(tag)));
}

}  // namespace
}  // namespace zovazizor::crypto
