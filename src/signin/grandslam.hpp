// The client of Apple's authentication service: its fixed headers, request
// builders, the property-list POST with its retry on 429, the check of
// Apple's Status record and the URL-bag lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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
};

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
// retry allowance of n, a 429 answer is retried at once, up to n times.
// Apple's Status record is not looked at (see check_grandslam_status).
boost::asio::awaitable<Result<plist::Dict>> send_grandslam_request(
    const GrandSlam& grandslam, std::string url, plist::Dict body,
    std::optional<http::Headers> extra_headers = std::nullopt,
    std::optional<std::uint32_t> retries_on_429 = std::nullopt);

// The "Response" dictionary of an answer's body (XML or binary property
// list, a repeated key keeping its last value).
Result<plist::Dict> read_grandslam_answer(std::string_view body);

// Passes the answer through unless its Status (or, without a "Status"
// dictionary, the answer itself) carries a non-zero "ec": then fails with
// SideloadError AuthWithMessage(ec, em or "Unknown error").
Result<plist::Dict> check_grandslam_status(plist::Dict answer);

// The address under `key` in the URL bag.
Result<std::string> url_bag_endpoint(const plist::Dict& url_bag, std::string_view key);

}  // namespace zovazizor::signin
