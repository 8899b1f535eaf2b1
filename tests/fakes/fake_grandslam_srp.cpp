// The server side of the SRP password login of the simulated authentication
// service, written from the protocol's formulas with OpenSSL's BIGNUM and
// nothing of the client's code.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "fakes/fake_grandslam.hpp"

namespace zovazizor::fakes {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The SRP group modulus N in big-endian hex. The 256 used for padding further down is its length
// in bytes.
const char* kN2048 =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767"
    "A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A996"
    "2F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD"
    "207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB378"
    "6160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F"
    "7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

// An owned BIGNUM; the fake's numbers are few and short-lived.
struct Bn {
  BIGNUM* p;
  Bn() : p(BN_new()) {}
  // Reads the bytes as an unsigned big-endian number; no bytes give zero.
  explicit Bn(const Bytes& b) : p(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)) {}
  // A copy would free the same BIGNUM twice.
  Bn(const Bn&) = delete;
  ~Bn() { BN_free(p); }
};

// Scratch space for the modular arithmetic, released on whichever return leaves the scope.
struct Ctx {
  BN_CTX* c = BN_CTX_new();
  ~Ctx() { BN_CTX_free(c); }
};

Bytes sha(const Bytes& in) {
  Bytes out(32);
  SHA256(in.data(), in.size(), out.data());
  return out;
}

// Joins the parts with no separators or lengths, so a part's padding changes the hash and has to
// match the client's exactly.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// With pad 0 the result is the shortest form, and zero gives no bytes at all. Otherwise zeros are
// put in front: 2 with pad 256 becomes 255 zero bytes and 02.
Bytes to_bytes(const BIGNUM* n, int pad = 0) {
  Bytes out(static_cast<std::size_t>(pad ? pad : BN_num_bytes(n)));
  if (pad)
    BN_bn2binpad(n, out.data(), pad);
  else
    BN_bn2bin(n, out.data());
  return out;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes hmac(const Bytes& key, std::string_view label) {
  Bytes out(32);
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(label.data()), label.size(), out.data(), &n);
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// High half of each byte first, two digits per byte: 0x5a gives "5a" and 0x07 gives "07".
std::string lower_hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Parsed at the first call and kept until the process ends. All callers share the number, so none
// may change or free it.
const BIGNUM* group_n() {
  static BIGNUM* n = [] {
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, kN2048);
    return p;
  }();
  return n;
}

// The multiplier k = SHA-256(N | g), with g = 2 padded to the length of N. Hashing the single byte
// 02 would give another k, and no login would succeed.
Bytes k_value() {
  Bn g;
  BN_set_word(g.p, 2);
  return sha(cat({to_bytes(group_n()), to_bytes(g.p, 256)}));
}

// Seals the server-provided data as the client expects to open it.
Bytes seal_spd(const Bytes& session_key, const Bytes& plain) {
  // Key and IV come from the same SRP session key under different labels. The IV's HMAC has 32
  // bytes, of which CBC reads the first 16.
  const Bytes key = hmac(session_key, "extra data key:");
  const Bytes iv = hmac(session_key, "extra data iv:");
  Bytes padded = plain;
  // PKCS#7 padding of 1 to 16 bytes: 20 bytes get twelve bytes of value 12, and 32 bytes get a
  // whole block of 16s, so the reader can always tell padding from data.
  const std::size_t pad = 16 - padded.size() % 16;
  padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
  Bytes out(padded.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  // The padding is already in place; left on, OpenSSL would add a second block of it.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, padded.data(), static_cast<int>(padded.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

HttpReply plist_reply(const plist::Dict& response, int status = 200) {
  return HttpReply::with_status(status, FakeGrandSlam::answer_xml(response),
                                {{"Content-Type", "text/x-xml-plist"}});
}

}  // namespace

// An account with the same e-mail is replaced, but a two-factor pass recorded for that e-mail
// stays.
void FakeGrandSlam::add_account(Account account) {
  std::lock_guard lock(mutex_);
  // Random values are settled once here, because init sends the salt, complete hashes it again,
  // and the app-token check looks for the same adsid.
  if (account.salt.empty()) account.salt = random_bytes(16);
  if (account.adsid.empty()) account.adsid = "000123-45-" + lower_hex(random_bytes(4));
  // Copied first, since the account is moved from in the next statement.
  const std::string email = account.email;
  accounts_[email] = std::move(account);
}

// Also starts a new count of init requests, as several faults act on the first one only, and
// forgets the recorded cpds, which srp_complete would otherwise compare with a new login.
// failed_proofs_ is kept.
void FakeGrandSlam::set_login_faults(LoginFaults faults) {
  std::lock_guard lock(mutex_);
  login_faults_ = std::move(faults);
  resync_cpds_.clear();
  init_requests_ = 0;
}

// Hands out a copy, from which a test can read the salt and adsid that add_account filled in.
std::optional<FakeGrandSlam::Account> FakeGrandSlam::account(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(email);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::uint8_t> FakeGrandSlam::password_key(const Account& account,
                                                      std::uint32_t iterations) {
  const Bytes digest = sha(text(account.password));
  // "s2k" feeds the 32 raw digest bytes to PBKDF2, "s2k_fo" the 64 characters of their lower-case
  // hex. Any other word is treated like "s2k".
  const Bytes p = account.protocol == "s2k_fo" ? text(lower_hex(digest)) : digest;
  Bytes key(32);
  // Zero iterations are computed as one, as PBKDF2 needs at least one round.
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()),
                    account.salt.data(), static_cast<int>(account.salt.size()),
                    static_cast<int>(iterations ? iterations : 1), EVP_sha256(), 32, key.data());
  return key;
}

// Checks the request's form, then plays the faults, and last computes B and stores the session
// under the e-mail for srp_complete. A refusal or fault answered earlier leaves a previous session
// in place.
HttpReply FakeGrandSlam::srp_init(const HttpExchange& e, const plist::Dict& request) {
  // Keys in the order the protocol gives them, nothing more.
  std::vector<std::string> keys;
  for (const auto& [k, v] : request) keys.push_back(k);
  if (keys != std::vector<std::string>{"A2k", "cpd", "o", "ps", "u"})
    return reject("init: request keys out of order or missing");
  const plist::Data* a_pub = request.get_data("A2k");
  const plist::Array* ps = request.get_array("ps");
  const std::string* email = request.get_string("u");
  // A first byte of zero means the number was padded; this also turns away A = 0 sent as one byte.
  if (!a_pub || a_pub->empty() || (*a_pub)[0] == 0)
    return reject("init: A2k missing or not minimal");
  if (!ps || ps->size() != 2 || !(*ps)[0].string() || *(*ps)[0].string() != "s2k" ||
      !(*ps)[1].string() || *(*ps)[1].string() != "s2k_fo")
    return reject("init: ps is not [s2k, s2k_fo]");
  if (auto problem = check_cpd(request.get_dict("cpd"))) return reject("init: " + *problem);
  (void)e;

  std::lock_guard lock(mutex_);
  LoginFaults& f = login_faults_;
  // Answered before the count goes up: with init_429 at 2, the third request is init number 1 and
  // still meets the first-init faults.
  if (f.init_429 > 0) {
    --f.init_429;
    return HttpReply::with_status(429, "slow down");
  }
  ++init_requests_;
  // A re-sync is asked for once per session, unless told to ask again.
  if ((f.resync_data || f.resync_text) && (init_requests_ == 1 || f.resync_twice)) {
    plist::Dict status{{"hsc", plist::Value(434)}, {"ec", plist::Value(0)}};
    // With both re-sync flags set, the data form wins.
    if (f.resync_data) {
      status.set("X-Apple-I-MD-DATA", plist::Value(plist::Data(f.sim.begin(), f.sim.end())));
    } else {
      status.set("X-Apple-I-MD-DATA", plist::Value(f.sim));
    }
    // Kept because the complete request must repeat the cpd of the first init, not one made after
    // the re-sync.
    resync_cpds_.push_back(*request.get_dict("cpd"));
    return plist_reply(plist::Dict{{"Status", plist::Value(std::move(status))}});
  }
  if (f.resync_without_data && init_requests_ == 1) {
    return plist_reply(plist::Dict{
        {"Status", plist::Value(plist::Dict{{"hsc", plist::Value(434)}, {"ec", plist::Value(0)}})},
        {"s", plist::Value(plist::Data(16, 1))}});
  }
  // A missing "u" is treated as an unknown account, so email can be dereferenced after the test
  // below.
  auto it = email ? accounts_.find(*email) : accounts_.end();
  if (it == accounts_.end())
    return plist_reply(plist::Dict{
        {"Status",
         plist::Value(plist::Dict{{"ec", plist::Value(-20209)},
                                  {"em", plist::Value("This Apple ID is not known.")}})}});
  const Account& account = it->second;
  // `iterations` changes both the key and the number sent, so the login still works.
  // `iterations_sent` changes only the number sent: the client derives another key and its proof
  // fails.
  const std::uint32_t iterations = f.iterations ? *f.iterations : account.iterations;
  const Bytes key = password_key(account, iterations);
  // x = H(salt | H(":" | key)). Nothing stands before the colon, and the PBKDF2 key takes the
  // password's place.
  const Bytes x = sha(cat({account.salt, sha(cat({text(":"), key}))}));

  Ctx ctx;
  Bn g, v, b, gb, kv, bpub;
  BN_set_word(g.p, 2);
  Bn xn(x), k(k_value());
  // The verifier is v = g^x mod N; the steps below build B = (k*v + g^b) mod N from it.
  BN_mod_exp(v.p, g.p, xn.p, group_n(), ctx.c);
  const Bytes b_priv = random_bytes(32);
  BN_bin2bn(b_priv.data(), 32, b.p);
  BN_mod_exp(gb.p, g.p, b.p, group_n(), ctx.c);
  BN_mod_mul(kv.p, k.p, v.p, group_n(), ctx.c);
  BN_mod_add(bpub.p, kv.p, gb.p, group_n(), ctx.c);
  Bytes b_pub = to_bytes(bpub.p);
  // Both faults give a B that is 0 modulo N, which an SRP client must refuse. If both are set, N
  // is sent.
  if (f.b_zero) b_pub = Bytes{0};
  if (f.b_n) b_pub = to_bytes(group_n());

  // The secret b and the exact bytes of A and B are needed again for the proofs. A second init for
  // the same e-mail replaces the session.
  sessions_[*email] = SrpSession{Bytes(a_pub->begin(), a_pub->end()), b_pub, to_bytes(v.p), b_priv};
  plist::Dict answer{
      {"Status", plist::Value(plist::Dict{{"hsc", plist::Value(200)}, {"ec", plist::Value(0)}})},
      {"s", plist::Value(plist::Data(account.salt))},
      {"B", plist::Value(plist::Data(b_pub))},
      {"i", plist::Value(
                static_cast<std::int64_t>(f.iterations_sent ? *f.iterations_sent : iterations))},
      {"c", plist::Value("c-" + lower_hex(random_bytes(4)))},
      {"sp", plist::Value(f.protocol_word.empty() ? account.protocol : f.protocol_word)},
  };
  // srp_complete accepts only the "c" of the latest init answer for this e-mail.
  last_c_[*email] = *answer.get_string("c");
  return plist_reply(answer);
}

// Repeats the server's half of SRP from the stored session, compares the client's proof M1 and, if
// it matches, answers with its own proof M2 and the sealed spd.
HttpReply FakeGrandSlam::srp_complete(const HttpExchange& e, const plist::Dict& request) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : request) keys.push_back(k);
  if (keys != std::vector<std::string>{"M1", "c", "cpd", "o", "u"})
    return reject("complete: request keys out of order or missing");
  if (e.field("Connection") != "close") return reject("complete: no Connection: close");
  if (auto problem = check_cpd(request.get_dict("cpd"))) return reject("complete: " + *problem);
  const plist::Data* m1 = request.get_data("M1");
  const std::string* email = request.get_string("u");
  const std::string* c = request.get_string("c");
  if (!m1 || !email || !c) return reject("complete: M1, c or u missing");

  std::lock_guard lock(mutex_);
  LoginFaults& f = login_faults_;
  auto sit = sessions_.find(*email);
  auto ait = accounts_.find(*email);
  if (sit == sessions_.end() || ait == accounts_.end()) return reject("complete without init");
  if (last_c_[*email] != *c) return reject("complete: c is not the one the init answer gave");
  // resync_cpds_ has entries only if a re-sync was asked for; in a plain login the cpd is not
  // compared.
  if (!resync_cpds_.empty() && *request.get_dict("cpd") != resync_cpds_.front())
    return reject("complete: cpd is not the one of the first init");
  const SrpSession& s = sit->second;
  const Account& account = ait->second;

  Ctx ctx;
  Bn a(s.a_pub), v(s.verifier), b(s.b_priv), u, avu, sn, t;
  // u = H(A | B), each filled with zeros in front to 256 bytes: an A of 255 bytes gets one. The
  // proofs below take A and B without this padding.
  const Bytes uh = sha(cat({[&] {
                              Bytes p(256 - s.a_pub.size(), 0);
                              p.insert(p.end(), s.a_pub.begin(), s.a_pub.end());
                              return p;
                            }(),
                            [&] {
                              Bytes p(256 - s.b_pub.size(), 0);
                              p.insert(p.end(), s.b_pub.begin(), s.b_pub.end());
                              return p;
                            }()}));
  BN_bin2bn(uh.data(), static_cast<int>(uh.size()), u.p);
  // The shared secret is S = (A * v^u)^b mod N, reached from the verifier alone. It equals the
  // client's value only if both derived the same x.
  BN_mod_exp(t.p, v.p, u.p, group_n(), ctx.c);
  BN_mod_mul(avu.p, a.p, t.p, group_n(), ctx.c);
  BN_mod_exp(sn.p, avu.p, b.p, group_n(), ctx.c);
  // K is the hash of S in its shortest form, with no padding to 256 bytes.
  const Bytes session_key = sha(to_bytes(sn.p));
  Bn g;
  BN_set_word(g.p, 2);
  // M1 = H((H(N) xor H(g)) | H(e-mail) | salt | A | B | K), with g padded to 256 bytes before
  // hashing.
  Bytes hn = sha(to_bytes(group_n()));
  const Bytes hg = sha(to_bytes(g.p, 256));
  for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
  const Bytes expected_m1 =
      sha(cat({hn, sha(text(*email)), account.salt, s.a_pub, s.b_pub, session_key}));
  // A wrong password shows up only here, as another K. The session is kept, so it is not a
  // protocol error but an ordinary answer with a negative ec.
  if (Bytes(m1->begin(), m1->end()) != expected_m1) {
    ++failed_proofs_;
    return plist_reply(plist::Dict{
        {"Status", plist::Value(plist::Dict{
                       {"ec", plist::Value(-22406)},
                       {"em", plist::Value("Your Apple ID or password was entered incorrectly.")},
                       {"hsc", plist::Value(401)}})}});
  }
  // M2 = H(A | M1 | K) shows the client that the server knows K too.
  Bytes m2 = sha(cat({s.a_pub, expected_m1, session_key}));
  // The short form has 31 bytes; the changed one keeps its length and differs in one bit.
  if (f.m2_short) m2.pop_back();
  if (f.m2_changed) m2.back() ^= 1;

  // "sk" is the fixed session_key(), not K from this exchange. app_tokens later expects "c", the
  // "idms-" token and a checksum made with "sk".
  plist::Dict spd{{"adsid", plist::Value(account.adsid)},
                  {"GsIdmsToken", plist::Value("idms-" + account.adsid)},
                  {"sk", plist::Value(plist::Data(FakeGrandSlam::session_key()))},
                  {"c", plist::Value(plist::Data(16, 0xc3))}};
  if (account.pet) {
    spd.set("t",
            plist::Value(plist::Dict{
                {"com.apple.gs.idms.pet",
                 plist::Value(plist::Dict{{"token", plist::Value("pet-" + account.adsid)}})}}));
  }
  const std::string spd_xml = plist::to_xml(plist::Value(spd)).value();
  Bytes sealed = seal_spd(session_key, text(spd_xml));
  // Cut after sealing: a size of 20 leaves one full block and 4 bytes, which CBC cannot decrypt.
  if (f.spd_size) sealed.resize(*f.spd_size);

  plist::Dict status{{"ec", plist::Value(0)}};
  // A configured "au" is sent even after the second factor has passed. Otherwise it depends on the
  // account, and goes away once device_check or sms_check has recorded the e-mail.
  if (!f.au.empty()) {
    status.set("au", plist::Value(f.au));
  } else if (account.two_factor == TwoFactor::Device && !two_factor_passed_.count(*email)) {
    status.set("au", plist::Value("trustedDeviceSecondaryAuth"));
  } else if (account.two_factor == TwoFactor::Sms && !two_factor_passed_.count(*email)) {
    status.set("au", plist::Value("secondaryAuth"));
  }
  status.set("hsc", plist::Value(f.hsc ? *f.hsc : 200));
  ++logins_;
  // M2 and the spd are sent even when "au" asks for a second factor, because the two-factor
  // requests need the identity from the spd.
  return plist_reply(plist::Dict{{"Status", plist::Value(std::move(status))},
                                 {"M2", plist::Value(plist::Data(m2))},
                                 {"spd", plist::Value(plist::Data(sealed))}});
}

// Returns the first problem found, or nothing if the cpd is in order. It reads no member, so
// callers may use it before taking mutex_.
std::optional<std::string> FakeGrandSlam::check_cpd(const plist::Dict* cpd) const {
  if (!cpd) return "cpd missing";
  // These six must come first, in this order and with these texts; "true" is a string here, not a
  // boolean.
  const char* fixed[][2] = {{"bootstrap", "true"}, {"icscrec", "true"}, {"loc", "en_US"},
                            {"pbe", "false"},      {"prkgen", "true"},  {"svct", "iCloud"}};
  std::size_t i = 0;
  for (const auto& [k, v] : *cpd) {
    if (i < 6) {
      if (k != fixed[i][0] || !v.string() || *v.string() != fixed[i][1])
        return "cpd entry " + std::to_string(i) + " is not " + fixed[i][0];
    } else if (k != "X-Mme-Device-Id" && k != "X-Apple-I-MD" && k != "X-Apple-I-MD-M") {
      return "unexpected cpd key " + k;
    } else if (!v.string()) {
      return "cpd value of " + k + " is not a string";
    }
    ++i;
  }
  // Nine is the six fixed entries plus the three device values, which may follow in any order. The
  // lookups below rely on both of theirs being there.
  if (i != 9) return "cpd has " + std::to_string(i) + " entries, not 9";
  // The anisette fake issues "OTP-n" and "MID-<identifier>".
  if (!cpd->get_string("X-Apple-I-MD")->starts_with("OTP-")) return "cpd X-Apple-I-MD not issued";
  if (!cpd->get_string("X-Apple-I-MD-M")->starts_with("MID-"))
    return "cpd X-Apple-I-MD-M not issued";
  return std::nullopt;
}

}  // namespace zovazizor::fakes
