// Installing the system's iPhone support (the device multiplexer daemon)
// through PackageKit, on request of the window, with progress reported in
// `AppState.support_install`.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"

namespace zovazizor::app {

inline constexpr std::string_view kSupportAsking =
    "Asking your system's software installer for iPhone support…";
inline constexpr std::string_view kSupportDownloading = "Downloading iPhone support…";
inline constexpr std::string_view kSupportInstalling = "Installing iPhone support…";
inline constexpr std::string_view kSupportDone =
    "iPhone support is installed. If your iPhone doesn't show up, unplug it and plug it in again.";
inline constexpr std::string_view kSupportFailed =
    "That didn't install, so install the usbmuxd package with your system's software installer "
    "instead.";
inline constexpr std::string_view kSupportCannotStart =
    "This computer can't install it from here, so install the usbmuxd package with your system's "
    "software installer instead.";

// The installer program and its arguments.
inline constexpr std::string_view kSupportInstaller = "pkcon";
std::vector<std::string> support_install_args();

state::SupportInstall support_install_running(std::string_view text);
void set_support_install(state::AppState& state, state::SupportInstall record);

// Whether the installer's exit code means the package is there now.
// PackageKit's "nothing useful was done" (5) is given both for a package
// that is installed already and for one that no repository offers, so it
// counts only when the daemon is present on the system.
bool support_installed_exit(int code, bool daemon_present);
// Whether the multiplexer daemon's program is installed.
bool support_daemon_present();

// Splits the installer's output into lines as it arrives and turns them into
// log lines and progress messages.
class SupportOutput {
 public:
  explicit SupportOutput(std::string current) : current_(std::move(current)) {}
  // One chunk as read; decoded on its own. Returns the messages to store,
  // in order.
  std::vector<std::string> feed(std::string_view chunk);
  const std::string& current() const { return current_; }

 private:
  std::optional<std::string> handle_line(std::string_view line);
  std::string buffer_;
  std::string current_;
};

// The installation run; blocks its thread until the installer ends, or
// until `stop` is requested (then it returns without waiting for the
// installer, which goes on to its own end by itself).
void install_iphone_support(state::AppState& state, std::stop_token stop = {});

}  // namespace zovazizor::app
