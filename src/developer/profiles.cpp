/*
 * Fetches the provisioning profile of one app ID: the request names the team and the service's own
 * id of the app, not its identifier, and the answer's `provisioningProfile` becomes the record.
 */
#include "developer/profiles.hpp"

namespace zovazizor::developer {

boost::asio::awaitable<Result<ProvisioningProfile>> download_team_provisioning_profile(
    DeveloperSession& session, const DeveloperTeam& team, const AppId& app_id,
    std::optional<ServicePlatform> platform) {
  plist::Dict body{{"teamId", team.team_id}, {"appIdId", app_id.app_id_id}};
  auto profile = co_await extract_result<ProvisioningProfile>(
      session, developer_services_url(session, "downloadTeamProvisioningProfile", platform),
      std::move(body), "provisioningProfile");
  co_return with_context(std::move(profile), "Failed to download provisioning profile");
}

}  // namespace zovazizor::developer
