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

}  // namespace zovazizor::platform
