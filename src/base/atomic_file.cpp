#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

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

}  // namespace

fs::path json_tmp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Status write_then_rename(const fs::path& tmp, std::string_view bytes, const SaveFaults& faults) {
  const std::string name = tmp.filename().string();
  if (auto ec = injected(faults, SaveStep::Open)) return fail_file_io(ec, "creating " + name);
  // Whatever lies at the temporary name (a leftover, or a link someone put
  // there) goes, and the file is made anew without following a link: the
  // bytes land in this folder or nowhere.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return fail_file_io(last_error(), "creating " + name);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_file_io(last_error(), "creating " + name);
  auto close_with = [&](std::error_code ec, const char* what) -> Status {
    ::close(fd);
    return fail_file_io(ec, std::string(what) + name);
  };
  if (auto ec = injected(faults, SaveStep::Write)) return close_with(ec, "writing ");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return close_with(last_error(), "writing ");
    }
    done += static_cast<std::size_t>(n);
  }
  if (auto ec = injected(faults, SaveStep::Sync)) return close_with(ec, "flushing ");
  if (auto synced = sync_file(fd, name); !synced) {
    ::close(fd);
    return synced;
  }
  if (auto ec = injected(faults, SaveStep::Close)) return close_with(ec, "closing ");
  if (::close(fd) != 0) return fail_file_io(last_error(), "closing " + name);
  return {};
}

Status save_file_atomically(const fs::path& target, const fs::path& tmp, std::string_view bytes,
                            const SaveFaults& faults) {
  ZV_TRY(write_then_rename(tmp, bytes, faults));
  const std::string what = "replacing " + target.filename().string();
  if (auto ec = injected(faults, SaveStep::Rename)) return fail_file_io(ec, what);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail_file_io(last_error(), what);
  // The rename is done; a failed folder sync only weakens durability, the file
  // itself is whole either way, so it is not reported as a failed save.
  if (!injected(faults, SaveStep::SyncDir)) sync_folder(target.parent_path());
  return {};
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
  const std::string what = "reading " + path.filename().string();
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail_file_io(last_error(), what);
  }
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return fail_file_io(ec, what);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<std::string> read_file(const fs::path& path) {
  auto bytes = ZV_TRY(read_file_if_present(path));
  if (!bytes)
    return fail_file_io(std::make_error_code(std::errc::no_such_file_or_directory),
                        "reading " + path.filename().string());
  return std::move(*bytes);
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

}  // namespace

Status keep_file_aside(const fs::path& target, const std::string& why) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return {};
  const std::string base = target.filename().string() + ".unreadable-" + utc_stamp();
  fs::path kept;
  for (int n = 1; n <= 100; ++n) {
    fs::path candidate = target.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
      kept = std::move(candidate);
      break;
    }
  }
  const std::string what = "keeping the unreadable " + target.filename().string() + " aside";
  if (kept.empty()) return fail_file_io(std::make_error_code(std::errc::file_exists), what);
  fs::rename(target, kept, ec);
  if (ec) return fail_file_io(ec, what);
  sync_folder(target.parent_path());
  log::module("state")->warn("{} could not be read ({}); it is kept as {}",
                             target.filename().string(), why, kept.string());
  return {};
}

}  // namespace zovazizor
