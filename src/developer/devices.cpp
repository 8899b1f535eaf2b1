/*
 * Reads and extends a team's device list through developer-services requests, each sending a
 * dictionary with the team's id and reading one named part of the answer into records. The
 * registration step joins the two: it lists first, adds the device only when its UDID is absent,
 * and takes the service's duplicate code for success. Failures travel back in the returned
 * results.
 */
#include "developer/devices.hpp"

#include "base/log.hpp"

namespace zovazizor::developer {

namespace asio = boost::asio;

// The service's code for a device the team holds already.
constexpr std::int64_t kDeviceAlreadyRegistered = 35;

asio::awaitable<Result<std::vector<DeveloperDevice>>> list_devices(
    DeveloperSession& session, const DeveloperTeam& team, std::optional<ServicePlatform> platform) {
  plist::Dict body{{"teamId", team.team_id}};
  auto devices = co_await extract_result<std::vector<DeveloperDevice>>(
      session, developer_services_url(session, "listDevices", platform), std::move(body),
      "devices");
  co_return with_context(std::move(devices), "Failed to list developer devices");
}

asio::awaitable<Result<DeveloperDevice>> add_device(DeveloperSession& session,
                                                    const DeveloperTeam& team, std::string name,
                                                    std::string udid,
                                                    std::optional<ServicePlatform> platform) {
  plist::Dict body{
      {"teamId", team.team_id}, {"name", std::move(name)}, {"deviceNumber", std::move(udid)}};
  auto device = co_await extract_result<DeveloperDevice>(
      session, developer_services_url(session, "addDevice", platform), std::move(body), "device");
  co_return with_context(std::move(device), "Failed to add developer device");
}

asio::awaitable<Status> ensure_device_registered(DeveloperSession& session,
                                                 const DeveloperTeam& team, std::string udid,
                                                 std::string name,
                                                 std::optional<ServicePlatform> platform) {
  auto devices = co_await list_devices(session, team, platform);
  if (!devices) co_return fail(std::move(devices).error());
  for (const auto& device : *devices) {
    // The comparison is exact, so a UDID differing only in letter case goes on to the add request,
    // where code 35 can still settle it.
    if (device.device_number == udid) {
      log::module("developer")->info("Device is a development device");
      co_return Status{};
    }
  }
  log::module("developer")->info("Registering development device");
  // `udid` is moved away here, which is possible only because the loop above has finished
  // comparing with it.
  auto added = co_await add_device(session, team, std::move(name), std::move(udid), platform);
  if (added) co_return Status{};

  // Only the first Apple-layer error in the chain decides.
  const signin::SideloadError* e = added.error().find<signin::SideloadError>();
  // Either pointer may be null, when the chain holds no such error or the error is of another
  // kind; both cases end in the failure return below.
  const auto* developer = e ? e->get<signin::SideloadError::DeveloperError>() : nullptr;
  if (developer && developer->code == kDeviceAlreadyRegistered) {
    log::module("developer")->info("Device already registered on team");
    co_return Status{};
  }
  // The error is moved out last, because `e` and `developer` point into it.
  co_return fail(std::move(added).error());
}

}  // namespace zovazizor::developer
