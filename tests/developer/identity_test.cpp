/*
 * Checks how a signing identity is obtained: a private key per email from the secret store, then a
 * matching certificate from the team's list, or else a new certificate request. The tests drive
 * that path against a fake developer service and an in-memory store, which share their state
 * across calls within a test, so a second call meets what the first one left. Much of the file
 * concerns a full team: which certificates a policy may revoke, how often the request is repeated,
 * and when the call must end without revoking anything. Smaller tests cover the form of the
 * request, the platform filter, the reading of records and the chooser.
 */
#include "developer/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "developer/certificates.hpp"
#include "developer/csr.hpp"
#include "fakes/co_run.hpp"
#include "fakes/dev_session.hpp"
#include "fakes/fake_devservices.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/certificate_chooser.hpp"

namespace zovazizor::developer {
namespace {

using fakes::FakeDeveloperServices;
using signin::SideloadError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Fault = FakeDeveloperServices::Fault;

// Also the machine name by which the chooser recognises the program's own certificates. fill_team
// uses it for the records that the chooser should offer.
constexpr const char* kMachine = "Tolvo Zovazedez";
constexpr const char* kEmail = "ana@example.com";

// Returns standard output only. The exit status is dropped and a command that cannot be started
// gives an empty string, so callers have to check the text. Where a tool reports on standard
// error, the command itself needs 2>&1.
std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Pins the request down to its size, line ends and subject, not just to being readable by openssl.
// The same key has to give the same text again, so nothing random or time-dependent may enter the
// request.
TEST(CertificateRequest, FormAcceptedByOpenssl) {
  EvpPkeyPtr key(EVP_RSA_gen(2048));
  auto pem = generate_csr(key.get());
  ASSERT_TRUE(pem) << pem.error().full_text();
  // The 665 bytes of DER become 888 base64 characters, which fill 14 lines of up to 64. With two
  // bytes of CR LF per line that is 916, and the BEGIN and END lines add 37 and 35, giving 988.
  EXPECT_EQ(pem->size(), 988u);
  EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE REQUEST-----\r\n"));
  EXPECT_TRUE(pem->ends_with("-----END CERTIFICATE REQUEST-----\r\n"));
  for (std::size_t i = 0; i < pem->size(); ++i)
    if ((*pem)[i] == '\n') {
      ASSERT_EQ((*pem)[i - 1], '\r') << "bare LF at " << i;
    }

  testing::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // openssl opens it.
  std::ofstream(dir / "req.pem", std::ios::binary) << *pem;
  const std::string file = (dir / "req.pem").string();
  EXPECT_THAT(run_command("openssl req -in '" + file + "' -verify -noout 2>&1"),
              HasSubstr("verify OK"));
  EXPECT_EQ(run_command("openssl req -in '" + file + "' -outform DER | wc -c"), "665\n");
  const std::string parsed = run_command("openssl asn1parse -in '" + file + "'");
  std::vector<std::string> utf8;
  // Each string value in the asn1parse output follows the next colon after UTF8STRING and runs to
  // the end of the line, so "UTF8STRING        :STATE" yields "STATE". The ++at moves past the
  // current hit; without it the loop would find the same one for ever.
  for (std::size_t at = 0; (at = parsed.find("UTF8STRING", at)) != std::string::npos; ++at)
    utf8.push_back(
        parsed.substr(parsed.find(':', at) + 1, parsed.find('\n', at) - parsed.find(':', at) - 1));
  // The subject is fixed text, compared in order and exactly as spelled here.
  EXPECT_THAT(utf8, ElementsAre("US", "STATE", "LOCAL", "ORGNIZATION", "CN"));
  // The attributes field, tagged 0, must be present in a request even when it is empty. The next
  // check makes sure that no extension request was put into it.
  EXPECT_THAT(parsed, HasSubstr("cont [ 0 ]"));
  EXPECT_THAT(parsed, ::testing::Not(HasSubstr("Extension Request")));

  // One key, one text; another key, another text.
  EXPECT_EQ(*generate_csr(key.get()), *pem);
  EvpPkeyPtr other(EVP_RSA_gen(2048));
  EXPECT_NE(*generate_csr(other.get()), *pem);
}

// The certificate's own platform decides if it is set, and the platform of its type is only a
// fallback: "tvos" with type "ios" is dropped, while no platform with type "IOS" is kept. With
// neither, the certificate is kept. Case is ignored for ASCII letters only, so a dotted capital İ
// does not match, and a trailing space is not trimmed.
TEST(IosCertificateFilter, Table) {
  auto cert = [](std::optional<std::string> platform, std::optional<std::string> type_platform) {
    DevelopmentCertificate c;
    c.certificate_platform = std::move(platform);
    // The type is set only when a platform for it is given, so the row with two empty values also
    // covers a certificate without any type.
    if (type_platform) c.certificate_type = CertificateType{.platform = type_platform};
    return c;
  };
  struct Case {
    std::optional<std::string> platform, type_platform;
    bool kept;
  };
  const Case cases[] = {{"ios", {}, true},      {"IOS", {}, true},  {"iOS", {}, true},
                        {"tvos", "ios", false}, {{}, "IOS", true},  {{}, "watchos", false},
                        {{}, {}, true},         {"İOS", {}, false}, {"ios ", {}, false}};
  for (const auto& c : cases)
    EXPECT_EQ(is_ios_certificate(cert(c.platform, c.type_platform)), c.kept)
        << c.platform.value_or("-") << " / " << c.type_platform.value_or("-");
}

// Holds everything that one identity call works on: the fake service with one team, a session to
// it, a key store in memory, and a clock that tests can move. Within a test these persist, so
// tests that repeat a scenario use a new email for each round to get a new key.
class SigningIdentity : public ::testing::Test {
 protected:
  SigningIdentity() : fake(fakes::TestCa::shared(), fakes::test_developer_account()) {
    fake.add_team(plist::Dict{{"teamId", "TEAM123456"}, {"name", "Ana Example"}});
    session.emplace(fakes::make_developer_session(io, fake, fakes::TestCa::shared()));
    store = std::make_shared<signin::KeyringStorage>(
        "one.tolvo.zovazizor", std::make_shared<platform::MemorySecretStore>());
  }
  // The session is gone before the problems are read, so the list covers all that the fake noted
  // while serving it.
  ~SigningIdentity() override {
    session.reset();
    EXPECT_THAT(fake.problems(), IsEmpty());
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fakes::co_run(io, std::move(task));
  }
  // Runs the function under test with the fixture's state. By default a full team leads to the
  // chooser, which offers only certificates made by this program.
  Result<CertificateIdentity> identity(
      std::string email = kEmail,
      MaxCertsPolicy policy = MaxCertsPolicy::ask(signin::zovazizor_certificate_serials)) {
    return run(get_or_create_cert_identity(kMachine, email, *store, *session, team, policy, clock));
  }
  // Returns the text after "developer: ", whose 11 characters account for the offset.
  std::vector<std::string> logged(const log::Capture& c) {
    std::vector<std::string> out;
    for (const auto& l : c.lines())
      if (auto at = l.find("developer: "); at != std::string::npos)
        out.push_back(l.substr(at + 11));
    return out;
  }
  // Reads the store directly, past the code under test. A missing entry gives an empty vector; the
  // read itself is expected to succeed, since its result is dereferenced unchecked.
  std::vector<std::uint8_t> stored_key(const std::string& email = kEmail) {
    return run(store->retrieve_data(signing_key_entry_name(email)))
        ->value_or(std::vector<std::uint8_t>{});
  }
  // Counts from the creation of the fake, not from the last call. Tests with several rounds
  // subtract an earlier count.
  int count(const std::string& action) {
    int n = 0;
    for (const auto& a : fake.actions()) n += a == action;
    return n;
  }

  boost::asio::io_context io;
  FakeDeveloperServices fake;
  std::optional<signin::DeveloperSession> session;
  std::shared_ptr<signin::KeyringStorage> store;
  DeveloperTeam team{.team_id = "TEAM123456"};
  // Starts at the present time because the fake's certificates are dated by the real clock.
  ManualClock clock{std::chrono::system_clock::now()};
};

// Submissions are the measure of reuse: one after the first call, still one after the second, and
// two once an email in another letter case has led to a key of its own.
TEST_F(SigningIdentity, FirstRunMakesAKeyAndACertificateTheSecondReusesThem) {
  EXPECT_EQ(signing_key_entry_name(kEmail).size(), 68u);
  log::Capture first_log;
  auto first = identity();
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(fake.submissions(), 1);
  EXPECT_EQ(first->machine_name, kMachine);
  EXPECT_EQ(first->machine_id.size(), 36u);
  EXPECT_THAT(logged(first_log),
              ElementsAre("Requesting new certificate", "Successfully obtained certificate"));
  const auto key = stored_key();
  ASSERT_FALSE(key.empty());
  // The identity must carry exactly the stored bytes; otherwise a later run would load a key that
  // does not belong to this certificate.
  EXPECT_EQ(first->private_key_pkcs8_der(), key);

  log::Capture second_log;
  auto second = identity();
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(fake.submissions(), 1);
  EXPECT_EQ(second->certificate_der(), first->certificate_der());
  EXPECT_THAT(logged(second_log),
              ElementsAre("Using existing private key from storage", "Found matching certificate"));

  // Another letter case is another Apple ID entry, so another key.
  auto upper = identity("Ana@example.com");
  ASSERT_TRUE(upper) << upper.error().full_text();
  EXPECT_NE(stored_key("Ana@example.com"), key);
  EXPECT_EQ(fake.submissions(), 2);
}

TEST_F(SigningIdentity, RecordsThatMustNotBeReused) {
  ASSERT_TRUE(identity());  // stores the key; the team now holds our certificate
  // A copy taken before the revocation, which serves as the pattern for the planted records.
  const auto ours = fake.certificates("TEAM123456").at(0);
  // Leaves room for four planted records and a new certificate, so a refusal for lack of space
  // cannot blur the result.
  fake.set_certificate_limit("TEAM123456", 10);
  // Only look-alikes of our certificate are left.
  ASSERT_TRUE(run(revoke_development_cert(*session, team, *ours.get_string("serialNumber"))));
  // Plants a copy of our certificate with one trait removed or altered, so each record shows that
  // this trait alone rules out reuse. The serial number takes the current size of the list,
  // PLANTED0 for the first, which keeps the records distinct.
  auto planted = [&](const char* key_to_drop, std::optional<plist::Dict::Item> change) {
    plist::Dict c = ours;
    c.set("serialNumber", "PLANTED" + std::to_string(fake.certificates("TEAM123456").size()));
    if (key_to_drop) c.erase(key_to_drop);
    if (change) c.set(change->first, change->second);
    fake.plant_certificate("TEAM123456", c);
  };
  planted(nullptr, plist::Dict::Item{"machineName", "Other Computer"});
  planted("machineId", std::nullopt);
  planted("certContent", std::nullopt);
  planted(nullptr, plist::Dict::Item{"certificatePlatform", "tvos"});

  auto r = identity();
  ASSERT_TRUE(r) << r.error().full_text();
  // One submission made the original and one was needed now. Had a look-alike been accepted, the
  // count would still be 1.
  EXPECT_EQ(fake.submissions(), 2) << "none of the look-alikes was reused";
}

TEST_F(SigningIdentity, AnUndecodableRecordDoesNotHideALaterMatch) {
  ASSERT_TRUE(identity());
  const auto ours = fake.certificates("TEAM123456").at(0);
  fake.set_certificate_limit("TEAM123456", 10);
  ASSERT_TRUE(run(revoke_development_cert(*session, team, *ours.get_string("serialNumber"))));
  plist::Dict broken = ours;
  broken.set("serialNumber", "BROKEN");
  // Four bytes are too few for a certificate, so decoding fails while the rest of the record looks
  // like ours.
  broken.set("certContent", plist::Data{0x30, 0x03, 0x02, 0x01});
  // The broken record has to come before the good one. In the other order the match could be found
  // first, and the test would not show that the search goes on after an error.
  fake.plant_certificate("TEAM123456", broken);
  fake.plant_certificate("TEAM123456", ours);

  log::Capture capture;
  auto r = identity();
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(fake.submissions(), 1);
  auto lines = logged(capture);
  // Index 0 is the line about the stored key, so the decoding failure is logged next and the match
  // comes last.
  EXPECT_THAT(lines.at(1), ::testing::StartsWith("Failed to check for matching certificate: "));
  EXPECT_EQ(lines.back(), "Found matching certificate");
}

TEST_F(SigningIdentity, AnExpiredCertificateIsNotReused) {
  ASSERT_TRUE(identity());
  // Moves only the program's clock, by 400 days, past the end of the certificate. The fake still
  // lists it, so it is the program that has to turn it down and submit a second request.
  clock.set_system(clock.system_now() + std::chrono::hours(24 * 400));
  fake.set_certificate_limit("TEAM123456", 10);
  auto r = identity();
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(fake.submissions(), 2);
}

// A key that does not decode is kept as it is (its certificates may still
// be Apple's to list) and the call ends as for a store that cannot be read.
TEST_F(SigningIdentity, AnUndecodableStoredKeyIsLeftAndEndsTheCall) {
  const std::vector<std::uint8_t> broken{1, 2, 3};
  ASSERT_TRUE(run(store->store_data(signing_key_entry_name(kEmail), broken)));
  log::Capture capture;
  auto r = identity();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<CredentialError>(), nullptr) << r.error().full_text();
  EXPECT_EQ(stored_key(), broken);
  // The function that only prepares the key follows the same rule: it fails and leaves the stored
  // bytes alone instead of writing a new key over them.
  EXPECT_FALSE(run(ensure_signing_key(kEmail, *store)));
  EXPECT_EQ(stored_key(), broken);
  // The key is settled before the service is asked anything, so a bad key costs no request.
  EXPECT_THAT(fake.actions(), IsEmpty());
  bool error_line = false;
  for (const auto& l : capture.lines())
    error_line |= l.find("ERROR developer: Stored private key") != std::string::npos;
  EXPECT_TRUE(error_line);
}

TEST_F(SigningIdentity, AFailingStoreReadEndsTheCall) {
  auto failing = std::make_shared<platform::MemorySecretStore>();
  // The test keeps its own pointer to the backend so that it can switch the failure on after the
  // store has been built around it.
  store = std::make_shared<signin::KeyringStorage>("one.tolvo.zovazizor", failing);
  failing->fail_all("keyring locked");
  EXPECT_FALSE(identity());
  // A store that cannot be read is not the same as a store without a key. If it were treated so, a
  // new key would be made and a certificate requested for it.
  EXPECT_THAT(fake.actions(), IsEmpty());
}

// Fills the team to its limit with another computer's certificates and one
// of the program's own from an older key.
void fill_team(FakeDeveloperServices& fake, int own) {
  // Plants two records with serial numbers 5E0 and 5E1, of which the first `own` carry this
  // program's machine name. With own = 1, 5E0 is the program's and 5E1 the laptop's; with 0 or 2
  // both are of one kind.
  for (int i = 0; i < 2; ++i) {
    // The key is new and lives only for this turn of the loop, so these certificates cannot match
    // a key in the store.
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    const bool ours = i < own;
    fake.plant_certificate(
        "TEAM123456",
        plist::Dict{{"name", ours ? "Old" : "Laptop"},
                    {"certificateId", "OLD" + std::to_string(i)},
                    {"serialNumber", "5E" + std::to_string(i)},
                    {"machineId", "0F8FAD5B-D9CB-469F-A165-70867728950" + std::to_string(i)},
                    {"machineName", ours ? kMachine : "Ana's Laptop"},
                    {"certContent",
                     plist::Value(FakeDeveloperServices::issue_certificate(
                         key.get(), "TEAM123456",
                         std::chrono::system_clock::now() + std::chrono::hours(99), 90 + i))},
                    {"certificatePlatform", "ios"}});
  }
}

// A listing that failed gives no ground to ask for a certificate: the call
// ends with that failure and nothing is submitted or revoked. Listed, the
// certificate of this computer's key is reused as before.
TEST_F(SigningIdentity, AFailedListingEndsTheCallAndRevokesNothing) {
  ASSERT_TRUE(identity());
  fill_team(fake, 1);
  // Our certificate and the two planted ones fill the team exactly. Any request sent by mistake
  // would be refused and could lead on to a revocation, which the checks below would notice.
  fake.set_certificate_limit("TEAM123456", 3);
  for (auto kind : {Fault::Kind::Status, Fault::Kind::Drop}) {
    // The fault applies once, so each round fails at its first listing and the call after the loop
    // gets a proper list again.
    fake.set_fault("listAllDevelopmentCerts", Fault{.kind = kind, .status = 503, .times = 1});
    const auto submitted = fake.submissions();
    auto r = identity();
    ASSERT_FALSE(r);
    EXPECT_EQ(fake.submissions(), submitted);
    EXPECT_EQ(count("revokeDevelopmentCert"), 0);
    EXPECT_EQ(fake.certificates("TEAM123456").size(), 3u);
  }
  auto again = identity();
  ASSERT_TRUE(again) << again.error().full_text();
  // Still the single submission from the start: the certificate was there all along and is found
  // as soon as the list can be read.
  EXPECT_EQ(fake.submissions(), 1);
}

// The team is full and a certificate that may be this computer's is among
// the program's own, though not one it can reuse, and last in the list:
// neither the chooser nor the last-one policy revokes it. It may be ours when
// it holds our key (Apple listed it without its machine id), or when Apple
// listed it without content or with content that does not decode: revoking
// it could stop every app signed here.
TEST_F(SigningIdentity, ACertificateThatMayBeOursIsNeverRevoked) {
  struct Case {
    const char* name;
    std::function<void(plist::Dict&)> change;
  };
  const Case cases[] = {
      {"our key, no machine id", [](plist::Dict& c) { c.erase("machineId"); }},
      {"no content", [](plist::Dict& c) { c.erase("certContent"); }},
      {"content that does not decode",
       [](plist::Dict& c) {
         c.set("certContent", plist::Data{0x30, 0x03, 0x02, 0x01});
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    for (bool ask : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ask ? ", ask" : ", revoke last"));
      // A new email in each round means a new key, so no earlier certificate can be reused.
      const std::string email = "ana" + std::to_string(round++) + "@example.com";
      // Each round starts from an empty team.
      for (const auto& listed : fake.certificates("TEAM123456"))
        ASSERT_TRUE(
            run(revoke_development_cert(*session, team, *listed.get_string("serialNumber"))));
      // The limit is raised for the set-up, so that the round's own certificate is issued without
      // a refusal, and lowered again before the call under test.
      fake.set_certificate_limit("TEAM123456", 10);
      ASSERT_TRUE(identity(email));
      plist::Dict ours = fake.certificates("TEAM123456").back();
      const std::string serial = *ours.get_string("serialNumber");
      ASSERT_TRUE(run(revoke_development_cert(*session, team, serial)));
      fill_team(fake, 1);
      c.change(ours);
      // Planted last on purpose, because a policy that simply takes the last entry would revoke
      // exactly this one.
      fake.plant_certificate("TEAM123456", ours);
      fake.set_certificate_limit("TEAM123456", 3);

      auto r = identity(email, ask ? MaxCertsPolicy::ask(signin::zovazizor_certificate_serials)
                                   : MaxCertsPolicy::revoke_last());
      ASSERT_TRUE(r) << r.error().full_text();
      std::vector<std::string> left;
      for (const auto& listed : fake.certificates("TEAM123456"))
        left.push_back(*listed.get_string("serialNumber"));
      EXPECT_THAT(left, ::testing::Contains(serial));
      // Three were there, one was revoked and one was issued. The chooser can give up only 5E0,
      // the program's old certificate, while the last-one policy has to pass over ours and take
      // 5E1.
      EXPECT_EQ(left.size(), 3u);
    }
  }
}

// Both certificates belong to another computer, so the chooser has nothing to offer. The call then
// ends with the service's original refusal and does not try again.
TEST_F(SigningIdentity, LimitWithoutAChoiceFailsWith7460) {
  fill_team(fake, 0);
  log::Capture capture;
  auto r = identity();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "Developer error 7460: Maximum number of certificates reached");
  EXPECT_EQ(count("listAllDevelopmentCerts"), 2) << "the reuse check and the revocable list";
  EXPECT_EQ(count("revokeDevelopmentCert"), 0);
  bool logged_error = false;
  for (const auto& l : capture.lines())
    logged_error |= l.ends_with("ERROR developer: User did not select any certificates to revoke");
  EXPECT_TRUE(logged_error);
}

// The first submission is refused, the program's old certificate 5E0 is revoked, and the second
// submission succeeds. The laptop's record therefore moves to the front of the list.
TEST_F(SigningIdentity, LimitRevokesTheChoiceAndTriesAgain) {
  fill_team(fake, 1);
  auto r = identity();
  ASSERT_TRUE(r) << r.error().full_text();
  auto left = fake.certificates("TEAM123456");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(*left[0].get_string("machineName"), "Ana's Laptop");
  EXPECT_EQ(fake.submissions(), 2);
}

// Records the serial numbers shown to the chooser at each call. It lies outside the fixture
// because the chooser is a plain function, so a test has to clear it before use.
std::vector<std::vector<std::string>> offered;
boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> first_only(
    std::vector<DevelopmentCertificate> certs) {
  std::vector<std::string> serials;
  for (const auto& c : certs) serials.push_back(*c.serial_number);
  offered.push_back(serials);
  // Needs at least one certificate, since front() on an empty list is undefined.
  co_return std::optional<std::vector<std::string>>{{serials.front()}};
}
// Returns a list that is present but empty. Unlike an absent list, which ends the call, this
// counts as an answer, so the request is simply sent again.
boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> nothing_at_all(
    std::vector<DevelopmentCertificate>) {
  co_return std::optional<std::vector<std::string>>{std::vector<std::string>{}};
}

TEST_F(SigningIdentity, ASecondRefusalOffersOnlyTheRest) {
  fill_team(fake, 0);
  // With two certificates and a limit of one, a single revocation is not enough: the request is
  // refused, 5E0 goes, it is refused again, 5E1 goes, and the third one passes.
  fake.set_certificate_limit("TEAM123456", 1);
  offered.clear();
  auto r = identity(kEmail, MaxCertsPolicy::ask(first_only));
  ASSERT_TRUE(r) << r.error().full_text();
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_THAT(offered[0], ElementsAre("5E0", "5E1"));
  EXPECT_THAT(offered[1], ElementsAre("5E1"));
  EXPECT_EQ(count("listAllDevelopmentCerts"), 3) << "reuse check, revocable list once, new one";
}

TEST_F(SigningIdentity, EndlessRefusalsAndDroppedSubmissionsStopAfterFourAttempts) {
  fill_team(fake, 0);
  // Nothing is ever revoked, so every attempt meets the same full team. Only the bound of four
  // attempts ends the loop.
  auto refused = identity(kEmail, MaxCertsPolicy::ask(nothing_at_all));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(), "Reached max attempts to request certificate");
  EXPECT_EQ(fake.submissions(), 4);
}

TEST_F(SigningIdentity, FourDroppedSubmissionsStopSilently) {
  // Four drops use up every attempt. With fewer, a later attempt could get through.
  fake.drop_next_submissions(4);
  log::Capture capture;
  auto r = identity();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "Reached max attempts to request certificate");
  EXPECT_EQ(count("submitDevelopmentCSR"), 4);
  // The dropped attempts must leave no trace in the developer log lines; only the final error
  // tells of them.
  for (const auto& l : logged(capture)) EXPECT_EQ(l.find("submit"), std::string::npos) << l;
}

TEST_F(SigningIdentity, RevokeLastAndFailPolicies) {
  fill_team(fake, 0);
  auto failed = identity(kEmail, MaxCertsPolicy::fail());
  ASSERT_FALSE(failed);
  // Under the fail policy the service's refusal reaches the caller with its code, and nothing is
  // revoked.
  EXPECT_EQ(failed.error().find<SideloadError>()->get<SideloadError::DeveloperError>()->code, 7460);
  EXPECT_EQ(count("revokeDevelopmentCert"), 0);

  auto revoked = identity(kEmail, MaxCertsPolicy::revoke_last());
  ASSERT_TRUE(revoked) << revoked.error().full_text();
  auto left = fake.certificates("TEAM123456");
  ASSERT_EQ(left.size(), 2u);
  // The last entry, 5E1, was given up, so 5E0 is still first and the new certificate stands behind
  // it.
  EXPECT_EQ(*left[0].get_string("serialNumber"), "5E0");
}

// Names every serial number two times over. For the list 5E0, 5E1, 5E1 that makes six entries for
// two certificates.
boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> each_twice(
    std::vector<DevelopmentCertificate> certs) {
  std::vector<std::string> serials;
  for (const auto& c : certs) serials.insert(serials.end(), 2, *c.serial_number);
  co_return std::optional<std::vector<std::string>>{serials};
}

// Apple lists one certificate twice, [5E0, 5E1, 5E1], and only a team
// emptied of both makes room: each policy revokes each serial number once,
// so the second one is reached and the request goes through.
TEST_F(SigningIdentity, ACertificateListedTwiceIsRevokedOnce) {
  struct Case {
    const char* name;
    int own;  // fill_team's certificates of this program, which the chooser offers
    MaxCertsPolicy policy;
    int submissions;
  };
  // The counts of submissions follow from how much a policy frees at once. The last-one policy
  // gives up one certificate per refusal, so with a limit of one it needs two refusals and a third
  // request. A chooser names both after the first refusal, so the second request passes.
  const Case cases[] = {
      {"revoke last", 0, MaxCertsPolicy::revoke_last(), 3},
      {"the program's own", 2, MaxCertsPolicy::ask(signin::zovazizor_certificate_serials), 2},
      {"a chooser naming each twice", 2, MaxCertsPolicy::ask(each_twice), 2},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& listed : fake.certificates("TEAM123456"))
      ASSERT_TRUE(run(revoke_development_cert(*session, team, *listed.get_string("serialNumber"))));
    fill_team(fake, c.own);
    // The last entry is 5E1, so the list becomes 5E0, 5E1, 5E1.
    fake.plant_certificate("TEAM123456", fake.certificates("TEAM123456").back());
    fake.set_certificate_limit("TEAM123456", 1);
    // Both counters run on through all rounds, so the values before the call are kept and
    // subtracted.
    const int revokes = count("revokeDevelopmentCert");
    const int submitted = fake.submissions();

    auto r = identity("ana" + std::to_string(round++) + "@example.com", c.policy);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(count("revokeDevelopmentCert") - revokes, 2);
    EXPECT_EQ(fake.submissions() - submitted, c.submissions);
    // Only the new certificate is left.
    const auto left = fake.certificates("TEAM123456");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(*left[0].get_string("serialNumber"),
                ::testing::Not(::testing::AnyOf("5E0", "5E1")));
  }
}

TEST_F(SigningIdentity, CertificateRecordReading) {
  // Scripts a listing of just this record and reads it through the real call, so the checks cover
  // the same path as a listing from the service.
  auto answer = [&](plist::Dict record) {
    fake.set_fault(
        "listAllDevelopmentCerts",
        Fault{.kind = Fault::Kind::Scripted,
              .answer = plist::Dict{{"resultCode", 0}, {"certificates", plist::Array{record}}}});
    return run(list_all_development_certs(*session, team));
  };
  // A listed record may lack nearly everything and may carry unknown keys. Absent fields stay
  // empty and do not fail the list.
  auto sparse = answer(plist::Dict{{"serialNumber", "1"}, {"unknownKey", 5}});
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->at(0).serial_number, "1");
  EXPECT_FALSE(sparse->at(0).cert_content);

  // A field that is present must have the right type: text is not accepted for data, nor, below,
  // the text "0" for a status code.
  auto content_text = answer(plist::Dict{{"certContent", "MIIB"}});
  ASSERT_FALSE(content_text);
  EXPECT_THAT(content_text.error().one_line(),
              HasSubstr("invalid type: string, expected data at field `certContent`"));
  auto status_text = answer(plist::Dict{{"statusCode", "0"}});
  ASSERT_FALSE(status_text);
  EXPECT_THAT(status_text.error().one_line(), HasSubstr("at field `statusCode`"));

  fake.set_fault("submitDevelopmentCSR",
                 Fault{.kind = Fault::Kind::Scripted,
                       .answer = plist::Dict{{"resultCode", 0},
                                             {"certRequest", plist::Dict{{"status", "x"}}}}});
  // The answer to a submission is read more strictly than a listed record: without certRequestId
  // the call fails.
  auto submitted = run(submit_development_csr(*session, team, "csr", kMachine));
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().one_line(),
            "Failed to submit development CSR: Failed to extract developer request result: Failed "
            "to deserialize plist struct for key 'certRequest': missing field `certRequestId`");
}

TEST(CertificateChooser, OnlyTheProgramsOwnWithSerials) {
  auto cert = [](std::optional<std::string> machine, std::optional<std::string> serial) {
    DevelopmentCertificate c;
    c.machine_name = std::move(machine);
    c.serial_number = std::move(serial);
    return c;
  };
  boost::asio::io_context io;
  // The machine name must match exactly, so B fails on letter case and C on its trailing space.
  // The fourth has no serial number to revoke it by. A and D remain, in the order of the list.
  auto chosen =
      fakes::co_run(io, signin::zovazizor_certificate_serials(
                            {cert("Tolvo Zovazedez", "A"), cert("tolvo zovazedez", "B"),
                             cert("Tolvo Zovazedez ", "C"), cert("Tolvo Zovazedez", std::nullopt),
                             cert("Tolvo Zovazedez", "D")}));
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_THAT(**chosen, ElementsAre("A", "D"));
  auto none = fakes::co_run(io, signin::zovazizor_certificate_serials({cert("Laptop", "X")}));
  ASSERT_TRUE(none);
  // With no certificate of its own the chooser returns no list at all, not an empty one. That
  // difference makes a full team end the call instead of repeating the request.
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace zovazizor::developer
