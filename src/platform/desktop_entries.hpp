// The desktop's per-user registrations, as XDG desktop entries: starting at
// login (an autostart entry) and the handler of the program's URL scheme (an
// application entry made the default for x-scheme-handler/<scheme>).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zovazizor::platform {

// $XDG_CONFIG_HOME (absolute) or ~/.config.
std::filesystem::path config_home();
// $XDG_DATA_HOME (absolute) or ~/.local/share.
std::filesystem::path data_home();

// One argument of an Exec line, quoted and escaped as the desktop-entry
// format requires, so that a path with blanks, quotes, "$" or "%" reaches
// the program unchanged and can never become a second argument or a field
// code.
std::string desktop_exec_arg(std::string_view arg);

// The switch of starting at login.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// "<config>/autostart/<app id>.desktop" starting `exe` with "--minimized".
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path config_dir, std::filesystem::path exe);
  const std::filesystem::path& entry_path() const { return entry_; }

  // Enabled when the entry exists and is not switched off with Hidden=true.
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

 private:
  std::filesystem::path entry_;
  std::filesystem::path exe_;
};

// Writes "<data>/applications/<app id>.desktop" that opens `exe` with one
// URL of `scheme`, and makes it the default handler of that scheme in
// "<config>/mimeapps.list" (other entries of that file are kept).
Status register_url_scheme(std::string_view scheme, const std::filesystem::path& exe,
                           const std::filesystem::path& data_dir,
                           const std::filesystem::path& config_dir);

}  // namespace zovazizor::platform
