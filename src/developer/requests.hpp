// The one road of every action on the person's developer account: the
// action's address, the property-list body with the four standard keys, the
// base, anisette and account headers, the property-list answer with its
// resultCode, and the action's result read into a record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/plist.hpp"
#include "developer/record_reader.hpp"
#include "signin/developer_session.hpp"
#include "signin/sideload_error.hpp"

namespace zovazizor::developer {

using signin::DeveloperSession;

// The platform segment of an action's address; absent means Ios.
enum class ServicePlatform { Any, Ios, Tvos, Watchos };

inline constexpr std::string_view kProtocolVersion = "QH65B2";
inline constexpr std::string_view kClientId = "XABBG36SBA";

// base + "/services/QH65B2/" + segment + action + ".action?clientId=XABBG36SBA",
// where `base` is "https://host[:port]".
std::string developer_services_url(std::string_view base, std::string_view action,
                                   std::optional<ServicePlatform> platform = std::nullopt);
inline std::string developer_services_url(const DeveloperSession& session, std::string_view action,
                                          std::optional<ServicePlatform> platform = std::nullopt) {
  return developer_services_url(session.endpoints.developer_services_base, action, platform);
}

// clientId, protocolVersion, requestId, userLocale, then the action's keys in
// their order; an action key naming one of the four replaces its value in
// place.
plist::Dict developer_request_body(const std::optional<plist::Dict>& action_keys,
                                   std::string request_id);

// The anisette headers of the moment, then "X-Apple-GS-Token" and
// "X-Apple-I-Identity-Id". The token never appears in the error.
boost::asio::awaitable<Result<http::Headers>> developer_request_headers(DeveloperSession& session);

// The answer dictionary, with the DeveloperError of a nonzero resultCode.
struct DeveloperResponse {
  plist::Dict answer;
  std::optional<signin::SideloadError::DeveloperError> error;
};

// Fails for what goes wrong before a resultCode can be read.
boost::asio::awaitable<Result<DeveloperResponse>> send_developer_request(
    DeveloperSession& session, std::string url, std::optional<plist::Dict> body = std::nullopt);

// The answer; a nonzero resultCode is an error holding the DeveloperError.
boost::asio::awaitable<Result<plist::Dict>> send_request(
    DeveloperSession& session, std::string url, std::optional<plist::Dict> body = std::nullopt);

namespace detail {

// The error of a result that could not be taken from the answer: the
// DeveloperError when the answer carried one, else "Failed to extract
// developer request result" over `extraction`.
ErrorChain extraction_failure(const DeveloperResponse& response, ErrorChain extraction);
ErrorChain missing_result(const DeveloperResponse& response, std::string_view key);
ErrorChain unreadable_result(const DeveloperResponse& response, std::string_view key,
                             const plist::Value& value, std::string_view message);

}  // namespace detail

// The action's result under `key` read as T (a record or a list of records).
// A readable result is returned even under a nonzero resultCode.
template <class T>
boost::asio::awaitable<Result<T>> extract_result(DeveloperSession& session, std::string url,
                                                 std::optional<plist::Dict> body, std::string key) {
  auto response = co_await send_developer_request(session, std::move(url), std::move(body));
  if (!response) co_return fail(std::move(response).error());
  const plist::Value* value = response->answer.find(key);
  if (!value) co_return fail(detail::missing_result(*response, key));
  auto read = read_value<T>(*value);
  if (!read) co_return fail(detail::unreadable_result(*response, key, *value, read.error()));
  co_return std::move(*read);
}

}  // namespace zovazizor::developer
