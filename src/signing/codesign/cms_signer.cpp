// EVP_MD_meth_* is the only way OpenSSL 3.0 lets the digest algorithm
// identifiers carry explicit NULL parameters.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "signing/codesign/cms_signer.hpp"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/openssl.hpp"
#include "base/plist.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/codesign/signature_blobs.hpp"

// PEM text with its length beside it; the readers below take the length, so no terminating zero is
// needed.
extern const unsigned char zv_apple_root_ca_pem[];
extern const std::size_t zv_apple_root_ca_pem_size;
extern const unsigned char zv_apple_wwdr_g3_pem[];
extern const std::size_t zv_apple_wwdr_g3_pem_size;

namespace zovazizor::signing {
namespace {

using Bytes = std::vector<std::uint8_t>;

using KeyPtr = EvpPkeyPtr;
using CertPtr = X509Ptr;
using CmsPtr = OpensslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using TimePtr = OpensslPtr<ASN1_TIME, ASN1_TIME_free>;
using AttrPtr = OpensslPtr<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using ObjPtr = OpensslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using MdCtxPtr = OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// Seconds between 1601-01-01 and 1970-01-01, in FILETIME units.
constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
constexpr std::uint64_t kFileTimePerSecond = 10000000ULL;

// For failures of OpenSSL calls, whose error text is joined to `what`. Checks made by this code
// itself call sign_fail with a plain message instead.
std::unexpected<ErrorChain> cms_fail(std::string_view what) {
  return sign_fail(CodeSignError::Cms{openssl_error(what)});
}

// Looks for the marker anywhere, not just at the start, so PEM with text ahead of its first block
// still takes the PEM path. Input without the marker is parsed as DER.
bool is_pem(std::span<const std::uint8_t> b) {
  static constexpr std::string_view kBegin = "-----BEGIN";
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  return s.find(kBegin) != std::string_view::npos;
}

// Never prompts for a pass phrase: an encrypted key is refused.
int no_password(char*, int, int, void*) {
  return 0;
}

// The memory BIO reads the caller's bytes in place, so they need to live only until this returns;
// the parsed key is independent of them.
Result<KeyPtr> read_key(std::span<const std::uint8_t> b) {
  KeyPtr key;
  if (is_pem(b)) {
    BioPtr bio(BIO_new_mem_buf(b.data(), static_cast<int>(b.size())));
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
  } else {
    const unsigned char* p = b.data();
    // d2i moves the pointer it is given past what it parsed, hence the local `p`. The key type is
    // worked out from the DER structure itself.
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.size())));
  }
  if (!key) return cms_fail("cannot read the signing key");
  return key;
}

// Takes one certificate per buffer: from PEM holding several, only the first is read, so each
// chain certificate needs an entry of its own.
Result<CertPtr> read_cert(std::span<const std::uint8_t> b) {
  CertPtr cert;
  if (is_pem(b)) {
    BioPtr bio(BIO_new_mem_buf(b.data(), static_cast<int>(b.size())));
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
  } else {
    const unsigned char* p = b.data();
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(b.size())));
  }
  if (!cert) return cms_fail("cannot read a certificate");
  return cert;
}

// SHA-256 as CMS names it in both digest-algorithm fields. OpenSSL's own
// SHA-256 leaves the parameters out; this one only carries the identity
// (nothing is ever hashed with it), and has no "parameters absent" flag.
const EVP_MD* sha256_with_null_params() {
  // Built on first use under the language's thread-safe static initialisation and kept for the
  // life of the process, because signers on several threads share it.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_meth_new(NID_sha256, NID_sha256WithRSAEncryption);
    EVP_MD_meth_set_result_size(m, 32);
    EVP_MD_meth_set_input_blocksize(m, 64);
    EVP_MD_meth_set_flags(m, 0);
    return m;
  }();
  return md;
}

Bytes sha_digest(const EVP_MD* md, std::span<const std::uint8_t> b) {
  Bytes out(EVP_MD_get_size(md));
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

template <class F>
Bytes i2d_bytes(F&& encode) {
  // A null pointer makes the i2d function allocate the buffer itself, which is copied and then
  // released with OpenSSL's own free. A failed encoding comes back as an empty vector, so callers
  // test for empty.
  unsigned char* der = nullptr;
  const int len = encode(&der);
  if (len <= 0) return {};
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// SEQUENCE { digest OID, OCTET STRING digest }: one value of the
// CodeDirectory-hashes attribute.
Result<Bytes> hash_agility_value(DigestKind kind, const Bytes& digest) {
  const int nid = kind == DigestKind::Sha1 ? NID_sha1 : NID_sha256;
  Bytes content =
      i2d_bytes([&](unsigned char** p) { return i2d_ASN1_OBJECT(OBJ_nid2obj(nid), p); });
  OpensslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> os(ASN1_OCTET_STRING_new());
  if (content.empty() || !os ||
      !ASN1_OCTET_STRING_set(os.get(), digest.data(), static_cast<int>(digest.size()))) {
    return cms_fail("cannot encode a CodeDirectory hash");
  }
  const Bytes octets =
      i2d_bytes([&](unsigned char** p) { return i2d_ASN1_OCTET_STRING(os.get(), p); });
  content.insert(content.end(), octets.begin(), octets.end());
  // For SHA-256 the content is 11 bytes of encoded OID and 34 of octet string, 45 in all; for
  // SHA-1 it is 7 and 22, so 29.
  return der_tlv(0x30, content);
}

// The DER that the signature covers: the signed attributes as a SET OF, in
// DER order (encodings compared bytewise, a prefix first), the order OpenSSL
// also writes them in.
Result<Bytes> signed_attributes_der(CMS_SignerInfo* si) {
  std::vector<Bytes> attrs;
  for (int i = 0, n = CMS_signed_get_attr_count(si); i < n; ++i) {
    X509_ATTRIBUTE* a = CMS_signed_get_attr(si, i);
    Bytes der = i2d_bytes([&](unsigned char** p) { return i2d_X509_ATTRIBUTE(a, p); });
    if (der.empty()) return cms_fail("cannot encode a signed attribute");
    attrs.push_back(std::move(der));
  }
  // Vectors of unsigned bytes compare exactly in DER's order. An attribute's length sits in its
  // second byte, so the content type (30 18 ...) comes before the SHA-256 message digest (30 2f
  // ...).
  std::sort(attrs.begin(), attrs.end());
  Bytes content;
  for (const auto& a : attrs) content.insert(content.end(), a.begin(), a.end());
  // CMS signs the attributes under the universal SET tag 0x31, not under the context tag they
  // carry inside the SignerInfo, so they are wrapped anew here and not copied from the message.
  return der_tlv(0x31, content);
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. Without a `signing_time`, the signature
// carries no signing-time attribute at all.
struct CmsSignerState::Impl {
  KeyPtr key;
  CertPtr certificate;
  std::vector<CertPtr> chain;
  std::optional<FileTime> signing_time;
};

FileTime to_filetime(std::chrono::system_clock::time_point t) {
  const auto units =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
          t.time_since_epoch())
          .count();
  // The Unix epoch itself gives 116444736000000000, and one second later gives 10000000 more. The
  // sum is signed so that times between 1601 and 1970 work too.
  return static_cast<FileTime>(units + static_cast<std::int64_t>(kFileTimeUnixEpoch));
}

Result<std::shared_ptr<const CmsSignerState>> CmsSignerState::create(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> certificate,
    const std::vector<std::vector<std::uint8_t>>& chain, std::optional<FileTime> signing_time) {
  auto impl = std::make_shared<Impl>();
  impl->key = ZV_TRY(read_key(key));
  impl->certificate = ZV_TRY(read_cert(certificate));
  for (const auto& c : chain) impl->chain.push_back(ZV_TRY(read_cert(c)));
  // Caught here, once, before any slice is signed: a signature made with a key that does not match
  // would be well formed and yet fail verification against the certificate.
  if (X509_check_private_key(impl->certificate.get(), impl->key.get()) != 1) {
    return cms_fail("the signing key does not belong to the signing certificate");
  }
  impl->signing_time = signing_time;
  auto state = std::make_shared<CmsSignerState>();
  state->impl_ = std::move(impl);
  return std::shared_ptr<const CmsSignerState>(std::move(state));
}

// The order of `directories` matters: the first is the primary one, which the message digest
// covers, and the hash attributes list all of them in the order given. The steps below matter too,
// since every signed attribute must be in place before the attributes are encoded and signed.
Result<std::vector<std::uint8_t>> build_cms_signature(const CmsSignerState& state,
                                                      std::span<const CodeDirectory> directories) {
  if (directories.empty()) {
    return sign_fail(CodeSignError::Cms{"cannot build CMS without a primary CodeDirectory"});
  }
  const auto& s = state.impl();
  // SHA-256 whatever the directory's own kind, because this must agree with the digest algorithm
  // the signer names. A SHA-1 primary directory is therefore still hashed with SHA-256 here.
  const Bytes message_digest = sha_digest(EVP_sha256(), directories.front().bytes);

  // CMS_PARTIAL leaves the structure open for the signer, attributes and certificates to be added.
  // CMS_DETACHED keeps the CodeDirectory out of the message, so a verifier has to supply it.
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr,
                      CMS_PARTIAL | CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) return cms_fail("cannot start SignedData");
  // Certificates are added below, chain first, each once.
  CMS_SignerInfo* si =
      CMS_add1_signer(cms.get(), s.certificate.get(), s.key.get(), sha256_with_null_params(),
                      CMS_PARTIAL | CMS_BINARY | CMS_NOSMIMECAP | CMS_NOCERTS);
  if (!si) return cms_fail("cannot add the signer");
  X509_ALGOR* digest_alg = nullptr;
  X509_ALGOR* signature_alg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest_alg, &signature_alg);
  // V_ASN1_NULL writes the explicit NULL parameters. Both pointers belong to `si` and are changed
  // in place. The signature algorithm is fixed as RSA with SHA-256, so the key must be an RSA key.
  if (!digest_alg || !signature_alg ||
      !X509_ALGOR_set0(digest_alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) ||
      !X509_ALGOR_set0(signature_alg, OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL,
                       nullptr)) {
    return cms_fail("cannot set the signer's algorithms");
  }

  // CMS requires both of these once a signer has any signed attributes. The length -1 marks the
  // value as an ASN.1 object, while the digest is passed as raw bytes with its real length.
  if (!CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                   OBJ_nid2obj(NID_pkcs7_data), -1) ||
      !CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                   message_digest.data(),
                                   static_cast<int>(message_digest.size()))) {
    return cms_fail("cannot add the content attributes");
  }

  if (s.signing_time) {
    // Whole seconds only; the division drops the fraction. A time of 116444736010000000 gives
    // 11644473601 - 11644473600 = 1. Subtracting as signed numbers lets a time before 1970 come
    // out negative.
    const auto seconds = static_cast<std::int64_t>(*s.signing_time / kFileTimePerSecond) -
                         static_cast<std::int64_t>(kFileTimeUnixEpoch / kFileTimePerSecond);
    // ASN1_TIME_set picks UTCTime for 1950..2049 and GeneralizedTime otherwise.
    TimePtr t(ASN1_TIME_set(nullptr, static_cast<time_t>(seconds)));
    if (!t || !CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, t->type, t.get(), -1)) {
      return cms_fail("cannot add the signing time");
    }
  }

  // A list of SHA-1 and SHA-256 directories passes; SHA-1 alone is refused.
  if (std::none_of(directories.begin(), directories.end(),
                   [](const CodeDirectory& d) { return d.kind == DigestKind::Sha256; })) {
    return sign_fail(CodeSignError::Cms{"cannot build CMS without a SHA-256 CodeDirectory"});
  }

  {
    ObjPtr oid(OBJ_txt2obj("1.2.840.113635.100.9.2", 1));
    AttrPtr attr(X509_ATTRIBUTE_create_by_OBJ(nullptr, oid.get(), 0, nullptr, -1));
    if (!attr) return cms_fail("cannot make the CodeDirectory hashes attribute");
    // Type 0 and no data: an attribute with an empty value set to fill.
    for (const auto& d : directories) {
      // The full digest, 20 or 32 bytes, unlike the shortened one in the plist below. Each
      // set1_data call appends another value, so the result is one attribute with one value per
      // directory.
      const Bytes value = ZV_TRY(hash_agility_value(d.kind, digest_bytes(d.kind, d.bytes)));
      if (!X509_ATTRIBUTE_set1_data(attr.get(), V_ASN1_SEQUENCE, value.data(),
                                    static_cast<int>(value.size()))) {
        return cms_fail("cannot add a CodeDirectory hash");
      }
    }
    // The add1 call stores a copy, so `attr` still frees its own.
    if (!CMS_signed_add1_attr(si, attr.get())) {
      return cms_fail("cannot add the CodeDirectory hashes attribute");
    }
  }

  {
    plist::Array cdhashes;
    for (const auto& d : directories) {
      Bytes digest = digest_bytes(d.kind, d.bytes);
      // Without this check the resize below would pad a short digest with zeros and pass it off as
      // a hash.
      if (digest.size() < 20) {
        return sign_fail(CodeSignError::Cms{"CodeDirectory digest is shorter than a cdhash"});
      }
      // A cdhash is the first 20 bytes of the digest: SHA-1 stays whole, SHA-256 loses its last 12
      // bytes.
      digest.resize(20);
      cdhashes.emplace_back(plist::Data(std::move(digest)));
    }
    auto written =
        plist::to_xml(plist::Value(plist::Dict{{"cdhashes", plist::Value(std::move(cdhashes))}}));
    if (!written) return sign_fail(CodeSignError::Plist{std::move(written).error()});
    std::string xml = std::move(*written);
    // Added only when missing, so the text never gains a second newline. These exact bytes are
    // signed.
    if (xml.empty() || xml.back() != '\n') xml.push_back('\n');
    ObjPtr oid(OBJ_txt2obj("1.2.840.113635.100.9.1", 1));
    if (!CMS_signed_add1_attr_by_OBJ(si, oid.get(), V_ASN1_OCTET_STRING, xml.data(),
                                     static_cast<int>(xml.size()))) {
      return cms_fail("cannot add the cdhashes attribute");
    }
  }

  // Borrowed pointers, owned by `s`, which outlives this call. A signing certificate that is also
  // in the chain keeps its chain position and is not added again at the end.
  std::vector<X509*> added;
  auto add_cert = [&](X509* c) -> Status {
    for (X509* a : added) {
      if (X509_cmp(a, c) == 0) return {};
    }
    if (!CMS_add1_cert(cms.get(), c)) return cms_fail("cannot add a certificate");
    added.push_back(c);
    return {};
  };
  for (const auto& c : s.chain) ZV_TRY(add_cert(c.get()));
  ZV_TRY(add_cert(s.certificate.get()));

  // Signed here rather than by CMS_final: OpenSSL 3.0 would add a signing
  // time of its own (the current clock) to a signer that has none, and a
  // digest with parameters it chooses.
  const Bytes to_sign = ZV_TRY(signed_attributes_der(si));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t sig_len = 0;
  // The call with no output buffer only asks how much room a signature needs, such as 256 bytes
  // for a 2048-bit RSA key; nothing is signed yet.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, s.key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sig_len, to_sign.data(), to_sign.size()) != 1) {
    return cms_fail("cannot sign the signed attributes");
  }
  Bytes signature(sig_len);
  if (EVP_DigestSign(ctx.get(), signature.data(), &sig_len, to_sign.data(), to_sign.size()) != 1) {
    return cms_fail("cannot sign the signed attributes");
  }
  // The second call sets `sig_len` to the length really written, which may be less than the room
  // first asked for.
  signature.resize(sig_len);
  // Copies the bytes into the signature field that `si` owns.
  if (!ASN1_STRING_set(CMS_SignerInfo_get0_signature(si), signature.data(),
                       static_cast<int>(signature.size()))) {
    return cms_fail("cannot store the signature");
  }

  Bytes der = i2d_bytes([&](unsigned char** p) { return i2d_CMS_ContentInfo(cms.get(), p); });
  if (der.empty()) return cms_fail("cannot encode the SignedData");
  return der;
}

CmsSigner make_cms_signer(std::shared_ptr<const CmsSignerState> state) {
  // The callback holds a share of the state, so key and certificates live as long as any copy of
  // the callback does.
  return [state = std::move(state)](std::span<const CodeDirectory> directories) {
    return build_cms_signature(*state, directories);
  };
}

namespace {
// Parses and encodes again on every call; nothing is cached.
Bytes pem_to_der(const unsigned char* pem, std::size_t size) {
  BioPtr bio(BIO_new_mem_buf(pem, static_cast<int>(size)));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
  return i2d_bytes([&](unsigned char** p) { return i2d_X509(cert.get(), p); });
}
}  // namespace

std::vector<std::uint8_t> apple_root_ca_der() {
  return pem_to_der(zv_apple_root_ca_pem, zv_apple_root_ca_pem_size);
}

std::vector<std::uint8_t> apple_wwdr_g3_der() {
  return pem_to_der(zv_apple_wwdr_g3_pem, zv_apple_wwdr_g3_pem_size);
}

}  // namespace zovazizor::signing
