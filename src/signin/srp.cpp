/*
 * Computes the client's half of an SRP exchange from values the caller supplies; nothing here
 * draws random numbers or talks to a server. The caller first derives A from its secret a with
 * srp_a_pub, then passes that same pair with the server's salt and B to srp_client_proof, which
 * runs srp_u, srp_x and srp_premaster in turn and hashes the results into the proofs. No state is
 * shared beyond two constant groups. A bad B comes back as an SrpError, and comparing the server's
 * proof with expected_m2 is left to the caller.
 */
#include "signin/srp.hpp"

namespace zovazizor::signin {

using crypto::BigNum;
using crypto::Bytes;
using crypto::ByteView;

std::string to_string(const SrpError& e) {
  return e.message;
}

const SrpGroup& srp_group_2048() {
  // Built once on first use and kept until the program ends, so the reference an SrpParams holds
  // stays valid.
  static const SrpGroup group{
      BigNum::from_hex(
          "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E075"
          "7767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE8"
          "2918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A"
          "23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA"
          "032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
          "E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73"),
      BigNum(2), 256};
  return group;
}

const SrpGroup& srp_group_1024() {
  static const SrpGroup group{
      BigNum::from_hex(
          "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813"
          "D692C6E0E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885"
          "C529F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3"),
      BigNum(2), 128};
  return group;
}

namespace {

Bytes hash(const SrpParams& p, std::initializer_list<ByteView> parts) {
  Bytes joined;
  for (ByteView part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return crypto::digest(p.hash, joined);
}

Bytes padded(const SrpParams& p, const BigNum& n) {
  // Numbers below N always fit; callers check the ones that come from outside.
  return n.to_bytes_padded(p.group.size).value();
}

}  // namespace

Bytes srp_k(const SrpParams& p) {
  // N goes in as its minimal bytes and g at full width: in the 2048-bit group, g = 2 is hashed as
  // 255 zero bytes and then 02.
  return hash(p, {p.group.n.to_bytes(), padded(p, p.group.g)});
}

Result<Bytes> srp_u(const SrpParams& p, ByteView a_pub, ByteView b_pub) {
  // Must come before the subtractions below, which are unsigned and would wrap to a huge length. A
  // 255-byte A in a 256-byte group gets one leading zero.
  if (a_pub.size() > p.group.size || b_pub.size() > p.group.size)
    return fail(SrpError{"illegal_parameter: bad 'b_pub' value"});
  Bytes a(p.group.size - a_pub.size(), 0);
  a.insert(a.end(), a_pub.begin(), a_pub.end());
  Bytes b(p.group.size - b_pub.size(), 0);
  b.insert(b.end(), b_pub.begin(), b_pub.end());
  return hash(p, {a, b});
}

Bytes srp_x(const SrpParams& p, ByteView salt, ByteView identity, ByteView password) {
  static constexpr std::uint8_t kColon[] = {':'};
  Bytes inner = hash(p, {identity, kColon, password});
  return hash(p, {salt, inner});
}

// a, x and a + u*x are the client's secrets (x stands for the password):
// every power of them is taken on the constant-time path.
Bytes srp_a_pub(const SrpParams& p, const BigNum& a) {
  return BigNum::mod_exp_secret(p.group.g, a, p.group.n).to_bytes();
}

Result<Bytes> srp_premaster(const SrpParams& p, const BigNum& a, ByteView b_pub, ByteView x,
                            ByteView u) {
  const BigNum& n = p.group.n;
  const BigNum b = BigNum::from_bytes(b_pub);
  // Reduced first, so that N itself and its multiples are refused as well as zero.
  if (BigNum::mod(b, n).is_zero()) return fail(SrpError{"illegal_parameter: bad 'b_pub' value"});
  const BigNum k = BigNum::from_bytes(srp_k(p));
  const BigNum xn = BigNum::from_bytes(x);
  const BigNum un = BigNum::from_bytes(u);
  const BigNum gx = BigNum::mod_exp_secret(p.group.g, xn, n);
  const BigNum base = BigNum::mod_sub(b, BigNum::mod_mul(k, gx, n), n);
  // A plain integer sum: exponents do not repeat modulo N, so reducing it by N would give a
  // different S.
  const BigNum exponent = BigNum::add(a, BigNum::mul(un, xn));
  return BigNum::mod_exp_secret(base, exponent, n).to_bytes();
}

Result<SrpProof> srp_client_proof(const SrpParams& p, const BigNum& a, ByteView a_pub,
                                  ByteView b_pub, ByteView salt, ByteView identity,
                                  ByteView x_identity, ByteView x_password) {
  auto u = ZV_TRY(srp_u(p, a_pub, b_pub));
  const Bytes x = srp_x(p, salt, x_identity, x_password);
  const Bytes s = ZV_TRY(srp_premaster(p, a, b_pub, x, u));
  SrpProof proof;
  proof.k_session = hash(p, {s});
  Bytes hn = hash(p, {p.group.n.to_bytes()});
  const Bytes hg = hash(p, {padded(p, p.group.g)});
  for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
  // A and B are hashed here as the caller gave them, not padded as in srp_u, so a dropped or added
  // leading zero changes the proof.
  proof.m1 = hash(p, {hn, hash(p, {identity}), salt, a_pub, b_pub, proof.k_session});
  proof.expected_m2 = hash(p, {a_pub, proof.m1, proof.k_session});
  return proof;
}

}  // namespace zovazizor::signin
