// HTTP client over libcurl, awaitable from Asio coroutines.
//
// One `Client` owns one curl multi handle driven by the Asio loop (no thread
// is parked per request), so connections to a host are reused between its
// requests. Requests are cancellable through the coroutine's cancellation
// slot: a time-out built with awaitable operators, or an abandoned
// `co_spawn`, removes the transfer from curl and closes its connection.
//
// Requests go out exactly as given: header names and order as the caller
// wrote them (or title-cased, when the client asks for it), no headers of the
// client's own beyond Host and Content-Length. HTTP/1.1 only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/errors.hpp"

struct x509_store_st;

namespace zovazizor::http {

namespace asio = boost::asio;

// The system's trusted roots (the same ones the client trusts) plus the
// certificates of `extra_pem` (none when empty), for TLS clients that do not
// go through curl.
Result<std::shared_ptr<x509_store_st>> make_trust_store(std::string_view extra_pem);

// True when `name` is a valid HTTP field name (an RFC 9110 token).
bool valid_header_name(std::string_view name);
// True when `value` may be sent as a field value: visible ASCII, obs-text,
// spaces and tabs; no CR, LF or NUL.
bool valid_header_value(std::string_view value);
// "x-apple-i-md-m" -> "X-Apple-I-Md-M": each letter at the start or after a
// "-" upper case, the others lower case.
std::string title_case(std::string_view name);

// An ordered list of header fields. Names compare without regard to ASCII
// case; order and spelling are kept for writing.
class Headers {
 public:
  using Item = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Item> items);

  // Replaces the value of the first field with this name in place (dropping
  // later fields of the same name), else appends. Fails with an HttpError when
  // the name or the value is not valid; nothing changes then.
  Status set(std::string name, std::string value);
  // Appends a further field, even when the name is present already.
  Status add(std::string name, std::string value);
  // Removes every field with this name; true when one was removed.
  bool erase(std::string_view name);

  // The first field with this name.
  const std::string* get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<Item>& items() const { return items_; }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Item> items_;
};

struct ClientOptions {
  // Extra trusted roots (PEM, one or more certificates) on top of the system
  // trust store. Peers and host names are always verified.
  std::string extra_ca_pem;
  // Limits; none means the request takes as long as the peer and network take.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> request_timeout;  // the whole exchange
  bool follow_redirects = false;
  int max_redirects = 10;
  // Writes request header names in title case (some servers expect it).
  bool title_case_headers = false;
  // Largest response body kept in memory; a larger one fails as a body error.
  std::size_t max_body_bytes = 64u * 1024 * 1024;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, a final status of 400 or above fails with HttpError kind Status.
  bool check_status = false;
  // Replaces the client's whole-request limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // A response whose head announces a Content-Length above this fails with
  // HttpError kind Body (its status set) before any body byte is read; the
  // connection is closed. A body without an announced length is read as
  // usual (up to the body limit below).
  std::optional<std::uint64_t> max_announced_length;
  // Replaces the client's max_body_bytes for this request: a body of any
  // framing (announced, chunked, or ended by the close) that grows past it
  // fails with HttpError kind Body, its status set.
  std::optional<std::size_t> max_body_bytes;
  // Reads the body off the wire but keeps none of it (the response's body
  // stays empty and max_body_bytes does not apply).
  bool discard_body = false;
};

// Shorthands for the common requests.
Request get(std::string url);
Request post(std::string url, std::string body = {});

struct Response {
  int status = 0;
  Headers headers;  // of the final response, as received
  std::string body;
  std::string url;  // the final address, after redirects
};

struct Progress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;  // from Content-Length, when the peer sent one
};
using ProgressFn = std::function<void(const Progress&)>;

struct Transfer;
class BodyStream;

// Copies are cheap and share one connection pool. A client (every copy) must
// go away before the io_context its executor belongs to.
class Client {
 public:
  struct Impl;

  // Fails with an HttpError when the extra roots cannot be read or curl
  // cannot be set up.
  static Result<Client> create(asio::any_io_executor executor, ClientOptions options = {});

  Client(const Client&) = default;
  Client& operator=(const Client&) = default;
  Client(Client&&) = default;
  Client& operator=(Client&&) = default;
  ~Client();

  // Sends the request and reads the whole response into memory.
  asio::awaitable<Result<Response>> send(Request request) const;

  // Streams the response body into `path`: written to "<path>.part" and
  // moved over `path` only when the whole body arrived with a status below
  // 400; otherwise nothing is left behind. The returned body is empty unless
  // the status was 400 or above (then it holds the error body, in memory).
  asio::awaitable<Result<Response>> download(Request request, std::filesystem::path path,
                                             ProgressFn progress = {}) const;

  // Sends the request and completes once the final response's head is in
  // (a redirect is that head when the client does not follow redirects);
  // the body is then read through the stream.
  asio::awaitable<Result<BodyStream>> open(Request request) const;

  const ClientOptions& options() const;

 private:
  // Copies of a Client share one connection pool; when the last copy goes
  // away, what is still in flight is aborted.
  struct Owner;
  explicit Client(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

// A response read piece by piece: the head first, then the body one piece
// at a time, only when asked for. While a piece waits to be taken the
// client stops reading from the connection, so memory stays at one piece
// whatever the body's size. Dropping the stream drops its connection.
class BodyStream {
 public:
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  // The final response's head (the body stays empty); its reason phrase.
  const Response& head() const { return head_; }
  const std::string& reason() const { return reason_; }
  // The body length the head announced (a valid Content-Length), if any.
  std::optional<std::uint64_t> announced_length() const { return announced_; }

  // The next piece of the body, what arrived since the last one (at most
  // about a megabyte); an empty piece once the body has ended. Fails when
  // the body breaks off. Cancellable: a cancelled wait loses nothing.
  asio::awaitable<Result<std::string>> next_piece();

 private:
  friend class Client;
  BodyStream(std::shared_ptr<Client::Impl> impl, std::shared_ptr<Transfer> t, Response head,
             std::string reason);
  std::shared_ptr<Client::Impl> impl_;
  std::shared_ptr<Transfer> t_;
  Response head_;
  std::string reason_;
  std::optional<std::uint64_t> announced_;
};

}  // namespace zovazizor::http
