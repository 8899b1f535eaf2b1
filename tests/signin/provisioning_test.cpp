// The anisette provisioning session and the anisette data source, against the
// simulated anisette server and the simulated authentication service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_anisette.hpp"
#include "fakes/fake_grandslam.hpp"
#include "fakes/test_ca.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/anisette_source.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/grandslam.hpp"
#include "signin/remote_v3.hpp"

namespace zovazizor::signin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::co_run;
using fakes::FakeAnisetteServer;
using fakes::FakeGrandSlam;
using fakes::TestCa;
using Script = FakeAnisetteServer::Script;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> chain_texts(const ErrorChain& e) {
  std::vector<std::string> out;
  e.walk([&](const ErrorNode& n) {
    out.push_back(n.text());
    return true;
  });
  return out;
}

bool chain_has(const ErrorChain& e, std::string_view text) {
  for (const auto& t : chain_texts(e))
    if (t == text) return true;
  return false;
}

class ProvisioningTest : public ::testing::Test {
 protected:
  explicit ProvisioningTest(const TestCa* anisette_tls = nullptr) : anisette(anisette_tls) {}

  void SetUp() override {
    endpoints = AppleEndpoints{.auth_base = apple.url(), .extra_ca_pem = TestCa::shared().root_pem};
    auto client = build_http_client(io.get_executor(), endpoints);
    ASSERT_TRUE(client) << client.error().full_text();
    AnisetteClientInfo info{FakeAnisetteServer::kClientInfo, FakeAnisetteServer::kUserAgent};
    auto bag = co_run(io, fetch_url_bag(*client, info, endpoints));
    ASSERT_TRUE(bag) << bag.error().full_text();
    grandslam.emplace(std::move(*client), info, std::move(*bag));
  }

  std::shared_ptr<RemoteV3AnisetteProvider> make(RemoteV3Options options = {}) {
    options.extra_ca_pem = TestCa::shared().root_pem;
    if (options.socket_wait_timeout == 60s) options.socket_wait_timeout = 20s;
    auto storage = std::make_shared<KeyringStorage>(anisette_service_name(anisette.url()), store);
    auto p = RemoteV3AnisetteProvider::create(io.get_executor(), storage, anisette.url(), options);
    EXPECT_TRUE(p) << p.error().full_text();
    return *p;
  }

  Status provision(RemoteV3AnisetteProvider& p, bool reset = false) {
    return co_run(io, p.provision(*grandslam, reset));
  }

  std::optional<AnisetteState> stored_state() {
    auto bytes = store->get_bytes(anisette_service_name(anisette.url()), kAnisetteStateKey);
    if (!bytes || !*bytes) return std::nullopt;
    auto s = decode_anisette_state(**bytes);
    if (!s) return std::nullopt;
    return *s;
  }

  int header_requests() const {
    int n = 0;
    for (const auto& e : anisette.http().exchanges()) n += e.target == "/v3/get_headers";
    return n;
  }

  asio::io_context io;
  FakeGrandSlam apple{TestCa::shared(),
                      {FakeAnisetteServer::kClientInfo, FakeAnisetteServer::kUserAgent}};
  FakeAnisetteServer anisette;
  std::shared_ptr<platform::MemorySecretStore> store =
      std::make_shared<platform::MemorySecretStore>();
  AppleEndpoints endpoints;
  std::optional<GrandSlam> grandslam;
};

TEST_F(ProvisioningTest, ANewIdentityIsProvisionedStoredAndReusedByTheNextRun) {
  log::Capture capture;
  AnisetteSource source{share_anisette_provider(make()), nullptr, nullptr};
  auto data = co_run(io, get_anisette_data(source, *grandslam));
  ASSERT_TRUE(data) << data.error().full_text();
  EXPECT_EQ((*data)->one_time_password, "OTP-1");
  EXPECT_EQ((*data)->client_info, FakeAnisetteServer::kClientInfo);
  EXPECT_EQ(anisette.sessions(), 1);
  EXPECT_EQ(apple.provisioning_requests(), 2);
  EXPECT_THAT(anisette.problems(), IsEmpty());
  EXPECT_THAT(apple.problems(), IsEmpty());
  ASSERT_TRUE(anisette.last_close().has_value());
  EXPECT_EQ(anisette.last_close()->how, fakes::WsEnd::How::CloseFrame);
  EXPECT_FALSE(anisette.last_close()->code.has_value());

  auto stored = stored_state();
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->adi_pb.has_value());
  ASSERT_EQ(anisette.provisioned().size(), 1u);
  EXPECT_EQ(stored->keychain_identifier, anisette.provisioned()[0]);
  EXPECT_EQ((*data)->device_id, stored->device_id());

  // The provisioning blob is the identity's secret: it shows up in no log line.
  const std::string secret = base64_encode(*stored->adi_pb);
  for (const auto& line : capture.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(secret)));

  // A later run on the same store loads the identity and opens no websocket.
  AnisetteSource next{share_anisette_provider(make()), nullptr, nullptr};
  auto again = co_run(io, get_anisette_data(next, *grandslam));
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_EQ((*again)->one_time_password, "OTP-2");
  EXPECT_EQ(anisette.sessions(), 1);
  EXPECT_EQ(stored_state(), stored);
  bool loaded = false;
  for (const auto& line : capture.lines())
    loaded |= line.ends_with("Loaded existing anisette state");
  EXPECT_TRUE(loaded);
}

TEST_F(ProvisioningTest, TheServersMisbehaviourEndsTheSessionWithItsText) {
  struct Case {
    Script script;
    const char* text;  // in the chain under "Failed to provision"
  };
  const Case cases[] = {
      {Script::PingFirst, "Provisioning socket closed unexpectedly"},
      {Script::PongFirst, "Provisioning socket closed unexpectedly"},
      {Script::BinaryFirst, "Provisioning socket closed unexpectedly"},
      {Script::CloseFirst, "Provisioning socket closed unexpectedly"},
      {Script::DropFirst, "Provisioning socket closed unexpectedly"},
      {Script::Silence, "Provisioning socket closed unexpectedly"},
      {Script::Timeout, "Anisette provisioning timed out"},
      {Script::InvalidIdentifier, "Anisette provisioning failed: invalid identifier"},
      {Script::StartError, "Anisette provisioning failed: start provisioning error"},
      {Script::EndError, "Anisette provisioning failed: end provisioning error"},
      {Script::UnknownResult, "unknown variant \"Success\""},
      {Script::BadBase64, "invalid base64: non-canonical padding bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    anisette.set_script(c.script);
    const int sessions_before = anisette.sessions();
    // A short wait only where nothing comes: every other script's messages
    // arrive, however slowly a busy machine delivers them.
    auto p = c.script == Script::Silence ? make({.socket_wait_timeout = 500ms}) : make();
    auto r = provision(*p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Failed to provision");
    EXPECT_THAT(chain_texts(r.error()), ::testing::Contains(HasSubstr(c.text)))
        << r.error().full_text();
    EXPECT_EQ(anisette.sessions(), sessions_before + 1);
    // The identity stays in memory unprovisioned; nothing is stored.
    ASSERT_TRUE(p->state.has_value());
    EXPECT_FALSE(p->state->adi_pb.has_value());
    EXPECT_FALSE(stored_state().has_value());
  }
  EXPECT_THAT(anisette.problems(), IsEmpty());

  // The server's own words come with its two error messages.
  anisette.set_script(Script::StartError);
  auto p = make();
  auto r = provision(*p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().full_text(), HasSubstr("start failed: -36607"));
}

// A server that keeps the session going, by talking or by saying nothing
// slowly enough, cannot keep the Apple session lock: the session has a limit
// of messages and one of time, each ending it with a text the sign-in's
// server fallback reads as an anisette fault.
TEST_F(ProvisioningTest, ASessionIsBoundedInMessagesAndInTime) {
  anisette.set_script(Script::Endless);
  auto talker = make();
  auto r = provision(*talker);
  ASSERT_FALSE(r);
  EXPECT_TRUE(chain_has(r.error(), "The anisette server sent more than 32 provisioning messages"))
      << r.error().full_text();
  EXPECT_FALSE(stored_state().has_value());

  anisette.set_script(Script::Silence);
  auto silent = make({.socket_wait_timeout = 30s, .session_limit = 1s});
  auto s = provision(*silent);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find<TimeoutError>(), nullptr) << s.error().full_text();
  EXPECT_THAT(s.error().full_text(), HasSubstr("Anisette provisioning took longer than 1 s"));
  EXPECT_FALSE(silent->state->adi_pb.has_value());
  EXPECT_FALSE(stored_state().has_value());
  EXPECT_THAT(anisette.problems(), IsEmpty());
}

// Once the blob is in, the identity is provisioned on the server: a server
// that drops the connection instead of taking the close frame does not make
// the program throw it away.
TEST_F(ProvisioningTest, ADropAfterSuccessKeepsTheStoredIdentity) {
  anisette.set_script(Script::DropAfterSuccess);
  auto p = make();
  auto r = provision(*p);
  ASSERT_TRUE(r) << r.error().full_text();
  auto stored = stored_state();
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->adi_pb.has_value());
  ASSERT_EQ(anisette.provisioned().size(), 1u);
  EXPECT_EQ(stored->keychain_identifier, anisette.provisioned()[0]);
  EXPECT_THAT(anisette.problems(), IsEmpty());
}

TEST_F(ProvisioningTest, SilenceIsNamedAsTheCause) {
  anisette.set_script(Script::Silence);
  auto p = make({.socket_wait_timeout = 300ms});
  auto r = provision(*p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(chain_has(r.error(), "Provisioning socket closed unexpectedly"));
  EXPECT_NE(r.error().find<TimeoutError>(), nullptr) << r.error().full_text();
}

TEST_F(ProvisioningTest, ServersThatAnswerOddlyButSoundlyAreServed) {
  for (Script script : {Script::ExtraKeys, Script::IdentifierTwice}) {
    anisette.set_script(script);
    auto p = make();
    auto r = provision(*p);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_TRUE(p->state->adi_pb.has_value());
  }
  EXPECT_THAT(anisette.problems(), IsEmpty());
  EXPECT_THAT(apple.problems(), IsEmpty());
}

TEST_F(ProvisioningTest, ApplesFailuresEndTheSessionWithTheirText) {
  struct Case {
    FakeGrandSlam::ProvisioningFaults faults;
    const char* text;
  };
  const Case cases[] = {
      {{.no_spim = true}, "Start provisioning response missing spim"},
      {{.no_ptm = true}, "End provisioning response missing ptm"},
      {{.no_tk = true}, "End provisioning response missing tk"},
      {{.server_error = true}, "Failed to send start provisioning request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    apple.set_provisioning_faults(c.faults);
    auto p = make();
    auto r = provision(*p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(chain_has(r.error(), "Failed to provision"));
    EXPECT_TRUE(chain_has(r.error(), c.text)) << r.error().full_text();
    EXPECT_FALSE(stored_state().has_value());
  }
  EXPECT_THAT(apple.problems(), IsEmpty());
}

TEST_F(ProvisioningTest, AUrlBagWithoutTheFinishEndpointFailsBeforeConnecting) {
  apple.set_provisioning_faults({.no_finish_in_bag = true});
  auto client = build_http_client(io.get_executor(), endpoints);
  ASSERT_TRUE(client);
  auto bag = co_run(io, fetch_url_bag(*client, grandslam->client_info, endpoints));
  ASSERT_TRUE(bag);
  GrandSlam partial(*client, grandslam->client_info, *bag);
  auto p = make();
  auto r = co_run(io, p->provision(partial, false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(chain_has(r.error(), "Unable to find key in URL bag")) << r.error().full_text();
  EXPECT_EQ(anisette.sessions(), 0);
}

TEST_F(ProvisioningTest, AStoreThatCannotBeReadKeepsItsEntry) {
  // A provisioned identity from an earlier run.
  auto first = make();
  ASSERT_TRUE(provision(*first));
  auto before = stored_state();
  ASSERT_TRUE(before.has_value());

  store->fail_all("the keyring is locked");
  auto p = make();
  auto r = provision(*p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to read stored anisette state");
  EXPECT_NE(r.error().find<CredentialError>(), nullptr);
  EXPECT_EQ(anisette.sessions(), 1);

  store->fail_all(std::nullopt);
  EXPECT_EQ(stored_state(), before);
}

TEST_F(ProvisioningTest, UnreadableStoredIdentitiesAreReplaced) {
  // 15 bytes instead of 16, and an entry without a provisioning blob.
  plist::Dict fifteen{{"keychain_identifier", plist::Value(plist::Data(15, 1))},
                      {"adi_pb", plist::Value(plist::Data(4, 2))}};
  plist::Dict no_blob{{"keychain_identifier", plist::Value(plist::Data(16, 1))}};
  for (const plist::Dict& entry : {fifteen, no_blob}) {
    std::string text = plist::to_xml(plist::Value(entry)).value();
    ASSERT_TRUE(store->set_bytes(
        anisette_service_name(anisette.url()), kAnisetteStateKey,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    auto p = make();
    ASSERT_TRUE(provision(*p));
    auto stored = stored_state();
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->adi_pb.has_value());
  }
  EXPECT_EQ(anisette.sessions(), 2);
}

TEST_F(ProvisioningTest, AServerThatKeepsForgettingGivesUpAfterThreeSessions) {
  anisette.set_forget_provisioned(true);
  auto provider = make();
  AnisetteState old;
  old.keychain_identifier.fill(7);
  old.adi_pb = std::vector<std::uint8_t>{1, 2, 3};
  provider->state = old;
  AnisetteSource source{share_anisette_provider(provider), nullptr, nullptr};
  auto r = co_run(io, get_anisette_data(source, *grandslam));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Max anisette provisioning attempts reached");
  EXPECT_EQ(header_requests(), 3);
  EXPECT_EQ(anisette.sessions(), 3);
  auto ids = anisette.provisioned();
  ASSERT_EQ(ids.size(), 3u);
  std::set<std::array<std::uint8_t, 16>> distinct(ids.begin(), ids.end());
  distinct.insert(old.keychain_identifier);
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_FALSE(source.cached);
}

TEST_F(ProvisioningTest, TwoTasksThatFindNoIdentityProvisionOneAfterTheOther) {
  auto shared = share_anisette_provider(make());
  AnisetteSource a{shared, nullptr, nullptr};
  AnisetteSource b{shared, nullptr, nullptr};
  auto fa = asio::co_spawn(io, get_anisette_data(a, *grandslam), asio::use_future);
  auto fb = asio::co_spawn(io, get_anisette_data(b, *grandslam), asio::use_future);
  io.restart();
  io.run_for(60s);
  ASSERT_EQ(fa.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(0s), std::future_status::ready);
  auto ra = fa.get();
  auto rb = fb.get();
  ASSERT_TRUE(ra) << ra.error().full_text();
  ASSERT_TRUE(rb) << rb.error().full_text();
  EXPECT_EQ(anisette.sessions(), 1);
  EXPECT_EQ((*ra)->device_id, (*rb)->device_id);
}

TEST(ProvisioningAddress, PlainServersOutsideThisComputerAreRefusedBeforeAnything) {
  asio::io_context io;
  auto client = http::Client::create(io.get_executor());
  ASSERT_TRUE(client);
  GrandSlam gs(*client, {"ci", "ua"}, plist::Dict{});
  for (const char* url : {"http://192.0.2.1:6969", "http://anisette.example",
                          "http://127.0.0.1@192.0.2.1", "http://[::ffff:192.0.2.1]"}) {
    AnisetteState state = AnisetteState::create();
    auto r = co_run(io, provision_over_websocket(url, state, gs, {}));
    ASSERT_FALSE(r) << url;
    EXPECT_THAT(r.error().one_line(), HasSubstr("anisette")) << url;
    // Refused before the URL bag is even looked at (it is empty here).
    EXPECT_THAT(r.error().one_line(), ::testing::Not(HasSubstr("URL bag"))) << url;
  }
}

TEST(ProvisioningAddress, SocketAddressAndLoopbackTable) {
  EXPECT_EQ(provisioning_socket_url("https://ani.example/base"),
            "wss://ani.example/base/v3/provisioning_session");
  EXPECT_EQ(provisioning_socket_url("http://127.0.0.1:6969"),
            "ws://127.0.0.1:6969/v3/provisioning_session");
  const std::pair<const char*, bool> loopback[] = {
      {"http://127.0.0.1:80", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:6969", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:6969/", true},
      {"http://128.0.0.1", false},
      {"http://localhost.example", false},
      {"http://user@127.0.0.1", false},
      {"http://[::2]", false},
  };
  for (const auto& [url, want] : loopback) EXPECT_EQ(is_loopback_url(url), want) << url;
}

// The anisette server over TLS: the socket becomes "wss://" and is checked
// against the trusted roots.
class TlsProvisioningTest : public ProvisioningTest {
 protected:
  TlsProvisioningTest() : ProvisioningTest(&TestCa::shared()) {}
};

TEST_F(TlsProvisioningTest, ProvisionsOverASecureSocket) {
  ASSERT_TRUE(anisette.url().starts_with("https://"));
  auto p = make();
  auto r = provision(*p);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(anisette.sessions(), 1);
  EXPECT_THAT(anisette.problems(), IsEmpty());

  // Without the test root the connection is refused.
  AnisetteState state = AnisetteState::create();
  auto refused = co_run(io, provision_over_websocket(anisette.url(), state, *grandslam, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Failed to connect to provisioning socket");
}

}  // namespace
}  // namespace zovazizor::signin
