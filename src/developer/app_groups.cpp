/*
 * Requests to the developer services about a team's app groups, each a coroutine that sends a
 * plist body led by the team's ID and reads the answer. Listing and adding are the parts that
 * ensure_application_group joins: it lists first and adds only when no identifier matches.
 * Assigning works on records, so the group and the app ID must already have been obtained from the
 * service.
 */
#include "developer/app_groups.hpp"

#include "base/log.hpp"
#include "developer/app_ids.hpp"

namespace zovazizor::developer {

namespace asio = boost::asio;

// The session and the team are held by reference while the coroutine is suspended, so both must
// outlive the awaited call; this holds for every coroutine here.
asio::awaitable<Result<std::vector<ApplicationGroup>>> list_application_groups(
    DeveloperSession& session, const DeveloperTeam& team, std::optional<ServicePlatform> platform) {
  plist::Dict body{{"teamId", team.team_id}};
  auto groups = co_await extract_result<std::vector<ApplicationGroup>>(
      session, developer_services_url(session, "listApplicationGroups", platform), std::move(body),
      "applicationGroupList");
  co_return with_context(std::move(groups), "Failed to list developer app groups");
}

asio::awaitable<Result<ApplicationGroup>> add_application_group(
    DeveloperSession& session, const DeveloperTeam& team, std::string name, std::string identifier,
    std::optional<ServicePlatform> platform) {
  // Only the name is cleaned: "My App 2!" is sent as "MyApp2". The identifier has to keep its
  // dots, or ensure_application_group would not find the group again by exact comparison.
  plist::Dict body{{"teamId", team.team_id},
                   {"name", sanitize_identifier_name(name)},
                   {"identifier", std::move(identifier)}};
  auto group = co_await extract_result<ApplicationGroup>(
      session, developer_services_url(session, "addApplicationGroup", platform), std::move(body),
      "applicationGroup");
  co_return with_context(std::move(group), "Failed to add developer app group");
}

asio::awaitable<Status> assign_application_group_to_app_id(
    DeveloperSession& session, const DeveloperTeam& team, const ApplicationGroup& group,
    const AppId& app_id, std::optional<ServicePlatform> platform) {
  // Both sides are named by the service's own IDs from the records, not by the group's identifier
  // or the app's bundle identifier.
  plist::Dict body{{"teamId", team.team_id},
                   {"applicationGroups", group.application_group},
                   {"appIdId", app_id.app_id_id}};
  auto answer = co_await send_request(
      session, developer_services_url(session, "assignApplicationGroupToAppId", platform),
      std::move(body));
  if (!answer)
    co_return fail(std::move(answer).error().context("Failed to assign developer app group"));
  co_return Status{};
}

asio::awaitable<Result<ApplicationGroup>> ensure_application_group(
    DeveloperSession& session, const DeveloperTeam& team, std::string identifier, std::string name,
    std::optional<ServicePlatform> platform) {
  auto groups = co_await list_application_groups(session, team, platform);
  // A failed listing must end here; taken as an empty one, it would lead to adding a group that
  // may already exist. The error already carries the listing's context.
  if (!groups) co_return fail(std::move(groups).error());
  // The comparison is exact, letter case included, and the first match wins. The existing group is
  // returned as it stands, even when its name differs from the one asked for.
  for (const auto& g : *groups)
    if (g.identifier == identifier) co_return g;
  log::module("developer")->info("Adding application group");
  co_return co_await add_application_group(session, team, std::move(name), std::move(identifier),
                                           platform);
}

}  // namespace zovazizor::developer
