// Turning on a capability of an app ID through the developer services'
// JSON:API bundle-ID resource.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/http.hpp"
#include "developer/records.hpp"
#include "developer/requests.hpp"

namespace zovazizor::developer {

inline constexpr std::string_view kIncreasedMemoryLimit = "INCREASED_MEMORY_LIMIT";
// The most a capability request's reply may take: the bundle ID's record
// with its capabilities, or a refusal's list of errors, a few KiB.
inline constexpr std::size_t kCapabilityReplyLimit = std::size_t{1} << 20;
// What one reading of a refusal may hold, its text and its tree: a real one
// takes some ten times its few KiB; one of empty lists up to the limit above
// (some thirty times its text) is not read, its first words shown instead.
inline constexpr std::uint64_t kCapabilityReplyReadBudget = std::uint64_t{4} << 20;

// The compact JSON:API document that enables `capability` for the app ID.
std::string bundle_id_capability_document(const DeveloperTeam& team, const AppId& app_id,
                                          std::string_view capability);

// base + "/services/v1/bundleIds/" + the appIdId as one percent-encoded
// path segment (an id from the service cannot change the address).
std::string bundle_id_url(std::string_view base, std::string_view app_id_id);

// The PATCH that enables `capability`, ready to send with the session's
// client: base headers, then the developer headers, then the JSON:API
// content type. Fails with "Failed to get anisette headers" over the header
// failure, or with the request builder's error.
boost::asio::awaitable<Result<http::Request>> bundle_id_capability_request(
    DeveloperSession& session, const DeveloperTeam& team, const AppId& app_id,
    std::string_view capability);

// Enables INCREASED_MEMORY_LIMIT; 400 to 599 is a failure.
boost::asio::awaitable<Status> add_increased_memory_limit(DeveloperSession& session,
                                                          const DeveloperTeam& team,
                                                          const AppId& app_id);

}  // namespace zovazizor::developer
