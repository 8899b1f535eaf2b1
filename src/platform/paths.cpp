#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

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

}  // namespace zovazizor::platform
