#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/bounded_read.hpp"
#include "base/errors.hpp"
#include "base/log.hpp"

namespace zovazizor {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::error_code injected(const SaveFaults& faults, SaveStep step) {
  return faults ? faults(step) : std::error_code{};
}

// The temporary's name: a dot, the target's name, a dot, six characters
// chosen by mkostemps (ASCII letters and digits), ".tmp".
constexpr std::string_view kTemporaryEnd = ".tmp";
constexpr std::size_t kUniqueLength = 6;

bool unique_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Writes all bytes to the temporary open as `fd`, syncs and closes it;
// removes it on failure.
Status fill_temporary(int fd, const fs::path& tmp, std::string_view bytes,
                      const SaveFaults& faults) {
  const std::string name = tmp.filename().string();
  auto give_up = [&](std::error_code ec, const char* doing) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail_file_io(ec, std::string(doing) + name);
  };
  if (auto ec = injected(faults, SaveStep::Write)) return give_up(ec, "writing ");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(last_error(), "writing ");
    }
    done += static_cast<std::size_t>(n);
  }
  if (auto ec = injected(faults, SaveStep::Sync)) return give_up(ec, "flushing ");
  if (auto synced = sync_file(fd, name); !synced) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return synced;
  }
  if (auto ec = injected(faults, SaveStep::Close)) return give_up(ec, "closing ");
  if (::close(fd) != 0) {
    const auto ec = last_error();
    ::unlink(tmp.c_str());
    return fail_file_io(ec, "closing " + name);
  }
  return {};
}

// Renames the complete temporary over `target` and syncs the folder; the
// temporary goes when the rename fails.
Status replace_with(const fs::path& tmp, const fs::path& target, const SaveFaults& faults) {
  const std::string what = "replacing " + target.filename().string();
  std::error_code failed = injected(faults, SaveStep::Rename);
  if (!failed && ::rename(tmp.c_str(), target.c_str()) != 0) failed = last_error();
  if (failed) {
    ::unlink(tmp.c_str());
    return fail_file_io(failed, what);
  }
  // The rename is done; a failed folder sync only weakens durability, the file
  // itself is whole either way, so it is not reported as a failed save.
  if (!injected(faults, SaveStep::SyncDir)) sync_folder(target.parent_path());
  return {};
}

}  // namespace

Status save_file_atomically(const fs::path& target, std::string_view bytes,
                            const SaveFaults& faults) {
  const std::string name = target.filename().string();
  const std::string what = "creating a temporary for " + name;
  if (auto ec = injected(faults, SaveStep::Open)) return fail_file_io(ec, what);
  std::string path = (target.parent_path() / ("." + name + ".")).string() +
                     std::string(kUniqueLength, 'X') + std::string(kTemporaryEnd);
  // A new file under a name nobody else holds (never through a link planted
  // there), owner-only.
  const int fd = ::mkostemps(path.data(), static_cast<int>(kTemporaryEnd.size()), O_CLOEXEC);
  if (fd < 0) return fail_file_io(last_error(), what);
  const fs::path tmp = path;
  ZV_TRY(fill_temporary(fd, tmp, bytes, faults));
  return replace_with(tmp, target, faults);
}

Status save_file_atomically(const fs::path& target, const fs::path& tmp, std::string_view bytes,
                            const SaveFaults& faults) {
  const std::string what = "creating " + tmp.filename().string();
  if (auto ec = injected(faults, SaveStep::Open)) return fail_file_io(ec, what);
  // Whatever lies at the temporary name (a leftover, or a link someone put
  // there) goes, and the file is made anew without following a link: the
  // bytes land in this folder or nowhere.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail_file_io(last_error(), what);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_file_io(last_error(), what);
  ZV_TRY(fill_temporary(fd, tmp, bytes, faults));
  return replace_with(tmp, target, faults);
}

bool is_save_temporary(std::string_view name) {
  // "." + at least one character + "." + the unique part + ".tmp".
  if (name.size() < 3 + kUniqueLength + kTemporaryEnd.size() || !name.starts_with('.') ||
      !name.ends_with(kTemporaryEnd))
    return false;
  name.remove_suffix(kTemporaryEnd.size());
  const std::string_view unique = name.substr(name.size() - kUniqueLength);
  name.remove_suffix(kUniqueLength);
  return name.ends_with('.') &&
         std::all_of(unique.begin(), unique.end(), [](char c) { return unique_char(c); });
}

void clear_save_temporaries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Only the steps that report errors as values: a folder that cannot be
  // read (on) ends the sweep, never the start that asked for it.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    // Ours are files, never links or folders.
    if (!is_save_temporary(name) || !fs::is_regular_file(entry.symlink_status(type_ec))) continue;
    std::error_code removed;
    fs::remove(entry.path(), removed);
    if (removed) {
      log::module("state")->warn("could not remove the leftover of a save cut short, {}: {}",
                                 entry.path().string(), removed.message());
    } else {
      log::module("state")->info("removed the leftover of a save cut short: {}",
                                 entry.path().string());
    }
  }
  // A folder that is not there has nothing to sweep.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::module("state")->warn("could not read {} to look for the leftovers of saves cut short: {}",
                               folder.string(), ec.message());
  }
}

Status sync_file(int fd, std::string_view name) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_file_io(last_error(), "flushing " + std::string(name));
  }
  return {};
}

void sync_folder(const fs::path& dir) {
  const fs::path folder = dir.empty() ? fs::path(".") : dir;
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
  auto bytes = read_file_within(path, {.at_most = kWholeFileLimit});
  if (!bytes) {
    const IoError* io = bytes.error().find<IoError>();
    if (io && io->code == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(std::move(bytes).error());
  }
  return std::move(*bytes);
}

Result<std::string> read_file(const fs::path& path) {
  return read_file_within(path, {.at_most = kWholeFileLimit});
}

namespace {

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// A free name beside `target` for keeping it aside: "<name>.unreadable-<UTC
// time>", numbered when taken.
Result<fs::path> aside_name(const fs::path& target) {
  const std::string base = target.filename().string() + ".unreadable-" + utc_stamp();
  for (int n = 1; n <= 100; ++n) {
    fs::path candidate = target.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return fail_file_io(std::make_error_code(std::errc::file_exists),
                      "keeping the unreadable " + target.filename().string() + " aside");
}

}  // namespace

Status keep_file_aside(const fs::path& target, const std::string& why) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return {};
  const fs::path kept = ZV_TRY(aside_name(target));
  fs::rename(target, kept, ec);
  if (ec)
    return fail_file_io(ec, "keeping the unreadable " + target.filename().string() + " aside");
  sync_folder(target.parent_path());
  log::module("state")->warn("{} could not be read ({}); it is kept as {}",
                             target.filename().string(), why, kept.string());
  return {};
}

Result<fs::path> link_file_aside(const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return fs::path();
  const fs::path kept = ZV_TRY(aside_name(target));
  if (::link(target.c_str(), kept.c_str()) != 0)
    return fail_file_io(last_error(),
                        "keeping the unreadable " + target.filename().string() + " aside");
  sync_folder(target.parent_path());
  return kept;
}

}  // namespace zovazizor
