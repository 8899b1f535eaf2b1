// The web service's records: the link replies, device builds, install
// reports, and the update and app lists, with their strict readers.
//
// Readers take the whole reply body: one JSON value with only white space
// around it, a repeated key anywhere is an error, unknown keys are skipped.
// Any error drops the whole reply as Unavailable; no partial record is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time_types.hpp"
#include "service/api_client.hpp"

namespace zovazizor::service {

// The reply to a connect request.
struct ConnectStart {
  std::string code;
  std::string secret;
  std::optional<std::uint64_t> pollMs;
};

// The reply to a claim the person confirmed.
struct Got {
  std::string token;
  std::string account;
};

struct DeviceBuild {
  std::string ipaUrl;
  std::optional<std::string> buildId;
  std::optional<std::string> bundleId;
  friend bool operator==(const DeviceBuild&, const DeviceBuild&) = default;
};

struct InstallReport {
  std::string udid;
  std::string appId;
  std::string bundleId;
  std::optional<UtcTime> expiresAt;
  std::optional<std::string> buildId;  // the key is left out when unknown
};

struct RemoteInstall {
  std::string udid;
  std::string appId;
  std::string appName;
  std::string bundleId;
  std::optional<std::string> buildId;
  std::optional<std::string> latestBuildId;
  std::optional<UtcTime> expiresAt;
  bool updateAvailable = false;
  friend bool operator==(const RemoteInstall&, const RemoteInstall&) = default;
};

struct RemoteRequest {
  std::string udid;
  std::string appId;
  std::string appName;
  std::string bundleId;
  std::string requestedAt;  // as the service sent it, never parsed
  friend bool operator==(const RemoteRequest&, const RemoteRequest&) = default;
};

struct Updates {
  std::optional<std::uint64_t> pollSeconds;
  std::vector<RemoteInstall> installs;
  std::vector<RemoteRequest> requests;
};

struct AccountApp {
  std::string id;
  std::string name;
  std::string bundleId;
  bool built = true;
  std::optional<std::string> updatedAt;  // as the service sent it, never parsed
  friend bool operator==(const AccountApp&, const AccountApp&) = default;
};

struct AccountApps {
  std::vector<AccountApp> apps;
};

// One reply field that is null (none) or a whole number 0 to 2^64-1; a
// negative number, a fraction, an exponent or any other kind is an error.
Result<std::optional<std::uint64_t>> read_reply_field(const json::Json& value);

// A time field: an RFC 3339 text with any offset (converted to UTC), or
// null (none); anything else is an error.
Result<std::optional<UtcTime>> read_time_field(const json::Json& value);
// UTC with "Z", seconds always, a fraction of 3, 6 or 9 digits only when not
// zero; null when absent.
json::Json write_time_field(const std::optional<UtcTime>& time);

ServiceResult<ConnectStart> read_connect_start(std::string_view body);
ServiceResult<Got> read_got(std::string_view body);
ServiceResult<DeviceBuild> read_device_build(std::string_view body);
ServiceResult<Updates> read_updates(std::string_view body);
ServiceResult<AccountApps> read_account_apps(std::string_view body);

// The element readers of the two lists (an error in one fails the reply).
Result<RemoteInstall> read_remote_install(const json::Json& value);
Result<RemoteRequest> read_remote_request(const json::Json& value);
Result<AccountApp> read_account_app(const json::Json& value);

// Compact JSON, keys udid, appId, bundleId, expiresAt (null when absent)
// and buildId only when known. Fails on text that is not valid UTF-8.
Result<std::string> encode_install_report(const InstallReport& report);

}  // namespace zovazizor::service
