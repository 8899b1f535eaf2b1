#include "base/http_server.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "base/log.hpp"

namespace zovazizor::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// One socket read at most this large; the buffer's bound usually caps it.
constexpr std::size_t kServerReadSize = 64 * 1024;

ReadEnd end_of_parse_error(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return ReadEnd::HeadTooLarge;
  // The string body reports a body it cannot grow as an overflow.
  if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow)
    return ReadEnd::BodyTooLarge;
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream)
    return ReadEnd::Closed;
  return ReadEnd::Malformed;
}

// The buffer filled up in the middle of a chunked body: what waits unparsed
// starts at the current chunk's size line (after the previous chunk's CRLF).
// A complete last-chunk line ("0", maybe extensions) means the trailer
// section is what did not fit; anything else is an endless chunk-size line.
ReadEnd end_of_full_body_buffer(const beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (data.starts_with("\r\n")) data.remove_prefix(2);
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == '0') ++zeros;
  if (zeros > 0 && zeros < data.size() && (data[zeros] == ';' || data[zeros] == '\r') &&
      data.find("\r\n", zeros) != std::string_view::npos)
    return ReadEnd::TrailerTooLarge;
  return ReadEnd::BodyTooLarge;
}

boost::asio::awaitable<ReadResult> read_request_part(beast::tcp_stream& stream,
                                                     beast::flat_buffer& buffer,
                                                     RequestParser& parser, bool whole) {
  parser.eager(whole);
  auto finished = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  // The parser judges its head limit against the bytes of one call, and the
  // fields it has parsed leave the buffer: the limit of the whole head is
  // what is left of it after the bytes already taken.
  std::size_t head_taken = 0;
  for (;;) {
    if (finished()) co_return ReadResult{};
    if (buffer.size() > 0) {
      const bool in_head = !parser.is_header_done();
      if (in_head) {
        if (head_taken >= kServerHeadLimit)
          co_return ReadResult{ReadEnd::HeadTooLarge, bhttp::error::header_limit};
        parser.header_limit(static_cast<std::uint32_t>(kServerHeadLimit - head_taken));
      }
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      if (in_head) head_taken += used;
      buffer.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ReadResult{end_of_parse_error(ec), ec};
      // Where less of the limit is left than the bytes it holds back, the
      // parser asks for more rather than failing: a head that still needs
      // more with the limit's worth in hand is over it.
      if (in_head && ec == bhttp::error::need_more &&
          head_taken + buffer.size() >= kServerHeadLimit)
        co_return ReadResult{ReadEnd::HeadTooLarge, bhttp::error::header_limit};
      if (finished()) co_return ReadResult{};
      if (!ec && used > 0) continue;
    }
    const std::size_t room = beast::read_size(buffer, kServerReadSize);
    if (room == 0) {
      const ReadEnd end = whole ? end_of_full_body_buffer(buffer) : ReadEnd::HeadTooLarge;
      co_return ReadResult{end, bhttp::error::buffer_overflow};
    }
    auto [ec, n] = co_await stream.async_read_some(
        buffer.prepare(room), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (ec) co_return ReadResult{ReadEnd::Closed, ec};
  }
}

}  // namespace

beast::flat_buffer server_buffer() {
  return beast::flat_buffer(kServerHeadLimit);
}

boost::asio::awaitable<ReadResult> read_request_head(beast::tcp_stream& stream,
                                                     beast::flat_buffer& buffer,
                                                     RequestParser& parser) {
  return read_request_part(stream, buffer, parser, false);
}

boost::asio::awaitable<ReadResult> read_request_body(beast::tcp_stream& stream,
                                                     beast::flat_buffer& buffer,
                                                     RequestParser& parser) {
  return read_request_part(stream, buffer, parser, true);
}

std::optional<unsigned> refusal_status(ReadEnd end) {
  switch (end) {
    case ReadEnd::Malformed:
      return 400;
    case ReadEnd::BodyTooLarge:
      return 413;
    case ReadEnd::HeadTooLarge:
    case ReadEnd::TrailerTooLarge:
      return 431;
    case ReadEnd::Done:
    case ReadEnd::Closed:
      break;
  }
  return std::nullopt;
}

boost::asio::awaitable<void> linger_close(beast::tcp_stream& stream, std::size_t drain_limit) {
  beast::error_code ec;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  while (drained < drain_limit) {
    auto [rec, n] = co_await stream.async_read_some(
        boost::asio::buffer(sink), boost::asio::as_tuple(boost::asio::use_awaitable));
    drained += n;
    if (rec) break;
  }
}

boost::asio::awaitable<void> contained(boost::asio::awaitable<void> task, std::string server) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Logging may itself find no memory; the connection is over either way.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    try {
      log::module(server)->warn("a connection ended early: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace zovazizor::http
