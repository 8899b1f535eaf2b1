/*
 * Serves prepared downloads on a local port, over HTTP or TLS, with misbehaviour chosen per path.
 * The constructor binds, queues the accept loop and starts one thread to run it; each connection
 * becomes its own coroutine that reads one request, records it, copies the matching route and
 * streams the body in pieces. Routes and recorded requests are shared with the test thread under a
 * mutex, while the byte and session counts are atomic. The destructor stops the loop and joins the
 * thread before letting go of the state.
 */
#include "fakes/fake_build_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zovazizor::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors come back as a tuple element instead of an exception, so a client that hangs up ends its
// session by the normal path and is still counted as finished.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Starts after the first line break, which skips the request line, and returns the first match or
// an empty string. In "User-Agent: x" the colon is at 10, the length of "user-agent"; requiring
// this keeps std::equal inside the line and rules out mere prefixes.
std::string field(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == head.npos ? head.npos : end - start);
    const auto colon = line.find(':');
    if (colon != line.npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    at = end;
  }
  return {};
}

}  // namespace

struct FakeBuildServer::State {
  Options options;
  std::unique_ptr<asio::ssl::context> tls;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::map<std::string, BuildRoute> routes;
  std::vector<Seen> seen;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<int> finished{0};

  Clock& clock() { return options.clock ? *options.clock : default_clock(); }

  template <class Stream>
  asio::awaitable<bool> write(Stream& stream, std::string_view data) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), use_tuple);
    co_return !ec;
  }

  // Keeps the connection open after the body by discarding input until the client closes or the
  // read fails.
  template <class Stream>
  asio::awaitable<void> park(Stream& stream) {
    char sink[512];
    for (int i = 0; i < 1'000'000; ++i) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // A request head over 64 KiB makes the read fail, and the connection closes without a reply.
    asio::streambuf in(64 * 1024);
    auto [ec, n] = co_await asio::async_read_until(stream, in, "\r\n\r\n", use_tuple);
    if (ec) co_return;
    // The read may take in bytes past the blank line; n stops right after it.
    const std::string head(asio::buffers_begin(in.data()),
                           asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
    const auto sp1 = head.find(' ');
    const auto sp2 = sp1 == head.npos ? head.npos : head.find(' ', sp1 + 1);
    if (sp2 == head.npos) co_return;
    Seen request{head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1),
                 field(head, "user-agent"), field(head, "authorization")};
    // Copied under the lock, so route() can replace the entry while this transfer is still
    // running.
    std::optional<BuildRoute> route;
    {
      std::lock_guard lock(mutex);
      seen.push_back(request);
      if (auto it = routes.find(request.target); it != routes.end()) route = it->second;
    }
    // Decided before the 404, so a POST gets 405 whether or not its path is known.
    if (request.method != "GET") route = BuildRoute{.status = 405};
    if (!route) route = BuildRoute{.status = 404, .body = "no such build"};

    // The body, from the file or from memory.
    int fd = -1;
    std::uint64_t size = route->body.size();
    if (!route->file.empty()) {
      fd = ::open(route->file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) co_return;
      // Moving the file position does no harm, since the reads below pass their own offset to
      // pread.
      size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", route->status, reason(route->status));
    if (!route->location.empty()) out += "Location: " + route->location + "\r\n";
    if (!route->no_length)
      out += fmt::format("Content-Length: {}\r\n", route->announce.value_or(size));
    out += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    const bool head_written = co_await write(stream, out);

    // Cutting the body does not change the announced length: 1000 bytes with cut_after 300 send
    // Content-Length 1000 and then 300 bytes, unless announce or no_length is set.
    const std::uint64_t limit = std::min(size, route->cut_after.value_or(size));
    std::uint64_t at = 0;
    // A piece of 0 would give empty chunks and a loop that never advances.
    std::vector<char> buf(std::max<std::size_t>(route->piece, 1));
    while (head_written && at < limit) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - at));
      if (route->pause) co_await clock().sleep_for(*route->pause);
      // One byte goes out per sleep, so a 10-byte body takes ten sleeps; a pause, if set, is added
      // before each.
      if (route->trickle) {
        co_await clock().sleep_for(*route->trickle);
        chunk = 1;
      }
      if (fd >= 0) {
        const ssize_t r = ::pread(fd, buf.data(), chunk, static_cast<off_t>(at));
        if (r <= 0) break;
        // pread may return less than asked, and the offset must advance by what was really read.
        chunk = static_cast<std::size_t>(r);
      } else {
        std::copy_n(route->body.data() + at, chunk, buf.data());
      }
      // Leaves the loop rather than the coroutine, so that fd is still closed below.
      if (!co_await write(stream, std::string_view(buf.data(), chunk))) break;
      at += chunk;
      sent += chunk;
    }
    if (fd >= 0) ::close(fd);
    if (head_written && route->stall) co_await park(stream);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (!ec) co_await serve(stream);
      boost::system::error_code ignored;
      stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      co_await serve(socket);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    // Failed handshakes and unreadable requests count as well as complete downloads.
    ++finished;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

FakeBuildServer::FakeBuildServer() : FakeBuildServer(Options{}) {}

FakeBuildServer::FakeBuildServer(Options options) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.options = options;
  if (options.tls) {
    s.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(options.tls->server_cert_pem));
    s.tls->use_private_key(asio::buffer(options.tls->server_key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back after listen().
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when there is no work.
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

// Sessions still waiting at this point are abandoned and do not add to the finished count.
FakeBuildServer::~FakeBuildServer() {
  state_->io.stop();
  state_->thread.join();
}

void FakeBuildServer::route(std::string path, BuildRoute route) {
  std::lock_guard lock(state_->mutex);
  state_->routes[std::move(path)] = std::move(route);
}

std::uint16_t FakeBuildServer::port() const {
  return state_->port;
}

std::string FakeBuildServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", state_->tls ? "https" : "http", state_->port, path);
}

std::vector<FakeBuildServer::Seen> FakeBuildServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::uint64_t FakeBuildServer::bytes_sent() const {
  return state_->sent.load();
}

int FakeBuildServer::finished() const {
  return state_->finished.load();
}

}  // namespace zovazizor::fakes
