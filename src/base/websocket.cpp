/*
 * Opens and runs a websocket connection over plain TCP or TLS, with a time limit on its network
 * waits. Client::connect splits the URL, builds a Connection for the matching stream type, and has
 * it resolved, connected and shaken hands with; from then on Client forwards its calls to that
 * Connection through Impl. Waits go through `bounded`, which races the operation against the clock
 * and closes the socket when the limit passes. Closing the socket is also how a control frame ends
 * a read, so after a timeout, a control frame or close() the connection cannot be used again.
 */
#include "base/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/http.hpp"
#include "base/random.hpp"

namespace zovazizor::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Operations return their error code in a tuple instead of throwing, so failures can be turned
// into Result values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string to_string(const WebSocketError& e) {
  switch (e.kind) {
    case WebSocketError::Kind::Address:
      return "websocket address: " + e.message;
    case WebSocketError::Kind::Connect:
      return "websocket connect: " + e.message;
    case WebSocketError::Kind::Closed:
      return "websocket closed: " + e.message;
    case WebSocketError::Kind::Other:
      break;
  }
  return "websocket: " + e.message;
}

namespace {

std::unexpected<ErrorChain> ws_fail(WebSocketError::Kind kind, std::string message) {
  return fail(WebSocketError{kind, std::move(message)});
}

// The ways a peer's departure shows: a close frame, TCP end or reset, a write to a gone peer, or
// TLS cut off without close_notify. A cancellation caused by our own abort() is not among them, so
// it is reported as kind Other.
bool is_end_of_connection(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

// Runs `op` and, when `limit` passes first, calls `abort` (which closes the
// connection under the operation, so that it ends whether or not it honours
// cancellation) and fails with a TimeoutError.
template <class T>
asio::awaitable<Result<T>> bounded(Clock& clock, std::chrono::milliseconds limit,
                                   asio::awaitable<Result<T>> op, std::function<void()> abort,
                                   std::string what) {
  using namespace asio::experimental::awaitable_operators;
  // Shared with the watchdog, which runs in this coroutine's frame. The `||` below returns only
  // after both sides have ended, so the reference stays valid.
  bool timed_out = false;
  auto watchdog = [&]() -> asio::awaitable<void> {
    co_await clock.sleep_for(limit);
    timed_out = true;
    abort();
  };
  auto r = co_await (std::move(op) || watchdog());
  // The operation can finish first and the watchdog still run before it is cancelled. The
  // connection is then already closed, so even a good result is given up for a TimeoutError.
  if (r.index() == 0 && !timed_out) co_return std::move(std::get<0>(r));
  co_return fail(TimeoutError{std::move(what)});
}

}  // namespace

// Hides the stream type, plain or TLS, from Client and from the header.
struct Client::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<Result<Message>> read() = 0;
  virtual asio::awaitable<Status> send_text(std::string text) = 0;
  virtual asio::awaitable<Status> close() = 0;
  virtual void abort() = 0;
};

namespace {

// One connection, with Stream either tcp::socket or an ssl::stream over it. Members are destroyed
// in reverse order, so `tls` must stay declared before `ws`. The control callback keeps `this`, so
// the object must not move; it is held by unique_ptr.
template <class Stream>
struct Connection final : Client::Impl {
  std::unique_ptr<ssl::context> tls;  // outlives the stream made from it
  websocket::stream<Stream> ws;
  Options options;
  std::optional<Message::Kind> control;  // the control frame that ended a read

  // `args` build the stream: the executor alone for TCP, the executor and the TLS context for TLS.
  template <class... Args>
  Connection(std::unique_ptr<ssl::context> t, Options o, Args&&... args)
      : tls(std::move(t)), ws(std::forward<Args>(args)...), options(std::move(o)) {}

  Clock& clock() { return options.clock ? *options.clock : default_clock(); }
  tcp::socket& socket() { return beast::get_lowest_layer(ws); }
  // Closes the TCP socket below the TLS and websocket layers, without a close frame or
  // close_notify. Pending operations then end with an error. Errors of the close itself are
  // dropped, so calling it again does no harm.
  void abort() override {
    error_code ignored;
    socket().close(ignored);
  }

  asio::awaitable<Result<Message>> read_once() {
    beast::flat_buffer buffer;
    // Cleared so that a frame seen by an earlier read is not reported for this one.
    control.reset();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    // Checked before `ec`: the callback has closed the socket, so the read usually fails too, and
    // that error would hide the frame. The frame's payload is not passed on, and a message
    // received in part is lost with `buffer`.
    if (control) co_return Message{*control, {}};
    if (ec) {
      if (is_end_of_connection(ec)) co_return ws_fail(WebSocketError::Kind::Closed, ec.message());
      co_return ws_fail(WebSocketError::Kind::Other, "reading: " + ec.message());
    }
    co_return Message{ws.got_text() ? Message::Kind::Text : Message::Kind::Binary,
                      beast::buffers_to_string(buffer.data())};
  }

  // The abort functions are named, not temporaries inside the co_await (see
  // base/async.hpp).
  asio::awaitable<Result<Message>> read() override {
    std::function<void()> on_limit = [this] { abort(); };
    // read_once() starts only when `bounded` awaits it. Dividing by 1000.0 keeps fractions: 1500
    // ms reads as "1.5 s".
    co_return co_await bounded<Message>(
        clock(), options.io_timeout, read_once(), std::move(on_limit),
        fmt::format("no websocket message for {} s", options.io_timeout.count() / 1000.0));
  }

  // Takes the text by value, so the coroutine's frame owns the bytes until the write has finished
  // with them.
  asio::awaitable<Status> send_once(std::string text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    if (ec) {
      if (is_end_of_connection(ec)) co_return ws_fail(WebSocketError::Kind::Closed, ec.message());
      co_return ws_fail(WebSocketError::Kind::Other, "sending: " + ec.message());
    }
    co_return Status{};
  }

  asio::awaitable<Status> send_text(std::string text) override {
    std::function<void()> on_limit = [this] { abort(); };
    co_return co_await bounded<void>(clock(), options.io_timeout, send_once(std::move(text)),
                                     std::move(on_limit), "sending a websocket message");
  }

  asio::awaitable<Status> send_close_frame() {
    // The frame is written by hand: the stream's own close waits for the
    // peer's answering frame, and a peer that never answers (or drops the
    // connection instead) must not turn a finished conversation into a
    // failure. A client's frame is masked (RFC 6455 5.3); with no status
    // code its payload is empty, so the key masks nothing.
    const auto key = random_bytes(4);
    // 0x88 is the final-fragment bit with opcode 8 (close); 0x80 is the mask bit with length 0.
    // The four key bytes end the frame.
    const std::array<std::uint8_t, 6> frame = {0x88, 0x80, key[0], key[1], key[2], key[3]};
    // Goes below the websocket layer but still through TLS, if used. Beast does not know of this
    // write, so no send may be under way, or the bytes could land inside its frame.
    auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(frame), use_tuple);
    if (ec) {
      if (is_end_of_connection(ec)) co_return ws_fail(WebSocketError::Kind::Closed, ec.message());
      co_return ws_fail(WebSocketError::Kind::Other, "closing: " + ec.message());
    }
    co_return Status{};
  }

  // Gives the peer a moment to answer and end the connection itself, so
  // that it sees an orderly close rather than a reset; what it sends, and
  // how it ends, no longer matters.
  asio::awaitable<Status> drain() {
    std::array<char, 4096> sink;
    // Ends at the first error, which includes the peer's end of stream. A peer that keeps sending
    // is cut off after 256 reads of at most 4,096 bytes, 1 MiB in all, even within the time limit.
    for (int reads = 0; reads < 256; ++reads) {
      auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(sink), use_tuple);
      if (ec) break;
    }
    // Over TLS the peer's end is its close_notify, which waits for ours.
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      auto [ec] = co_await ws.next_layer().async_shutdown(use_tuple);
      (void)ec;
    }
    co_return Status{};
  }

  // The result depends on the close frame alone; how the draining went is ignored. `on_limit` is
  // copied, not moved, as both steps need it.
  asio::awaitable<Status> close() override {
    std::function<void()> on_limit = [this] { abort(); };
    auto sent = co_await bounded<void>(clock(), options.io_timeout, send_close_frame(), on_limit,
                                       "closing the websocket");
    if (sent) {
      // With the default io_timeout of 60 s this is 2 s; with 500 ms it is 500 ms.
      const auto linger =
          std::min<std::chrono::milliseconds>(options.io_timeout, std::chrono::seconds(2));
      (void)co_await bounded<void>(clock(), linger, drain(), on_limit, "closing the websocket");
    }
    // Reached after failure as well, so the socket is closed whatever is returned.
    abort();
    co_return sent;
  }

  // Control frames end the read that sees them (see Message).
  void watch_control_frames() {
    // Beast calls this from inside a read. Without the abort at its end, a ping or pong would pass
    // unnoticed while the read went on waiting for a message.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      switch (kind) {
        case websocket::frame_type::ping:
          control = Message::Kind::Ping;
          break;
        case websocket::frame_type::pong:
          control = Message::Kind::Pong;
          break;
        case websocket::frame_type::close:
          control = Message::Kind::Close;
          break;
      }
      abort();
    });
  }

  // Must run before the opening handshake, because the decorator edits the request sent there. A
  // message over the limit fails its read with kind Other.
  void configure(std::size_t max_message) {
    ws.read_message_max(max_message);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    watch_control_frames();
  }
};

// The URL split by use: `host` and `port` to connect, `host_field` and `path` for the opening
// handshake.
struct Target {
  bool tls = false;
  std::string host;        // for resolving and certificate checks, no brackets
  std::string host_field;  // the Host field: brackets for IPv6, the port when given
  std::string port;
  std::string path;
};

// Fails with kind Address before the network is touched. Scheme wss, host a.example, no port, no
// path and query x=1 give port "443", host_field "a.example" and path "/?x=1".
Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return ws_fail(WebSocketError::Kind::Address, "not a URL: " + std::string(url));
  const auto& u = *parsed;
  Target t;
  std::string scheme(u.scheme());
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return ws_fail(WebSocketError::Kind::Address, "scheme \"" + scheme + "\" is not ws or wss");
  }
  if (!u.has_authority() || u.encoded_host().empty())
    return ws_fail(WebSocketError::Kind::Address, "no host in " + std::string(url));
  if (u.has_userinfo())
    return ws_fail(WebSocketError::Kind::Address, "user information in " + std::string(url));
  t.host = std::string(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = u.host_ipv6_address().to_string();
    t.host_field = "[" + t.host + "]";
  } else {
    t.host_field = t.host;
  }
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  // A default port is left out of the Host field unless the URL spells it out.
  if (u.has_port()) t.host_field += ":" + t.port;
  // Kept percent-encoded, since path and query go into the request line as they are.
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Takes the connection through its layers in order: address, TCP, TLS when Stream has it,
// websocket. The resolver comes from the caller, so that the caller can cancel it on a timeout.
template <class Stream>
asio::awaitable<Status> open(Connection<Stream>& c, const Target& t, tcp::resolver& resolver) {
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
  if (rec)
    co_return ws_fail(WebSocketError::Kind::Connect, "resolving " + t.host + ": " + rec.message());
  auto [cec, ep] = co_await asio::async_connect(c.socket(), endpoints, use_tuple);
  if (cec)
    co_return ws_fail(WebSocketError::Kind::Connect,
                      "connecting to " + t.host_field + ": " + cec.message());
  // Sends small messages at once instead of holding them back to be joined with later ones.
  c.socket().set_option(tcp::no_delay(true));
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    auto& stream = c.ws.next_layer();
    // The server name extension carries DNS names, not IP addresses. It must be set before the
    // handshake, where the server may choose its certificate by it.
    if (!is_ip_literal(t.host)) SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str());
    // verify_peer checks the certificate chain; the callback also ties the certificate to `host`.
    // Both must be in place before the handshake.
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(t.host));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec)
      co_return ws_fail(WebSocketError::Kind::Connect,
                        "TLS with " + t.host_field + ": " + hec.message());
  }
  auto [wec] = co_await c.ws.async_handshake(t.host_field, t.path, use_tuple);
  if (wec)
    co_return ws_fail(WebSocketError::Kind::Connect,
                      "websocket handshake with " + t.host_field + ": " + wec.message());
  co_return Status{};
}

template <class Stream>
asio::awaitable<Result<std::unique_ptr<Client::Impl>>> connect_as(
    std::unique_ptr<Connection<Stream>> c, Target t) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  c->configure(c->options.max_message_bytes);
  auto* conn = c.get();
  // During resolving no socket is open yet, so closing it would not end the wait; the resolver is
  // cancelled too. `conn` and `resolver` live in this frame until `bounded` returns.
  std::function<void()> abort = [conn, &resolver] {
    resolver.cancel();
    conn->abort();
  };
  // One limit for all steps: with 30 s, resolving that takes 10 s leaves 20 s for the rest.
  auto opened = co_await bounded<void>(conn->clock(), conn->options.connect_timeout,
                                       open(*conn, t, resolver), std::move(abort), "connecting");
  if (!opened) co_return fail(std::move(opened).error());
  co_return std::unique_ptr<Client::Impl>(std::move(c));
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

asio::awaitable<Result<std::unique_ptr<Client>>> Client::connect(std::string url, Options options) {
  auto target = parse_target(url);
  if (!target) co_return fail(std::move(target).error());
  auto executor = co_await asio::this_coro::executor;
  Result<std::unique_ptr<Impl>> impl = fail_msg("");
  if (target->tls) {
    auto store = http::make_trust_store(options.extra_ca_pem);
    if (!store) co_return fail(std::move(store).error().context("websocket trust store"));
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    // SSL_CTX_set_cert_store takes over a reference without adding one, so one is added for the
    // context and `store` keeps its own.
    X509_STORE_up_ref(store->get());
    SSL_CTX_set_cert_store(ctx->native_handle(), store->get());
    using Tls = ssl::stream<tcp::socket>;
    // The stream is made from *ctx while `ctx` still owns it. Moving the pointer in afterwards
    // leaves the context at the same address.
    auto c = std::make_unique<Connection<Tls>>(nullptr, std::move(options), executor, *ctx);
    c->tls = std::move(ctx);
    impl = co_await connect_as<Tls>(std::move(c), std::move(*target));
  } else {
    auto c = std::make_unique<Connection<tcp::socket>>(nullptr, std::move(options), executor);
    impl = co_await connect_as<tcp::socket>(std::move(c), std::move(*target));
  }
  if (!impl) co_return fail(std::move(impl).error());
  co_return std::unique_ptr<Client>(new Client(std::move(*impl)));
}

// One read at a time: Beast allows a single pending read, and `control` is shared. The Client must
// outlive the returned awaitable, which uses impl_ when it runs.
asio::awaitable<Result<Message>> Client::read() {
  co_return co_await impl_->read();
}

asio::awaitable<Status> Client::send_text(std::string text) {
  co_return co_await impl_->send_text(std::move(text));
}

asio::awaitable<Status> Client::close() {
  co_return co_await impl_->close();
}

void Client::abort() {
  impl_->abort();
}

}  // namespace zovazizor::ws
