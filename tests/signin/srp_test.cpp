/*
 * Runs the client side of the SRP sign-in arithmetic against fixed inputs. One test chains each
 * step into the next and compares hex output, one counts which kind of exponentiation OpenSSL was
 * asked for, and one feeds in server values that must be turned down. The counting rests on two
 * functions defined here under OpenSSL's own names, which tally a call only while a shared flag is
 * set and then forward it.
 */
#include "signin/srp.hpp"

#include <dlfcn.h>
#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <atomic>

// The exponentiations this program asks OpenSSL for, seen from outside: these
// definitions take the place of the library's own for calls from the program
// and pass them on. Whether a secret exponent went the constant-time way
// cannot be seen in the results.
namespace {
// Limits the tally to the calls between setting and clearing it. The two counters are never reset,
// so a second test using them would start from the totals left here.
std::atomic<bool> watching{false};
std::atomic<int> variable_time{0};
std::atomic<int> constant_time{0};

void note_exponent(const BIGNUM* exponent, bool consttime_call) {
  if (!watching) return;
  // A flagged exponent counts even through the plain call, since BN_mod_exp itself switches to the
  // constant-time routine for an odd modulus when it sees that flag.
  if (consttime_call || BN_get_flags(exponent, BN_FLG_CONSTTIME))
    ++constant_time;
  else
    ++variable_time;
}
}  // namespace

// Must stay outside the unnamed namespace and keep C linkage and OpenSSL's exact signature, or
// calls would not bind to it.
extern "C" int BN_mod_exp(BIGNUM* r, const BIGNUM* a, const BIGNUM* p, const BIGNUM* m,
                          BN_CTX* ctx) {
  using Fn = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*);
  // RTLD_NEXT looks past this program to the library's definition; calling BN_mod_exp by name here
  // would recurse without end. The lookup runs once, on the first call.
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "BN_mod_exp"));
  note_exponent(p, false);
  return next(r, a, p, m, ctx);
}

extern "C" int BN_mod_exp_mont_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* p,
                                         const BIGNUM* m, BN_CTX* ctx, BN_MONT_CTX* mont) {
  using Fn = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*, BN_MONT_CTX*);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "BN_mod_exp_mont_consttime"));
  note_exponent(p, true);
  return next(r, a, p, m, ctx, mont);
}

namespace zovazizor::signin {
namespace {

using crypto::BigNum;
using crypto::Bytes;

Bytes unhex(std::string_view hex) {
  Bytes out;
  // Takes two digits at a time and drops an odd last one: "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string tohex(crypto::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// RFC 5054, Appendix B: the 1024-bit group, SHA-1, I = "alice", P = "password123".
TEST(Srp, Rfc5054AppendixBVectors) {
  const SrpParams p{srp_group_1024(), "SHA1"};
  const Bytes salt = unhex("beb25379d1a8581eb5a727673a2441ee");
  const BigNum a =
      BigNum::from_bytes(unhex("60975527035cf2ad1989806f0407210bc81edc04e2762a56afd529ddda2d4393"));
  EXPECT_EQ(tohex(srp_k(p)), "7556aa045aef2cdd07abaf0f665c3e818913186f");
  // The computed x, and below it a_pub and u, are passed on rather than the expected texts, so the
  // first failing check points at the step that broke.
  const Bytes x = srp_x(p, salt, crypto::bytes_of("alice"), crypto::bytes_of("password123"));
  EXPECT_EQ(tohex(x), "94b7555aabe9127cc58ccf4993db6cf84d16c124");
  const Bytes a_pub = srp_a_pub(p, a);
  EXPECT_EQ(tohex(a_pub),
            "61d5e490f6f1b79547b0704c436f523dd0e560f0c64115bb72557ec44352e890"
            "3211c04692272d8b2d1a5358a2cf1b6e0bfcf99f921530ec8e39356179eae45e"
            "42ba92aeaced825171e1e8b9af6d9c03e1327f44be087ef06530e69f66615261"
            "eef54073ca11cf5858f0edfdfe15efeab349ef5d76988a3672fac47b0769447b");
  const Bytes b_pub = unhex(
      "bd0c61512c692c0cb6d041fa01bb152d4916a1e77af46ae105393011baf38964"
      "dc46a0670dd125b95a981652236f99d9b681cbf87837ec996c6da04453728610"
      "d0c6ddb58b318885d7d82c7f8deb75ce7bd4fbaa37089e6f9c6059f388838e7a"
      "00030b331eb76840910440b1b27aaeaeeb4012b7d7665238a8e3fb004b117b58");
  const Bytes u = srp_u(p, a_pub, b_pub).value();
  EXPECT_EQ(tohex(u), "ce38b9593487da98554ed47d70a7ae5f462ef019");
  EXPECT_EQ(tohex(srp_premaster(p, a, b_pub, x, u).value()),
            "b0dc82babcf30674ae450c0287745e7990a3381f63b387aaf271a10d233861e3"
            "59b48220f7c4693c9ae12b0a6f67809f0876e2d013800d6c41bb59b6d5979b5c"
            "00a172b4a2a5903a0bdcaf8a709585eb2afafa8f3499b200210dcc1f10eb3394"
            "3cd67fc88a2f39a4be5bec4ec0a3212dc346d7e474b29ede8a469ffeca686e5a");
}

// a, x (the password's stand-in) and a + u*x never go through an
// exponentiation whose timing follows their bits; the results stay those of
// the known-answer vectors above.
TEST(Srp, SecretExponentsTakeTheConstantTimePath) {
  const SrpParams p{srp_group_2048(), "SHA256"};
  const BigNum a = BigNum::from_bytes(Bytes(32, 0x5a));
  // Made before counting starts, as its exponent 7 would otherwise be tallied too.
  const Bytes b_pub = srp_a_pub(p, BigNum(7));
  watching = true;
  const Bytes a_pub = srp_a_pub(p, a);
  auto proof = srp_client_proof(p, a, a_pub, b_pub, Bytes(16, 2), crypto::bytes_of("a@b"),
                                crypto::bytes_of("a@b"), Bytes(32, 1));
  watching = false;
  ASSERT_TRUE(proof);
  EXPECT_EQ(variable_time.load(), 0);
  // One each for a, x and a + u*x; a lower bound, so further constant-time calls do no harm.
  EXPECT_GE(constant_time.load(), 3);
}

TEST(Srp, RefusesAnIllegalServerValue) {
  const SrpParams p{srp_group_2048(), "SHA256"};
  const BigNum a(12345);
  const Bytes a_pub = srp_a_pub(p, a);
  const Bytes x(32, 1);
  // Zero, N itself (zero modulo N), and a 257-byte number, which is longer than the 256 bytes of a
  // 2048-bit modulus and so larger than N.
  for (const Bytes& b : {Bytes{0}, p.group.n.to_bytes(), Bytes(257, 1)}) {
    auto proof = srp_client_proof(p, a, a_pub, b, Bytes(16, 2), crypto::bytes_of("a@b"), {}, x);
    ASSERT_FALSE(proof);
    EXPECT_EQ(proof.error().text(), "illegal_parameter: bad 'b_pub' value");
  }
}

}  // namespace
}  // namespace zovazizor::signin
