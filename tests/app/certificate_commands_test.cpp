// The certificate commands against the simulated developer services, with a
// signed-in session made for them.
#include "app/certificate_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "developer/identity.hpp"
#include "fakes/co_run.hpp"
#include "fakes/dev_session.hpp"
#include "fakes/fake_devservices.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/apple_session.hpp"
#include "signin/certificate_chooser.hpp"
#include "signin/credential_storage.hpp"
#include "state/app_state.hpp"

namespace zovazizor::app {
namespace {

using fakes::co_run;

plist::Dict certificate(const char* name, std::optional<const char*> serial, const char* machine) {
  plist::Dict c{{"name", plist::Value(name)},
                {"certificateId", plist::Value(std::string("ID-") + name)},
                {"machineName", plist::Value(machine)},
                {"machineId", plist::Value("00000000-0000-4000-8000-000000000000")},
                {"certificatePlatform", plist::Value("ios")},
                {"status", plist::Value("Issued")}};
  if (serial) c.set("serialNumber", plist::Value(*serial));
  return c;
}

class CertificateCommandsTest : public ::testing::Test {
 protected:
  CertificateCommandsTest()
      : state(state::load_state(dir.path(), io.get_executor(),
                                std::make_shared<platform::MemorySecretStore>(), clock)) {
    fake.add_team(plist::Dict{{"name", plist::Value("Ana Example")},
                              {"teamId", plist::Value("TEAM123456")},
                              {"type", plist::Value("Individual")},
                              {"status", plist::Value("active")}});
    fake.set_certificate_limit("TEAM123456", 10);
    fake.plant_certificate("TEAM123456", certificate("ours", "S1", "Tolvo Zovazedez"));
    fake.plant_certificate("TEAM123456", certificate("cased", "S2", "tolvo zovazedez"));
    fake.plant_certificate("TEAM123456", certificate("spaced", "S3", "Tolvo Zovazedez "));
    fake.plant_certificate("TEAM123456",
                           certificate("unnumbered", std::nullopt, "Tolvo Zovazedez"));
  }
  void sign_in() {
    signing::Sideloader signer{.session = fakes::make_developer_session(io, fake, ca),
                               .machine_name = "Tolvo Zovazedez",
                               .email = "anna@example.com"};
    state->apple_session = std::make_shared<signin::AppleSession>(
        signin::AppleSession{std::move(signer), "anna@example.com", clock.boot_now()});
  }

  boost::asio::io_context io;
  ManualClock clock;
  testing::TempDir dir;
  const fakes::TestCa& ca = fakes::TestCa::shared();
  fakes::FakeDeveloperServices fake{ca, fakes::test_developer_account()};
  std::shared_ptr<state::AppState> state;
};

TEST_F(CertificateCommandsTest, NotSignedInAsksToSignIn) {
  auto list = co_run(io, list_certificates(*state));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "Sign in with your Apple ID in Tolvo Zovazedez first.");
}

TEST_F(CertificateCommandsTest, ListsInApplesOrderAndRevokesOne) {
  sign_in();
  auto list = co_run(io, list_certificates(*state));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(
      (*list)[0].dump(),
      R"({"name":"ours","machineName":"Tolvo Zovazedez","serialNumber":"S1","madeByZovazizor":true})");
  EXPECT_EQ((*list)[1]["madeByZovazizor"], false);
  EXPECT_EQ((*list)[2]["madeByZovazizor"], false);
  EXPECT_TRUE((*list)[3]["serialNumber"].is_null());
  EXPECT_EQ((*list)[3]["madeByZovazizor"], true);

  // The signer's chooser picks the same certificates, never one without a serial.
  std::vector<developer::DevelopmentCertificate> certs(4);
  const char* machines[] = {"Tolvo Zovazedez", "tolvo zovazedez", "Tolvo Zovazedez ",
                            "Tolvo Zovazedez"};
  for (int i = 0; i < 4; ++i) certs[i].machine_name = machines[i];
  certs[0].serial_number = "S1";
  certs[1].serial_number = "S2";
  certs[2].serial_number = "S3";
  auto chosen = co_run(io, signin::zovazizor_certificate_serials(certs));
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ(**chosen, std::vector<std::string>{"S1"});

  auto revoked = co_run(io, revoke_certificate(*state, "S2"));
  ASSERT_TRUE(revoked) << revoked.error();
  auto after = co_run(io, list_certificates(*state));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 3u);
  EXPECT_THAT(fake.problems(), ::testing::IsEmpty());
}

// Removing the certificate of this computer's own key is done as asked, and
// the command then says what it means; another of the program's
// certificates, or one whose key the listing cannot show, goes quietly.
TEST_F(CertificateCommandsTest, RevokingTheCertificateThisComputerSignsWithSaysSo) {
  auto storage = std::make_shared<signin::KeyringStorage>(
      "one.tolvo.zovazizor", std::make_shared<platform::MemorySecretStore>());
  EvpPkeyPtr key(EVP_RSA_gen(2048));
  EvpPkeyPtr other(EVP_RSA_gen(2048));
  ASSERT_TRUE(key && other);
  auto der = developer::encode_pkcs8(key.get());
  ASSERT_TRUE(der);
  ASSERT_TRUE(
      co_run(io, storage->store_data(developer::signing_key_entry_name("anna@example.com"), *der)));
  const auto far = std::chrono::system_clock::now() + std::chrono::hours(99);
  auto with_key = [&](const char* name, const char* serial, EVP_PKEY* k, int seed) {
    plist::Dict c = certificate(name, serial, "Tolvo Zovazedez");
    c.set("certContent", plist::Value(fakes::FakeDeveloperServices::issue_certificate(
                             k, "TEAM123456", far, seed)));
    fake.plant_certificate("TEAM123456", c);
  };
  with_key("this computer", "S10", key.get(), 10);
  with_key("another computer", "S11", other.get(), 11);
  sign_in();
  state->apple_session->signer.storage = storage;

  struct Case {
    const char* serial;
    std::optional<std::string_view> said;
  };
  const Case cases[] = {
      {"S11", std::nullopt},
      {"S1", std::nullopt},  // listed without content
      {"S10", kRevokedTheOneSigningHere},
  };
  for (const auto& c : cases) {
    auto revoked = co_run(io, revoke_certificate(*state, c.serial));
    if (c.said) {
      ASSERT_FALSE(revoked) << c.serial;
      EXPECT_EQ(revoked.error(), *c.said);
    } else {
      EXPECT_TRUE(revoked) << c.serial << ": " << revoked.error();
    }
    auto listed = co_run(io, list_certificates(*state));
    ASSERT_TRUE(listed);
    for (const auto& entry : *listed) EXPECT_NE(entry["serialNumber"], c.serial) << "not revoked";
  }
  EXPECT_THAT(fake.problems(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zovazizor::app
