// The Tolvo web service's API client: where the service is, the client every
// call goes through, the one call path of the endpoint table and how a
// failed call is classified.
//
// Calls neither log nor retry: each failure comes back as a ServiceError and
// the caller decides. The device token travels only in the authorization
// header of a request; it never reaches an error text or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/http.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::service {

namespace asio = boost::asio;

// A failed web-service call.
struct ServiceError {
  enum class Kind {
    Unlinked,     // 401: the device token is no longer accepted
    Unavailable,  // no answer, 429, 5xx, or a JSON reply that cannot be read
    Refused,      // any other status outside 2xx
  };
  Kind kind = Kind::Unavailable;
  std::uint16_t status = 0;  // Refused only

  static ServiceError unlinked() { return {Kind::Unlinked, 0}; }
  static ServiceError unavailable() { return {Kind::Unavailable, 0}; }
  static ServiceError refused(std::uint16_t status) { return {Kind::Refused, status}; }
  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};
// "Unlinked", "Unavailable", "Refused(404)".
std::string to_string(const ServiceError& e);

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

// The status classes of a web-service answer; none for 200 to 299.
std::optional<ServiceError> classify_status(int status);

// Reads one environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// "https://" + the site host: the web service's pages.
std::string tolvo_site();
// "https://api." + the site host.
std::string built_in_api_base();

// The base address: TOLVO_ZOVAZIZOR_API when, trimmed, it is an absolute
// https URL with a host (then the trimmed text without any trailing "/"),
// else the built-in one. Read anew at each call.
std::string api_base(const EnvReader& env = process_env);

// "TolvoZovazizor/" followed by the program's version.
std::string user_agent();
// The request with the program's user agent.
http::Request with_user_agent(http::Request request);

// The limits of the web service's calls.
struct CallLimits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds request{60'000};
  std::chrono::milliseconds device_build{900'000};
  std::chrono::milliseconds heartbeat{20'000};
  std::chrono::milliseconds health{6'000};
};

// A client with the fixed settings (connect and request limits, no
// redirects: a 3xx answer is a Refused). None when it cannot be built (the
// cause is dropped). `extra_ca_pem` adds trusted roots (tests, the probe).
std::optional<http::Client> http_client(asio::any_io_executor executor,
                                        std::string extra_ca_pem = {}, CallLimits limits = {});

// What a task makes its calls with: its own client (kept for the task's
// life, so connections are reused), where the base address comes from (read
// for every call) and the per-request limits.
struct Api {
  http::Client client;
  std::function<std::string()> base = [] { return api_base(); };
  CallLimits limits{};
};

// The task's Api from the state's hooks (`api_base`, `http_client`), each
// falling back to the built-in one when the hook is empty. None when no
// client can be built.
std::optional<Api> make_api(state::AppState& state);

// One endpoint of the web service as the call path needs it.
struct Endpoint {
  enum class Limit { Request, DeviceBuild, Heartbeat, Health };
  std::string_view method;
  std::string path;  // appended to the base address
  bool token = false;
  // The reply is read as JSON; else the body is left unread.
  bool reply_used = false;
  // A used reply announcing more than kReplyLengthLimit bytes is refused
  // unread; one of any other framing is refused once it grows past them.
  // Without it, a reply is read up to the same limit, whatever it announces.
  bool length_limit = true;
  // A 2xx reply whose body was refused for its length (or broke off) is an
  // answer with an empty body, not Unavailable: for callers that take an
  // unreadable reply as a plain success.
  bool too_long_is_unread = false;
  Limit limit = Limit::Request;
};

inline constexpr std::uint64_t kReplyLengthLimit = 1'000'000;
// What one reading of a reply may hold, its text and its tree: the largest
// real reply (an account's apps and installs, records of short texts) takes
// some ten times its text; one of empty objects or lists up to the limit
// above (some thirty times its text) is refused, as Unavailable.
inline constexpr std::uint64_t kReplyReadBudget = std::uint64_t{32} << 20;

struct Answer {
  int status = 0;
  std::string body;  // empty unless the reply is used
};

// The one call path: the address, the token header where the endpoint takes
// it, the content type and `body` on a POST only, the endpoint's limit. A
// 2xx answer comes back with its body when used; every other outcome as its
// ServiceError (a used reply that announces or runs to more than 1,000,000
// bytes, or breaks off, is Unavailable).
asio::awaitable<ServiceResult<Answer>> call(const Api& api, const Endpoint& endpoint,
                                            std::string_view token = {}, std::string body = {});

// The app id as one path segment: every byte but A-Z a-z 0-9 - . _ ~ as an
// upper-case %XX.
std::string percent_encode(std::string_view text);

}  // namespace zovazizor::service
