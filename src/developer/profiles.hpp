// Team provisioning profiles, one per app ID.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "developer/records.hpp"
#include "developer/requests.hpp"

namespace zovazizor::developer {

boost::asio::awaitable<Result<ProvisioningProfile>> download_team_provisioning_profile(
    DeveloperSession& session, const DeveloperTeam& team, const AppId& app_id,
    std::optional<ServicePlatform> platform = std::nullopt);

}  // namespace zovazizor::developer
