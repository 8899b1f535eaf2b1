// Whole-file saves that never leave a torn or empty file behind: the bytes go
// to a temporary sibling, are flushed to disk, and replace the real file by a
// rename; the folder is synced so the rename survives a power cut.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace zovazizor {

enum class SaveStep { Open, Write, Sync, Close, Rename, SyncDir };

// Test hook: returns an error to make the save fail at that step.
using SaveFaults = std::function<std::error_code(SaveStep)>;

// `target` with its extension replaced by "json.tmp" (settings.json -> settings.json.tmp).
std::filesystem::path json_tmp_path(const std::filesystem::path& target);

// Writes all bytes to `tmp` (whatever had that name removed first, then
// created new without following links, owner-only permissions) and syncs
// them. On failure the real file is untouched; `tmp` may remain.
Status write_then_rename(const std::filesystem::path& tmp, std::string_view bytes,
                         const SaveFaults& faults = {});

// write_then_rename, then renames `tmp` over `target` and syncs the folder.
Status save_file_atomically(const std::filesystem::path& target, const std::filesystem::path& tmp,
                            std::string_view bytes, const SaveFaults& faults = {});

// Reads a whole file; absent-file and other errors are IoError.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace zovazizor
