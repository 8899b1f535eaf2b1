/*
 * Lists, registers and updates a team's app IDs, and holds the name cleaning that other
 * registrations share. Each request starts from a body with the team's ID; adding and updating
 * read a single record out of the answer, while listing reads the answer as a whole. An update
 * needs the record of an app ID already known to the service, since it is addressed by that
 * record's app_id_id.
 */
#include "developer/app_ids.hpp"

#include <fmt/format.h>

namespace zovazizor::developer {

namespace asio = boost::asio;

std::string sanitize_identifier_name(std::string_view name) {
  // Every byte of a non-ASCII character is 0x80 or above, so dropping bytes
  // drops whole characters.
  std::string out;
  // The ranges are spelled out so that the result does not depend on the locale, as isalnum would.
  // "Café 2" gives "Caf2": both bytes of the é and the space fall outside the ranges.
  for (char c : name)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  // A name with no ASCII letter or digit, such as one wholly in Cyrillic, would otherwise be
  // registered empty.
  return out.empty() ? std::string("App") : out;
}

asio::awaitable<Result<ListAppIdsResponse>> list_app_ids(DeveloperSession& session,
                                                         const DeveloperTeam& team,
                                                         std::optional<ServicePlatform> platform) {
  plist::Dict body{{"teamId", team.team_id}};
  // Sent with send_request rather than extract_result because the record is made from the whole
  // answer, not from the value under one key.
  auto answer = co_await send_request(
      session, developer_services_url(session, "listAppIds", platform), std::move(body));
  if (!answer)
    co_return fail(std::move(answer).error().context("Failed to list developer app IDs"));
  auto read = read_record<ListAppIdsResponse>(*answer);
  // The answer arrived but does not have the expected shape, so it is attached to the error beside
  // the reader's own text.
  if (!read)
    co_return fail(signin::attach_sensitive_plist(
        ErrorChain::message(fmt::format("Failed to deserialize app id response: {}", read.error())),
        *answer));
  co_return std::move(*read);
}

asio::awaitable<Result<AppId>> add_app_id(DeveloperSession& session, const DeveloperTeam& team,
                                          std::string name, std::string identifier,
                                          std::optional<ServicePlatform> platform) {
  plist::Dict body{{"teamId", team.team_id},
                   {"identifier", std::move(identifier)},
                   {"name", sanitize_identifier_name(name)}};
  auto app_id = co_await extract_result<AppId>(
      session, developer_services_url(session, "addAppId", platform), std::move(body), "appId");
  co_return with_context(std::move(app_id), "Failed to add developer app ID");
}

asio::awaitable<Result<AppId>> update_app_id(DeveloperSession& session, const DeveloperTeam& team,
                                             const AppId& app_id, const plist::Dict& features,
                                             std::optional<ServicePlatform> platform) {
  plist::Dict body{{"teamId", team.team_id}, {"appIdId", app_id.app_id_id}};
  // The features follow the two addressing keys: one feature gives a body of three entries,
  // teamId, appIdId and the feature's key with its value untouched.
  for (const auto& [key, value] : features) body.set(key, value);
  auto updated = co_await extract_result<AppId>(
      session, developer_services_url(session, "updateAppId", platform), std::move(body), "appId");
  co_return with_context(std::move(updated), "Failed to update developer app ID");
}

}  // namespace zovazizor::developer
