/*
 * Fetches the account's teams in one request that adds no action keys, and labels a failure with
 * what was being attempted.
 */
#include "developer/teams.hpp"

namespace zovazizor::developer {

boost::asio::awaitable<Result<std::vector<DeveloperTeam>>> list_teams(DeveloperSession& session) {
  auto teams = co_await extract_result<std::vector<DeveloperTeam>>(
      session, developer_services_url(session, "listTeams", ServicePlatform::Any), std::nullopt,
      "teams");
  co_return with_context(std::move(teams), "Failed to list developer teams");
}

}  // namespace zovazizor::developer
