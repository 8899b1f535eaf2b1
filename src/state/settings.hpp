// "settings.json": read from disk at each use, never cached.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace zovazizor::state {

struct Settings {
  std::optional<std::string> rememberedEmail;
  std::optional<std::string> anisetteUrl;
  std::optional<std::string> anisetteLastGood;
  std::optional<std::string> tolvoAccount;
  std::optional<bool> autoUpdate;
  std::optional<bool> startWithComputer;
  std::optional<bool> amfiTrustSigner;

  // The readers' defaults: the two switches are on unless stored false; the
  // AMFI switch is on only when stored true.
  bool auto_update() const { return autoUpdate != false; }
  bool start_with_computer() const { return startWithComputer != false; }
  bool amfi_trust_signer() const { return amfiTrustSigner == true; }

  friend bool operator==(const Settings&, const Settings&) = default;
};

json::Json settings_to_json(const Settings& s);
Result<Settings> settings_from_json(const json::Json& j);

// All keys absent when the file is missing, unreadable or unparsable.
Settings load_settings(const std::filesystem::path& data_dir);
Status save_settings(const std::filesystem::path& data_dir, const Settings& settings);

// Read, change, write as one step: overlapping changes from different threads
// are serialised so a later write never undoes an earlier change.
Status update_settings(const std::filesystem::path& data_dir,
                       const std::function<void(Settings&)>& change);

}  // namespace zovazizor::state
