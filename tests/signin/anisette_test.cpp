/*
 * Checks the anisette identity and what is derived from it: its identifiers, its stored
 * property-list form, the request headers and the parsing of the client info answer. Most cases
 * start from one fixed identity of the bytes 0 to 15, so the derived texts can be written out as
 * literals, and the same literals return in the header tests. Encoding and decoding are tested
 * against each other and also apart, with dictionaries built by hand in XML and binary form. No
 * server or event loop takes part.
 */
#include "signin/anisette.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/plist.hpp"

namespace zovazizor::signin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Bytes that count up from 0 make each position visible in the derived texts, so a swapped or
// skipped byte changes the expected literal. adi_pb keeps its default; tests that need it set or
// cleared do so themselves.
AnisetteState counting_state() {
  AnisetteState s;
  for (int i = 0; i < 16; ++i) s.keychain_identifier[i] = static_cast<std::uint8_t>(i);
  return s;
}

// The device id is the 16 bytes as they are, in UUID layout; the local user
// id is their SHA-256 in lower-case hex.
TEST(AnisetteState, DerivedIdentifiers) {
  AnisetteState s = counting_state();
  // Dashes follow bytes 4, 6, 8 and 10, and the bytes stay in order. A little-endian GUID layout
  // would begin with 03020100 instead.
  EXPECT_EQ(s.device_id(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(s.local_user_id(), "be45cb2605bf36bebde684841a28f0fd43c69850a3dce5fedba69928ee3a8991");

  AnisetteState high;
  // 0xAB has its top bit set and a letter in both digits, so it also shows that the hex is lower
  // case and that a byte of 0x80 or more still gives exactly two digits.
  high.keychain_identifier.fill(0xAB);
  // No version or variant bits are forced into the text.
  EXPECT_EQ(high.device_id(), "abababab-abab-abab-abab-abababababab");
}

TEST(AnisetteState, CreateMakesAFreshUnprovisionedIdentity) {
  AnisetteState a = AnisetteState::create();
  AnisetteState b = AnisetteState::create();
  // A constant identifier, or one made once and kept for the process, would fail here.
  EXPECT_NE(a.keychain_identifier, b.keychain_identifier);
  EXPECT_FALSE(a.adi_pb);
}

// Both keys are always written, as the reader requires both: an identity
// not provisioned yet is stored with an empty "adi_pb" and reads back.
TEST(AnisetteState, StoredFormAlwaysHoldsBothKeys) {
  AnisetteState s = counting_state();
  // Makes the missing value explicit, so the test does not lean on the default of counting_state.
  s.adi_pb.reset();
  const std::string xml = encode_anisette_state(s).value();
  const auto root = plist::parse(xml).value();
  std::vector<std::string> keys;
  // The dictionary is walked in its own order, so the comparison below fixes the order of the keys
  // as well as their presence. By the alphabet adi_pb would come first, so a dictionary that
  // sorted its keys would fail.
  for (const auto& [k, v] : *root.dict()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"keychain_identifier", "adi_pb"}));
  auto back = decode_anisette_state(std::vector<std::uint8_t>(xml.begin(), xml.end()));
  ASSERT_TRUE(back) << back.error().full_text();
  // Only the identifier is compared: the missing adi_pb was written as an empty one, and the test
  // leaves open whether it reads back as absent or as empty.
  EXPECT_EQ(back->keychain_identifier, s.keychain_identifier);
}

TEST(AnisetteState, StoredFormRoundTripsAndIsStrict) {
  AnisetteState s = counting_state();
  s.adi_pb = std::vector<std::uint8_t>{9, 8, 7};
  std::string xml = encode_anisette_state(s).value();
  // Searches the text itself, so the written order is checked without the parser in between.
  EXPECT_LT(xml.find("keychain_identifier"), xml.find("adi_pb"));
  std::vector<std::uint8_t> bytes(xml.begin(), xml.end());
  auto back = decode_anisette_state(bytes);
  ASSERT_TRUE(back) << back.error().full_text();
  // Compares the whole state, so adi_pb must come back byte for byte too.
  EXPECT_EQ(*back, s);

  // The decoder takes raw bytes and must accept a binary property list as well as XML. This one
  // also holds an unknown key and has the two known keys in reverse order; neither may matter.
  auto bin = plist::to_binary(plist::Value(plist::Dict{
                                  {"extra", 1},
                                  {"adi_pb", plist::Data{1}},
                                  {"keychain_identifier", plist::Data(16, 0x11)},
                              }))
                 .value();
  auto from_binary = decode_anisette_state(bin);
  ASSERT_TRUE(from_binary) << from_binary.error().full_text();
  EXPECT_EQ(from_binary->keychain_identifier[0], 0x11);

  struct Case {
    const char* name;
    plist::Dict dict;
  };
  // Each dictionary breaks one rule: both keys present, the identifier stored as data, and exactly
  // 16 bytes of it. The text case holds 16 characters, so its length is right and only its type
  // can cause the refusal. Data(15, 1) is fifteen bytes of value 1, while Data{1} is a single
  // byte.
  for (auto& k : std::vector<Case>{
           {"no adi_pb", {{"keychain_identifier", plist::Data(16, 1)}}},
           {"no identifier", {{"adi_pb", plist::Data{1}}}},
           {"short identifier",
            {{"keychain_identifier", plist::Data(15, 1)}, {"adi_pb", plist::Data{1}}}},
           {"identifier as text",
            {{"keychain_identifier", "0123456789abcdef"}, {"adi_pb", plist::Data{1}}}},
       }) {
    // Written by the real encoder, so the text is a well-formed property list and the refusal must
    // come from the decoder's own checks.
    std::string text = plist::to_xml(plist::Value(k.dict)).value();
    EXPECT_FALSE(decode_anisette_state(std::vector<std::uint8_t>(text.begin(), text.end())))
        << k.name;
  }
  // Bytes that are no property list at all must come back as an error value, not as an exception
  // or a default identity.
  std::string junk = "not a plist";
  EXPECT_FALSE(decode_anisette_state(std::vector<std::uint8_t>(junk.begin(), junk.end())));
}

TEST(AnisetteHeaders, ExactlyTheThreeHeaders) {
  // routing_info, client_info and local_user_id are filled on purpose: their absence from the
  // result then comes from the choice of headers and not from empty fields.
  AnisetteData d{.machine_id = "M",
                 .one_time_password = "OTP",
                 .routing_info = "17106176",
                 .client_info = "<x>",
                 .device_id = "00010203-0405-0607-0809-0a0b0c0d0e0f",
                 .local_user_id = "ab"};
  // The two names differ only by the ending -M and are easy to swap: the one-time password goes
  // under X-Apple-I-MD and the machine id under X-Apple-I-MD-M. ElementsAre fixes the order and
  // allows no further header.
  EXPECT_THAT(anisette_headers_for(d),
              ElementsAre(Pair("X-Apple-I-MD", "OTP"), Pair("X-Apple-I-MD-M", "M"),
                          Pair("X-Mme-Device-Id", "00010203-0405-0607-0809-0a0b0c0d0e0f")));
  auto map = anisette_header_map(d);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 3u);
  for (const char* absent : {"X-Apple-I-MD-RINFO", "X-Apple-I-MD-LU", "X-Mme-Client-Info"})
    EXPECT_FALSE(map->contains(absent)) << absent;

  // A line feed would end the header line in the middle of the value, so building the map must
  // fail instead of passing it on. This is why the map comes as a result that can hold an error.
  d.one_time_password = "bad\nvalue";
  EXPECT_FALSE(anisette_header_map(d));
}

TEST(AnisetteHeaders, ProvisioningRequestHeaders) {
  // No adi_pb was given to this state, so both headers must come from the identifier alone. Their
  // values are the literals of DerivedIdentifiers above.
  auto h = anisette_request_headers(counting_state());
  ASSERT_TRUE(h);
  EXPECT_THAT(h->items(),
              ElementsAre(Pair("X-Apple-I-MD-LU",
                               "be45cb2605bf36bebde684841a28f0fd43c69850a3dce5fedba69928ee3a8991"),
                          Pair("X-Mme-Device-Id", "00010203-0405-0607-0809-0a0b0c0d0e0f")));
}

TEST(AnisetteClientInfo, Parsing) {
  struct Case {
    const char* json;
    std::optional<AnisetteClientInfo> expected;
  };
  // Two shapes are accepted: an object with both fields as strings, in either order and with
  // unknown fields beside them, and an array of exactly two strings, client info first. A repeated
  // key is refused, even though the first "ci" was good, so neither copy wins silently.
  std::vector<Case> cases = {
      {R"({"client_info":"ci","user_agent":"ua"})", AnisetteClientInfo{"ci", "ua"}},
      {R"({"user_agent":"ua","other":[1,2],"client_info":"ci"})", AnisetteClientInfo{"ci", "ua"}},
      {R"(["ci","ua"])", AnisetteClientInfo{"ci", "ua"}},
      {R"({"client_info":"ci"})", std::nullopt},
      {R"({"client_info":"ci","user_agent":5})", std::nullopt},
      {R"({"client_info":"ci","user_agent":"ua","client_info":"again"})", std::nullopt},
      {R"(["ci"])", std::nullopt},
      {R"(["ci","ua","more"])", std::nullopt},
      {R"("ci")", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& k : cases) {
    auto r = parse_anisette_client_info(k.json);
    // Compares success with expectation first; the values are compared below only when both exist,
    // so neither side is dereferenced while empty.
    EXPECT_EQ(r.has_value(), k.expected.has_value()) << k.json;
    if (r && k.expected) {
      EXPECT_EQ(*r, *k.expected) << k.json;
    }
  }
}

}  // namespace
}  // namespace zovazizor::signin
