// A websocket client (RFC 6455) over Beast, plain ("ws://") or TLS ("wss://"),
// awaitable from Asio coroutines.
//
// TLS trusts the system's roots plus the given extra ones and verifies the
// peer's certificate and host name. The opening handshake carries only the
// fields the protocol needs (no User-Agent). Every wait is bounded by the
// injected clock: when a limit passes the connection is closed under the
// operation, which then fails with a TimeoutError.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/errors.hpp"

namespace zovazizor::ws {

namespace asio = boost::asio;

// A failure of the websocket client.
struct WebSocketError {
  enum class Kind {
    Address,  // the URL cannot be used
    Connect,  // resolving, TCP, TLS or the opening handshake failed
    Closed,   // the peer closed the connection (with or without a close frame)
    Other,    // any other read or write failure, an oversized message
  };
  Kind kind = Kind::Other;
  std::string message;
};
std::string to_string(const WebSocketError& e);

struct Options {
  // Extra trusted roots (PEM) on top of the system's.
  std::string extra_ca_pem;
  // Largest message accepted; a larger one fails the read.
  std::size_t max_message_bytes = 1024 * 1024;
  // Resolving, connecting, TLS and the opening handshake together.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Each wait for a message, each send, and the closing handshake.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(60);
  // The clock that measures the limits; the process clock when null.
  Clock* clock = nullptr;
};

struct Message {
  // A control frame (ping, pong, close) ends the read that saw it: Beast
  // answers pings and closes by itself, so a caller that must treat them as
  // the end of a conversation learns of them here, and the connection is
  // closed under it (no further use).
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the connection on the calling coroutine's executor. Fails with a
  // WebSocketError (Address or Connect) or, past connect_timeout, a
  // TimeoutError.
  static asio::awaitable<Result<std::unique_ptr<Client>>> connect(std::string url,
                                                                  Options options = {});

  // The next message or control frame. A connection that ends gives a
  // WebSocketError of kind Closed; silence past io_timeout a TimeoutError.
  asio::awaitable<Result<Message>> read();
  // Returns once the message was handed to the connection.
  asio::awaitable<Status> send_text(std::string text);
  // Sends a close frame without a status code, waits until it was written
  // (not for the peer's answer) and ends the connection.
  asio::awaitable<Status> close();
  // Ends the connection under any pending operation, which then fails; for a
  // caller's own overall limit. Call it on the connection's executor.
  void abort();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zovazizor::ws
