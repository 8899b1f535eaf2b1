#include "state/installs.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "state/app_state.hpp"
#include "state/json_files.hpp"
#include "state/record_fields.hpp"

namespace zovazizor::state {

Result<json::Json> installs_to_json(const std::vector<InstallRecord>& list) {
  json::Json arr = json::Json::array();
  for (const auto& r : list) {
    json::Json j = json::Json::object();
    j["bundleId"] = r.bundleId;
    j["signedBundleId"] = r.signedBundleId;
    // Names came from the app and the phone and may not be UTF-8; written as
    // U+FFFD, as every answer writes them, so that they cannot keep the list
    // from being saved. Identifiers and paths stay exact (or fail).
    j["appName"] = text::replace_invalid_utf8(r.appName);
    j["udid"] = r.udid;
    j["deviceName"] = text::replace_invalid_utf8(r.deviceName);
    j["installedAt"] = time_json(r.installedAt);
    j["expiresAt"] = time_json(r.expiresAt);
    j["ipaUrl"] = r.ipaUrl;
    j["ipaPath"] = r.ipaPath.native();
    j["absentAt"] = time_json(r.absentAt);
    arr.push_back(std::move(j));
  }
  return arr;
}

Result<std::vector<InstallRecord>> installs_from_json(const json::Json& j) {
  if (!j.is_array()) return fail(json::FieldError{"install records are not an array"});
  std::vector<InstallRecord> list;
  for (const auto& e : j) {
    if (!e.is_object()) return fail(json::FieldError{"install record is not an object"});
    InstallRecord r;
    r.bundleId = ZV_TRY(json::required_string(e, "bundleId"));
    r.signedBundleId = ZV_TRY(json::required_string(e, "signedBundleId"));
    r.appName = ZV_TRY(json::required_string(e, "appName"));
    r.udid = ZV_TRY(json::required_string(e, "udid"));
    r.deviceName = ZV_TRY(json::required_string(e, "deviceName"));
    r.installedAt = ZV_TRY(required_time(e, "installedAt"));
    r.expiresAt = ZV_TRY(required_time(e, "expiresAt"));
    r.ipaUrl = ZV_TRY(json::required_string(e, "ipaUrl"));
    r.ipaPath = ZV_TRY(json::required_string(e, "ipaPath"));
    r.absentAt = ZV_TRY(optional_time(e, "absentAt"));
    list.push_back(std::move(r));
  }
  return list;
}

Status save_installs(const std::filesystem::path& data_dir,
                     const std::vector<InstallRecord>& list) {
  // A path that is not valid UTF-8 fails here, before anything is written.
  auto j = ZV_TRY(installs_to_json(list));
  return save_record(data_dir, kInstallsFile, j);
}

std::optional<InstallRecord> find_install(AppState& state, std::string_view bundle_id,
                                          std::string_view udid) {
  return state.installs.with([&](const std::vector<InstallRecord>& list) {
    for (const auto& r : list)
      if (r.bundleId == bundle_id && r.udid == udid) return std::optional<InstallRecord>(r);
    return std::optional<InstallRecord>();
  });
}

void record_install(AppState& state, InstallRecord record) {
  state.installs.with([&](std::vector<InstallRecord>& list) {
    std::erase_if(list, [&](const InstallRecord& r) {
      return r.bundleId == record.bundleId && r.udid == record.udid;
    });
    list.push_back(std::move(record));
    if (auto saved = save_installs(state.data_dir, list); !saved)
      log::module("state")->warn("could not save the install list: {}", saved.error().one_line());
  });
}

BuildHold hold_build(std::shared_ptr<AppState> state, std::filesystem::path build) {
  state->held_builds.with([&](std::vector<std::filesystem::path>& held) { held.push_back(build); });
  struct Claim {
    Claim(std::shared_ptr<AppState> s, std::filesystem::path b)
        : state(std::move(s)), build(std::move(b)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    std::shared_ptr<AppState> state;
    std::filesystem::path build;
    ~Claim() {
      state->held_builds.with([&](std::vector<std::filesystem::path>& held) {
        if (auto it = std::find(held.begin(), held.end(), build); it != held.end()) held.erase(it);
      });
    }
  };
  return std::make_shared<Claim>(std::move(state), std::move(build));
}

bool build_held(AppState& state, const std::filesystem::path& build) {
  return state.held_builds.with([&](const std::vector<std::filesystem::path>& held) {
    return std::find(held.begin(), held.end(), build) != held.end();
  });
}

}  // namespace zovazizor::state
