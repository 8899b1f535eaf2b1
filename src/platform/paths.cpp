/*
 * Works out the program's data and cache folders and provides the lock that keeps a folder to one
 * holder. The folder functions take everything they know from a PathEnv: first the XDG variable,
 * then HOME, then the password entry. They only compute paths and create nothing. lock_folder
 * opens the lock file itself, so its parent folder must already exist.
 */
#include "platform/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace zovazizor::platform {

namespace fs = std::filesystem;

namespace {

Result<fs::path> home_dir(const PathEnv& env) {
  if (auto home = env.getenv("HOME"); home && !home->empty()) return fs::path(*home);
  if (auto home = env.passwd_home(); home && !home->empty()) return fs::path(*home);
  // A shared temporary folder would put the person's records where every
  // user can reach them.
  return fail_msg("neither HOME nor a home folder in the user's password entry is set");
}

// The XDG rules ignore an empty or relative path in the variable.
Result<fs::path> xdg_dir(const PathEnv& env, const char* variable, const char* fallback) {
  // With XDG_DATA_HOME set to "/srv/d" the result is /srv/d/one.tolvo.zovazizor; with "data" the
  // variable is passed over and the home folder is used.
  if (auto dir = env.getenv(variable); dir && fs::path(*dir).is_absolute())
    return fs::path(*dir) / kAppId;
  return ZV_TRY(home_dir(env)) / fallback / kAppId;
}

}  // namespace

PathEnv process_path_env() {
  return PathEnv{
      .getenv = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      },
      .passwd_home = []() -> std::optional<std::string> {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf returns -1 when it knows no limit, hence the fixed size. The entry's strings
        // point into this buffer, so the home folder is copied out before it goes.
        std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
            !found->pw_dir)
          return std::nullopt;
        return std::string(found->pw_dir);
      },
  };
}

Result<fs::path> data_dir(const PathEnv& env) {
  return xdg_dir(env, "XDG_DATA_HOME", ".local/share");
}

Result<fs::path> cache_dir(const PathEnv& env) {
  return xdg_dir(env, "XDG_CACHE_HOME", ".cache");
}

// The source is left with -1, so only one object ever closes the descriptor, and closing it is
// what gives up the lock.
FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<FolderLock>> lock_folder(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail_file_io({errno, std::system_category()}, "opening " + file.string());
  // Owning the descriptor from here on means that the early returns below close it too.
  FolderLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FolderLock>();
    return fail_file_io({errno, std::system_category()}, "locking " + file.string());
  }
  return std::optional<FolderLock>(std::move(lock));
}

}  // namespace zovazizor::platform
