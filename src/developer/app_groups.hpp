// App groups of a team and their assignment to app IDs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "developer/records.hpp"
#include "developer/requests.hpp"

namespace zovazizor::developer {

boost::asio::awaitable<Result<std::vector<ApplicationGroup>>> list_application_groups(
    DeveloperSession& session, const DeveloperTeam& team,
    std::optional<ServicePlatform> platform = std::nullopt);

// The name is cleaned with sanitize_identifier_name, the identifier never.
boost::asio::awaitable<Result<ApplicationGroup>> add_application_group(
    DeveloperSession& session, const DeveloperTeam& team, std::string name, std::string identifier,
    std::optional<ServicePlatform> platform = std::nullopt);

boost::asio::awaitable<Status> assign_application_group_to_app_id(
    DeveloperSession& session, const DeveloperTeam& team, const ApplicationGroup& group,
    const AppId& app_id, std::optional<ServicePlatform> platform = std::nullopt);

// The team's group with exactly this identifier, added when there is none.
boost::asio::awaitable<Result<ApplicationGroup>> ensure_application_group(
    DeveloperSession& session, const DeveloperTeam& team, std::string identifier, std::string name,
    std::optional<ServicePlatform> platform = std::nullopt);

}  // namespace zovazizor::developer
