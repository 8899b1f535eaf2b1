// The certificate commands against the simulated developer services, with a
// signed-in session made for them.
#include "app/certificate_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "developer/identity.hpp"
#include "fakes/co_run.hpp"
#include "fakes/dev_session.hpp"
#include "fakes/fake_devservices.hpp"
#include "fakes/held_secret_store.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/keyring_lane.hpp"
#include "signin/apple_session.hpp"
#include "signin/certificate_chooser.hpp"
#include "signin/credential_storage.hpp"
#include "state/app_state.hpp"
#include "state/sign_in_status.hpp"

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
      : state(state::load_state(dir.path(), io.get_executor(), secrets, clock)) {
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
  // Signed in as a sign-in leaves it: the session, with its signer's keys
  // in the program's own store, and the status naming the Apple ID.
  void sign_in() {
    signing::Sideloader signer{.session = fakes::make_developer_session(io, fake, ca),
                               .machine_name = "Tolvo Zovazedez",
                               .email = "anna@example.com",
                               .storage = storage};
    state->apple_session = std::make_shared<signin::AppleSession>(
        signin::AppleSession{std::move(signer), "anna@example.com", clock.boot_now()});
    state::set_sign_in_status(*state, state::new_sign_in_status(state::sign_in_word::kSignedIn,
                                                                "anna@example.com", std::nullopt));
  }
  // This computer's signing key for the Apple ID, stored as the signer
  // stores it.
  EvpPkeyPtr store_key_here() {
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    EXPECT_TRUE(key);
    auto der = developer::encode_pkcs8(key.get());
    EXPECT_TRUE(der);
    EXPECT_TRUE(co_run(
        io, storage->store_data(developer::signing_key_entry_name("anna@example.com"), *der)));
    return key;
  }
  // A certificate Apple lists with its content, issued for `key`.
  void plant_for_key(const char* name, const char* serial, EVP_PKEY* key, int seed) {
    const auto far = std::chrono::system_clock::now() + std::chrono::hours(99);
    plist::Dict c = certificate(name, serial, "Tolvo Zovazedez");
    c.set("certContent", plist::Value(fakes::FakeDeveloperServices::issue_certificate(
                             key, "TEAM123456", far, seed)));
    fake.plant_certificate("TEAM123456", c);
  }

  boost::asio::io_context io;
  ManualClock clock;
  testing::TempDir dir;
  std::shared_ptr<testing::HeldSecretStore> secrets = std::make_shared<testing::HeldSecretStore>();
  std::shared_ptr<signin::KeyringStorage> storage = std::make_shared<signin::KeyringStorage>(
      std::string(signin::kKeyringServiceBase), platform::keyring_lane_for(secrets));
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
  const EvpPkeyPtr key = store_key_here();
  EvpPkeyPtr other(EVP_RSA_gen(2048));
  ASSERT_TRUE(key && other);
  plant_for_key("this computer", "S10", key.get(), 10);
  plant_for_key("another computer", "S11", other.get(), 11);
  sign_in();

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

// The keyring's unlock prompt unanswered: the command reads this computer's
// key without the Apple session, which another command gets meanwhile, and
// answers once the keyring's bound has passed. Whether the certificate held
// this computer's key it cannot tell, so it says nothing of that.
TEST_F(CertificateCommandsTest, AKeyringThatNeverAnswersHoldsNeitherTheCommandNorTheSession) {
  using namespace std::chrono_literals;
  const EvpPkeyPtr key = store_key_here();
  plant_for_key("this computer", "S10", key.get(), 10);
  sign_in();
  secrets->hold_reads();
  auto work = boost::asio::make_work_guard(io);
  io.restart();
  std::thread runner([this] { io.run(); });
  auto revoked =
      boost::asio::co_spawn(io, revoke_certificate(*state, "S10"), boost::asio::use_future);
  EXPECT_TRUE(secrets->wait_for_held_read(20s));
  auto listed = boost::asio::co_spawn(io, list_certificates(*state), boost::asio::use_future);
  EXPECT_EQ(listed.wait_for(20s), std::future_status::ready) << "the session is held";
  EXPECT_NE(revoked.wait_for(0s), std::future_status::ready);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (clock.sleeper_count() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(2ms);
  clock.advance(platform::kKeyringAnswerWait);
  EXPECT_EQ(revoked.wait_for(20s), std::future_status::ready) << "no answer within the bound";
  // Whatever happened, nothing is left waiting on the store.
  secrets->release_reads();
  const bool answered = revoked.wait_for(60s) == std::future_status::ready &&
                        listed.wait_for(60s) == std::future_status::ready;
  work.reset();
  io.stop();
  runner.join();
  ASSERT_TRUE(answered);
  const auto revoke_said = revoked.get();
  EXPECT_TRUE(revoke_said) << revoke_said.error();
  auto after = co_run(io, list_certificates(*state));
  ASSERT_TRUE(after) << after.error();
  for (const auto& entry : *after) EXPECT_NE(entry["serialNumber"], "S10") << "not revoked";
  EXPECT_THAT(fake.problems(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zovazizor::app
