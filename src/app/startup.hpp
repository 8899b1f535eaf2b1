// The start-up sequence the shell runs once, before its event loop.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "base/error.hpp"

namespace zovazizor::app {

// What the start-up reads of its surroundings; tests give their own.
struct StartupEnv {
  // The data folder, or the reason it is unknown.
  std::function<Result<std::filesystem::path>()> data_dir;
  // The running executable; empty when unknown.
  std::filesystem::path executable;
  // An environment variable's bytes, none when unset.
  std::function<std::optional<std::string>(const char*)> getenv;
  std::vector<std::string> args;
};

// The real surroundings of this process.
StartupEnv process_env(std::vector<std::string> args);

// "version|executable path|size|modified ms", the four values that tell one
// build of the program at one place from another; none when the executable
// has no name or cannot be examined.
std::optional<std::string> install_fingerprint(std::string_view version,
                                               const std::filesystem::path& executable);

// True when "install.json" holds `fingerprint` (white space around it
// ignored), and also when it is there but cannot be read (logged): only a
// missing fingerprint or a readable other one means a new install. One past
// the bound of a whole reading is kept aside, and `fingerprint` written.
bool same_install(const std::filesystem::path& data_dir, std::string_view fingerprint);

// Starts over after a new install: unlinks the account, forgets the
// remembered Apple ID, clears the settings that belong to the old install,
// deletes its records and work folders, and stores the new fingerprint.
void reset_for_new_install(Program& program, const std::filesystem::path& data_dir,
                           std::string_view fingerprint);

// How the multiplexer is provided, from the environment.
struct MuxChoice {
  bool custom = false;      // USBMUXD_SOCKET_ADDRESS is set: no supervisor
  bool builtin_mux = true;  // for the supervisor
};
MuxChoice choose_mux(const std::function<std::optional<std::string>(const char*)>& getenv);

// Whether WebKit's inspector address (WEBKIT_INSPECTOR_SERVER, "IP:PORT" or
// "[IPv6]:PORT", as a WebDriver sets it) keeps a driving session on this
// computer: unset, or a numeric loopback address. Anything else would let
// another machine drive a window that holds the Apple ID sign-in.
bool automation_address_is_local(const std::optional<std::string>& address);

// The file in the data folder whose lock one running program holds.
inline constexpr const char* kDataLockFile = "instance.lock";
// Why a second program of the same user does not start.
inline constexpr const char* kAlreadyRunning = "Tolvo Zovazedez is already running for this user";

Status setup(Program& program, const StartupEnv& env);

}  // namespace zovazizor::app
