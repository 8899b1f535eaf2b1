#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"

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
  if (::fsync(fd) != 0) return close_with(last_error(), "flushing ");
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
  if (!injected(faults, SaveStep::SyncDir)) {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail_file_io(std::error_code(errno ? errno : ENOENT, std::generic_category()),
                        "reading " + path.filename().string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail_file_io(last_error(), "reading " + path.filename().string());
  return std::move(ss).str();
}

}  // namespace zovazizor
