// Byte streams to the multiplexer and to phone ports.
//
// A multiplexer connection runs over TCP or, for the Linux system
// multiplexer, over a UNIX socket; after a successful Connect the same socket
// carries a phone service's protocol, and lockdown may later wrap it in TLS.
// `PlainStream` is the socket of either family; `DeviceStream` is a plain
// stream or a TLS stream over one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/error.hpp"

namespace zovazizor::device {

namespace asio = boost::asio;

// A connected TCP or UNIX-domain stream socket, usable as the next layer of
// an asio::ssl::stream.
class PlainStream {
 public:
  using Tcp = asio::ip::tcp::socket;
  using Unix = asio::local::stream_protocol::socket;
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = PlainStream;

  explicit PlainStream(Tcp socket) : socket_(std::move(socket)) {}
  explicit PlainStream(Unix socket) : socket_(std::move(socket)) {}
  PlainStream(PlainStream&&) noexcept = default;
  PlainStream& operator=(PlainStream&&) noexcept = default;

  executor_type get_executor() {
    return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, socket_);
  }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return std::visit(
        [&](auto& s) { return s.async_read_some(buffers, std::forward<Token>(token)); }, socket_);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return std::visit(
        [&](auto& s) { return s.async_write_some(buffers, std::forward<Token>(token)); }, socket_);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return std::visit([&](auto& s) { return s.read_some(buffers, ec); }, socket_);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return std::visit([&](auto& s) { return s.write_some(buffers, ec); }, socket_);
  }

  bool is_unix() const { return std::holds_alternative<Unix>(socket_); }
  bool is_open() const {
    return std::visit([](const auto& s) { return s.is_open(); }, socket_);
  }
  // Shuts down both directions and closes; errors are of no interest here.
  void close();

  Tcp* tcp() { return std::get_if<Tcp>(&socket_); }
  Unix* unix_socket() { return std::get_if<Unix>(&socket_); }

 private:
  std::variant<Tcp, Unix> socket_;
};

using TlsStream = asio::ssl::stream<PlainStream>;

// The stream of a device connection: plain at first, TLS after the upgrade.
// Reads and writes are the same calls either way (a read on the TLS form
// returns decrypted bytes).
class DeviceStream {
 public:
  explicit DeviceStream(PlainStream plain) : stream_(std::move(plain)) {}
  DeviceStream(DeviceStream&&) noexcept = default;
  DeviceStream& operator=(DeviceStream&&) noexcept = default;

  // Reads exactly buf.size() bytes. A stream that ends first fails with
  // MobrixError Socket "early eof"; other failures are Socket with the error.
  asio::awaitable<Status> read_exact(std::span<std::uint8_t> buf);
  // Writes every byte (MobrixError Socket on failure).
  asio::awaitable<Status> write_all(std::span<const std::uint8_t> buf);

  bool is_tls() const { return std::holds_alternative<std::unique_ptr<TlsStream>>(stream_); }
  // Moves the plain stream under a TLS stream made from `ctx`; the handshake
  // is the caller's. Does nothing when the stream is already TLS.
  TlsStream& wrap_tls(asio::ssl::context& ctx);
  TlsStream* tls() {
    auto* p = std::get_if<std::unique_ptr<TlsStream>>(&stream_);
    return p ? p->get() : nullptr;
  }
  // The socket underneath, plain or TLS.
  PlainStream& plain();
  // Gives the plain stream back after TLS is dropped without a close_notify
  // (lockdown sessions that stop TLS keep talking in the clear).
  void unwrap_tls();
  void close() { plain().close(); }

 private:
  std::variant<PlainStream, std::unique_ptr<TlsStream>> stream_;
};

}  // namespace zovazizor::device
