// The one way the data folder's JSON records are written and read: the whole
// record as indented JSON to a temporary of its own, then renamed over the file; a
// missing or unparsable file reads as the record's defaults.
//
// Defaults must never cost what the file held: a file that is there but could
// not be read, parsed or used is noted when it is loaded, and the next save of
// it first moves it aside to "<name>.unreadable-<UTC time>" (and logs where),
// so the save replaces nothing but a name. The note stays until that save,
// whatever loads come in between.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace zovazizor::state {

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kWirelessFile = "wireless.json";
inline constexpr const char* kInstallsFile = "installs.json";

// Test hook for the save steps of every record file; empty in the program.
SaveFaults& record_save_faults();

// Replaces `data_dir / name` with `bytes` by the atomic save, one save of a
// file at a time (every writer of a file shares its temporary name). A file
// that its last load found unusable is moved aside first; when that fails,
// nothing is written.
Status save_data_file(const std::filesystem::path& data_dir, const char* name,
                      std::string_view bytes);

// Serialises `value` and replaces `data_dir / name` with it.
Status save_record(const std::filesystem::path& data_dir, const char* name,
                   const json::Json& value);

namespace detail {
// Reads and parses `data_dir / name` and hands the value to `use`, while no
// save of that file runs. A file that is there but cannot be read or parsed,
// or that `use` refuses, is noted for the next save to keep aside.
void load_record_json(const std::filesystem::path& data_dir, const char* name,
                      const std::function<Status(const json::Json&)>& use);
}  // namespace detail

// Reads and parses `data_dir / name`; absent when the file is missing,
// unreadable, not one strict JSON value, or rejected by `convert`.
template <class T>
std::optional<T> load_record(const std::filesystem::path& data_dir, const char* name,
                             const std::function<Result<T>(const json::Json&)>& convert) {
  std::optional<T> out;
  detail::load_record_json(data_dir, name, [&](const json::Json& value) -> Status {
    auto record = convert(value);
    if (!record) return std::unexpected(std::move(record).error());
    out = std::move(*record);
    return {};
  });
  return out;
}

}  // namespace zovazizor::state
