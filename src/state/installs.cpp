#include "state/installs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/atomic_file.hpp"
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

namespace installs_detail {

namespace fs = std::filesystem;

auto installs_log() {
  return log::module("state");
}

// Whether `path` is a regular file directly inside the data folder's "ipas",
// reached without following a link out of it.
bool is_kept_ipa(const fs::path& data_dir, const fs::path& path) {
  std::error_code ec;
  const fs::path ipas = fs::weakly_canonical(data_dir / "ipas", ec);
  if (ec) return false;
  if (path.is_relative() || path.filename().empty()) return false;
  // The folder the record names must be "ipas" itself, with no link on the
  // way, and the file itself must not be a link.
  const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
  if (ec || parent != ipas) return false;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_regular_file(status);
}

bool named_by_a_record(const std::vector<InstallRecord>& list, const fs::path& build) {
  return std::any_of(list.begin(), list.end(),
                     [&](const InstallRecord& r) { return r.ipaPath == build; });
}

// A build is counted by the records that name it and the installs that hold
// it; with neither left it goes. Called with the list held.
void remove_if_unneeded(AppState& state, const std::vector<InstallRecord>& list,
                        const fs::path& build) {
  if (build.empty() || named_by_a_record(list, build) || build_held(state, build)) return;
  if (!is_kept_ipa(state.data_dir, build)) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(build, ec)))
      installs_log()->warn("an install record named {} outside the kept apps folder; left in place",
                           build.string());
    return;
  }
  std::error_code ec;
  fs::remove(build, ec);
  if (ec) installs_log()->warn("could not remove the build {}: {}", build.string(), ec.message());
}

// Moves a new build to its kept name, on disk under that name before any
// record names it.
bool move_build(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    installs_log()->warn("could not keep the build as {}: {}", to.string(), ec.message());
    return false;
  }
  if (const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    (void)sync_file(fd, to.filename().string());
    ::close(fd);
  }
  sync_folder(to.parent_path());
  return true;
}

// A build goes only once the list on disk no longer names it: a record left
// on disk naming a build that is gone would fail every later refresh.
bool save_list(AppState& state, const std::vector<InstallRecord>& list) {
  auto saved = save_installs(state.data_dir, list);
  if (!saved) installs_log()->warn("could not save the install list: {}", saved.error().one_line());
  return saved.has_value();
}

std::string forgotten_key(std::string_view bundle_id, std::string_view udid) {
  return std::string(bundle_id) + "\n" + std::string(udid);
}

// Whether the app on the phone was forgotten after the count was `before`.
// Called with the list held.
bool forgotten_since(AppState& state, std::string_view bundle_id, std::string_view udid,
                     std::uint64_t before) {
  return state.forgotten_installs.with(
      [&](const std::unordered_map<std::string, std::uint64_t>& forgotten) {
        const auto it = forgotten.find(forgotten_key(bundle_id, udid));
        return it != forgotten.end() && it->second > before;
      });
}

}  // namespace installs_detail

InstallRecord keep_install(AppState& state, InstallRecord record,
                           std::optional<std::filesystem::path> kept_name,
                           std::optional<std::uint64_t> forgets_before) {
  using namespace installs_detail;
  return state.installs.with([&](std::vector<InstallRecord>& list) {
    if (forgets_before && forgotten_since(state, record.bundleId, record.udid, *forgets_before))
      return record;
    if (kept_name && *kept_name != record.ipaPath && !named_by_a_record(list, record.ipaPath) &&
        move_build(record.ipaPath, *kept_name))
      record.ipaPath = *kept_name;
    std::optional<fs::path> replaced;
    std::erase_if(list, [&](const InstallRecord& r) {
      if (r.bundleId != record.bundleId || r.udid != record.udid) return false;
      replaced = r.ipaPath;
      return true;
    });
    list.push_back(record);
    if (save_list(state, list) && replaced && *replaced != record.ipaPath)
      remove_if_unneeded(state, list, *replaced);
    return record;
  });
}

bool forget_install(AppState& state, std::string_view bundle_id, std::string_view udid) {
  using namespace installs_detail;
  const auto same_record = [&](const InstallRecord& r) {
    return r.bundleId == bundle_id && r.udid == udid;
  };
  // Deciding about the build, deleting it and removing the record are one
  // hold of the list: an install of the same app that records or holds the
  // build meanwhile is either seen here or comes after.
  return state.installs.with([&](std::vector<InstallRecord>& list) {
    const auto found = std::find_if(list.begin(), list.end(), same_record);
    // Nothing to remove: the file is left as it is, whatever it holds.
    if (found == list.end()) return true;
    const std::vector<InstallRecord> before = list;
    const fs::path build = found->ipaPath;
    std::erase_if(list, same_record);
    if (!save_list(state, list)) {
      // The record stays where the file still has it, and so does its build.
      list = before;
      return false;
    }
    // Counted under the list's hold: an install of this app that began
    // before now keeps no record of it when it ends.
    const std::uint64_t count = state.install_forgets.fetch_add(1) + 1;
    state.forgotten_installs.with([&](std::unordered_map<std::string, std::uint64_t>& forgotten) {
      forgotten[forgotten_key(bundle_id, udid)] = count;
    });
    remove_if_unneeded(state, list, build);
    return true;
  });
}

void drop_unkept_build(AppState& state, const std::filesystem::path& build) {
  using namespace installs_detail;
  state.installs.with(
      [&](const std::vector<InstallRecord>& list) { remove_if_unneeded(state, list, build); });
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
