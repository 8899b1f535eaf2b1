// Reading requests for the program's own small HTTP servers (the LAN server
// and the loopback API) so that no connection makes the program hold more
// than a fixed amount of memory for it.
//
// Every byte a connection holds unparsed (the head, a chunk-size line with
// its extensions, the trailer section) passes through one buffer of at most
// kServerHeadLimit bytes; the body is bounded by the parser's body limit.
// Each socket read is awaited in the caller's coroutine, and the parser runs
// there too, so a failure while buffering (memory exhausted included) is
// thrown in the connection's own task, which `contained` ends alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zovazizor::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The largest head, chunk-size line or trailer section a peer may send.
inline constexpr std::size_t kServerHeadLimit = 16 * 1024;

enum class ReadEnd {
  Done,
  // The peer left, the time ran out or the connection was closed here:
  // nothing to answer.
  Closed,
  Malformed,        // 400
  HeadTooLarge,     // 431
  BodyTooLarge,     // 413: over the body limit, or a chunk-size line over the buffer
  TrailerTooLarge,  // 431
};

struct ReadResult {
  ReadEnd end = ReadEnd::Done;
  boost::beast::error_code error;  // the parser's or the socket's, when not Done
};

// A connection's buffer, bounded as above. Keep one per connection: it
// carries bytes of a next request sent early.
boost::beast::flat_buffer server_buffer();

// Reads until the parser has the head (its head limit set to
// kServerHeadLimit here), or until the body is complete. The stream's
// time limit (set by the caller) covers the whole read.
boost::asio::awaitable<ReadResult> read_request_head(boost::beast::tcp_stream& stream,
                                                     boost::beast::flat_buffer& buffer,
                                                     RequestParser& parser);
boost::asio::awaitable<ReadResult> read_request_body(boost::beast::tcp_stream& stream,
                                                     boost::beast::flat_buffer& buffer,
                                                     RequestParser& parser);

// The status a refused read is answered with (400, 413, 431); none for Done
// and Closed.
std::optional<unsigned> refusal_status(ReadEnd end);

// After a refusal sent before the request was read to its end: stops
// sending, then reads and drops what the peer still sends, for two seconds
// or `drain_limit` bytes at most, so that closing does not reset the
// connection under the answer before the peer has read it.
boost::asio::awaitable<void> linger_close(boost::beast::tcp_stream& stream,
                                          std::size_t drain_limit);

// Runs one connection's task; whatever it throws (memory exhausted
// included) ends that connection alone, with a line in `server`'s log.
boost::asio::awaitable<void> contained(boost::asio::awaitable<void> task, std::string server);

}  // namespace zovazizor::http
