/*
 * Pins the byte layout of the blobs that make up an embedded code signature, from the DER form of
 * entitlements up to the whole SuperBlob. Short expected values are spelled out in hex and
 * compared in full. The SuperBlob tests put built blobs into a CodeDirectoryInput, run the builder
 * with or without a signer callback, and parse the result back to check order, offsets and
 * content.
 */
#include "signing/codesign/signature_blobs.hpp"

#include <gtest/gtest.h>

#include "signing/codesign/code_sign_error.hpp"
#include "signing/macho_test_util.hpp"

namespace zovazizor::signing {
namespace {

using testing::be32;
using testing::Bytes;

// Skips whatever is not a hex digit, so expected bytes can be spaced for reading. An odd last
// digit is dropped.
Bytes hex(std::string_view s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The whole DER of a one-key dictionary {key: value-DER}.
Bytes one_entry(std::string_view key, const Bytes& value) {
  // Lengths are written as one byte, which in DER works up to 127. For k and 01 01 00 the sequence
  // is 6 bytes, the entry 8 and the dictionary 10, so the outer length is 13: those 10 plus the 3
  // of the leading 02 01 01.
  Bytes seq = concat({{0x0c, static_cast<std::uint8_t>(key.size())}, text(key), value});
  Bytes entry = concat({{0x30, static_cast<std::uint8_t>(seq.size())}, seq});
  Bytes dict = concat({{0xb0, static_cast<std::uint8_t>(entry.size())}, entry});
  return concat({{0x70, static_cast<std::uint8_t>(dict.size() + 3), 0x02, 0x01, 0x01}, dict});
}

TEST(DerEntitlements, KnownEncodings) {
  struct Case {
    const char* what;
    plist::Dict ents;
    Bytes der;
  };
  const std::string s200(200, 'x');
  // Integers take the fewest bytes that keep them positive in two's complement: 127 is 7F, but 128
  // needs a leading 00. The nested dictionary is given b before a and comes out sorted, under tag
  // 31, while the outermost one has tag B0.
  const Case cases[] = {
      {"empty", {}, hex("70 05 02 01 01 B0 00")},
      {"get-task-allow",
       {{"get-task-allow", true}},
       concat({hex("70 1A 02 01 01 B0 15 30 13 0C 0E"), text("get-task-allow"), hex("01 01 FF")})},
      {"false", {{"k", false}}, one_entry("k", hex("01 01 00"))},
      {"zero", {{"k", 0}}, one_entry("k", hex("02 01 00"))},
      {"127", {{"k", 127}}, one_entry("k", hex("02 01 7F"))},
      {"128", {{"k", 128}}, one_entry("k", hex("02 02 00 80"))},
      {"255", {{"k", 255}}, one_entry("k", hex("02 02 00 FF"))},
      {"256", {{"k", 256}}, one_entry("k", hex("02 02 01 00"))},
      {"u64 max",
       {{"k", plist::Value(std::numeric_limits<std::uint64_t>::max())}},
       one_entry("k", hex("02 09 00 FF FF FF FF FF FF FF FF"))},
      {"string", {{"k", "ab"}}, one_entry("k", hex("0C 02 61 62"))},
      {"array", {{"k", plist::Array{"a", 1}}}, one_entry("k", hex("30 06 0C 01 61 02 01 01"))},
      {"nested dict",
       {{"k", plist::Dict{{"b", 1}, {"a", true}}}},
       one_entry("k", hex("31 10 30 06 0C 01 61 01 01 FF 30 06 0C 01 62 02 01 01"))},
  };
  for (const auto& c : cases) {
    auto der = entitlements_to_der(c.ents);
    ASSERT_TRUE(der) << c.what << ": " << der.error().full_text();
    EXPECT_EQ(*der, c.der) << c.what;
  }
}

TEST(DerEntitlements, KeysSortByBytesWithPrefixesFirst) {
  // Inserted "ab" first; "a" sorts before it.
  auto der = entitlements_to_der(plist::Dict{{"ab", 1}, {"a", 2}});
  ASSERT_TRUE(der);
  // The entries take 8 and 9 bytes, hence 11 hex for the dictionary; its 2-byte header and the 3
  // bytes before it make 16 hex.
  EXPECT_EQ(*der, hex("70 16 02 01 01 B0 11 30 06 0C 01 61 02 01 02 30 07 0C 02 61 62 02 01 01"));
}

TEST(DerEntitlements, LongStringsUseTheLongLengthForm) {
  auto der = entitlements_to_der(plist::Dict{{"k", std::string(200, 'x')}});
  ASSERT_TRUE(der);
  // 0C 81 C8 then 200 bytes; the enclosing lengths grow to the long form too.
  const Bytes head = hex("0C 81 C8");
  EXPECT_NE(std::search(der->begin(), der->end(), head.begin(), head.end()), der->end());
  // The string takes 203 bytes with its header, and 3 for the key make 206. The entry's 3-byte
  // header gives 209, the dictionary's 212, and the 3 bytes of 02 01 01 make 215, which is D7.
  EXPECT_EQ(Bytes(der->begin(), der->begin() + 3), hex("70 81 D7"));
}

TEST(DerEntitlements, UnsupportedValuesAreRefusedWithTheirKeyPath) {
  struct Case {
    plist::Dict ents;
    const char* path;
  };
  // In the path $ is the root, a dot leads to a dictionary key and brackets hold an index counted
  // from zero. Negative integers are refused, and so are reals, even a whole one such as 2.0.
  const Case cases[] = {
      {{{"level", -1}}, "$.level"},
      {{{"ok", true}, {"r", 1.5}}, "$.r"},
      {{{"d", plist::Date{}}}, "$.d"},
      {{{"d", plist::Data{1, 2}}}, "$.d"},
      {{{"u", plist::Uid{1}}}, "$.u"},
      {{{"keychain-access-groups", plist::Array{"a", -5}}}, "$.keychain-access-groups[1]"},
      {{{"a", plist::Dict{{"b", plist::Array{"x", "y", 2.0}}}}}, "$.a.b[2]"},
  };
  for (const auto& c : cases) {
    auto der = build_der_entitlements_blob(c.ents);
    ASSERT_FALSE(der) << c.path;
    const auto* e = code_sign_error(der.error());
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->get<CodeSignError::UnsupportedEntitlement>(), nullptr);
    EXPECT_EQ(der.error().text(), std::string("unsupported entitlement value for key ") + c.path);
  }
}

TEST(SignatureBlobs, RequirementsEntitlementsAndDerBlobHeaders) {
  EXPECT_EQ(build_requirements_blob(), hex("FA DE 0C 01 00 00 00 0C 00 00 00 00"));

  const std::string xml = entitlements_to_xml({}).value();
  EXPECT_EQ(xml, plist::to_xml(plist::Value(plist::Dict{})).value());
  const Bytes blob = build_entitlements_blob(xml);
  EXPECT_EQ(be32(blob, 0), 0xfade7171u);
  // The length counts the 8-byte header too. For the empty DER dictionary below, 7 bytes of
  // content give 0F, which is 15.
  EXPECT_EQ(be32(blob, 4), xml.size() + 8);
  EXPECT_EQ(std::string(blob.begin() + 8, blob.end()), xml);

  auto der = build_der_entitlements_blob({});
  ASSERT_TRUE(der);
  EXPECT_EQ(*der, hex("FA DE 71 72 00 00 00 0F 70 05 02 01 01 B0 00"));
}

TEST(SignatureBlobs, CmsBlobFitsUpToTheReservation) {
  const Bytes fits(16384 - 8, 0x30);
  auto ok = wrap_cms_blob(fits, 16384);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 16384u);
  EXPECT_EQ(be32(*ok, 0), 0xfade0b01u);
  EXPECT_EQ(be32(*ok, 4), 16384u);

  // One byte more than fits: 16377 and the 8-byte header come to 16385, so actual counts the
  // header as well.
  const Bytes over(16384 - 7, 0x30);
  auto too_large = wrap_cms_blob(over, 16384);
  ASSERT_FALSE(too_large);
  const auto* e = code_sign_error(too_large.error());
  ASSERT_NE(e, nullptr);
  const auto* tl = e->get<CodeSignError::SignatureTooLarge>();
  ASSERT_NE(tl, nullptr);
  EXPECT_EQ(tl->actual, 16385u);
  EXPECT_EQ(tl->reserved, 16384u);
}

// Offsets start after a 12-byte header and 8 bytes for each index entry, so five entries put the
// first blob at 12 + 40 = 52. An executable adds type 7, the DER entitlements, and a signer adds
// type 0x10000, the CMS signature.
struct SuperBlobCase {
  bool executable;
  bool with_signer;
  std::vector<std::uint32_t> types;
  std::uint32_t first_offset;
};

TEST(SignatureBlobs, SuperBlobIndexOrderAndOffsets) {
  const Bytes slice(5000, 0x11);
  const Bytes req = build_requirements_blob();
  const Bytes ent = build_entitlements_blob("<x/>");
  const Bytes der = *build_der_entitlements_blob({});
  const SuperBlobCase cases[] = {
      {false, true, {0, 2, 5, 0x1000, 0x10000}, 52},
      {true, true, {0, 2, 5, 7, 0x1000, 0x10000}, 60},
      {false, false, {0, 2, 5, 0x1000}, 44},
      {true, false, {0, 2, 5, 7, 0x1000}, 52},
  };
  for (const auto& c : cases) {
    CodeDirectoryInput in;
    in.identifier = "id";
    in.slice = slice;
    in.code_limit = slice.size();
    in.requirements = req;
    in.entitlements = ent;
    if (c.executable) in.der_entitlements = der;
    in.executable = c.executable;
    std::vector<CodeDirectory> seen;
    CmsSigner signer;
    if (c.with_signer) {
      signer = [&](std::span<const CodeDirectory> dirs) -> Result<Bytes> {
        // Copied because the span does not own the directories, and they are compared after the
        // build has returned.
        seen.assign(dirs.begin(), dirs.end());
        return Bytes(100, 0x30);
      };
    }
    auto sb = build_signature_superblob(in, signer, 16384);
    ASSERT_TRUE(sb) << sb.error().full_text();
    const auto parsed = testing::parse_superblob(*sb, 0);
    EXPECT_EQ(parsed.length, sb->size());
    std::vector<std::uint32_t> types;
    for (const auto& [t, off] : parsed.index) types.push_back(t);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(parsed.index.front().second, c.first_offset);
    // Blobs follow one another without gaps and fill the SuperBlob exactly.
    std::uint32_t expect_off = c.first_offset;
    for (const auto& [t, off] : parsed.index) {
      EXPECT_EQ(off, expect_off);
      expect_off += static_cast<std::uint32_t>(parsed.blobs.at(t).size());
    }
    EXPECT_EQ(expect_off, sb->size());
    EXPECT_EQ(parsed.blobs.at(2), req);
    EXPECT_EQ(parsed.blobs.at(5), ent);
    if (c.with_signer) {
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].kind, DigestKind::Sha1);
      EXPECT_EQ(seen[1].kind, DigestKind::Sha256);
      // The signer must be given the very bytes that end up in the SuperBlob, or the signature
      // would not cover them.
      EXPECT_EQ(seen[0].bytes, parsed.blobs.at(0));
      EXPECT_EQ(seen[1].bytes, parsed.blobs.at(0x1000));
      EXPECT_EQ(parsed.blobs.at(0x10000).size(), 108u);  // not padded to the reservation
    }
    // Byte 37 of a CodeDirectory is its hash type: 1 for SHA-1, 2 for SHA-256.
    EXPECT_EQ(parsed.blobs.at(0)[37], 1);
    EXPECT_EQ(parsed.blobs.at(0x1000)[37], 2);
  }
}

TEST(SignatureBlobs, SignerErrorsPassThroughUnchanged) {
  const Bytes slice(10);
  const Bytes req = build_requirements_blob();
  CodeDirectoryInput in;
  in.slice = slice;
  in.code_limit = 10;
  in.requirements = req;
  in.entitlements = req;
  CmsSigner signer = [](std::span<const CodeDirectory>) -> Result<Bytes> {
    return sign_fail(CodeSignError::Cms{"no key"});
  };
  auto sb = build_signature_superblob(in, signer, 16384);
  ASSERT_FALSE(sb);
  // The text is that of the signer's own error, with nothing added by the builder.
  EXPECT_EQ(sb.error().text(), "CMS signing error: no key");
}

}  // namespace
}  // namespace zovazizor::signing
