/*
 * Builds property lists, has the openssl command line wrap them in CMS with the test keys, and
 * checks what decode_provisioning_profile makes of the DER. Most cases edit a copy of
 * base_profile, write it to in.plist in a scratch directory, sign it there and read the result
 * back as bytes. The file names are reused, so a profile has to be read back before the next one
 * is made.
 */
#include "signing/codesign/provisioning_profile.hpp"

#include <gtest/gtest.h>

#include "base/plist.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/signing_test_env.hpp"

namespace zovazizor::signing {
namespace {

using namespace testing;

// A profile as the developer services hand it out: the property list signed
// with `openssl cms -sign -nodetach`.
Bytes sign_in_plist(const ScratchDir& dir, const std::string& extra = "-nodetach");

Bytes make_profile(const ScratchDir& dir, const plist::Dict& content, bool binary = false,
                   const std::string& extra = "-nodetach") {
  const plist::Value v(content);
  if (binary) {
    write_bytes(dir.path / "in.plist", plist::to_binary(v).value());
  } else {
    const std::string xml = plist::to_xml(v).value();
    write_bytes(dir.path / "in.plist", Bytes(xml.begin(), xml.end()));
  }
  return sign_in_plist(dir, extra);
}

// Signs whatever "in.plist" holds.
Bytes sign_in_plist(const ScratchDir& dir, const std::string& extra) {
  const auto& pki = TestPki::get();
  // A failed openssl run is reported with EXPECT, which does not stop the function. Removing the
  // old output keeps the bytes of an earlier case from being read as this one's.
  fs::remove(dir.path / "out.der");
  // The -nocerts option leaves out the signer's certificate but not those given by -certfile, so
  // the intermediate has to be dropped here for the set to be empty.
  const std::string certfile =
      extra.find("nocerts") == std::string::npos ? " -certfile " + q(pki.inter_cert) : "";
  // With -binary openssl does no line-ending translation, so a binary list comes through byte for
  // byte. Without -nodetach the signature is detached and the SignedData carries no content.
  EXPECT_EQ(0, run("openssl cms -sign -binary " + extra + " -in " + q(dir.path / "in.plist") +
                   " -signer " + q(pki.leaf_cert) + " -inkey " + q(pki.leaf_key) + certfile +
                   " -outform DER -out " + q(dir.path / "out.der")));
  return read_bytes(dir.path / "out.der");
}

// The team and the prefix differ so that a test can tell which one was used. The expiration date
// is the clock's epoch, so the successful decodes also show that a long expired profile is
// accepted.
plist::Dict base_profile() {
  return plist::Dict{
      {"AppIDName", "Example"},
      {"ApplicationIdentifierPrefix", plist::Array{"PREFIX0001"}},
      {"Entitlements", plist::Dict{{"application-identifier", "TEAM123456.one.example"},
                                   {"get-task-allow", true},
                                   {"keychain-access-groups", plist::Array{"TEAM123456.*"}}}},
      {"ExpirationDate", plist::Date{std::chrono::system_clock::time_point{}}},
      {"TeamIdentifier", plist::Array{"TEAM123456"}},
  };
}

// Needs a failed result, since error() is read straight away. A property list error becomes a
// fixed mark, so its wording is not pinned.
std::string profile_error(const Result<DecodedProfile>& r) {
  const auto* e = code_sign_error(r.error());
  if (!e) return "(no CodeSignError)";
  if (const auto* p = e->get<CodeSignError::ProvisioningProfile>()) return p->message;
  if (e->get<CodeSignError::Plist>()) return "(plist)";
  return "(other)";
}

TEST(ProvisioningProfile, DecodesTeamEntitlementsAndCertificates) {
  ScratchDir dir;
  for (bool binary : {false, true}) {
    const Bytes der = make_profile(dir, base_profile(), binary);
    auto p = decode_provisioning_profile(der);
    ASSERT_TRUE(p) << p.error().one_line();
    EXPECT_EQ(p->team_id, "TEAM123456");
    EXPECT_EQ(p->entitlements, *base_profile().get_dict("Entitlements"));
    EXPECT_EQ(p->plist, base_profile());
    // The signer's certificate and the one from -certfile, as DER.
    ASSERT_EQ(p->certificates.size(), 2u);
    // 0x30 is the DER tag of a SEQUENCE, with which an X.509 certificate starts.
    for (const auto& c : p->certificates) EXPECT_EQ(c.at(0), 0x30);
  }
}

// Profiles come from Apple as they are: a repeated key keeps its last value.
TEST(ProvisioningProfile, ARepeatedKeyKeepsItsLastValue) {
  ScratchDir dir;
  // Written by hand to hold TeamIdentifier twice. Entitlements is there because decoding refuses a
  // profile without it.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>TeamIdentifier</key><array><string>OLDTEAM001</string></array>"
      "<key>Entitlements</key><dict><key>get-task-allow</key><true/></dict>"
      "<key>TeamIdentifier</key><array><string>TEAM123456</string></array>"
      "</dict></plist>";
  write_bytes(dir.path / "in.plist", Bytes(xml.begin(), xml.end()));
  auto p = decode_provisioning_profile(sign_in_plist(dir));
  ASSERT_TRUE(p) << p.error().one_line();
  EXPECT_EQ(p->team_id, "TEAM123456");
}

TEST(ProvisioningProfile, TeamIdentifierFallsBackToThePrefix) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::optional<plist::Value> team;
    std::string want;
  };
  // An unusable TeamIdentifier falls back to the prefix. With 5 before LATER the result is
  // PREFIX0001: the first element alone decides, and the string after it is not tried.
  const Case cases[] = {
      {"empty array", plist::Value(plist::Array{}), "PREFIX0001"},
      {"first not a string", plist::Value(plist::Array{plist::Value(5), "LATER"}), "PREFIX0001"},
      {"not an array", plist::Value("TEAM123456"), "PREFIX0001"},
      {"absent", std::nullopt, "PREFIX0001"},
      {"both present and different", plist::Value(plist::Array{"OTHERTEAM1"}), "OTHERTEAM1"},
  };
  for (const auto& c : cases) {
    plist::Dict d = base_profile();
    d.erase("TeamIdentifier");
    if (c.team) d.set("TeamIdentifier", *c.team);
    auto p = decode_provisioning_profile(make_profile(dir, d));
    ASSERT_TRUE(p) << c.name << ": " << p.error().one_line();
    EXPECT_EQ(p->team_id, c.want) << c.name;
  }
}

TEST(ProvisioningProfile, RefusalsInCheckOrder) {
  ScratchDir dir;
  plist::Dict no_team = base_profile();
  no_team.erase("TeamIdentifier");
  no_team.set("ApplicationIdentifierPrefix", plist::Array{});
  plist::Dict ents_array = base_profile();
  ents_array.set("Entitlements", plist::Array{"x"});
  plist::Dict no_ents = base_profile();
  // ApplicationIdentifierPrefix still gives PREFIX0001, so the team is found and the missing
  // Entitlements is what gets reported.
  no_ents.erase("Entitlements");
  no_ents.erase("TeamIdentifier");  // the team check comes first

  EXPECT_EQ(profile_error(decode_provisioning_profile(make_profile(dir, no_team))),
            "profile is missing TeamIdentifier/ApplicationIdentifierPrefix");
  EXPECT_EQ(profile_error(decode_provisioning_profile(make_profile(dir, ents_array))),
            "profile is missing Entitlements dictionary");
  EXPECT_EQ(profile_error(decode_provisioning_profile(make_profile(dir, no_ents))),
            "profile is missing Entitlements dictionary");
  EXPECT_EQ(
      profile_error(decode_provisioning_profile(make_profile(dir, base_profile(), false, ""))),
      "CMS SignedData has no embedded plist");

  const Bytes garbage{'n', 'o', 't', ' ', 'c', 'm', 's'};
  // rfind with position 0 gives 0 exactly when the message starts with the prefix. The rest of the
  // text is left open.
  EXPECT_EQ(profile_error(decode_provisioning_profile(garbage))
                .rfind("failed to decode CMS ContentInfo: ", 0),
            0u);
  EXPECT_EQ(
      profile_error(decode_provisioning_profile({})).rfind("failed to decode CMS ContentInfo: ", 0),
      0u);

  // A ContentInfo of type id-data.
  write_bytes(dir.path / "d.txt", Bytes{'h', 'i'});
  ASSERT_EQ(0, run("openssl cms -data_create -binary -in " + q(dir.path / "d.txt") +
                   " -outform DER -out " + q(dir.path / "data.der")));
  EXPECT_EQ(profile_error(decode_provisioning_profile(read_bytes(dir.path / "data.der"))),
            "CMS ContentInfo is not SignedData");

  // signedData type, content not a SignedData: 30 0F 06 09 <signedData> A0 02 05 00.
  const Bytes broken{0x30, 0x0f, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                     0x0d, 0x01, 0x07, 0x02, 0xa0, 0x02, 0x05, 0x00};
  // The outer length 0F is 15: 11 bytes for the type and 4 for A0 02 05 00. The ContentInfo
  // therefore parses, and the failure comes from the NULL found where the SignedData SEQUENCE
  // belongs.
  EXPECT_EQ(profile_error(decode_provisioning_profile(broken))
                .rfind("failed to decode CMS SignedData: ", 0),
            0u);

  // Content that is no property list, and a list that is no dictionary.
  write_bytes(dir.path / "in.plist", Bytes{'<', 'x', '>'});
  ASSERT_EQ(0, run("openssl cms -sign -binary -nodetach -in " + q(dir.path / "in.plist") +
                   " -signer " + q(TestPki::get().leaf_cert) + " -inkey " +
                   q(TestPki::get().leaf_key) + " -outform DER -out " + q(dir.path / "bad.der")));
  EXPECT_EQ(profile_error(decode_provisioning_profile(read_bytes(dir.path / "bad.der"))),
            "(plist)");
  // An array is a valid property list, so parsing succeeds and the type check after it refuses.
  const std::string arr = plist::to_xml(plist::Value(plist::Array{"a"})).value();
  write_bytes(dir.path / "in.plist", Bytes(arr.begin(), arr.end()));
  ASSERT_EQ(0, run("openssl cms -sign -binary -nodetach -in " + q(dir.path / "in.plist") +
                   " -signer " + q(TestPki::get().leaf_cert) + " -inkey " +
                   q(TestPki::get().leaf_key) + " -outform DER -out " + q(dir.path / "arr.der")));
  EXPECT_EQ(profile_error(decode_provisioning_profile(read_bytes(dir.path / "arr.der"))),
            "embedded plist is not a dictionary");
}

TEST(ProvisioningProfile, NoCertificateSetGivesAnEmptyList) {
  ScratchDir dir;
  // The word nocerts in the options also makes sign_in_plist drop -certfile, so no certificate
  // gets in. That is not an error: decoding succeeds.
  auto p =
      decode_provisioning_profile(make_profile(dir, base_profile(), false, "-nodetach -nocerts"));
  ASSERT_TRUE(p) << p.error().one_line();
  EXPECT_TRUE(p->certificates.empty());
}

}  // namespace
}  // namespace zovazizor::signing
