#include "base/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakes/co_run.hpp"
#include "fakes/http_server.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/under_ci.hpp"

namespace zovazizor::http {
namespace {

using namespace std::chrono_literals;
using fakes::co_run;
using fakes::FakeHttpServer;
using fakes::Fields;
using fakes::HttpExchange;
using fakes::HttpReply;
using fakes::TestCa;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

class HttpClientTest : public ::testing::Test {
 protected:
  Client make(ClientOptions options = {}) {
    auto c = Client::create(io.get_executor(), std::move(options));
    EXPECT_TRUE(c) << c.error().full_text();
    return std::move(*c);
  }
  Result<Response> send(const Client& c, Request r) { return co_run(io, c.send(std::move(r))); }

  asio::io_context io;
};

const HttpError* http_error_of(const Result<Response>& r) {
  if (r) return nullptr;
  return r.error().find<HttpError>();
}

TEST_F(HttpClientTest, SendsHeadersExactlyAsGivenAndReadsTheAnswer) {
  FakeHttpServer server([](const HttpExchange&) {
    return HttpReply::ok("hello", {{"X-Answer", "42"}, {"Set-Thing", "a"}, {"set-thing", "b"}});
  });
  Client c = make();
  Request r = get(server.url("/path?q=1"));
  ASSERT_TRUE(r.headers.add("X-Mme-Client-Info", "<Mac> <macOS;1>"));
  ASSERT_TRUE(r.headers.add("accept", "text/x-xml-plist"));
  ASSERT_TRUE(r.headers.add("X-Empty", ""));
  auto res = send(c, r);
  ASSERT_TRUE(res) << res.error().full_text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");
  ASSERT_NE(res->headers.get("x-answer"), nullptr);
  EXPECT_EQ(*res->headers.get("x-answer"), "42");
  EXPECT_EQ(res->headers.size(), 4u);  // three given + Content-Length

  auto ex = server.exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].method, "GET");
  EXPECT_EQ(ex[0].target, "/path?q=1");
  // Only Host is added; nothing else of curl's own.
  EXPECT_THAT(ex[0].fields,
              ElementsAre(Pair("Host", ::testing::_), Pair("X-Mme-Client-Info", "<Mac> <macOS;1>"),
                          Pair("accept", "text/x-xml-plist"), Pair("X-Empty", "")));
}

TEST_F(HttpClientTest, TitleCasesHeaderNamesWhenAsked) {
  FakeHttpServer server([](const HttpExchange&) { return HttpReply::ok(""); });
  Client c = make({.title_case_headers = true});
  Request r = post(server.url("/"), "x");
  ASSERT_TRUE(r.headers.add("x-apple-i-md-m", "v"));
  ASSERT_TRUE(r.headers.add("content-type", "text/plain"));
  ASSERT_TRUE(send(c, r));
  auto f = server.exchanges().at(0).fields;
  EXPECT_THAT(f, ElementsAre(Pair("Host", ::testing::_), Pair("X-Apple-I-Md-M", "v"),
                             Pair("Content-Type", "text/plain"), Pair("Content-Length", "1")));
}

TEST_F(HttpClientTest, MethodsAndBodiesGoOutUnchanged) {
  FakeHttpServer server(
      [](const HttpExchange& e) { return HttpReply::ok(e.method + ":" + e.body); });
  Client c = make();
  struct Case {
    std::string method, body, answer;
    bool content_length;
  };
  for (const Case& k : {Case{"POST", "<plist/>", "POST:<plist/>", true},
                        Case{"POST", "", "POST:", true}, Case{"PATCH", "{}", "PATCH:{}", true},
                        Case{"DELETE", "", "DELETE:", false}, Case{"GET", "", "GET:", false}}) {
    Request r{.method = k.method, .url = server.url("/m"), .body = k.body};
    auto res = send(c, r);
    ASSERT_TRUE(res) << k.method << ": " << res.error().full_text();
    EXPECT_EQ(res->body, k.answer);
    auto last = server.exchanges().back();
    // No Content-Type of curl's choosing when the caller gave none.
    EXPECT_FALSE(last.has_field("Content-Type")) << k.method;
    EXPECT_FALSE(last.has_field("Expect")) << k.method;
    EXPECT_EQ(last.has_field("Content-Length"), k.content_length) << k.method;
  }
}

TEST_F(HttpClientTest, ReusesOneConnectionForSequentialRequests) {
  FakeHttpServer server([](const HttpExchange&) { return HttpReply::ok("x"); });
  Client c = make();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(c, get(server.url("/"))));
  EXPECT_EQ(server.connections(), 1);
  // A copy of the client shares the pool.
  Client copy = c;
  ASSERT_TRUE(send(copy, get(server.url("/"))));
  EXPECT_EQ(server.connections(), 1);
}

// The simulated servers hand large builds out of a file piece by piece: the
// body must arrive whole (several pieces, an uneven end), announced with its
// length, and the connection must serve the next request.
TEST_F(HttpClientTest, AFileReplyArrivesWholeAndKeepsTheConnection) {
  zovazizor::testing::TempDir dir;
  std::string bytes((std::size_t{5} << 19) + 3, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(dir / "build.ipa", std::ios::binary) << bytes;
  FakeHttpServer server([&](const HttpExchange& e) {
    if (e.target != "/build.ipa") return HttpReply::ok("next");
    HttpReply reply = HttpReply::ok("", {{"Content-Type", "application/octet-stream"}});
    reply.file = dir / "build.ipa";
    return reply;
  });
  Client c = make();
  auto got = send(c, get(server.url("/build.ipa")));
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ(got->status, 200);
  ASSERT_NE(got->headers.get("content-length"), nullptr);
  EXPECT_EQ(*got->headers.get("content-length"), std::to_string(bytes.size()));
  EXPECT_TRUE(got->body == bytes) << "the body differs (" << got->body.size() << " bytes)";
  auto next = send(c, get(server.url("/other")));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "next");
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, RunsManyRequestsAtOnceOnSeveralThreads) {
  FakeHttpServer server([](const HttpExchange& e) { return HttpReply::ok(e.target); });
  Client c = make();
  std::atomic<int> good = 0;
  constexpr int kCount = 24;
  for (int i = 0; i < kCount; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await c.send(get(server.url("/n" + std::to_string(i))));
          if (r && r->body == "/n" + std::to_string(i)) ++good;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run_for(60s); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kCount);
}

TEST_F(HttpClientTest, TrustsTheExtraRootOnTopOfTheSystemStore) {
  const TestCa& ca = TestCa::shared();
  FakeHttpServer server([](const HttpExchange&) { return HttpReply::ok("secure"); }, {.tls = &ca});

  Client trusting = make({.extra_ca_pem = ca.root_pem});
  auto ok = send(trusting, get(server.url("/")));
  ASSERT_TRUE(ok) << ok.error().full_text();
  EXPECT_EQ(ok->body, "secure");

  // The system store alone does not know the test root.
  Client plain = make();
  auto refused = send(plain, get(server.url("/")));
  ASSERT_NE(http_error_of(refused), nullptr);
  EXPECT_TRUE(http_error_of(refused)->is_connect()) << refused.error().full_text();

  // Another authority's root does not help either.
  TestCa other = TestCa::make("Another Root");
  Client wrong = make({.extra_ca_pem = other.root_pem});
  auto wrong_res = send(wrong, get(server.url("/")));
  ASSERT_NE(http_error_of(wrong_res), nullptr);
  EXPECT_TRUE(http_error_of(wrong_res)->is_connect());

  // The host name is checked: the certificate names 127.0.0.1, not 127.0.0.2.
  std::string by_other_name = server.url("/");
  by_other_name.replace(by_other_name.find("127.0.0.1"), 9, "127.0.0.2");
  auto name_res = send(trusting, get(by_other_name));
  ASSERT_FALSE(name_res);
}

TEST_F(HttpClientTest, RejectsExtraRootsThatAreNotPem) {
  auto c = Client::create(io.get_executor(), {.extra_ca_pem = "not a certificate"});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().full_text(), HasSubstr("no certificate"));
}

TEST_F(HttpClientTest, ClassifiesTransportFailures) {
  struct Case {
    const char* name;
    HttpReply reply;
    HttpError::Kind kind;
  };
  std::string big(200000, 'b');
  std::vector<Case> cases = {
      {"dropped before answering", HttpReply::drop(), HttpError::Kind::Send},
      {"garbage instead of HTTP", HttpReply::garbage("SSH-2.0-nope\r\n\r\n"),
       HttpError::Kind::Send},
      {"dropped in the middle of the body",
       HttpReply{.action = HttpReply::Action::DropMidBody, .body = big}, HttpError::Kind::Body},
  };
  for (auto& k : cases) {
    FakeHttpServer server([&](const HttpExchange&) { return k.reply; });
    Client c = make();
    auto r = send(c, get(server.url("/")));
    ASSERT_NE(http_error_of(r), nullptr) << k.name;
    EXPECT_EQ(http_error_of(r)->kind, k.kind) << k.name << ": " << r.error().full_text();
    EXPECT_EQ(http_error_of(r)->url, server.url("/")) << k.name;
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectError) {
  std::string url;
  {
    FakeHttpServer gone([](const HttpExchange&) { return HttpReply::ok(""); });
    url = gone.url("/");
  }
  Client c = make();
  auto r = send(c, get(url));
  ASSERT_NE(http_error_of(r), nullptr);
  EXPECT_TRUE(http_error_of(r)->is_connect()) << r.error().full_text();
}

TEST_F(HttpClientTest, StatusErrorsOnlyWhenAsked) {
  FakeHttpServer server([](const HttpExchange&) {
    return HttpReply::with_status(503, "busy", {{"Retry-After", "1"}});
  });
  Client c = make();
  auto plain = send(c, get(server.url("/")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 503);
  EXPECT_EQ(plain->body, "busy");

  Request checked = get(server.url("/"));
  checked.check_status = true;
  auto r = send(c, checked);
  ASSERT_NE(http_error_of(r), nullptr);
  EXPECT_TRUE(http_error_of(r)->is_status());
  EXPECT_EQ(http_error_of(r)->status, 503);
}

// An answer whose body breaks off still says its status: the body error
// carries it, and a request that checks the status fails on the status.
TEST_F(HttpClientTest, ABodyThatBreaksOffKeepsItsStatus) {
  for (int status : {200, 429, 503}) {
    FakeHttpServer server([&](const HttpExchange&) {
      return HttpReply{.action = HttpReply::Action::DropMidBody,
                       .status = status,
                       .body = std::string(200000, 'b')};
    });
    Client c = make();
    auto plain = send(c, get(server.url("/")));
    ASSERT_NE(http_error_of(plain), nullptr) << status;
    EXPECT_EQ(http_error_of(plain)->kind, HttpError::Kind::Body) << status;
    EXPECT_EQ(http_error_of(plain)->status, status);

    Request checked = get(server.url("/"));
    checked.check_status = true;
    auto r = send(c, checked);
    ASSERT_NE(http_error_of(r), nullptr) << status;
    EXPECT_EQ(http_error_of(r)->kind,
              status >= 400 ? HttpError::Kind::Status : HttpError::Kind::Body)
        << status;
    EXPECT_EQ(http_error_of(r)->status, status);
  }
}

TEST_F(HttpClientTest, ABodyOverTheLimitFails) {
  FakeHttpServer server([](const HttpExchange&) { return HttpReply::ok(std::string(5000, 'z')); });
  Client c = make({.max_body_bytes = 4096});
  auto r = send(c, get(server.url("/")));
  ASSERT_NE(http_error_of(r), nullptr);
  EXPECT_EQ(http_error_of(r)->kind, HttpError::Kind::Body);
  EXPECT_THAT(r.error().full_text(), HasSubstr("4096"));
}

TEST_F(HttpClientTest, AnAnnouncedLengthOverTheRequestLimitIsRefusedUnread) {
  // The server announces more than the limit and then sends nothing: a client
  // that waited for the body would hang here instead of failing.
  FakeHttpServer server([](const HttpExchange& ex) {
    if (ex.target == "/exact") return HttpReply::ok(std::string(100, 'a'));
    if (ex.target == "/chunked") return HttpReply::chunked(200, std::string(150, 'b'));
    if (ex.target == "/404") return HttpReply::head_only(404, 101);
    return HttpReply::head_only(200, 101);
  });
  Client c = make({.request_timeout = 10min});
  auto limited = [&](std::string path) {
    Request r = get(server.url(path));
    r.max_announced_length = 100;
    return send(c, std::move(r));
  };
  auto refused = limited("/over");
  ASSERT_NE(http_error_of(refused), nullptr);
  EXPECT_EQ(http_error_of(refused)->kind, HttpError::Kind::Body);
  EXPECT_EQ(http_error_of(refused)->status, 200);
  EXPECT_THAT(refused.error().full_text(), HasSubstr("announces 101 bytes"));
  // The status stays known for callers that classify it first.
  EXPECT_EQ(http_error_of(limited("/404"))->status, 404);

  // Exactly at the limit, and a longer body without an announced length.
  auto exact = limited("/exact");
  ASSERT_TRUE(exact) << exact.error().full_text();
  EXPECT_EQ(exact->body.size(), 100u);
  auto chunked = limited("/chunked");
  ASSERT_TRUE(chunked) << chunked.error().full_text();
  EXPECT_EQ(chunked->body, std::string(150, 'b'));
}

TEST_F(HttpClientTest, ADiscardedBodyIsReadButNotKept) {
  FakeHttpServer server([](const HttpExchange&) { return HttpReply::ok(std::string(5000, 'z')); });
  Client c = make({.max_body_bytes = 1024});
  Request r = get(server.url("/"));
  r.discard_body = true;
  auto first = send(c, r);
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(first->body.empty());
  // The connection was read to its end and is reused.
  ASSERT_TRUE(send(c, r));
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, InvalidHeadersAreRefusedBeforeAnythingIsSent) {
  FakeHttpServer server([](const HttpExchange&) { return HttpReply::ok(""); });
  Headers h;
  EXPECT_FALSE(h.set("User-Agent", "a\r\nX-Injected: 1"));
  EXPECT_FALSE(h.set("Bad Name", "v"));
  EXPECT_FALSE(h.set("", "v"));
  EXPECT_TRUE(h.empty());

  // A request whose fields were put together by hand is checked as well.
  Client c = make();
  Request r = get(server.url("/"));
  r.headers = Headers{{"X-Ok", "1"}, {"X-Evil", "1\r\nHost: elsewhere"}};
  auto res = send(c, r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(server.exchanges().empty());
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpHeaders, SetReplacesInPlaceIgnoringCase) {
  Headers h{{"Content-Type", "a"}, {"Accept", "b"}, {"content-type", "dup"}};
  ASSERT_TRUE(h.set("CONTENT-TYPE", "c"));
  EXPECT_THAT(h.items(), ElementsAre(Pair("CONTENT-TYPE", "c"), Pair("Accept", "b")));
  ASSERT_TRUE(h.set("X-New", "d"));
  EXPECT_EQ(h.items().back(), (Headers::Item{"X-New", "d"}));
  EXPECT_TRUE(h.erase("accept"));
  EXPECT_FALSE(h.contains("Accept"));
}

TEST(HttpHeaders, TitleCase) {
  EXPECT_EQ(title_case("x-apple-i-md-m"), "X-Apple-I-Md-M");
  EXPECT_EQ(title_case("X-MME-CLIENT-INFO"), "X-Mme-Client-Info");
  EXPECT_EQ(title_case("user-agent"), "User-Agent");
  EXPECT_EQ(title_case("a--b"), "A--B");
}

TEST_F(HttpClientTest, WholeRequestTimeOutStopsAStalledServer) {
  FakeHttpServer server([](const HttpExchange&) { return HttpReply::stall(); });
  Client c = make({.request_timeout = 300ms});
  auto r = send(c, get(server.url("/")));
  ASSERT_NE(http_error_of(r), nullptr);
  EXPECT_TRUE(http_error_of(r)->is_timeout()) << r.error().full_text();
  EXPECT_TRUE(server.wait_closed(1));

  // A per-request limit replaces the client's, also while the body trickles.
  FakeHttpServer slow_body([](const HttpExchange&) {
    return HttpReply{.action = HttpReply::Action::StallBody, .body = std::string(100, 'x')};
  });
  Request req = get(slow_body.url("/"));
  req.timeout = 200ms;
  Client unlimited = make();
  auto r2 = send(unlimited, req);
  ASSERT_NE(http_error_of(r2), nullptr);
  EXPECT_TRUE(http_error_of(r2)->is_timeout());
}

TEST_F(HttpClientTest, ConnectTimeOutApplies) {
  // A loopback listener that never accepts, with its queue filled: further
  // handshakes get no answer, as with a silent host.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  Client c = make({.connect_timeout = 300ms});
  auto r = send(c, get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_NE(http_error_of(r), nullptr);
  EXPECT_TRUE(http_error_of(r)->is_timeout()) << r.error().full_text();
}

TEST_F(HttpClientTest, AwaitableTimeOutCancelsTheTransferAndClosesItsConnection) {
  using namespace asio::experimental::awaitable_operators;
  FakeHttpServer server([](const HttpExchange&) { return HttpReply::stall(); });
  Client c = make();
  auto outcome = co_run(io, [&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto which = co_await (c.send(get(server.url("/"))) || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(which.index());
  }());
  EXPECT_EQ(outcome, 1);  // the timer won
  EXPECT_TRUE(server.wait_closed(1));

  // The client keeps working afterwards.
  FakeHttpServer fine([](const HttpExchange&) { return HttpReply::ok("ok"); });
  auto r = send(c, get(fine.url("/")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST_F(HttpClientTest, CancellingASpawnedRequestStopsIt) {
  FakeHttpServer server([](const HttpExchange&) { return HttpReply::stall(); });
  Client c = make();
  asio::cancellation_signal cancel;
  std::optional<Result<Response>> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await c.send(get(server.url("/"))); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Run until the server has the request, then cancel.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server.exchanges().empty() && std::chrono::steady_clock::now() < deadline)
    io.run_for(10ms);
  ASSERT_EQ(server.exchanges().size(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  while (!result && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_THAT(result->error().full_text(), HasSubstr("cancelled"));
  EXPECT_TRUE(server.wait_closed(1));
}

TEST_F(HttpClientTest, DroppingTheClientAbortsWhatIsInFlight) {
  FakeHttpServer server([](const HttpExchange&) { return HttpReply::stall(); });
  std::optional<Result<Response>> result;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  {
    Client c = make();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await c.send(get(server.url("/"))); },
        asio::detached);
    while (server.exchanges().empty() && std::chrono::steady_clock::now() < deadline)
      io.run_for(10ms);
    ASSERT_EQ(server.exchanges().size(), 1u);
  }
  while (!result && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_THAT(result->error().full_text(), HasSubstr("cancelled"));
  EXPECT_TRUE(server.wait_closed(1));
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  FakeHttpServer server([](const HttpExchange& e) {
    if (e.target == "/old") return HttpReply::with_status(302, "", {{"Location", "/new"}});
    return HttpReply::ok("arrived");
  });
  Client off = make();
  auto r1 = send(off, get(server.url("/old")));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 302);
  EXPECT_EQ(*r1->headers.get("location"), "/new");

  Client on = make({.follow_redirects = true});
  auto r2 = send(on, get(server.url("/old")));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->body, "arrived");
  EXPECT_EQ(r2->url, server.url("/new"));
  // Only the final response's headers are kept.
  EXPECT_EQ(r2->headers.get("Location"), nullptr);
}

class HttpDownloadTest : public HttpClientTest {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("zv-http-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir;
};

TEST_F(HttpDownloadTest, StreamsTheBodyToTheFileWithProgress) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  FakeHttpServer server([&](const HttpExchange&) { return HttpReply::ok(content); });
  // The in-memory limit does not apply to a download.
  Client c = make({.max_body_bytes = 1024});
  std::vector<Progress> seen;
  auto target = dir / "app.ipa";
  auto r = co_run(io, c.download(get(server.url("/app.ipa")), target,
                                 [&](const Progress& p) { seen.push_back(p); }));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(read(target), content);
  EXPECT_FALSE(std::filesystem::exists(dir / "app.ipa.part"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().received, content.size());
  EXPECT_EQ(seen.back().total, content.size());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].received, seen[i - 1].received);
}

TEST_F(HttpDownloadTest, FailedDownloadsLeaveNoFileAndKeepTheOldOne) {
  auto target = dir / "app.ipa";
  { std::ofstream(target) << "previous"; }
  struct Case {
    const char* name;
    HttpReply reply;
    bool check_status;
    bool ok;
  };
  std::vector<Case> cases = {
      {"404 unchecked", HttpReply::with_status(404, "no such build"), false, true},
      {"404 checked", HttpReply::with_status(404, "no such build"), true, false},
      {"dropped mid-body",
       HttpReply{.action = HttpReply::Action::DropMidBody, .body = std::string(100000, 'q')}, false,
       false},
  };
  for (auto& k : cases) {
    FakeHttpServer server([&](const HttpExchange&) { return k.reply; });
    Client c = make();
    Request req = get(server.url("/x"));
    req.check_status = k.check_status;
    auto r = co_run(io, c.download(req, target));
    EXPECT_EQ(r.has_value(), k.ok) << k.name;
    if (r) {
      EXPECT_EQ(r->status, 404);
      EXPECT_EQ(r->body, "no such build");  // the error body stays in memory
    }
    EXPECT_EQ(read(target), "previous") << k.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "app.ipa.part")) << k.name;
  }
}

TEST_F(HttpDownloadTest, AnEmptyBodyGivesAnEmptyFile) {
  FakeHttpServer server([](const HttpExchange&) { return HttpReply::ok(""); });
  Client c = make();
  auto r = co_run(io, c.download(get(server.url("/")), dir / "empty"));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_TRUE(std::filesystem::exists(dir / "empty"));
  EXPECT_EQ(std::filesystem::file_size(dir / "empty"), 0u);
}

TEST_F(HttpDownloadTest, AnUnwritableTargetIsAnIoError) {
  FakeHttpServer server([](const HttpExchange&) { return HttpReply::ok("data"); });
  Client c = make();
  auto r = co_run(io, c.download(get(server.url("/")), dir / "missing-folder" / "f"));
  ASSERT_FALSE(r);
  const auto* io_error = r.error().find<IoError>();
  ASSERT_NE(io_error, nullptr) << r.error().full_text();
  // A file of this computer, not the peer going away.
  EXPECT_TRUE(io_error->local_file);
}

}  // namespace
}  // namespace zovazizor::http

namespace zovazizor::http {
namespace {

// The test authority and the fake server, checked with a standard client:
// curl's command line tool accepts the chain with only the test root trusted.
TEST(HttpFakeServer, StandardClientAcceptsTheTestChain) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) ZV_SKIP_MISSING("no curl tool");
  const TestCa& ca = TestCa::shared();
  FakeHttpServer server([](const HttpExchange& e) { return HttpReply::ok("seen " + e.target); },
                        {.tls = &ca});
  auto root = std::filesystem::temp_directory_path() / ("zv-root-" + std::to_string(::getpid()));
  std::ofstream(root) << ca.root_pem;
  std::string cmd = "curl -s --noproxy '*' --max-time 20 --cacert " + root.string() + " " +
                    server.url("/x") + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::filesystem::remove(root);
  EXPECT_EQ(out, "seen /x");
}

}  // namespace
}  // namespace zovazizor::http
