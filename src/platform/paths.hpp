// Where the program keeps its files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace zovazizor::platform {

inline constexpr const char* kAppId = "one.tolvo.zovazizor";

// What the folder rules read of the surroundings; tests give their own.
struct PathEnv {
  // An environment variable, none when unset.
  std::function<std::optional<std::string>(const char*)> getenv;
  // The home folder of the user's password entry, none without one.
  std::function<std::optional<std::string>()> passwd_home;
};
PathEnv process_path_env();

// $XDG_DATA_HOME/one.tolvo.zovazizor, by default ~/.local/share/one.tolvo.zovazizor.
// Fails when neither the variable nor a home folder is known.
Result<std::filesystem::path> data_dir(const PathEnv& env = process_path_env());

// $XDG_CACHE_HOME/one.tolvo.zovazizor, by default ~/.cache/one.tolvo.zovazizor:
// what can be made again, such as the web view's cache.
Result<std::filesystem::path> cache_dir(const PathEnv& env = process_path_env());

// An exclusive hold on a folder for as long as this object lives: a flock on
// a file in it, which ends with the process however the process ends (and is
// not handed to child processes).
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  ~FolderLock();

  bool held() const { return fd_ >= 0; }

 private:
  friend Result<std::optional<FolderLock>> lock_folder(const std::filesystem::path& file);
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the hold on `file` (made when missing) without waiting: none when
// another holder has it (another process, or another open of it here).
Result<std::optional<FolderLock>> lock_folder(const std::filesystem::path& file);

}  // namespace zovazizor::platform
