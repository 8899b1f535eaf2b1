// The client of Apple's authentication service: its fixed headers, request
// builders, the property-list POST with its retry on 429, the check of
// Apple's Status record and the URL-bag lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/plist.hpp"
#include "signin/anisette.hpp"

namespace zovazizor::signin {

// Made once per sign-in attempt and then shared read-only (with the account,
// every developer session made from it, and the anisette provisioning).
class GrandSlam {
 public:
  GrandSlam(http::Client client, AnisetteClientInfo client_info, plist::Dict url_bag = {})
      : client(std::move(client)),
        client_info(std::move(client_info)),
        url_bag(std::move(url_bag)) {}

  // Sends each request to exactly the address it is given.
  http::Client client;
  // Written into "X-Mme-Client-Info" and "User-Agent".
  AnisetteClientInfo client_info;
  // The "urls" dictionary of the URL bag.
  plist::Dict url_bag;
  // Times the pauses before a request refused with 429 is sent again.
  Clock* clock = &default_clock();
};

// The longest a request waits in all before it is sent again after 429
// answers; a Retry-After that asks for more ends it with the 429 instead.
inline constexpr std::chrono::seconds kGrandSlamRetryWaitBudget{120};

inline constexpr std::string_view kXcodeVersion = "27.0 (27A5218g)";
inline constexpr std::string_view kAppleAppInfo = "com.apple.gs.xcode.auth";

// The seven base headers in order: Content-Type and Accept
// ("text/x-xml-plist", or "application/json" for the JSON form),
// X-Mme-Client-Info, User-Agent, X-Xcode-Version, X-Apple-App-Info,
// Connection: close. Fails when the client info is not a valid header value.
Result<http::Headers> grandslam_base_headers(const AnisetteClientInfo& info, bool json = false);

// Requests to `url` with the property-list base headers set; send them with
// `grandslam.client`. Callers sending JSON replace the content headers.
Result<http::Request> grandslam_get(const GrandSlam& grandslam, std::string url);
Result<http::Request> grandslam_post(const GrandSlam& grandslam, std::string url);
Result<http::Request> grandslam_patch(const GrandSlam& grandslam, std::string url);

// POSTs `body` as an XML property list and gives the "Response" dictionary of
// the answer. `extra_headers` replace base headers of the same name. With a
// retry allowance of n, a 429 answer is sent again up to n times, each after
// a pause: 1 s doubling to at most 16 s, longer where the answer's
// Retry-After asks for longer, all within kGrandSlamRetryWaitBudget (see
// pause_after_429).
// Apple's Status record is not looked at (see check_grandslam_status).
boost::asio::awaitable<Result<plist::Dict>> send_grandslam_request(
    const GrandSlam& grandslam, std::string url, plist::Dict body,
    std::optional<http::Headers> extra_headers = std::nullopt,
    std::optional<std::uint32_t> retries_on_429 = std::nullopt);

// The "Response" dictionary of an answer's body (XML or binary property
// list, a repeated key keeping its last value).
Result<plist::Dict> read_grandslam_answer(std::string_view body);
// The pause a Retry-After value asks for at `now`: delta seconds or an HTTP
// date (a date already past is no pause); none when it is neither.
std::optional<std::chrono::seconds> retry_after_pause(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// The pause before a request refused with 429 is sent again: the back-off's
// `step`, or more where the answer's Retry-After asks for more. Seconds, and
// a date read against the answer's own Date, are the server's own measure:
// more than the `left` of the wait budget gives none (the 429 stands). A date
// read against `now` (no Date to read it against) is kept within `step` and
// `left`, since this computer's clock may run fast or slow. None also when
// `step` is more than is left.
std::optional<std::chrono::seconds> pause_after_429(const http::Headers& answer,
                                                    std::chrono::seconds step,
                                                    std::chrono::seconds left,
                                                    std::chrono::system_clock::time_point now);

// Passes the answer through unless its Status (or, without a "Status"
// dictionary, the answer itself) carries a non-zero "ec": then fails with
// SideloadError AuthWithMessage(ec, em or "Unknown error").
Result<plist::Dict> check_grandslam_status(plist::Dict answer);

// The address under `key` in the URL bag.
Result<std::string> url_bag_endpoint(const plist::Dict& url_bag, std::string_view key);

}  // namespace zovazizor::signin
