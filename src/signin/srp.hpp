// The client side of SRP-6a (RFC 5054) as Apple's authentication service
// speaks it. The group and the hash are parameters, so that the RFC's own
// test vectors can drive the arithmetic.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace zovazizor::signin {

struct SrpGroup {
  crypto::BigNum n;
  crypto::BigNum g;
  std::size_t size;  // bytes of N: the padded length
};

// RFC 5054, Appendix A.
const SrpGroup& srp_group_2048();
const SrpGroup& srp_group_1024();

// An SRP failure, worded as a TLS alert as the protocol's reference does
// ("illegal_parameter: bad 'b_pub' value").
struct SrpError {
  std::string message;
};
std::string to_string(const SrpError& e);

struct SrpParams {
  const SrpGroup& group;
  std::string hash = "SHA256";  // an OpenSSL digest name
};

// k = H(N | pad(g))
crypto::Bytes srp_k(const SrpParams& p);
// u = H(pad(A) | pad(B)); fails when A or B is longer than N.
Result<crypto::Bytes> srp_u(const SrpParams& p, crypto::ByteView a_pub, crypto::ByteView b_pub);
// x = H(s | H(I | ":" | P))
crypto::Bytes srp_x(const SrpParams& p, crypto::ByteView salt, crypto::ByteView identity,
                    crypto::ByteView password);
// A = g^a mod N, minimal bytes.
crypto::Bytes srp_a_pub(const SrpParams& p, const crypto::BigNum& a);
// S = (B - k * g^x) ^ (a + u * x) mod N, minimal bytes; fails when B mod N is 0.
Result<crypto::Bytes> srp_premaster(const SrpParams& p, const crypto::BigNum& a,
                                    crypto::ByteView b_pub, crypto::ByteView x, crypto::ByteView u);

struct SrpProof {
  crypto::Bytes k_session;    // K = H(S)
  crypto::Bytes m1;           // the client's proof
  crypto::Bytes expected_m2;  // the server's proof we expect
};

// The whole client computation: u, S, K = H(S),
// M1 = H((H(N) xor H(pad(g))) | H(I) | s | A | B | K) and M2 = H(A | M1 | K).
// `x_password` and `x_identity` go into x; `identity` into M1.
Result<SrpProof> srp_client_proof(const SrpParams& p, const crypto::BigNum& a,
                                  crypto::ByteView a_pub, crypto::ByteView b_pub,
                                  crypto::ByteView salt, crypto::ByteView identity,
                                  crypto::ByteView x_identity, crypto::ByteView x_password);

}  // namespace zovazizor::signin
