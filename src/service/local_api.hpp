// The loopback HTTP API that the Tolvo web page, in the person's own browser,
// calls: GET /status, POST /install, GET /install/{id}, POST /link.
//
// It listens on 127.0.0.1 only, serves only connections that the kernel's
// socket table shows were made by this program's own user (every other user
// of the computer shares 127.0.0.1; theirs are closed unread), and answers
// only requests whose "origin" is one of the web service's two site origins
// and whose "host" names this port, byte for byte; everything else gets 403
// without CORS headers. The
// exact Host check keeps DNS-rebinding pages out; the media-type check on
// POST keeps simple cross-site form posts out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::service::api {

struct LocalApiOptions {
  // The fixed port; tests pass 0 (the system picks one) and learn it from
  // on_listening.
  std::uint16_t port = 47821;
  std::string site_host;  // empty: the built-in site host
  std::function<void(std::uint16_t port)> on_listening;
  std::chrono::milliseconds head_timeout{15'000};  // per head, and between requests
  std::chrono::milliseconds body_timeout{30'000};
};

inline constexpr std::uint64_t kBodyLimit = 2'097'152;
// What one reading of a body may hold, its text and its tree: a request's
// few texts, a build's address of up to the whole limit among them (read,
// its reader's buffers and its copy take some six times its size); a body of
// empty lists up to the limit (some thirty times its text) is refused as
// JSON that cannot be read.
inline constexpr std::uint64_t kBodyReadBudget = 8 * kBodyLimit;

// Serves until the listener fails; a port that cannot be bound leaves the
// port sentence in the state's API error and ends at once.
boost::asio::awaitable<void> serve_local_api(std::shared_ptr<state::AppState> state,
                                             LocalApiOptions options = {});

// The origin guard's two tests: the first "origin" and "host" values (none
// when absent) against the allowed ones, byte for byte.
bool origin_allowed(const std::optional<std::string>& origin, std::string_view site_host);
bool host_allowed(const std::optional<std::string>& host, std::uint16_t port);

// A compact JSON object {"error": sentence}.
std::string error_body(std::string_view sentence);

// The "crashes" query value asks for a crash-report read: "1", or "true"
// in any ASCII case.
bool asks_for_crashes(std::string_view value);

}  // namespace zovazizor::service::api
