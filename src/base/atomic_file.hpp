// Whole-file saves that never leave a torn or empty file behind: the bytes go
// to a temporary sibling, are flushed to disk, and replace the real file by a
// rename; the folder is synced so the rename survives a power cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace zovazizor {

enum class SaveStep { Open, Write, Sync, Close, Rename, SyncDir };

// Test hook: returns an error to make the save fail at that step.
using SaveFaults = std::function<std::error_code(SaveStep)>;

// Writes all bytes to a temporary of this save's own beside `target`
// (".<name>.XXXXXX.tmp", made new, owner-only, so that saves of one file at
// once never write into each other's), syncs them, renames the temporary
// over `target` and syncs the folder. On failure the real file is untouched
// and the temporary is removed.
Status save_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                            const SaveFaults& faults = {});

// The same with a temporary of the caller's naming, for a file that only one
// writer ever saves (an app's Info.plist in a job's own work folder):
// whatever had that name is removed first, and the temporary is made new
// without following links.
Status save_file_atomically(const std::filesystem::path& target, const std::filesystem::path& tmp,
                            std::string_view bytes, const SaveFaults& faults = {});

// Whether a file name has the exact shape of save_file_atomically's
// temporaries.
bool is_save_temporary(std::string_view name);

// Removes the temporaries that saves cut short (a crash, a power cut) left in
// `folder` (not below it): regular files whose names have their exact shape,
// nothing else. Only while nothing saves into the folder: a save running now
// would lose its temporary.
void clear_save_temporaries(const std::filesystem::path& folder);

// Flushes an open file's bytes to disk; `name` is for the error.
Status sync_file(int fd, std::string_view name);

// Syncs a folder, so that a rename or a new name in it survives a power cut.
// Best effort: a file system that cannot sync a folder has nothing to lose.
void sync_folder(const std::filesystem::path& dir);

// Moves a file that could not be read or used out of the way of a save, to
// "<name>.unreadable-<UTC time>" beside it (and logs where), so that what it
// held is never lost to the save. Nothing at that name: nothing to do.
Status keep_file_aside(const std::filesystem::path& target, const std::string& why);

// Gives such a file the name keep_file_aside would move it to as a second
// name (a hard link) and leaves it in place: a save can then replace it in
// one rename, and no moment is without a file at `target`. The name given
// (empty when nothing has `target`'s name), or the error of a file system
// without hard links. Logs nothing: the caller tells once its save is done.
Result<std::filesystem::path> link_file_aside(const std::filesystem::path& target);

// The most read_file and read_file_if_present read. The largest file the
// program keeps and reads whole is installs.json: under a KiB per app on a
// phone (a few MiB for thousands), its build address alone bounded only by
// the loopback API's 2 MiB body, so dozens of records even of such
// addresses fit. The others (the settings, a pair record, a provisioning
// profile of at most 4 MiB, a PEM bundle) are smaller. Only a file a fault
// made huge (or sparse) passes this: it is refused unread, with an IoError
// of file_too_large, and a record's reader then keeps it aside as it keeps
// any record it cannot read.
inline constexpr std::uint64_t kWholeFileLimit = std::uint64_t{64} << 20;

// Reads a whole file of at most kWholeFileLimit bytes: its bytes, none when
// nothing has that name, or the error that kept it from being read (a folder
// at that name, an I/O error, a file past the limit).
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

// Reads a whole file of at most kWholeFileLimit bytes; absent-file and other
// errors are IoError.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace zovazizor
