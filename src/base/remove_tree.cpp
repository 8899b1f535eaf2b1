#include "base/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace zovazizor {

namespace fs = std::filesystem;

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::unexpected<ErrorChain> removal_failed(int err, const fs::path& root,
                                           const std::vector<std::string>& below,
                                           std::string_view name = {}) {
  fs::path where = root;
  for (const auto& part : below) where /= part;
  if (!name.empty()) where /= name;
  return fail_file_io(std::error_code(err, std::generic_category()), "removing " + where.string());
}

// Removes every entry of the open folder `fd` that is not a real folder and
// gives the names of the real folders left in it. Takes `fd` over.
Result<std::vector<std::string>> clear_files(int fd, const fs::path& root,
                                             const std::vector<std::string>& below) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return removal_failed(err, root, below);
  }
  std::vector<std::string> folders;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return removal_failed(err, root, below);
      return folders;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT) continue;
      ::closedir(dir);
      return removal_failed(err, root, below, name);
    }
    if (S_ISDIR(st.st_mode)) {
      folders.emplace_back(name);
      continue;
    }
    if (::unlinkat(::dirfd(dir), e->d_name, 0) != 0 && errno != ENOENT) {
      const int err = errno;
      ::closedir(dir);
      return removal_failed(err, root, below, name);
    }
  }
}

// Lists the open folder `fd` once, removing its files; its folders wait in `pending`.
Status visit(int fd, const fs::path& root, const std::vector<std::string>& below,
             std::vector<std::vector<std::string>>& pending) {
  const int listing = ::dup(fd);
  if (listing < 0) return removal_failed(errno, root, below);
  pending.push_back(ZV_TRY(clear_files(listing, root, below)));
  return {};
}

}  // namespace

Status remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return removal_failed(errno, path, {});
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return removal_failed(errno, path, {});
    return {};
  }
  // Walks down one real folder at a time, holding a descriptor of the folder
  // being worked on only; an emptied folder is left through its ".." and
  // removed from its parent. `below` names the folders between `path` and
  // the current one; `pending` holds, per level, the folders still to empty.
  int fd = ::open(path.c_str(), kOpenFolder);
  if (fd < 0) return removal_failed(errno, path, {});
  std::vector<std::string> below;
  std::vector<std::vector<std::string>> pending;
  if (auto listed = visit(fd, path, below, pending); !listed) {
    ::close(fd);
    return listed;
  }
  for (;;) {
    if (!pending.back().empty()) {
      std::string name = std::move(pending.back().back());
      pending.back().pop_back();
      const int child = ::openat(fd, name.c_str(), kOpenFolder);
      if (child < 0) {
        const int err = errno;
        if (err == ENOENT) continue;
        ::close(fd);
        return removal_failed(err, path, below, name);
      }
      ::close(fd);
      fd = child;
      below.push_back(std::move(name));
      if (auto listed = visit(fd, path, below, pending); !listed) {
        ::close(fd);
        return listed;
      }
      continue;
    }
    pending.pop_back();
    if (below.empty()) {
      ::close(fd);
      if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return removal_failed(errno, path, {});
      return {};
    }
    // Every folder on the way down was a real folder opened without
    // following links, so its ".." is the folder it was reached from.
    const int parent = ::openat(fd, "..", kOpenFolder);
    const int err = errno;
    ::close(fd);
    if (parent < 0) return removal_failed(err, path, below);
    const std::string name = std::move(below.back());
    below.pop_back();
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      const int rm_err = errno;
      ::close(parent);
      return removal_failed(rm_err, path, below, name);
    }
    fd = parent;
  }
}

}  // namespace zovazizor
