/*
 * Builds detached CMS signatures over small stand-alone CodeDirectories and takes them apart with
 * OpenSSL, to check signed attributes, certificates and exact DER bytes. state() turns the test
 * PKI and an optional time into signer state, build_cms_signature() makes DER from that state and
 * a list of directories, and Parsed finds attributes in the DER by object identifier. One test
 * goes through sign_macho() on Mach-O fixtures instead and has openssl verify what ends up in the
 * file. Signing times are fixed, so results do not depend on the clock.
 */
#include "signing/codesign/cms_signer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <chrono>

#include "base/plist.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/codesign/macho_signer.hpp"
#include "signing/signing_test_env.hpp"

namespace zovazizor::signing {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Without a time the signature carries no signing time at all. `chain_with_leaf` passes the leaf a
// second time, in the chain as well as in its own argument, to exercise the removal of duplicates.
std::shared_ptr<const CmsSignerState> state(std::optional<FileTime> time,
                                            bool chain_with_leaf = false) {
  const auto& pki = TestPki::get();
  std::vector<Bytes> chain{pki.inter_pem, pki.ca_pem};
  if (chain_with_leaf) chain.push_back(pki.leaf_cert_pem);
  auto s = CmsSignerState::create(pki.leaf_key_pem, pki.leaf_cert_pem, chain, time);
  EXPECT_TRUE(s) << s.error().one_line();
  return *s;
}

// Noon UTC on 1 June, plus half a second that the encoded time has to drop.
FileTime filetime_of(int year) {
  using namespace std::chrono;
  return to_filetime(sys_days{std::chrono::year{year} / 6 / 1} + 12h + 500ms);
}

// The order matters: the first directory is the primary one, whose bytes the message digest
// covers. The bytes are only hashed here, so they need no real layout; different fills and lengths
// keep the two hashes apart.
std::vector<CodeDirectory> two_directories() {
  return {{Bytes(200, 0x11), DigestKind::Sha1}, {Bytes(300, 0x22), DigestKind::Sha256}};
}

// Owns the decoded CMS. `si` and every ASN1_TYPE handed out by attr() point into it and must not
// outlive it. If decoding fails `si` stays null, so a test checks it before relying on the
// attributes.
struct Parsed {
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms{nullptr,
                                                                        CMS_ContentInfo_free};
  CMS_SignerInfo* si = nullptr;

  explicit Parsed(const Bytes& der) {
    // d2i advances the pointer it is given, hence a local copy.
    const unsigned char* p = der.data();
    cms.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (cms) si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  }
  // Looks the attribute up by dotted identifier and returns one of its values, or null if the
  // attribute is absent. The -1 starts the search at the first attribute.
  ASN1_TYPE* attr(const char* oid, int value = 0) const {
    ASN1_OBJECT* o = OBJ_txt2obj(oid, 1);
    const int loc = CMS_signed_get_attr_by_OBJ(si, o, -1);
    ASN1_OBJECT_free(o);
    if (loc < 0) return nullptr;
    return X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, loc), value);
  }
  // Gives -1 for an absent attribute, which keeps it apart from one present with no values.
  int value_count(const char* oid) const {
    ASN1_OBJECT* o = OBJ_txt2obj(oid, 1);
    const int loc = CMS_signed_get_attr_by_OBJ(si, o, -1);
    ASN1_OBJECT_free(o);
    return loc < 0 ? -1 : X509_ATTRIBUTE_count(CMS_signed_get_attr(si, loc));
  }
  // A copy of the first value. An absent attribute and one of another type both give empty bytes.
  Bytes octets(const char* oid) const {
    ASN1_TYPE* t = attr(oid);
    if (!t || t->type != V_ASN1_OCTET_STRING) return {};
    return Bytes(t->value.octet_string->data,
                 t->value.octet_string->data + t->value.octet_string->length);
  }
};

// Only for a failed result: it reads the error without checking that there is one.
std::string cms_error(const Result<Bytes>& r) {
  const auto* e = code_sign_error(r.error());
  const auto* cms = e ? e->get<CodeSignError::Cms>() : nullptr;
  return cms ? cms->message : "(not a Cms error)";
}

TEST(CmsSignature, RefusesMissingDirectories) {
  const auto s = state(filetime_of(2030));
  auto empty = build_cms_signature(*s, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(cms_error(empty), "cannot build CMS without a primary CodeDirectory");
  // A lone SHA-1 directory does count as the primary, so this reaches the second check rather than
  // the first.
  const std::vector<CodeDirectory> sha1_only{{Bytes(50, 1), DigestKind::Sha1}};
  auto no256 = build_cms_signature(*s, sha1_only);
  ASSERT_FALSE(no256);
  EXPECT_EQ(cms_error(no256), "cannot build CMS without a SHA-256 CodeDirectory");
}

// The message digest is SHA-256 over the primary (SHA-1) CodeDirectory; both
// Apple hash attributes list every directory in order.
TEST(CmsSignature, SignedAttributesCarryTheDirectoryHashes) {
  const auto dirs = two_directories();
  auto der = build_cms_signature(*state(filetime_of(2030)), dirs);
  ASSERT_TRUE(der) << der.error().one_line();
  Parsed p(*der);
  ASSERT_NE(p.si, nullptr);
  const Bytes sha1_cd = sha("SHA1", dirs[0].bytes.data(), dirs[0].bytes.size());
  const Bytes sha256_cd = sha("SHA256", dirs[1].bytes.data(), dirs[1].bytes.size());
  EXPECT_EQ(p.octets("1.2.840.113549.1.9.4"),
            sha("SHA256", dirs[0].bytes.data(), dirs[0].bytes.size()));

  const Bytes xml = p.octets("1.2.840.113635.100.9.1");
  ASSERT_FALSE(xml.empty());
  EXPECT_EQ(xml.back(), '\n');
  auto parsed = plist::parse(std::span<const std::uint8_t>(xml));
  ASSERT_TRUE(parsed);
  const plist::Array* list = parsed->dict()->get_array("cdhashes");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(*(*list)[0].data(), sha1_cd);
  // The plist holds hashes of 20 bytes: SHA-1 fits whole, SHA-256 is cut from 32 bytes to its
  // first 20.
  EXPECT_EQ(*(*list)[1].data(), Bytes(sha256_cd.begin(), sha256_cd.begin() + 20));
  EXPECT_NE(std::string(xml.begin(), xml.end()).find("\n\t<key>cdhashes</key>"), std::string::npos);

  ASSERT_EQ(p.value_count("1.2.840.113635.100.9.2"), 2);
  std::vector<Bytes> values;
  // For a SEQUENCE, OpenSSL keeps the whole encoding, tag and length included, so the expected
  // values below begin with 0x30.
  for (int i = 0; i < 2; ++i) {
    ASN1_TYPE* t = p.attr("1.2.840.113635.100.9.2", i);
    ASSERT_EQ(t->type, V_ASN1_SEQUENCE);
    values.emplace_back(t->value.sequence->data,
                        t->value.sequence->data + t->value.sequence->length);
  }
  // The length 0x1d is 29: 7 bytes of identifier, 2 of octet string header and 20 of hash. For
  // SHA-256 it is 0x2d, 45 = 11 + 2 + 32, as this attribute carries the hash uncut.
  Bytes want1{0x30, 0x1d, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x04, 0x14};
  want1.insert(want1.end(), sha1_cd.begin(), sha1_cd.end());
  Bytes want256{0x30, 0x2d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20};
  want256.insert(want256.end(), sha256_cd.begin(), sha256_cd.end());
  // DER sorts the members of a SET by their encoding, so their position says nothing about the
  // order of the directories.
  EXPECT_THAT(values, ::testing::UnorderedElementsAre(want1, want256));

  ASN1_TYPE* ct = p.attr("1.2.840.113549.1.9.3");
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(OBJ_obj2nid(ct->value.object), NID_pkcs7_data);
  // No S/MIME capabilities.
  EXPECT_EQ(p.attr("1.2.840.113549.1.9.15"), nullptr);
}

TEST(CmsSignature, SigningTimeFormByYear) {
  struct Case {
    std::optional<int> year;
    int type;
  };
  // UTCTime has two year digits, read as 1950 to 2049; the cases sit on both sides of each end.
  // The type -1 is never compared.
  for (const Case c :
       {Case{2049, V_ASN1_UTCTIME}, Case{2050, V_ASN1_GENERALIZEDTIME}, Case{1950, V_ASN1_UTCTIME},
        Case{1949, V_ASN1_GENERALIZEDTIME}, Case{std::nullopt, -1}}) {
    auto der = build_cms_signature(
        *state(c.year ? std::optional(filetime_of(*c.year)) : std::nullopt), two_directories());
    ASSERT_TRUE(der) << der.error().one_line();
    Parsed p(*der);
    ASN1_TYPE* t = p.attr("1.2.840.113549.1.9.5");
    if (!c.year) {
      EXPECT_EQ(t, nullptr) << "no time given, none written";
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, c.type) << *c.year;
    // Whole seconds: the half second of the input is dropped.
    const std::string text(reinterpret_cast<const char*>(t->value.asn1_string->data),
                           t->value.asn1_string->length);
    // The shared ending fits both forms: 2049 gives 490601120000Z, 2050 gives 20500601120000Z.
    EXPECT_THAT(text, ::testing::EndsWith("0601120000Z")) << text;
  }
}

TEST(CmsSignature, IdenticalInputsGiveIdenticalBytes) {
  // Equal bytes need a fixed time in the state and a signature made without randomness.
  const auto s = state(filetime_of(2031));
  auto a = build_cms_signature(*s, two_directories());
  auto b = build_cms_signature(*s, two_directories());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(CmsSignature, CertificatesOnceEachWithNullDigestParameters) {
  auto der = build_cms_signature(*state(filetime_of(2030), true), two_directories());
  ASSERT_TRUE(der);
  Parsed p(*der);
  STACK_OF(X509)* certs = CMS_get1_certs(p.cms.get());
  EXPECT_EQ(sk_X509_num(certs), 3);  // intermediate, root, leaf: the leaf once
  // CMS_get1_certs() returns counted references, so the certificates are released along with the
  // stack.
  sk_X509_pop_free(certs, X509_free);
  // SHA-256 AlgorithmIdentifier with NULL parameters: 30 0D 06 09 <oid> 05 00,
  // in the digest set and in the SignerInfo.
  const Bytes alg{0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
  std::size_t count = 0;
  for (auto it = der->begin();
       (it = std::search(it, der->end(), alg.begin(), alg.end())) != der->end(); ++it) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  // Detached means the CodeDirectory is not inside the CMS; a verifier has to be given it
  // separately.
  EXPECT_EQ(CMS_is_detached(p.cms.get()), 1);
}

TEST(CmsSignature, RefusesAKeyOfAnotherCertificate) {
  const auto& pki = TestPki::get();
  auto s = CmsSignerState::create(pki.leaf_key_pem, pki.ca_pem, {}, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().one_line(), HasSubstr("does not belong"));
}

TEST(CmsSignature, OpensslVerifiesSignedExecutableAndLibrary) {
  ScratchDir dir;
  for (const char* name : {"exec_arm64", "dylib_arm64", "exec_armv7"}) {
    const fs::path file = dir.path / name;
    fs::copy_file(fixture_path(name), file);
    MachoSignRequest req;
    req.identifier = "one.example.cms";
    req.team_id = "TEAM123456";
    req.signer = make_cms_signer(state(filetime_of(2030)));
    auto r = sign_macho(file, req);
    ASSERT_TRUE(r) << r.error().one_line();
    const SignedParts parts = signed_parts(read_bytes(file));
    ASSERT_FALSE(parts.cms.empty());
    EXPECT_TRUE(openssl_verifies(parts.cms, parts.primary_cd, dir.path)) << name;
    // A changed CodeDirectory no longer verifies.
    Bytes tampered = parts.primary_cd;
    // One flipped bit leaves the length alone, so only the digest can tell the two apart.
    tampered.back() ^= 1;
    EXPECT_FALSE(openssl_verifies(parts.cms, tampered, dir.path)) << name;
  }
}

// Pins the built-in certificates by size and SHA-256 fingerprint, so that a changed byte in either
// fails here.
TEST(CmsSignature, EmbeddedAppleCertificatesAreTheReferenceOnes) {
  const Bytes root = apple_root_ca_der();
  const Bytes wwdr = apple_wwdr_g3_der();
  EXPECT_EQ(root.size(), 1215u);
  EXPECT_EQ(wwdr.size(), 1109u);
  const Bytes root_fp{0xB0, 0xB1, 0x73, 0x0E, 0xCB, 0xC7, 0xFF, 0x45, 0x05, 0x14, 0x2C,
                      0x49, 0xF1, 0x29, 0x5E, 0x6E, 0xDA, 0x6B, 0xCA, 0xED, 0x7E, 0x2C,
                      0x68, 0xC5, 0xBE, 0x91, 0xB5, 0xA1, 0x10, 0x01, 0xF0, 0x24};
  EXPECT_EQ(sha("SHA256", root.data(), root.size()), root_fp);
  const Bytes wwdr_fp{0xDC, 0xF2, 0x18, 0x78, 0xC7, 0x7F, 0x41, 0x98, 0xE4, 0xB4, 0x61,
                      0x4F, 0x03, 0xD6, 0x96, 0xD8, 0x9C, 0x66, 0xC6, 0x60, 0x08, 0xD4,
                      0x24, 0x4E, 0x1B, 0x99, 0x16, 0x1A, 0xAC, 0x91, 0x60, 0x1F};
  EXPECT_EQ(sha("SHA256", wwdr.data(), wwdr.size()), wwdr_fp);
}

}  // namespace
}  // namespace zovazizor::signing
