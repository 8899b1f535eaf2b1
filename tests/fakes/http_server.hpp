// A small HTTP/1.1 server (Beast) on 127.0.0.1 with an ephemeral port, plain
// or TLS, running on its own thread. Every request is recorded with its header
// fields as they came over the wire (order and spelling), and answered by a
// handler that can also misbehave: stall, drop the connection, send garbage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fakes/test_ca.hpp"

namespace zovazizor::fakes {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpExchange {
  std::string method;
  std::string target;
  Fields fields;  // as received
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, and so on

  // The first field of that name (ASCII case ignored), or empty.
  std::string field(std::string_view name) const;
  bool has_field(std::string_view name) const;
};

struct HttpReply {
  enum class Action {
    Respond,      // send the response
    Stall,        // never answer; keep the connection open
    StallBody,    // send the head and half the body, then never finish
    DropMidBody,  // send the head and half the body, then close
    Drop,         // close the connection without answering
    Garbage,      // write `body` as raw bytes, then close
    Chunked,      // send `body` in chunked transfer coding, no Content-Length
    HeadOnly,     // send the head (announcing `announced` bytes), then never the body
  };
  Action action = Action::Respond;
  int status = 200;
  Fields headers;
  std::string body;
  bool close = false;           // close the connection after this answer
  std::uint64_t announced = 0;  // the Content-Length of a HeadOnly answer
  // Respond: the body is this file's bytes, sent piece by piece as read (a
  // large build is never held in memory whole); `body` is then unused.
  std::filesystem::path file;

  static HttpReply ok(std::string body, Fields headers = {});
  static HttpReply with_status(int status, std::string body = {}, Fields headers = {});
  static HttpReply stall() { return {.action = Action::Stall}; }
  static HttpReply drop() { return {.action = Action::Drop}; }
  static HttpReply garbage(std::string bytes) {
    return {.action = Action::Garbage, .body = std::move(bytes)};
  }
  static HttpReply chunked(int status, std::string body, Fields headers = {}) {
    return {.action = Action::Chunked,
            .status = status,
            .headers = std::move(headers),
            .body = std::move(body)};
  }
  static HttpReply head_only(int status, std::uint64_t announced, Fields headers = {}) {
    return {.action = Action::HeadOnly,
            .status = status,
            .headers = std::move(headers),
            .announced = announced};
  }
};

// How the peer ended a websocket conversation.
struct WsEnd {
  enum class How {
    CloseFrame,  // it sent a close frame (`code` absent when the frame had no status code)
    Ended,       // the connection ended without a close frame
    Message,     // it sent a data message instead
    Silence,     // nothing came within the time given
  };
  How how = How::Ended;
  std::optional<int> code;
  std::string detail;  // for Ended: what the read failed with
};

// The server's side of one websocket conversation, driven by a script.
// Every operation gives false (or nothing) once the connection is gone.
class WsSession {
 public:
  virtual ~WsSession() = default;
  // The next data message; nullopt when the peer closed, went away, sent a
  // binary message or said nothing for `seconds`.
  virtual boost::asio::awaitable<std::optional<std::string>> read_text(double seconds = 20) = 0;
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<bool> send_binary(std::string bytes) = 0;
  virtual boost::asio::awaitable<bool> send_ping() = 0;
  virtual boost::asio::awaitable<bool> send_pong() = 0;
  // Sends a close frame with status 1000 (the peer's answer is not awaited).
  virtual boost::asio::awaitable<bool> send_close() = 0;
  // Waits for the peer to end the conversation, answering a close frame.
  virtual boost::asio::awaitable<WsEnd> wait_end(double seconds = 20) = 0;
};

class FakeHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;
  // Runs a websocket conversation after the upgrade request (already
  // recorded in exchanges()) was accepted; returning drops the connection
  // without a close frame unless the script closed it.
  using WsHandler =
      std::function<boost::asio::awaitable<void>(const HttpExchange& upgrade, WsSession& session)>;
  struct Options {
    const TestCa* tls = nullptr;  // serve HTTPS with this authority's server certificate
    std::size_t body_limit = 8u * 1024 * 1024;
    // Websocket upgrade requests go here (else they get the plain handler).
    WsHandler websocket;
  };

  explicit FakeHttpServer(Handler handler);
  FakeHttpServer(Handler handler, Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string url(std::string_view path = "") const;

  std::vector<HttpExchange> exchanges() const;
  int connections() const;
  // Connections whose peer has gone away (closed or reset).
  int closed_connections() const;
  // Waits (up to `seconds`) until `closed_connections()` reaches `n`.
  bool wait_closed(int n, double seconds = 10) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zovazizor::fakes
