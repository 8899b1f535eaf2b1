// "installs.json": every app the program has put on an iPhone.
#pragma once

#include <cstdint>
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

// Records an install its phone has confirmed: `record` replaces the record
// of the same app on the same phone, and is saved. With `kept_name`, the
// record's build is the install's own (its download, named by no record) and
// is moved there first, synced before the record names it (where the move
// fails, the record names it where it is). The build the replaced record
// named is removed once no record names it and no running install holds it.
// Decided under one hold of the list, as `forget_install` decides, so neither
// removes a build the other is about to name. With `forgets_before` (the
// state's `install_forgets` when the install began), an app forgotten since
// gets no record back: nothing changes and `record` is returned as given.
// Returns the record as kept.
InstallRecord keep_install(AppState& state, InstallRecord record,
                           std::optional<std::filesystem::path> kept_name,
                           std::optional<std::uint64_t> forgets_before = std::nullopt);

// Removes the record of the app on the phone, and the build it named when no
// other record names it and no running install holds it; nothing outside the data folder's "ipas"
// is deleted. Returns once the list without it is saved; false when that failed, and the record and
// its build are kept. No such record: nothing changes, on disk either.
bool forget_install(AppState& state, std::string_view bundle_id, std::string_view udid);

// Removes a build of a running install that no record names (a download the
// phone did not take), unless another install holds it.
void drop_unkept_build(AppState& state, const std::filesystem::path& build);

// A running install's claim on a build it signs, from the job's start to its
// end: forgetting a record of the same build does not delete it meanwhile.
// Dropping the last copy ends the claim.
using BuildHold = std::shared_ptr<void>;
BuildHold hold_build(std::shared_ptr<AppState> state, std::filesystem::path build);
// Whether a running install holds `build`.
bool build_held(AppState& state, const std::filesystem::path& build);

}  // namespace zovazizor::state
