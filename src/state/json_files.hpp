// The one way the data folder's JSON records are written and read: the whole
// record as indented JSON to "<name>.json.tmp", then renamed over the file; a
// missing or unparsable file reads as the record's defaults.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace zovazizor::state {

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kWirelessFile = "wireless.json";
inline constexpr const char* kInstallsFile = "installs.json";

// Test hook for the save steps of every record file; empty in the program.
SaveFaults& record_save_faults();

// Serialises `value` and replaces `data_dir / name` with it.
Status save_record(const std::filesystem::path& data_dir, const char* name,
                   const json::Json& value);

// Reads and parses `data_dir / name`; absent when the file is missing,
// unreadable, not one strict JSON value, or rejected by `convert`.
template <class T>
std::optional<T> load_record(const std::filesystem::path& data_dir, const char* name,
                             const std::function<Result<T>(const json::Json&)>& convert) {
  auto bytes = read_file(data_dir / name);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed) return std::nullopt;
  auto record = convert(*parsed);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace zovazizor::state
