/*
 * Turns the settings record into JSON and back and keeps it in one file under the data directory.
 * Loading never reports an error: a failed read gives a record with every field unset, while
 * saving returns its status. A change that builds on the stored values belongs in update_settings,
 * because a separate load and save can drop what another thread wrote between them.
 */
#include "state/settings.hpp"

#include <mutex>

#include "state/json_files.hpp"

namespace zovazizor::state {

json::Json settings_to_json(const Settings& s) {
  using json::or_null;
  json::Json j = json::Json::object();
  j["rememberedEmail"] = or_null(s.rememberedEmail);
  j["anisetteUrl"] = or_null(s.anisetteUrl);
  j["anisetteLastGood"] = or_null(s.anisetteLastGood);
  j["tolvoAccount"] = or_null(s.tolvoAccount);
  j["autoUpdate"] = or_null(s.autoUpdate);
  j["startWithComputer"] = or_null(s.startWithComputer);
  j["amfiTrustSigner"] = or_null(s.amfiTrustSigner);
  return j;
}

Result<Settings> settings_from_json(const json::Json& j) {
  if (!j.is_object()) return fail(json::FieldError{"settings are not an object"});
  Settings s;
  // The first field that fails to read ends the function, so one bad value costs the whole record
  // and not just itself.
  s.rememberedEmail = ZV_TRY(json::optional_string(j, "rememberedEmail"));
  s.anisetteUrl = ZV_TRY(json::optional_string(j, "anisetteUrl"));
  s.anisetteLastGood = ZV_TRY(json::optional_string(j, "anisetteLastGood"));
  s.tolvoAccount = ZV_TRY(json::optional_string(j, "tolvoAccount"));
  s.autoUpdate = ZV_TRY(json::optional_bool(j, "autoUpdate"));
  s.startWithComputer = ZV_TRY(json::optional_bool(j, "startWithComputer"));
  s.amfiTrustSigner = ZV_TRY(json::optional_bool(j, "amfiTrustSigner"));
  return s;
}

Settings load_settings(const std::filesystem::path& data_dir) {
  return load_record<Settings>(data_dir, kSettingsFile, settings_from_json).value_or(Settings{});
}

Status save_settings(const std::filesystem::path& data_dir, const Settings& settings) {
  return save_record(data_dir, kSettingsFile, settings_to_json(settings));
}

Status update_settings(const std::filesystem::path& data_dir,
                       const std::function<void(Settings&)>& change) {
  // Shared by all callers whatever their data_dir. It is not recursive, so change must not call
  // update_settings itself.
  static std::mutex cycle;
  std::lock_guard lock(cycle);
  Settings s = load_settings(data_dir);
  change(s);
  return save_settings(data_dir, s);
}

}  // namespace zovazizor::state
