/*
 * Runs a scriptable web server on one background thread and turns what a test's handler returns
 * into bytes, well-formed or not. The constructor binds and listens, then starts accept_loop(),
 * which numbers a connection and spawns session() for it; session() does the TLS handshake if
 * needed and calls serve(), which reads a request, records it, and then runs a websocket script or
 * carries out the handler's reply. Handlers and scripts run on that same thread, so one that
 * blocks holds up the other connections. Test threads see the results through the mutex-guarded
 * exchanges and counters.
 */
#include "fakes/http_server.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zovazizor::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Errors come back as values instead of exceptions; a throw out of a read or write would skip
// note_closed() in session() and leave wait_closed() waiting.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {
bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal does not know where b ends.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string HttpExchange::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (iequals(k, name)) return v;
  return {};
}

// Tells a missing field from one sent with an empty value; field() returns an empty string for
// both.
bool HttpExchange::has_field(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& f) { return iequals(f.first, name); });
}

HttpReply HttpReply::ok(std::string body, Fields headers) {
  return HttpReply{.status = 200, .headers = std::move(headers), .body = std::move(body)};
}

HttpReply HttpReply::with_status(int status, std::string body, Fields headers) {
  return HttpReply{.status = status, .headers = std::move(headers), .body = std::move(body)};
}

namespace {

template <class Stream>
class WsSessionImpl final : public WsSession {
 public:
  // Borrows the stream, which has to outlive this object. The callback captures `this`, so the
  // object must also stay where it was built.
  explicit WsSessionImpl(Stream& next) : ws_(next) {
    // Noted when the frame arrives: how the connection ends after it (the
    // answering frame, the TLS and TCP shutdowns) is not the peer's close.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) got_close_ = true;
    });
  }

  websocket::stream<Stream&>& ws() { return ws_; }

  asio::awaitable<std::optional<std::string>> read_text(double seconds) override {
    beast::flat_buffer buffer;
    auto r = co_await bounded_read(buffer, seconds);
    if (!r || !ws_.got_text()) co_return std::nullopt;
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<bool> send_text(std::string text) override {
    // The message type stays set on the stream, so send_text() and send_binary() each set their
    // own before writing.
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple);
    co_return !ec;
  }

  asio::awaitable<bool> send_binary(std::string bytes) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), use_tuple);
    co_return !ec;
  }

  asio::awaitable<bool> send_ping() override {
    const websocket::ping_data payload;
    auto [ec] = co_await ws_.async_ping(payload, use_tuple);
    co_return !ec;
  }

  asio::awaitable<bool> send_pong() override {
    const websocket::ping_data payload;
    auto [ec] = co_await ws_.async_pong(payload, use_tuple);
    co_return !ec;
  }

  asio::awaitable<bool> send_close() override {
    // Written as a raw frame so that the script goes on at once (Beast's
    // close would wait for the answer): FIN + close opcode, status 1000.
    const unsigned char frame[] = {0x88, 0x02, 0x03, 0xe8};
    // Going around ws_ leaves Beast counting the connection as open, so wait_end() can still read
    // the peer's answering close frame. 0x02 is the payload length, and 0x03 0xe8 is 1000 in
    // network order (3 * 256 + 232).
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(frame), use_tuple);
    co_return !ec;
  }

  asio::awaitable<WsEnd> wait_end(double seconds) override {
    beast::flat_buffer buffer;
    auto r = co_await bounded_read(buffer, seconds);
    if (r) co_return WsEnd{WsEnd::How::Message, std::nullopt};
    // A close frame that came counts even when the shutdowns after it did
    // not finish in time.
    if (timed_out_ && !got_close_) co_return WsEnd{WsEnd::How::Silence, std::nullopt};
    // got_close_ is never reset, so a close frame that an earlier read_text() took in is still
    // reported here.
    if (r.error() == websocket::error::closed || got_close_) {
      auto reason = ws_.reason();
      std::optional<int> code;
      if (reason.code != websocket::close_code::none) code = static_cast<int>(reason.code);
      co_return WsEnd{WsEnd::How::CloseFrame, code};
    }
    co_return WsEnd{WsEnd::How::Ended, std::nullopt, r.error().message()};
  }

 private:
  // One read raced against a timer; the error of the read, or success.
  asio::awaitable<std::expected<void, beast::error_code>> bounded_read(beast::flat_buffer& buffer,
                                                                       double seconds) {
    using namespace asio::experimental::awaitable_operators;
    // Reset for each read, since wait_end() takes the flag as the outcome of the read it has just
    // made.
    timed_out_ = false;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    // Whichever finishes first cancels the other. Errors are values here, so a failed read also
    // wins the race, with index 0 and its error code; index 1 means the time ran out.
    auto r = co_await (ws_.async_read(buffer, use_tuple) || timer.async_wait(use_tuple));
    if (r.index() == 1) {
      timed_out_ = true;
      co_return std::unexpected(asio::error::timed_out);
    }
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return std::unexpected(ec);
    co_return std::expected<void, beast::error_code>{};
  }

  websocket::stream<Stream&> ws_;
  bool timed_out_ = false;
  bool got_close_ = false;
};

}  // namespace

struct FakeHttpServer::State {
  Handler handler;
  Options options;
  // Declared before the io_context: connections still parked in it at the
  // end hold TLS streams made from this context.
  std::unique_ptr<asio::ssl::context> tls;
  asio::io_context io;
  // Built from io, so it has to be declared after it and is destroyed before it.
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  // Guards exchanges, connections and closed, which the server thread writes and test threads
  // read. The handler, options, tls and port are set before the thread starts and are read without
  // the lock.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<HttpExchange> exchanges;
  int connections = 0;
  // Counts finished sessions, whichever side ended them, including failed TLS handshakes and
  // replies such as Drop.
  int closed = 0;

  void note_closed() {
    std::lock_guard lock(mutex);
    ++closed;
    cv.notify_all();
  }

  // Reads and discards until the peer goes away.
  template <class Stream>
  asio::awaitable<void> wait_for_peer_close(Stream& stream) {
    char sink[4096];
    for (;;) {
      // The end of the stream is reported as an error too, so an orderly close and a reset both
      // end the loop.
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) co_return;
    }
  }

  // The head with the file's length, then the file in 1 MiB pieces; false
  // when the file cannot be read or the peer went away.
  template <class Stream>
  asio::awaitable<bool> send_file(Stream& stream, bhttp::response<bhttp::string_body>& res,
                                  const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(file, size_ec);
    // Nothing has been sent yet, so the peer sees the connection close without an answer; a read
    // failure further down cuts the body short of the announced length instead.
    if (!in || size_ec) co_return false;
    // Replaces a Content-Length that the handler put in its headers.
    res.content_length(size);
    bhttp::response_serializer<bhttp::string_body> head(res);
    auto [hec, hn] = co_await bhttp::async_write_header(stream, head, use_tuple);
    if (hec) co_return false;
    std::vector<char> piece(std::size_t{1} << 20);
    for (std::uint64_t left = size; left > 0;) {
      // The last piece may be short: a file of 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB.
      const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, piece.size()));
      if (!in.read(piece.data(), want)) co_return false;
      auto [wec, wn] = co_await asio::async_write(
          stream, asio::buffer(piece.data(), static_cast<std::size_t>(want)), use_tuple);
      if (wec) co_return false;
      left -= static_cast<std::uint64_t>(want);
    }
    co_return true;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, int id) {
    // Lives across requests, because one read can also take in the start of the next request on
    // the connection.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(options.body_limit);
      parser.header_limit(64 * 1024);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      // Covers the peer closing between requests as well as a malformed request or one over the
      // limits; none of these gets an answer.
      if (ec) co_return;
      auto& req = parser.get();
      const bool upgrade = options.websocket && websocket::is_upgrade(req);
      HttpExchange ex;
      ex.method = std::string(req.method_string());
      ex.target = std::string(req.target());
      for (const auto& f : req) ex.fields.emplace_back(f.name_string(), f.value());
      ex.body = req.body();
      ex.connection = id;
      {
        // Recorded before the answer goes out, so a client that has its answer finds the request
        // in exchanges(). The block releases the lock before the handler runs, which lets a
        // handler call exchanges() itself.
        std::lock_guard lock(mutex);
        exchanges.push_back(ex);
      }
      if (upgrade) {
        WsSessionImpl<Stream> session(stream);
        // The upgrade request has already been read, so it is handed over instead of being read
        // from the stream again.
        auto [aec] = co_await session.ws().async_accept(req, use_tuple);
        if (aec) co_return;
        co_await options.websocket(ex, session);
        co_return;
      }
      HttpReply reply = handler(ex);
      using A = HttpReply::Action;
      if (reply.action == A::Stall) {
        co_await wait_for_peer_close(stream);
        co_return;
      }
      if (reply.action == A::Drop) co_return;
      if (reply.action == A::Garbage) {
        co_await asio::async_write(stream, asio::buffer(reply.body), use_tuple);
        co_return;
      }
      bhttp::response<bhttp::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.status));
      bool has_length = false;
      for (const auto& [k, v] : reply.headers) {
        // insert keeps repeated names as separate fields, where set would replace the earlier one.
        res.insert(k, v);
        if (iequals(k, "Content-Length")) has_length = true;
      }
      // Marks the response as the last one. For replies sent through res, its keep_alive() then
      // decides whether the loop goes on, so a "Connection: close" in reply.headers ends the
      // connection as well.
      if (reply.close || !req.keep_alive()) res.keep_alive(false);
      if (reply.action == A::HeadOnly) {
        std::string head = fmt::format("HTTP/1.1 {} X\r\n", reply.status);
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        // No body backs this number: with announced = 5000 the client gets a complete head, then
        // waits for 5000 bytes that do not come.
        head += fmt::format("Content-Length: {}\r\n\r\n", reply.announced);
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
        if (!wec) co_await wait_for_peer_close(stream);
        co_return;
      }
      if (reply.action == A::Chunked) {
        std::string out = fmt::format("HTTP/1.1 {} X\r\n", reply.status);
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // Several chunks, so that a reader cannot take one chunk for the body.
        constexpr std::size_t kPiece = 64 * 1024;
        for (std::size_t at = 0; at < reply.body.size(); at += kPiece) {
          auto piece = std::string_view(reply.body).substr(at, kPiece);
          out += fmt::format("{:x}\r\n", piece.size());
          out += piece;
          out += "\r\n";
        }
        // The zero-size chunk ends the body; without it a client on a kept-alive connection would
        // go on waiting.
        out += "0\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
        if (wec || reply.close || !req.keep_alive()) co_return;
        continue;
      }
      if (reply.action == A::StallBody || reply.action == A::DropMidBody) {
        std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n", reply.status,
                                       reply.body.size());
        // Half is rounded down: a body of 11 bytes is announced as 11 and 5 are sent. An empty
        // body is already complete with its head, so there is nothing left to withhold.
        head += reply.body.substr(0, reply.body.size() / 2);
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
        if (wec) co_return;
        if (reply.action == A::StallBody) co_await wait_for_peer_close(stream);
        co_return;
      }
      if (!reply.file.empty()) {
        const bool sent = co_await send_file(stream, res, reply.file);
        // The head may have promised more bytes than were sent, so the connection cannot carry
        // another response.
        if (!sent) co_return;
        if (!res.keep_alive()) co_return;
        continue;
      }
      res.body() = std::move(reply.body);
      // A Content-Length from the handler goes out as given, even when it differs from the size of
      // the body.
      if (!has_length) res.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(stream, res, use_tuple);
      if (wec || !res.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket, int id) {
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (!ec) co_await serve(stream, id);
      beast::error_code ignored;
      // Ends the TCP connection without a TLS close_notify, so nothing here waits for the peer. An
      // error is ignored because the peer may be gone already and note_closed() must still run.
      stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      co_await serve(socket, id);
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    note_closed();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      int id;
      {
        std::lock_guard lock(mutex);
        id = ++connections;
      }
      // Spawned rather than awaited, so that a stalled connection does not keep the next one from
      // being accepted.
      asio::co_spawn(io, session(std::move(socket), id), asio::detached);
    }
  }
};

FakeHttpServer::FakeHttpServer(Handler handler) : FakeHttpServer(std::move(handler), Options{}) {}

FakeHttpServer::FakeHttpServer(Handler handler, Options options)
    : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.handler = std::move(handler);
  s.options = options;
  if (options.tls) {
    s.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(options.tls->server_cert_pem));
    s.tls->use_private_key(asio::buffer(options.tls->server_key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which is read back from the acceptor once it is
  // bound.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  // From here on the system queues connections, so a client can connect as soon as the constructor
  // returns.
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // Has to come before run(), which returns at once when the io_context has no work.
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // The pending accept keeps run() busy, so join() would hang without this. Sessions still parked
  // are dropped without being counted as closed.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t FakeHttpServer::port() const {
  return state_->port;
}

std::string FakeHttpServer::url(std::string_view path) const {
  // The path is appended as it is, so it should begin with "/".
  return fmt::format("{}://127.0.0.1:{}{}", state_->tls ? "https" : "http", state_->port, path);
}

std::vector<HttpExchange> FakeHttpServer::exchanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}

int FakeHttpServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

int FakeHttpServer::closed_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool FakeHttpServer::wait_closed(int n, double seconds) const {
  // n counts from the start of the server, not from this call, so a number already reached returns
  // true at once. Waiting releases the lock, which lets note_closed() in.
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return state_->closed >= n; });
}

}  // namespace zovazizor::fakes
