/*
 * Drives the websocket client against a server in the same process whose side of each conversation
 * is a coroutine script. A test connects through co_run on its own io_context, exchanges messages
 * and then looks at the result, the kind of error or what the server recorded. What the script and
 * the test both touch is guarded by the server's mutex, and the test waits for the connection to
 * close before it reads the recorded end. The timeout test runs the io_context on a second thread
 * and moves a manual clock by hand.
 */
#include "base/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async_test_util.hpp"
#include "fakes/co_run.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"

namespace zovazizor::ws {
namespace {

using namespace std::chrono_literals;
using fakes::co_run;
using fakes::FakeHttpServer;
using fakes::HttpExchange;
using fakes::HttpReply;
using fakes::TestCa;
using fakes::WsEnd;
using fakes::WsSession;

// A websocket server whose conversation is the given script.
struct Server {
  using Script = std::function<asio::awaitable<void>(WsSession&)>;
  // The handler keeps a pointer to this object, so the server has to stay where it was built.
  // Plain HTTP requests get a 404; an upgrade is recorded and then handed to the script.
  explicit Server(Script s, const TestCa* tls = &TestCa::shared())
      : script(std::move(s)),
        http([](const HttpExchange&) { return HttpReply::with_status(404); },
             FakeHttpServer::Options{.tls = tls,
                                     .websocket = [this](const HttpExchange& e,
                                                         WsSession& ws) -> asio::awaitable<void> {
                                       {
                                         // The lock ends with this block, before the script runs:
                                         // a script may take the same mutex itself, as the first
                                         // test's does, and would deadlock on one still held.
                                         std::lock_guard lock(mutex);
                                         upgrade = e;
                                       }
                                       co_await script(ws);
                                     }}) {}
  std::string url(std::string_view path = "/socket") const {
    std::string u = http.url(path);
    return (u.starts_with("https") ? "wss" : "ws") + u.substr(u.find("://"));
  }
  Script script;
  std::mutex mutex;
  HttpExchange upgrade;
  // Filled in by a script that wants to report how its session ended; empty until then.
  std::optional<WsEnd> end;
  // Declared last, so it is built after the script, mutex and fields its handler uses, and
  // destroyed before them.
  FakeHttpServer http;
};

Options trusting_test_root() {
  return Options{.extra_ca_pem = TestCa::shared().root_pem};
}

TEST(WebSocket, TalksOverTlsAndClosesWithoutAStatusCode) {
  Server server([&server](WsSession& ws) -> asio::awaitable<void> {
    auto text = co_await ws.read_text();
    // A missing text turns into "echo ?", which fails the comparison in the test rather than
    // reading an empty optional.
    co_await ws.send_text("echo " + text.value_or("?"));
    auto end = co_await ws.wait_end();
    // Taken after the last co_await, so the mutex is never held while the coroutine is suspended.
    std::lock_guard lock(server.mutex);
    server.end = end;
  });
  asio::io_context io;
  auto client = co_run(io, Client::connect(server.url("/v3/session?x=1"), trusting_test_root()));
  ASSERT_TRUE(client) << client.error().full_text();
  ASSERT_TRUE(co_run(io, (*client)->send_text("hello")));
  auto reply = co_run(io, (*client)->read());
  ASSERT_TRUE(reply) << reply.error().full_text();
  EXPECT_EQ(reply->kind, Message::Kind::Text);
  EXPECT_EQ(reply->data, "echo hello");
  auto closed = co_run(io, (*client)->close());
  EXPECT_TRUE(closed) << closed.error().full_text();

  // Waiting comes before locking, since the script needs the mutex to store the end.
  ASSERT_TRUE(server.http.wait_closed(1));
  std::lock_guard lock(server.mutex);
  ASSERT_TRUE(server.end.has_value());
  EXPECT_EQ(server.end->how, WsEnd::How::CloseFrame);
  EXPECT_FALSE(server.end->code.has_value());
  // The handshake carries the protocol's fields only.
  EXPECT_EQ(server.upgrade.target, "/v3/session?x=1");
  EXPECT_FALSE(server.upgrade.has_field("User-Agent"));
  EXPECT_EQ(server.upgrade.field("Host"), "127.0.0.1:" + std::to_string(server.http.port()));
  // RFC 6455 asks the client for Host, Upgrade, Connection, Sec-WebSocket-Key and
  // Sec-WebSocket-Version, so a sixth field would fail here.
  EXPECT_EQ(server.upgrade.fields.size(), 5u);
}

TEST(WebSocket, RefusesAPeerOutsideTheTrustedRoots) {
  Server server([](WsSession&) -> asio::awaitable<void> { co_return; });
  asio::io_context io;
  // Default options lack the test root, so the server's certificate cannot be verified and the
  // failure counts as one of connecting.
  auto client = co_run(io, Client::connect(server.url(), Options{}));
  ASSERT_FALSE(client);
  const WebSocketError* e = client.error().find<WebSocketError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, WebSocketError::Kind::Connect);
  // Another authority's root is not enough either.
  auto other = co_run(io, Client::connect(server.url(), {.extra_ca_pem = TestCa::make().root_pem}));
  EXPECT_FALSE(other);
}

TEST(WebSocket, AddressesOtherThanWsAndWssAreRefused) {
  asio::io_context io;
  // In turn: a wrong scheme, no host, no address at all, and a user name with a password. The
  // Address kind tells a refusal of the text from a failed connection to port 1.
  for (const char* url : {"http://127.0.0.1:1/x", "wss://", "not a url", "ws://u:p@127.0.0.1:1/"}) {
    auto client = co_run(io, Client::connect(url, {}));
    ASSERT_FALSE(client) << url;
    const WebSocketError* e = client.error().find<WebSocketError>();
    ASSERT_NE(e, nullptr) << url;
    EXPECT_EQ(e->kind, WebSocketError::Kind::Address) << url;
  }
}

TEST(WebSocket, ReportsControlFramesBinaryMessagesAndTheEnd) {
  struct Case {
    const char* name;
    Server::Script script;
    // Each case sets exactly one of these two; the loop reads the error whenever the kind is
    // empty.
    std::optional<Message::Kind> kind;          // a message of this kind
    std::optional<WebSocketError::Kind> error;  // else this error
  };
  std::vector<Case> cases;
  cases.push_back({"ping",
                   [](WsSession& ws) -> asio::awaitable<void> {
                     co_await ws.send_ping();
                     // Staying until the end keeps the connection open, so the client's read meets
                     // the frame and not a dropped connection. The "drop" case returns at once for
                     // the opposite effect.
                     co_await ws.wait_end();
                   },
                   Message::Kind::Ping, std::nullopt});
  cases.push_back({"pong",
                   [](WsSession& ws) -> asio::awaitable<void> {
                     co_await ws.send_pong();
                     co_await ws.wait_end();
                   },
                   Message::Kind::Pong, std::nullopt});
  cases.push_back({"close",
                   [](WsSession& ws) -> asio::awaitable<void> {
                     co_await ws.send_close();
                     co_await ws.wait_end();
                   },
                   Message::Kind::Close, std::nullopt});
  cases.push_back({"binary",
                   [](WsSession& ws) -> asio::awaitable<void> {
                     co_await ws.send_binary("\x01\x02");
                     co_await ws.wait_end();
                   },
                   Message::Kind::Binary, std::nullopt});
  cases.push_back({"drop", [](WsSession&) -> asio::awaitable<void> { co_return; }, std::nullopt,
                   WebSocketError::Kind::Closed});
  cases.push_back({"oversized",
                   [](WsSession& ws) -> asio::awaitable<void> {
                     // 2,000 bytes against the limit of 1,000 the client is given below.
                     co_await ws.send_text(std::string(2000, 'x'));
                     co_await ws.wait_end();
                   },
                   std::nullopt, WebSocketError::Kind::Other});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.script, nullptr);
    asio::io_context io;
    auto client = co_run(io, Client::connect(server.url(), {.max_message_bytes = 1000}));
    ASSERT_TRUE(client) << client.error().full_text();
    auto m = co_run(io, (*client)->read());
    if (c.kind) {
      ASSERT_TRUE(m) << m.error().full_text();
      EXPECT_EQ(m->kind, *c.kind);
    } else {
      ASSERT_FALSE(m);
      const WebSocketError* e = m.error().find<WebSocketError>();
      ASSERT_NE(e, nullptr) << m.error().full_text();
      EXPECT_EQ(e->kind, *c.error);
    }
    // Destroys the client without a closing handshake, which lets a script still in wait_end
    // finish.
    client->reset();
    EXPECT_TRUE(server.http.wait_closed(1));
  }
}

TEST(WebSocket, ASilentPeerEndsTheWaitAtTheLimit) {
  Server server([](WsSession& ws) -> asio::awaitable<void> { co_await ws.wait_end(60); }, nullptr);
  asio::io_context io;
  ManualClock clock;
  Options options{.io_timeout = 60s, .clock = &clock};
  auto client = co_run(io, Client::connect(server.url(), options));
  ASSERT_TRUE(client) << client.error().full_text();

  // The read only starts once a thread runs the io_context; the future carries its result back to
  // this thread.
  auto read = asio::co_spawn(io, (*client)->read(), asio::use_future);
  io.restart();  // co_run stopped it
  std::thread runner([&] { io.run_for(20s); });
  // The clock may move only once the read is sleeping on it, or the 59 seconds might not count
  // towards its wait.
  EXPECT_TRUE(testing::poll_until([&] { return clock.sleeper_count() == 1; }));
  clock.advance(59s);
  // At 59 of 60 seconds the read must still be pending; the 50 ms are real time, in which a
  // timeout that came too early would show.
  EXPECT_NE(read.wait_for(50ms), std::future_status::ready);
  clock.advance(1s);
  ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
  auto r = read.get();
  runner.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<TimeoutError>(), nullptr) << r.error().full_text();
  // The client was neither closed nor reset, so the timeout itself has to end the connection.
  EXPECT_TRUE(server.http.wait_closed(1));
}

}  // namespace
}  // namespace zovazizor::ws
