// App IDs: the registrations of bundle identifiers in a team, and the
// cleaning of every name the client registers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "developer/records.hpp"
#include "developer/requests.hpp"

namespace zovazizor::developer {

// The feature key that turns app groups on for an app ID.
inline constexpr std::string_view kAppGroupsFeature = "APG3427HIY";

// Only ASCII letters and digits survive, in order; "App" when none does.
std::string sanitize_identifier_name(std::string_view name);

// The whole answer read as the listing; a nonzero resultCode fails.
boost::asio::awaitable<Result<ListAppIdsResponse>> list_app_ids(
    DeveloperSession& session, const DeveloperTeam& team,
    std::optional<ServicePlatform> platform = std::nullopt);

// Registers `identifier` (unchanged) under the cleaned `name`.
boost::asio::awaitable<Result<AppId>> add_app_id(
    DeveloperSession& session, const DeveloperTeam& team, std::string name, std::string identifier,
    std::optional<ServicePlatform> platform = std::nullopt);

// Sends teamId, appIdId, then every entry of `features` unchanged.
boost::asio::awaitable<Result<AppId>> update_app_id(
    DeveloperSession& session, const DeveloperTeam& team, const AppId& app_id,
    const plist::Dict& features, std::optional<ServicePlatform> platform = std::nullopt);

}  // namespace zovazizor::developer
