#include "signin/remote_v3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_anisette.hpp"
#include "fakes/http_server.hpp"
#include "fakes/netns.hpp"
#include "platform/memory_secret_store.hpp"

namespace zovazizor::signin {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using fakes::co_run;
using fakes::FakeAnisetteServer;
using fakes::HttpExchange;
using fakes::HttpReply;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

AnisetteState provisioned_state() {
  AnisetteState s;
  for (int i = 0; i < 16; ++i) s.keychain_identifier[i] = static_cast<std::uint8_t>(i);
  s.adi_pb = std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef, 0x00};
  return s;
}

// A list of empty lists, just under `size` bytes.
std::string empty_lists(std::size_t size) {
  std::string text = "[[]";
  while (text.size() + 4 < size) text += ",[]";
  return text + "]";
}

class RemoteV3Test : public ::testing::Test {
 protected:
  std::shared_ptr<RemoteV3AnisetteProvider> make(std::string url, RemoteV3Options options = {}) {
    auto storage = std::make_shared<KeyringStorage>(
        anisette_service_name(url), std::make_shared<platform::MemorySecretStore>());
    auto p = RemoteV3AnisetteProvider::create(io.get_executor(), storage, url, options);
    EXPECT_TRUE(p) << p.error().full_text();
    return *p;
  }
  std::shared_ptr<RemoteV3AnisetteProvider> make_provisioned() {
    auto p = make(server.url());
    p->state = provisioned_state();
    server.provision(p->state->keychain_identifier, *p->state->adi_pb);
    return p;
  }
  Result<GetHeadersResult> headers(AnisetteProvider& p) { return co_run(io, p.get_headers()); }

  asio::io_context io;
  FakeAnisetteServer server;
};

TEST_F(RemoteV3Test, WithoutAProvisionedIdentityNothingIsAsked) {
  auto p = make(server.url());
  EXPECT_EQ(p->url, server.url());
  auto r = headers(*p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->needs_provisioning());

  p->state = AnisetteState::create();  // created, not yet provisioned
  auto r2 = co_run(io, p->get_headers_with("sim"));
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->needs_provisioning());
  EXPECT_EQ(server.http().connections(), 0);
}

TEST_F(RemoteV3Test, FetchesClientInfoThenHeaders) {
  auto p = make_provisioned();
  auto before = std::chrono::system_clock::now();
  auto r = headers(*p);
  ASSERT_TRUE(r) << r.error().full_text();
  const AnisetteData* d = r->data();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->one_time_password, "OTP-1");
  EXPECT_EQ(d->machine_id, "MID-AAECAwQFBgcICQoLDA0ODw==");
  EXPECT_EQ(d->routing_info, "17106176");
  EXPECT_EQ(d->client_info, FakeAnisetteServer::kClientInfo);
  EXPECT_EQ(d->device_id, "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(d->local_user_id, p->state->local_user_id());
  EXPECT_GE(d->generated_at, before);
  EXPECT_THAT(server.problems(), IsEmpty());

  auto ex = server.http().exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].target, "/v3/client_info");
  EXPECT_EQ(ex[1].target, "/v3/get_headers");
  EXPECT_EQ(ex[1].body, R"({"adi_pb":"3q2+7wA=","identifier":"AAECAwQFBgcICQoLDA0ODw=="})");
  // Host aside, nothing of the program's own on the client-info GET.
  EXPECT_EQ(ex[0].fields.size(), 1u);
  EXPECT_EQ(ex[1].field("Content-Type"), "application/json");

  // Every fetch asks for the client info again.
  ASSERT_TRUE(headers(*p));
  EXPECT_EQ(server.http().exchanges().size(), 4u);
}

TEST_F(RemoteV3Test, WithSimTheBodyHasFiveSortedKeys) {
  auto p = make_provisioned();
  auto r = co_run(io, p->get_headers_with("sync-data=="));
  ASSERT_TRUE(r) << r.error().full_text();
  ASSERT_NE(r->data(), nullptr);
  EXPECT_THAT(server.problems(), IsEmpty());
  EXPECT_EQ(server.http().exchanges().at(1).body,
            R"({"adi_pb":"3q2+7wA=","device_id":"00010203-0405-0607-0809-0a0b0c0d0e0f",)"
            R"("identifier":"AAECAwQFBgcICQoLDA0ODw==",)"
            R"("md_lu":"be45cb2605bf36bebde684841a28f0fd43c69850a3dce5fedba69928ee3a8991",)"
            R"("sim":"sync-data=="})");
}

TEST_F(RemoteV3Test, AnUnknownIdentityAsksForReprovisioning) {
  log::Capture logs;
  auto p = make_provisioned();
  server.forget_all();
  auto r = headers(*p);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_TRUE(r->needs_reprovisioning());
  bool warned = false;
  for (const auto& line : logs.lines())
    warned |= line.find("WARN") != std::string::npos &&
              line.find("Server says anisette not provisioned") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(RemoteV3Test, HeadersAnswerTable) {
  struct Case {
    const char* name;
    HttpReply reply;
    enum { Data, Reprovision, Error } outcome;
    const char* error_text = nullptr;
  };
  auto json = [](std::string body, int status = 200) {
    return HttpReply::with_status(status, std::move(body), {{"Content-Type", "application/json"}});
  };
  std::vector<Case> cases = {
      {"result last, extra key of any type",
       json(
           R"({"X-Apple-I-MD-M":"m","X-Apple-I-MD":"o","X-Apple-I-MD-RINFO":"r","extra":{"a":[1]},"result":"Headers"})"),
       Case::Data},
      {"-45061 inside a sentence",
       json(R"({"result":"GetHeadersError","message":"Error: ADI returned -45061 while signing"})"),
       Case::Reprovision},
      {"another negative code", json(R"({"result":"GetHeadersError","message":"-45054"})"),
       Case::Error, "Failed to get anisette headers"},
      {"RINFO as a number",
       json(
           R"({"result":"Headers","X-Apple-I-MD-M":"m","X-Apple-I-MD":"o","X-Apple-I-MD-RINFO":17106176})"),
       Case::Error, nullptr},
      {"missing result",
       json(R"({"X-Apple-I-MD-M":"m","X-Apple-I-MD":"o","X-Apple-I-MD-RINFO":"r"})"), Case::Error,
       nullptr},
      {"unknown result", json(R"({"result":"Maybe"})"), Case::Error, nullptr},
      {"status 500, body broken off",
       HttpReply{.action = HttpReply::Action::DropMidBody,
                 .status = 500,
                 .body = std::string(200000, '{')},
       Case::Error, nullptr},
      {"status 500 with a valid body",
       json(
           R"({"result":"Headers","X-Apple-I-MD-M":"m","X-Apple-I-MD":"o","X-Apple-I-MD-RINFO":"r"})",
           500),
       Case::Error, nullptr},
      {"not JSON", json("<html>"), Case::Error, nullptr},
      {"past the reply limit",
       json(R"({"result":"Headers","X-Apple-I-MD-M":"m","X-Apple-I-MD":"o",)"
            R"("X-Apple-I-MD-RINFO":"r"})" +
            std::string(kAnisetteReplyLimit, ' ')),
       Case::Error, nullptr},

      {"dropped", HttpReply::drop(), Case::Error, nullptr},
  };
  for (auto& k : cases) {
    FakeAnisetteServer fake;
    fake.override_get_headers([&](const HttpExchange&) { return k.reply; });
    auto p = make(fake.url());
    p->state = provisioned_state();
    auto r = headers(*p);
    EXPECT_THAT(fake.problems(), IsEmpty()) << k.name;
    switch (k.outcome) {
      case Case::Data:
        ASSERT_TRUE(r) << k.name << ": " << r.error().full_text();
        ASSERT_NE(r->data(), nullptr) << k.name;
        EXPECT_EQ(r->data()->routing_info, "r");
        break;
      case Case::Reprovision:
        ASSERT_TRUE(r) << k.name;
        EXPECT_TRUE(r->needs_reprovisioning()) << k.name;
        break;
      case Case::Error:
        ASSERT_FALSE(r) << k.name;
        if (k.error_text) {
          EXPECT_EQ(r.error().text(), k.error_text) << k.name;
        } else {
          // The HTTP layer's error, without a context of its own.
          EXPECT_TRUE(r.error().root().is_context() == false) << k.name;
          ASSERT_NE(r.error().find<HttpError>(), nullptr) << k.name;
          if (k.reply.status >= 400) {
            EXPECT_TRUE(r.error().find<HttpError>()->is_status()) << k.name;
            EXPECT_EQ(r.error().find<HttpError>()->status, k.reply.status) << k.name;
          }
        }
        break;
    }
  }
}

TEST_F(RemoteV3Test, OtherServerMessagesAreAttached) {
  server.override_get_headers([](const HttpExchange&) {
    return HttpReply::ok(R"({"result":"GetHeadersError","message":"server overloaded"})");
  });
  auto p = make_provisioned();
  auto r = headers(*p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to get anisette headers");
  EXPECT_THAT(r.error().full_text(), HasSubstr("server overloaded"));
}

TEST_F(RemoteV3Test, ClientInfoFailures) {
  struct Case {
    const char* name;
    HttpReply reply;
    const char* text;
    std::optional<HttpError::Kind> kind;
    const char* json_error = nullptr;
  };
  std::vector<Case> cases = {
      {"missing user_agent", HttpReply::ok(R"({"client_info":"ci"})"),
       "Failed to parse /v3/client_info response", std::nullopt},
      {"error status", HttpReply::with_status(503, R"({"client_info":"a","user_agent":"b"})"),
       "anisette server returned an error for /v3/client_info", HttpError::Kind::Status},
      // The status decides before the body, also when the body breaks off.
      {"error status, body broken off",
       HttpReply{.action = HttpReply::Action::DropMidBody,
                 .status = 500,
                 .body = std::string(200000, '{')},
       "anisette server returned an error for /v3/client_info", HttpError::Kind::Status},
      {"body broken off",
       HttpReply{.action = HttpReply::Action::DropMidBody, .body = std::string(200000, '{')},
       "Failed to parse /v3/client_info response", HttpError::Kind::Body},
      {"garbage", HttpReply::garbage("\x16\x03\x01 nonsense\r\n\r\n"),
       "Failed to request /v3/client_info from anisette server", HttpError::Kind::Send},
      {"stalled", HttpReply::stall(), "Failed to request /v3/client_info from anisette server",
       HttpError::Kind::Timeout},
      // A reply is a few hundred bytes: one past the limit is not read, one
      // within it whose tree would be many times its size is not built.
      {"past the reply limit",
       HttpReply::ok(R"({"client_info":"a","user_agent":"b"})" +
                     std::string(kAnisetteReplyLimit, ' ')),
       "Failed to parse /v3/client_info response", HttpError::Kind::Body},
      {"a tree past the reading's budget", HttpReply::ok(empty_lists(kAnisetteReplyLimit)),
       "Failed to parse /v3/client_info response", std::nullopt, "JSON too large to read"},
  };
  for (auto& k : cases) {
    FakeAnisetteServer fake;
    fake.override_client_info([&](const HttpExchange&) { return k.reply; });
    // A short wait only for the answer that never comes: every other one
    // arrives, however slowly a busy machine delivers it.
    const bool stalls = k.reply.action == HttpReply::Action::Stall;
    auto p = make(fake.url(), {.connect_timeout = 60s, .request_timeout = stalls ? 300ms : 60s});
    p->state = provisioned_state();
    fake.provision(p->state->keychain_identifier, *p->state->adi_pb);
    auto r = headers(*p);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().text(), k.text) << k.name;
    if (k.kind) {
      ASSERT_NE(r.error().find<HttpError>(), nullptr) << k.name;
      EXPECT_EQ(r.error().find<HttpError>()->kind, *k.kind) << k.name << r.error().full_text();
    }
    if (k.json_error) {
      ASSERT_NE(r.error().find<JsonError>(), nullptr) << k.name << r.error().full_text();
      EXPECT_EQ(r.error().find<JsonError>()->message, k.json_error) << k.name;
    }
    // No headers request follows a failed client-info request.
    for (const auto& e : fake.http().exchanges()) EXPECT_NE(e.target, "/v3/get_headers") << k.name;

    // The provider operation `client_info` fails alike.
    auto info = co_run(io, p->client_info());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), k.text);
  }
}

TEST_F(RemoteV3Test, AServerThatNeverAnswersTimesOut) {
  // Accepts, reads the request, then says nothing: the provider gives up
  // instead of holding its callers for ever.
  fakes::FakeHttpServer silent([](const HttpExchange&) { return HttpReply::stall(); });
  auto p = make(silent.url(), {.connect_timeout = 60s, .request_timeout = 300ms});
  auto r = co_run(io, p->client_info());
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find<HttpError>(), nullptr);
  EXPECT_TRUE(r.error().find<HttpError>()->is_timeout());
  EXPECT_TRUE(silent.wait_closed(1));
}

// The identity (and even the first request) never goes over plain http to a
// server elsewhere than on this computer. The server's address lives on the
// loopback of the test's own network namespace, so that a request made all
// the same stays inside it, where a listener there would see it.
TEST_F(RemoteV3Test, PlainServersElsewhereGetNothing) {
  ZV_RUN_IN_NETNS();
  ASSERT_EQ(fakes::sh("ip addr add 192.0.2.1/32 dev lo"), 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0xC0000201);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t size = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
  const std::string url = "HTTP://192.0.2.1:" + std::to_string(ntohs(a.sin_port));

  log::Capture capture;
  auto p = make(url, {.connect_timeout = 2s, .request_timeout = 2s});
  p->state = provisioned_state();
  for (int round = 0; round < 2; ++round) {
    auto info = co_run(io, p->client_info());
    ASSERT_FALSE(info);
    EXPECT_THAT(info.error().full_text(), HasSubstr("anisette"));
    for (const std::optional<std::string>& sim :
         {std::optional<std::string>(), std::optional<std::string>("s")}) {
      auto r = co_run(io, sim ? p->get_headers_with(*sim) : p->get_headers());
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().full_text(), HasSubstr("unencrypted"));
    }
  }
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a connection reached the server";
  ::close(listener);
  int warnings = 0;
  for (const auto& line : capture.lines()) warnings += line.find(url) != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

// Made without a storage, the provider keeps its identity in the system
// secret store under the default service (nothing is read or written here).
TEST_F(RemoteV3Test, WithoutAStorageTheDefaultServiceIsUsed) {
  auto p = RemoteV3AnisetteProvider::create(io.get_executor());
  ASSERT_TRUE(p) << p.error().full_text();
  auto* keyring = dynamic_cast<KeyringStorage*>((*p)->storage.get());
  ASSERT_NE(keyring, nullptr);
  EXPECT_EQ(keyring->service(), "carrowin");
}

TEST_F(RemoteV3Test, DefaultsAreBoundedAndPointAtTheBuiltInServer) {
  auto storage =
      std::make_shared<KeyringStorage>("carrowin", std::make_shared<platform::MemorySecretStore>());
  auto p = RemoteV3AnisetteProvider::create(io.get_executor(), storage);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->url, kDefaultAnisetteUrl);
  EXPECT_TRUE((*p)->url.starts_with("https://"));
  EXPECT_FALSE((*p)->state);
  EXPECT_TRUE((*p)->client.options().connect_timeout);
  EXPECT_TRUE((*p)->client.options().request_timeout);
}

}  // namespace
}  // namespace zovazizor::signin
