// The development devices of a team, and the registration step an install
// takes before signing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "developer/records.hpp"
#include "developer/requests.hpp"

namespace zovazizor::developer {

boost::asio::awaitable<Result<std::vector<DeveloperDevice>>> list_devices(
    DeveloperSession& session, const DeveloperTeam& team,
    std::optional<ServicePlatform> platform = std::nullopt);

// Sends the name and UDID exactly as given.
boost::asio::awaitable<Result<DeveloperDevice>> add_device(
    DeveloperSession& session, const DeveloperTeam& team, std::string name, std::string udid,
    std::optional<ServicePlatform> platform = std::nullopt);

// Registers the device unless the team's list holds its UDID byte for byte;
// the service's "already registered" answer (code 35) counts as success.
boost::asio::awaitable<Status> ensure_device_registered(
    DeveloperSession& session, const DeveloperTeam& team, std::string udid, std::string name,
    std::optional<ServicePlatform> platform = std::nullopt);

}  // namespace zovazizor::developer
