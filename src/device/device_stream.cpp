/*
 * Carries bytes over a socket that is either plain or wrapped in TLS, and switches between the two
 * forms in place. Reads and writes pick the form at run time, transfer the whole buffer or fail,
 * and report errors as values rather than exceptions.
 */
#include "device/device_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "device/mobrix_error.hpp"

namespace zovazizor::device {

void PlainStream::close() {
  std::visit(
      [](auto& s) {
        boost::system::error_code ignored;
        s.shutdown(asio::socket_base::shutdown_both, ignored);
        s.close(ignored);
      },
      socket_);
}

namespace {

// stream_truncated is what the TLS layer reports when the peer closes without a close_notify, so
// both forms end alike for read_exact.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

asio::awaitable<Status> DeviceStream::read_exact(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return Status{};
  auto token = asio::as_tuple(asio::use_awaitable);
  // Both branches must yield the same awaitable type, as std::visit requires. The TLS form is held
  // by pointer, hence the extra dereference.
  auto [ec, n] = co_await std::visit(
      [&](auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, PlainStream>) {
          return asio::async_read(s, asio::buffer(buf.data(), buf.size()), token);
        } else {
          return asio::async_read(*s, asio::buffer(buf.data(), buf.size()), token);
        }
      },
      stream_);
  if (ec) {
    if (is_end_of_stream(ec) && n < buf.size()) co_return mobrix_fail(MobrixError::early_eof());
    co_return mobrix_fail(MobrixError::socket(ec));
  }
  co_return Status{};
}

asio::awaitable<Status> DeviceStream::write_all(std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return Status{};
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, n] = co_await std::visit(
      [&](auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, PlainStream>) {
          return asio::async_write(s, asio::buffer(buf.data(), buf.size()), token);
        } else {
          return asio::async_write(*s, asio::buffer(buf.data(), buf.size()), token);
        }
      },
      stream_);
  if (ec) co_return mobrix_fail(MobrixError::socket(ec));
  if (n != buf.size()) {
    co_return mobrix_fail(MobrixError::socket(std::make_error_code(std::errc::io_error),
                                              "failed to write whole buffer"));
  }
  co_return Status{};
}

// The TLS stream lives on the heap, so the returned reference stays valid when the DeviceStream
// itself is moved, until unwrap_tls.
TlsStream& DeviceStream::wrap_tls(asio::ssl::context& ctx) {
  if (auto* tls = this->tls()) return *tls;
  auto wrapped = std::make_unique<TlsStream>(std::move(std::get<PlainStream>(stream_)), ctx);
  TlsStream& ref = *wrapped;
  stream_ = std::move(wrapped);
  return ref;
}

PlainStream& DeviceStream::plain() {
  if (auto* tls = this->tls()) return tls->next_layer();
  return std::get<PlainStream>(stream_);
}

void DeviceStream::unwrap_tls() {
  auto* p = std::get_if<std::unique_ptr<TlsStream>>(&stream_);
  if (!p) return;
  // The socket is moved to a local first because assigning to stream_ destroys the TLS stream that
  // owns it. Pointers obtained from tls() dangle afterwards.
  PlainStream plain = std::move((*p)->next_layer());
  stream_ = std::move(plain);
}

}  // namespace zovazizor::device
