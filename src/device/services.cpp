#include "device/services.hpp"

#include "base/async.hpp"
#include "base/log.hpp"
#include "device/afc.hpp"
#include "device/lockdown.hpp"
#include "device/mobrix_error.hpp"
#include "device/tls.hpp"

namespace zovazizor::device {

asio::awaitable<Result<DeviceConnection>> connect_service(const DeviceProvider& provider,
                                                          std::string service) {
  auto lockdown = co_await lockdown_connect(provider);
  if (!lockdown) co_return fail(std::move(lockdown).error());
  auto pairing = co_await provider.pairing_file();
  if (!pairing) co_return fail(std::move(pairing).error());
  auto legacy = co_await lockdown_start_session(*lockdown, *pairing);
  if (!legacy) co_return fail(std::move(legacy).error());
  std::optional<std::string> udid;
  if (auto id = co_await lockdown_get_value(*lockdown, "UniqueDeviceID", std::nullopt);
      id && id->string()) {
    udid = *id->string();
  }
  auto port = co_await lockdown_start_service(*lockdown, std::move(service));
  if (!port) co_return fail(std::move(port).error());
  auto connection = co_await provider.connect(port->port);
  if (!connection) co_return fail(std::move(connection).error());
  if (port->tls) {
    auto again = co_await provider.pairing_file();
    if (!again) co_return fail(std::move(again).error());
    if (auto tls = co_await start_tls(*connection, *again, *legacy); !tls) {
      co_return fail(std::move(tls).error());
    }
  }
  if (udid) connection->udid = std::move(udid);
  co_return std::move(*connection);
}

asio::awaitable<Result<DeviceConnection>> connect_installation_proxy(
    const DeviceProvider& provider) {
  co_return co_await connect_service(provider, "com.apple.mobile.installation_proxy");
}

asio::awaitable<Result<std::map<std::string, plist::Value>>> installation_proxy_lookup(
    DeviceConnection& connection, std::optional<std::string> application_type,
    std::optional<std::vector<std::string>> bundle_ids) {
  plist::Dict options{{"ApplicationType", plist::Value(application_type.value_or("Any"))}};
  if (bundle_ids) {
    plist::Array ids;
    for (auto& id : *bundle_ids) ids.emplace_back(std::move(id));
    options.set("BundleIDs", plist::Value(std::move(ids)));
  }
  plist::Dict request{{"Command", plist::Value("Lookup")},
                      {"ClientOptions", plist::Value(std::move(options))}};
  if (auto sent = co_await send_plist(connection, plist::Value(std::move(request))); !sent) {
    co_return fail(std::move(sent).error());
  }
  auto reply = co_await read_plist(connection);
  if (!reply) co_return fail(std::move(reply).error());
  const plist::Dict* result = reply->get_dict("LookupResult");
  if (!result) {
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing LookupResult dictionary in response"));
  }
  std::map<std::string, plist::Value> apps;
  for (const auto& [k, v] : *result) apps.emplace(k, v);
  co_return apps;
}

asio::awaitable<Status> installation_proxy_install(DeviceConnection& connection, std::string name,
                                                   std::function<void(std::uint64_t)> progress) {
  plist::Dict request{
      {"Command", plist::Value("Install")},
      {"ClientOptions", plist::Value(plist::Dict{{"PackageType", plist::Value("Developer")}})},
      {"PackagePath", plist::Value("PublicStaging/" + name)}};
  if (auto sent = co_await send_plist(connection, plist::Value(std::move(request))); !sent) {
    co_return fail(std::move(sent).error());
  }
  for (;;) {
    auto reply = co_await read_plist(connection);
    if (!reply) co_return fail(std::move(reply).error());
    if (const auto* description = reply->get_string("ErrorDescription")) {
      co_return mobrix_fail(MobrixError::installation_proxy(
          {InstallationProxyError::Kind::OperationFailed, *description}));
    }
    if (const plist::Value* percent = reply->find("PercentComplete")) {
      if (auto p = percent->uint64(); p && progress) progress(*p);
    }
    if (const auto* status = reply->get_string("Status"); status && *status == "Complete") {
      co_return Status{};
    }
  }
}

asio::awaitable<Result<DeviceConnection>> connect_amfi(const DeviceProvider& provider) {
  co_return co_await connect_service(provider, "com.apple.amfi.lockdown");
}

namespace {

asio::awaitable<Result<plist::Dict>> exchange(DeviceConnection& connection, plist::Dict request) {
  if (auto sent = co_await send_plist(connection, plist::Value(std::move(request))); !sent) {
    co_return fail(std::move(sent).error());
  }
  co_return co_await read_plist(connection);
}

// Built outside the coroutines: g++ 12 cannot take string literals into a
// co_await expression's temporaries.
plist::Dict amfi_request(int action) {
  return plist::Dict{{"action", plist::Value(action)}};
}
plist::Dict amfi_trust_request(std::string uuid) {
  return plist::Dict{{"action", plist::Value(4)},
                     {"input_profile_uuid", plist::Value(std::move(uuid))}};
}
plist::Dict copy_all_request() {
  return plist::Dict{{"MessageType", plist::Value("CopyAll")},
                     {"ProfileType", plist::Value("Provisioning")}};
}

}  // namespace

asio::awaitable<Status> amfi_reveal_developer_mode(DeviceConnection& connection) {
  auto reply = co_await exchange(connection, amfi_request(0));
  if (!reply) co_return fail(std::move(reply).error());
  if (!reply->contains("success")) {
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing success key in reveal developer mode response"));
  }
  co_return Status{};
}

asio::awaitable<Result<bool>> amfi_trust_app_signer(DeviceConnection& connection,
                                                    std::string profile_uuid) {
  auto reply = co_await exchange(connection, amfi_trust_request(std::move(profile_uuid)));
  if (!reply) co_return fail(std::move(reply).error());
  if (reply->get_bool("success") != std::optional<bool>(true)) {
    co_return mobrix_fail(MobrixError::unexpected_response(
        "missing or false success key in trust app signer response"));
  }
  const auto status = reply->get_bool("status");
  if (!status) {
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing status boolean in trust app signer response"));
  }
  co_return *status;
}

asio::awaitable<Result<plist::Array>> misagent_copy_all(DeviceConnection& connection) {
  auto reply = co_await exchange(connection, copy_all_request());
  if (!reply) co_return fail(std::move(reply).error());
  const plist::Array* payload = reply->get_array("Payload");
  if (!payload) {
    log::module("services")->warn("Did not get a payload of provisioning profiles as an array");
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing Payload array in CopyAll response"));
  }
  for (const auto& entry : *payload) {
    if (!entry.data()) {
      log::module("services")->warn("Misagent CopyAll did not return data plists");
      co_return mobrix_fail(
          MobrixError::unexpected_response("CopyAll Payload array contains non-data entry"));
    }
  }
  co_return *payload;
}

namespace {

plist::Dict polo() {
  return plist::Dict{{"Command", plist::Value("Polo")}};
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> heartbeat_round(DeviceConnection& connection, Clock& clock,
                                                       Clock::Duration limit) {
  std::string what = "waiting for the phone's heartbeat";
  auto message = co_await with_timeout(clock, limit, read_plist(connection), std::move(what));
  if (!message) {
    if (message.error().find<TimeoutError>()) {
      co_return mobrix_fail(MobrixError::heartbeat(HeartbeatError::Timeout));
    }
    co_return fail(std::move(message).error());
  }
  std::uint64_t interval = 0;
  if (const plist::Value* value = message->find("Interval"); value && value->integer()) {
    const auto seconds = value->uint64();
    if (!seconds) {
      co_return mobrix_fail(
          MobrixError::unexpected_response("heartbeat Interval is not a valid unsigned integer"));
    }
    interval = *seconds;
  } else if (const auto* command = message->get_string("Command");
             command && *command == "SleepyTime") {
    co_return mobrix_fail(MobrixError::heartbeat(HeartbeatError::SleepyTime));
  } else {
    co_return mobrix_fail(
        MobrixError::unexpected_response("heartbeat response missing both Interval and Command"));
  }
  if (auto sent = co_await send_plist(connection, plist::Value(polo())); !sent) {
    co_return fail(std::move(sent).error());
  }
  co_return interval;
}

asio::awaitable<Status> heartbeat_loop(DeviceConnection& connection, Clock& clock,
                                       HeartbeatLimit limit) {
  std::optional<std::uint64_t> last;
  for (;;) {
    auto interval = co_await heartbeat_round(connection, clock, limit(last));
    if (!interval) co_return fail(std::move(interval).error());
    last = *interval;
  }
}

asio::awaitable<Result<std::vector<std::string>>> list_crash_reports(
    const DeviceProvider& provider) {
  auto connection = co_await connect_service(provider, "com.apple.crashreportcopymobile");
  if (!connection) co_return fail(std::move(connection).error());
  AfcConnection afc{std::move(*connection)};
  auto reply = co_await afc_read_dir(afc, "/");
  if (!reply) co_return fail(std::move(reply).error());
  co_return afc_dir_names(*reply);
}

}  // namespace zovazizor::device
