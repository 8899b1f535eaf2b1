// "installs.json": every app the program has put on an iPhone.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time_types.hpp"

namespace zovazizor::state {

class AppState;

struct InstallRecord {
  std::string bundleId;
  std::string signedBundleId;
  std::string appName;
  std::string udid;
  std::string deviceName;
  UtcTime installedAt{};
  UtcTime expiresAt{};
  std::string ipaUrl;
  std::filesystem::path ipaPath;
  std::optional<UtcTime> absentAt;
  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

Result<json::Json> installs_to_json(const std::vector<InstallRecord>& list);
Result<std::vector<InstallRecord>> installs_from_json(const json::Json& j);

// Writes "installs.json"; does not log.
Status save_installs(const std::filesystem::path& data_dir, const std::vector<InstallRecord>& list);

// Exact-text match on both bundle id and udid.
std::optional<InstallRecord> find_install(AppState& state, std::string_view bundle_id,
                                          std::string_view udid);
// Replaces the records of the same (bundleId, udid), appends, saves.
void record_install(AppState& state, InstallRecord record);

// A running install's claim on the build it is about to record, from before
// the build takes its kept name until the install ends: forgetting another
// record of the same build does not delete it meanwhile. Dropping the last
// copy ends the claim.
using BuildHold = std::shared_ptr<void>;
BuildHold hold_build(std::shared_ptr<AppState> state, std::filesystem::path build);
// Whether a running install holds `build`.
bool build_held(AppState& state, const std::filesystem::path& build);

}  // namespace zovazizor::state
