#include "signin/grandslam.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/plist_getters.hpp"
#include "signin/sideload_error.hpp"

namespace zovazizor::signin {

namespace asio = boost::asio;

namespace {

Result<http::Request> build(const GrandSlam& grandslam, std::string method, std::string url) {
  http::Request r{.method = std::move(method), .url = std::move(url)};
  r.headers = ZV_TRY(grandslam_base_headers(grandslam.client_info));
  return r;
}

// Apple's raw answer can hold account data; it is shown only when
// DEBUG_SENSITIVE is set, like the property-list attachments.
ErrorChain attach_sensitive_text(ErrorChain error, std::string text) {
  error.attach_rendered([text = std::move(text)] {
    return debug_sensitive_enabled() ? text : std::string(kSensitiveHiddenText);
  });
  return error;
}

constexpr std::chrono::seconds kFirstRetryPause{1};
constexpr std::chrono::seconds kLongestRetryPause{16};

}  // namespace

namespace {

std::string_view trim_blanks(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

bool all_digits(std::string_view value) {
  return !value.empty() &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The IMF-fixdate form, the one HTTP senders must use: "Sun, 06 Nov 1994
// 08:49:37 GMT". Read by hand: the C library's day and month names follow
// the locale. Whole seconds in 64 bits hold every year its four digits can
// say; the system clock's nanoseconds hold only 1678 to 2262, and a server
// may send any of them.
std::optional<std::chrono::sys_seconds> read_http_date(std::string_view value) {
  value = trim_blanks(value);
  if (value.size() != 29 || value.substr(3, 2) != ", " || value.substr(25) != " GMT")
    return std::nullopt;
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (char c : value.substr(at, n)) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const auto month = kMonths.find(value.substr(8, 3));
  const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
             second = number(23, 2);
  if (month == std::string_view::npos || month % 3 != 0 || !day || !year || !hour || !minute ||
      !second || value[7] != ' ' || value[11] != ' ' || value[16] != ' ' || value[19] != ':' ||
      value[22] != ':')
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(month / 3 + 1)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::sys_days(date)) + std::chrono::hours(*hour) +
         std::chrono::minutes(*minute) + std::chrono::seconds(*second);
}

// Both times in whole seconds, where the difference of any two HTTP dates
// fits.
std::optional<std::chrono::seconds> pause_until(std::string_view value,
                                                std::chrono::sys_seconds now) {
  value = trim_blanks(value);
  if (all_digits(value)) {
    // Anything past a day is no pause this program would ever wait out, so
    // the number is read only that far; zeros in front count for nothing.
    constexpr long long kDay = 86400;
    long long asked = 0;
    for (const char c : value) {
      asked = asked * 10 + (c - '0');
      if (asked > kDay) return std::chrono::seconds(kDay);
    }
    return std::chrono::seconds(asked);
  }
  const auto at = read_http_date(value);
  if (!at) return std::nullopt;
  if (*at <= now) return std::chrono::seconds(0);
  return *at - now;
}

// The whole second a pause to a whole-second date counts from: the pause is
// then rounded up, never short.
std::chrono::sys_seconds whole_second(std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::seconds>(now);
}

}  // namespace

std::optional<std::chrono::seconds> retry_after_pause(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  return pause_until(value, whole_second(now));
}

std::optional<std::chrono::seconds> pause_after_429(const http::Headers& answer,
                                                    std::chrono::seconds step,
                                                    std::chrono::seconds left,
                                                    std::chrono::system_clock::time_point now) {
  if (step > left) return std::nullopt;
  const std::string* asked = answer.get("Retry-After");
  if (!asked) return step;
  // Seconds, or a date read against the answer's own Date: both are what the
  // server means, and more than is left ends the wait.
  std::optional<std::chrono::seconds> meant;
  if (all_digits(trim_blanks(*asked))) {
    meant = pause_until(*asked, whole_second(now));
  } else if (const std::string* sent = answer.get("Date")) {
    if (auto server_now = read_http_date(*sent)) meant = pause_until(*asked, *server_now);
  }
  if (meant) {
    const auto pause = std::max(*meant, step);
    if (pause > left) return std::nullopt;
    return pause;
  }
  // A date read against this computer's clock, which may run minutes fast
  // or slow: it neither cuts the back-off short nor ends the wait at once.
  const auto local = pause_until(*asked, whole_second(now));
  if (!local) return step;
  return std::clamp(*local, step, left);
}

Result<http::Headers> grandslam_base_headers(const AnisetteClientInfo& info, bool json) {
  std::string content_type = json ? "application/json" : "text/x-xml-plist";
  http::Headers h;
  ZV_TRY(h.set("Content-Type", content_type));
  ZV_TRY(h.set("Accept", content_type));
  ZV_TRY(h.set("X-Mme-Client-Info", info.client_info));
  ZV_TRY(h.set("User-Agent", info.user_agent));
  ZV_TRY(h.set("X-Xcode-Version", std::string(kXcodeVersion)));
  ZV_TRY(h.set("X-Apple-App-Info", std::string(kAppleAppInfo)));
  ZV_TRY(h.set("Connection", "close"));
  return h;
}

Result<http::Request> grandslam_get(const GrandSlam& grandslam, std::string url) {
  return build(grandslam, "GET", std::move(url));
}

Result<http::Request> grandslam_post(const GrandSlam& grandslam, std::string url) {
  return build(grandslam, "POST", std::move(url));
}

Result<http::Request> grandslam_patch(const GrandSlam& grandslam, std::string url) {
  return build(grandslam, "PATCH", std::move(url));
}

asio::awaitable<Result<plist::Dict>> send_grandslam_request(
    const GrandSlam& grandslam, std::string url, plist::Dict body,
    std::optional<http::Headers> extra_headers, std::optional<std::uint32_t> retries_on_429) {
  // The body is the same for every attempt.
  auto written = plist::to_xml(plist::Value(std::move(body)));
  if (!written) co_return fail(std::move(written).error());
  const std::string xml = std::move(*written);
  std::optional<std::uint32_t> retries_left = retries_on_429;
  std::chrono::seconds next_pause = kFirstRetryPause;
  std::chrono::seconds waited{0};
  for (;;) {
    auto request = grandslam_post(grandslam, url);
    if (!request) co_return fail(std::move(request).error());
    if (extra_headers)
      for (const auto& [name, value] : *extra_headers)
        if (auto ok = request->headers.set(name, value); !ok) co_return fail(std::move(ok).error());
    request->body = xml;
    request->max_body_bytes = kSignInReplyLimit;

    auto response = co_await grandslam.client.send(std::move(*request));
    // An answer whose body broke off still has its status, which is decided
    // on first; only then is the body's failure a read failure.
    std::optional<ErrorChain> body_failure;
    int status = 0;
    if (response) {
      status = response->status;
    } else {
      const HttpError* e = response.error().find<HttpError>();
      if (!e || e->kind != HttpError::Kind::Body)
        co_return fail(std::move(response).error().context("Failed to send grandslam request"));
      status = e->status.value_or(0);
      body_failure = std::move(response).error();
    }

    if (retries_left && status == 429) {
      if (*retries_left == 0) co_return fail_msg("Received 429 Too Many Requests, no retries left");
      // Sent again at once, a refused request only adds to what made Apple
      // refuse it, on the endpoints that lock accounts.
      static const http::Headers kNoHeaders;
      const auto pause =
          pause_after_429(response ? response->headers : kNoHeaders, next_pause,
                          kGrandSlamRetryWaitBudget - waited, grandslam.clock->system_now());
      if (!pause)
        co_return fail_msg("Received 429 Too Many Requests, asked to wait more than is left");
      log::module("grandslam")
          ->warn("Received 429 Too Many Requests, retrying request ({} retries left) in {} s",
                 *retries_left, pause->count());
      --*retries_left;
      next_pause = std::min(next_pause * 2, kLongestRetryPause);
      waited += *pause;
      co_await grandslam.clock->sleep_for(*pause);
      continue;
    }
    if (status >= 400 && status <= 599) {
      co_return fail(ErrorChain::of(HttpError{HttpError::Kind::Status, status, url, ""})
                         .context("Received error response from grandslam"));
    }
    if (body_failure)
      co_return fail(std::move(*body_failure).context("Failed to read grandslam response as text"));

    co_return read_grandslam_answer(response->body);
  }
}

Result<plist::Dict> read_grandslam_answer(std::string_view body) {
  auto parsed = plist::parse(body, plist::RepeatedKeys::KeepLast);
  if (!parsed) {
    return fail(attach_sensitive_text(
        std::move(parsed).error().context("Failed to parse grandslam response plist"),
        std::string(body)));
  }
  const plist::Dict* root = parsed->dict();
  const plist::Dict* inner = root ? root->get_dict("Response") : nullptr;
  if (!inner) {
    ErrorChain e = ErrorChain::message("grandslam response missing 'Response'");
    return fail(root ? attach_sensitive_plist(std::move(e), *root)
                     : attach_sensitive_text(std::move(e), std::string(body)));
  }
  return *inner;
}

Result<plist::Dict> check_grandslam_status(plist::Dict answer) {
  const plist::Dict* status = answer.get_dict("Status");
  const plist::Dict& fields = status ? *status : answer;
  auto ec = fields.get_int("ec");
  if (!ec || *ec == 0) return answer;
  const std::string* em = fields.get_string("em");
  return fail(SideloadError::auth(*ec, em ? *em : "Unknown error"));
}

Result<std::string> url_bag_endpoint(const plist::Dict& url_bag, std::string_view key) {
  auto value = plist_get_string(url_bag, key);
  if (!value) return fail(std::move(value).error().context("Unable to find key in URL bag"));
  return std::move(*value);
}

}  // namespace zovazizor::signin
