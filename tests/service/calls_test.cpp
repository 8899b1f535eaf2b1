#include "service/calls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "service_test_env.hpp"

namespace zovazizor::service {
namespace {

// The smallest heartbeat the service takes: the record's keys in its order.
constexpr std::string_view kBeat =
    R"({"version":"0.1","os":"windows","appleSignedIn":false,"devices":[],"problem":null,)"
    R"("wifiName":null,"computer":{},"apple":{},"job":null})";

using namespace std::chrono_literals;
using fakes::FakeTolvo;
using fakes::HttpReply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the service saw of one request, as far as the call path decides it.
struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string body;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Seen& s) {
    return o << s.method << " " << s.target << " auth=" << s.authorization
             << " type=" << s.content_type << " body=" << s.body;
  }
};

class CallsTest : public FakeTolvoTest {
 protected:
  Seen last_seen() {
    auto all = tolvo.exchanges();
    EXPECT_FALSE(all.empty());
    const auto& ex = all.back();
    EXPECT_EQ(ex.field("user-agent"), user_agent());
    EXPECT_FALSE(ex.has_field("content-type") && ex.method != "POST");
    return {ex.method, ex.target, ex.field("authorization"), ex.field("content-type"), ex.body};
  }
  const std::string auth = "Zovazedez " + kToken;
};

TEST_F(CallsTest, EveryEndpointGetsExactlyItsRequest) {
  Api a = api();
  tolvo.set_build("tolvo-app", R"({"ipaUrl":"https://x/t.ipa"})");
  tolvo.set_build("a b/c", R"({"ipaUrl":"https://x/a.ipa","buildId":"b1"})");

  ASSERT_TRUE(run(request_connect(a, "1b4e28ba-2fa1-11d2-883f-0016d3cca427")));
  EXPECT_EQ(last_seen(), (Seen{"POST", "/api/zovazizor/connect", "", "application/json",
                               R"({"zovazizorId":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"})"}));

  ASSERT_TRUE(run(claim_connect_once(a, *tolvo.last_secret())));
  EXPECT_EQ(last_seen(), (Seen{"POST", "/api/zovazizor/connect/claim", "", "application/json",
                               R"({"secret":")" + *tolvo.last_secret() + R"("})"}));

  EXPECT_EQ(run(request_tolvo_app_build(a, kToken))->ipaUrl, "https://x/t.ipa");
  EXPECT_EQ(last_seen(), (Seen{"POST", "/api/zovazizor/tolvo-app/device-build", auth,
                               "application/json", "{}"}));

  EXPECT_EQ(run(request_app_build(a, kToken, "a b/c"))->buildId, "b1");
  EXPECT_EQ(last_seen(), (Seen{"POST", "/api/zovazizor/apps/a%20b%2Fc/device-build", auth,
                               "application/json", "{}"}));
  // "tolvo-app" as an account app id takes the phone-side app's endpoint.
  ASSERT_TRUE(run(request_app_build(a, kToken, "tolvo-app")));
  EXPECT_EQ(last_seen().target, "/api/zovazizor/tolvo-app/device-build");
  EXPECT_THAT(tolvo.built_app_ids(), ElementsAre("tolvo-app", "a b/c", "tolvo-app"));

  InstallReport report{.udid = "U1", .appId = "a1", .bundleId = "com.a"};
  ASSERT_TRUE(run(report_install(a, kToken, report)));
  EXPECT_EQ(last_seen(),
            (Seen{"POST", "/api/zovazizor/installs", auth, "application/json",
                  R"({"udid":"U1","appId":"a1","bundleId":"com.a","expiresAt":null})"}));

  ASSERT_TRUE(run(fetch_updates(a, kToken)));
  EXPECT_EQ(last_seen(), (Seen{"GET", "/api/zovazizor/updates", auth, "", ""}));
  ASSERT_TRUE(run(fetch_account_apps(a, kToken)));
  EXPECT_EQ(last_seen(), (Seen{"GET", "/api/zovazizor/apps", auth, "", ""}));

  ASSERT_TRUE(run(post_request_failed(a, kToken, R"({"udid":"U1"})")));
  EXPECT_EQ(last_seen(), (Seen{"POST", "/api/zovazizor/install-requests/failed", auth,
                               "application/json", R"({"udid":"U1"})"}));
  EXPECT_EQ(*run(post_heartbeat(a, kToken, std::string(kBeat))), R"({"everyMs":60000})");
  EXPECT_EQ(last_seen(), (Seen{"POST", "/api/zovazizor/heartbeat", auth, "application/json",
                               std::string(kBeat)}));

  EXPECT_TRUE(run(service_reachable(a)));
  EXPECT_EQ(last_seen(), (Seen{"HEAD", "/api/health", "", "", ""}));

  ASSERT_TRUE(run(revoke_device_token(a, kToken)));
  EXPECT_EQ(last_seen(), (Seen{"DELETE", "/api/zovazizor/token", auth, "", ""}));
  EXPECT_FALSE(tolvo.token_accepted(kToken));

  EXPECT_THAT(tolvo.problems(), IsEmpty());
  // One client, one connection for all of it.
  int first = tolvo.exchanges().front().connection;
  for (const auto& ex : tolvo.exchanges()) EXPECT_EQ(ex.connection, first) << ex.target;
}

TEST_F(CallsTest, StatusesBecomeServiceErrors) {
  Api a = api();
  InstallReport report{.udid = "U1", .appId = "a1", .bundleId = "com.a"};
  struct Case {
    HttpReply reply;
    std::optional<ServiceError> want;
  };
  const Case cases[] = {
      {HttpReply::with_status(201), std::nullopt},
      {HttpReply::with_status(204), std::nullopt},
      // The reply of a report is not read: a body that is not JSON is fine.
      {HttpReply::ok("<html>"), std::nullopt},
      {HttpReply::with_status(404), ServiceError::refused(404)},
      {HttpReply::with_status(409), ServiceError::refused(409)},
      {HttpReply::with_status(302, "", {{"Location", "https://127.0.0.1:1/"}}),
       ServiceError::refused(302)},
      {HttpReply::with_status(401), ServiceError::unlinked()},
      {HttpReply::with_status(429), ServiceError::unavailable()},
      {HttpReply::with_status(503), ServiceError::unavailable()},
      {HttpReply::drop(), ServiceError::unavailable()},
      {HttpReply::garbage("HTTP/1.1 2"), ServiceError::unavailable()},
  };
  for (const auto& c : cases) {
    // Until cleared: curl sends a request again on a fresh connection when a
    // reused one was closed before any answer.
    tolvo.fault(FakeTolvo::kInstalls, c.reply);
    auto r = run(report_install(a, kToken, report));
    tolvo.clear_fault(FakeTolvo::kInstalls);
    if (c.want) {
      ASSERT_FALSE(r) << c.reply.status;
      EXPECT_EQ(r.error(), *c.want) << c.reply.status;
    } else {
      EXPECT_TRUE(r) << to_string(r.error());
    }
  }
  // A token the service no longer takes.
  auto unlinked = run(fetch_updates(a, std::string(64, 'b')));
  EXPECT_EQ(unlinked.error(), ServiceError::unlinked());
  // Nothing listening at all.
  Api nowhere = api();
  nowhere.base = [] { return std::string("https://127.0.0.1:1"); };
  EXPECT_EQ(run(fetch_updates(nowhere, kToken)).error(), ServiceError::unavailable());
  EXPECT_FALSE(run(service_reachable(nowhere)));
  // The health probe counts any answer.
  tolvo.fault(FakeTolvo::kHealth, HttpReply::with_status(503));
  EXPECT_TRUE(run(service_reachable(a)));
}

TEST_F(CallsTest, ClaimsArePendingUntilConfirmedAndOnly200Links) {
  Api a = api();
  auto start = run(request_connect(a, "id"));
  ASSERT_TRUE(start);
  auto pending = run(claim_connect_once(a, start->secret));
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, std::nullopt);

  std::string token = tolvo.confirm(start->code);
  auto got = run(claim_connect_once(a, start->secret));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->token, token);
  EXPECT_EQ((*got)->account, "person@example.com");

  tolvo.fault(FakeTolvo::kClaim, HttpReply::with_status(201, R"({"token":"t","account":"a@b"})"),
              1);
  EXPECT_EQ(run(claim_connect_once(a, "s")).error(), ServiceError::refused(201));
  tolvo.fault(FakeTolvo::kClaim, HttpReply::with_status(410), 1);
  EXPECT_EQ(run(claim_connect_once(a, "s")).error(), ServiceError::refused(410));
  tolvo.fault(FakeTolvo::kClaim, HttpReply::ok(R"({"token":"t"})"), 1);
  EXPECT_EQ(run(claim_connect_once(a, "s")).error(), ServiceError::unavailable());
}

// A device build of exactly `size` bytes.
std::string build_body(std::size_t size) {
  std::string head = R"({"ipaUrl":"https://x/a.ipa","pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(CallsTest, AReplyOverAMillionBytesIsRefusedWhateverItsFraming) {
  Api a = api({.device_build = std::chrono::minutes(10)});
  tolvo.set_build("tolvo-app", build_body(1'000'001));
  // Sent with its length: refused, also when no body byte ever follows the
  // head (a client that waited for the body would not come back here).
  auto sent_whole = run(request_tolvo_app_build(a, kToken));
  EXPECT_EQ(sent_whole.error(), ServiceError::unavailable());
  tolvo.fault(FakeTolvo::kBuild, HttpReply::head_only(200, 1'000'001), 1);
  EXPECT_EQ(run(request_tolvo_app_build(a, kToken)).error(), ServiceError::unavailable());

  // Without an announced length the same bound holds: a chunked reply just
  // past it, or of 2 MB, is refused; one of exactly a million bytes is read,
  // whatever its framing.
  for (std::size_t size : {std::size_t{1'000'001}, std::size_t{2'000'000}}) {
    tolvo.fault(FakeTolvo::kBuild, HttpReply::chunked(200, build_body(size)), 1);
    auto chunked = run(request_tolvo_app_build(a, kToken));
    ASSERT_FALSE(chunked) << size << " bytes were read";
    EXPECT_EQ(chunked.error(), ServiceError::unavailable());
  }
  tolvo.fault(FakeTolvo::kUpdates, HttpReply::chunked(200, std::string(2'000'000, ' ') + "{}"), 1);
  EXPECT_EQ(run(fetch_updates(a, kToken)).error(), ServiceError::unavailable());
  tolvo.fault(FakeTolvo::kBuild, HttpReply::chunked(200, build_body(1'000'000)), 1);
  EXPECT_TRUE(run(request_tolvo_app_build(a, kToken)));
  tolvo.set_build("tolvo-app", build_body(1'000'000));
  EXPECT_TRUE(run(request_tolvo_app_build(a, kToken)));
  // A heartbeat's success too long to read is an answer left unread, as
  // when its length is announced.
  tolvo.fault(FakeTolvo::kHeartbeat, HttpReply::chunked(200, std::string(2'000'000, ' ')), 1);
  auto beat = run(post_heartbeat(a, kToken, std::string(kBeat)));
  ASSERT_TRUE(beat) << to_string(beat.error());
  EXPECT_EQ(*beat, "");

  // The claim reply is not refused for the length it announces, but it is
  // read only up to the same bound: its token and address take a few dozen
  // bytes. A refused status is still its status.
  auto claim_body = [](std::size_t size) {
    std::string head = R"({"token":"t","account":"a@b","pad":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  tolvo.fault(FakeTolvo::kClaim, HttpReply::ok(claim_body(1'000'000)), 1);
  EXPECT_TRUE(run(claim_connect_once(a, "s")));
  tolvo.fault(FakeTolvo::kClaim, HttpReply::ok(claim_body(1'000'001)), 1);
  EXPECT_EQ(run(claim_connect_once(a, "s")).error(), ServiceError::unavailable());
  tolvo.fault(FakeTolvo::kClaim, HttpReply::chunked(200, claim_body(2'000'000)), 1);
  EXPECT_EQ(run(claim_connect_once(a, "s")).error(), ServiceError::unavailable());
  tolvo.fault(FakeTolvo::kUpdates, HttpReply::head_only(404, 1'000'001), 1);
  EXPECT_EQ(run(fetch_updates(a, kToken)).error(), ServiceError::refused(404));
  tolvo.fault(FakeTolvo::kUpdates, HttpReply::chunked(404, std::string(2'000'000, 'x')), 1);
  EXPECT_EQ(run(fetch_updates(a, kToken)).error(), ServiceError::refused(404));
}

TEST_F(CallsTest, EachCallWaitsOnlyItsOwnLimit) {
  // Every limit but the one under test is ten minutes: a call waiting on the
  // wrong one would not come back (co_run fails the test after a minute).
  const auto longest = std::chrono::milliseconds(std::chrono::minutes(10));
  const auto shortened = std::chrono::milliseconds(300);
  for (auto endpoint : {FakeTolvo::kBuild, FakeTolvo::kUpdates, FakeTolvo::kInstalls,
                        FakeTolvo::kHeartbeat, FakeTolvo::kHealth})
    tolvo.fault(endpoint, HttpReply::stall());
  tolvo.set_build("tolvo-app", R"({"ipaUrl":"u"})");
  InstallReport report{.udid = "U1", .appId = "a1", .bundleId = "com.a"};

  CallLimits limits{.connect = longest,
                    .request = longest,
                    .device_build = shortened,
                    .heartbeat = longest,
                    .health = longest};
  EXPECT_EQ(run(request_tolvo_app_build(api(limits), kToken)).error(), ServiceError::unavailable());
  limits.device_build = longest;
  limits.request = shortened;
  EXPECT_EQ(run(fetch_updates(api(limits), kToken)).error(), ServiceError::unavailable());
  EXPECT_EQ(run(report_install(api(limits), kToken, report)).error(), ServiceError::unavailable());
  limits.request = longest;
  limits.heartbeat = shortened;
  EXPECT_EQ(run(post_heartbeat(api(limits), kToken, std::string(kBeat))).error(),
            ServiceError::unavailable());
  limits.heartbeat = longest;
  limits.health = shortened;
  EXPECT_FALSE(run(service_reachable(api(limits))));
}

TEST_F(CallsTest, TheStrictPeerRefusesWhatTheRealOneWould) {
  // The simulated service itself, seen from a client that gets things wrong.
  auto client = http::Client::create(io.get_executor(), {.extra_ca_pem = tolvo.ca().root_pem});
  ASSERT_TRUE(client);
  auto send = [&](http::Request r) {
    auto out = fakes::co_run(io, client->send(std::move(r)));
    EXPECT_TRUE(out);
    return out ? out->status : 0;
  };
  auto req = [&](std::string method, std::string path, std::string body = {},
                 http::Headers headers = {}) {
    http::Request r{.method = std::move(method), .url = tolvo.base() + path};
    r.headers = std::move(headers);
    (void)r.headers.set("user-agent", user_agent());
    r.body = std::move(body);
    return r;
  };
  http::Headers json_type{{"content-type", "application/json"}};
  http::Headers with_token{{"authorization", "Zovazedez " + kToken}};
  http::Headers both{{"authorization", "Zovazedez " + kToken},
                     {"content-type", "application/json"}};
  EXPECT_EQ(send(req("POST", "/api/zovazizor/connect", R"({"zovazizorId":"x"})")), 415);
  EXPECT_EQ(send(req("POST", "/api/zovazizor/connect", R"({"zovazizorId": "x"})", json_type)), 400);
  EXPECT_EQ(send(req("POST", "/api/zovazizor/connect", R"({"id":"x"})", json_type)), 400);
  EXPECT_EQ(send(req("GET", "/api/zovazizor/connect")), 405);
  EXPECT_EQ(send(req("GET", "/api/zovazizor/updates")), 401);
  EXPECT_EQ(send(req("GET", "/api/zovazizor/updates", "", {{"authorization", kToken}})), 401);
  EXPECT_EQ(send(req("GET", "/api/zovazizor/updates", "", both)), 400);
  EXPECT_EQ(send(req("POST", "/api/zovazizor/tolvo-app/device-build", "", both)), 400);
  EXPECT_EQ(send(req("POST", "/api/zovazizor/installs",
                     R"({"appId":"a","udid":"U","bundleId":"b","expiresAt":null})", both)),
            400);
  EXPECT_EQ(send(req("GET", "/api/zovazizor/nothing", "", with_token)), 404);
  http::Request no_agent{.method = "GET", .url = tolvo.base() + "/api/zovazizor/updates"};
  no_agent.headers = with_token;
  EXPECT_EQ(send(no_agent), 400);
  EXPECT_EQ(tolvo.problems().size(), 11u);
}

}  // namespace
}  // namespace zovazizor::service
