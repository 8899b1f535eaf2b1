/*
 * Turns on a capability of an app ID with one JSON:API PATCH. The document and the address are
 * built by plain functions, bundle_id_capability_request joins them with the session's developer
 * headers, and add_increased_memory_limit sends the result and judges the status. Building the
 * request already awaits the session for its headers, so it can fail before anything is sent.
 */
#include "developer/capabilities.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "signin/grandslam.hpp"

namespace zovazizor::developer {

namespace asio = boost::asio;
using nlohmann::ordered_json;

std::string bundle_id_capability_document(const DeveloperTeam& team, const AppId& app_id,
                                          std::string_view capability) {
  // nlohmann turns a braced list of pairs that start with a string into an object, so real arrays
  // are made with ordered_json::array(). The ordered type keeps the keys in the order written
  // here.
  ordered_json capability_entry = {
      {"relationships",
       {{"capability", {{"data", {{"id", std::string(capability)}, {"type", "capabilities"}}}}}}},
      {"type", "bundleIdCapabilities"},
      {"attributes", {{"settings", ordered_json::array()}, {"enabled", true}}}};
  // The bundle ID's present attributes are sent along with the change, taken from the record; the
  // team's ID fills both teamId and seedId. The relationship lists just the one capability being
  // enabled.
  ordered_json data = {
      {"relationships",
       {{"bundleIdCapabilities", {{"data", ordered_json::array({capability_entry})}}}}},
      {"id", app_id.app_id_id},
      {"attributes",
       {{"hasExclusiveManagedCapabilities", false},
        {"teamId", team.team_id},
        {"bundleType", "bundle"},
        {"identifier", app_id.identifier},
        {"seedId", team.team_id},
        {"name", app_id.name}}},
      {"type", "bundleIds"}};
  // The app ID's name came from the app's own Info.plist.
  return json::dump_text(ordered_json{{"data", std::move(data)}});
}

std::string bundle_id_url(std::string_view base, std::string_view app_id_id) {
  std::string out = fmt::format("{}/services/v1/bundleIds/", base);
  // Read as unsigned so that a byte above 0x7F formats as two hex digits and not as a negative
  // number. The id "A.b/é" in UTF-8 becomes "A%2Eb%2F%C3%A9": the slash cannot start a new
  // segment.
  for (unsigned char c : app_id_id) {
    // Dots too: a segment of "." or ".." must not move up the path.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

asio::awaitable<Result<http::Request>> bundle_id_capability_request(DeveloperSession& session,
                                                                    const DeveloperTeam& team,
                                                                    const AppId& app_id,
                                                                    std::string_view capability) {
  auto headers = co_await developer_request_headers(session);
  if (!headers)
    co_return fail(std::move(headers).error().context("Failed to get anisette headers"));
  (void)headers->set("Content-Type", "application/vnd.api+json");
  (void)headers->set("Accept", "application/vnd.api+json");

  auto request = signin::grandslam_patch(
      *session.grandslam,
      bundle_id_url(session.endpoints.developer_services_base, app_id.app_id_id));
  if (!request) co_return fail(std::move(request).error());
  // Copied after grandslam_patch has set up the request, so the developer headers, with the
  // JSON:API types set on them above, are applied last.
  for (const auto& [name, value] : *headers) (void)request->headers.set(name, value);
  request->body = bundle_id_capability_document(team, app_id, capability);
  // Caps the reply at 1 MiB (1 << 20 bytes) for this request.
  request->max_body_bytes = kCapabilityReplyLimit;
  co_return std::move(*request);
}

asio::awaitable<Status> add_increased_memory_limit(DeveloperSession& session,
                                                   const DeveloperTeam& team, const AppId& app_id) {
  auto request =
      co_await bundle_id_capability_request(session, team, app_id, kIncreasedMemoryLimit);
  if (!request) co_return fail(std::move(request).error());
  auto response = co_await session.grandslam->client.send(std::move(*request));
  if (!response)
    co_return fail(
        std::move(response).error().context("Failed to request increased memory entitlement"));
  // A reply with an error status still counts as a successful send, so the status is checked
  // separately. Both ends are included: 400 and 599 fail, and any status outside the range is
  // taken as success.
  if (response->status >= 400 && response->status <= 599)
    co_return fail(
        ErrorChain::of(HttpError{HttpError::Kind::Status, response->status, response->url, ""})
            .context("Failed to add increased memory entitlement"));
  co_return Status{};
}

}  // namespace zovazizor::developer
