// The developer teams of the signed-in Apple ID.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "developer/records.hpp"
#include "developer/requests.hpp"

namespace zovazizor::developer {

// The teams in the answer's order (listTeams has no platform segment).
boost::asio::awaitable<Result<std::vector<DeveloperTeam>>> list_teams(DeveloperSession& session);

}  // namespace zovazizor::developer
