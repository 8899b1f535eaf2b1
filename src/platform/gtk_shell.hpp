// WindowShell on GTK 3, WebKit2GTK 4.1, Ayatana AppIndicator and libnotify,
// with single instance through GtkApplication (D-Bus).
#pragma once

#include <memory>

#include "platform/window_shell.hpp"

namespace zovazizor::platform {

// True when a display server is named in the environment (DISPLAY or
// WAYLAND_DISPLAY non-empty).
bool display_available();

// Routes GLib's structured log (GTK, WebKit, GIO) into the program's log, by
// the log domain as module, at the same threshold.
void route_glib_log();

class GtkShell final : public WindowShell {
 public:
  GtkShell();
  ~GtkShell() override;

  // Runs the shell on the calling (main) thread until it exits. A second
  // launch hands its arguments to the first and returns that instance's
  // answer. Writes the failure line and returns 101 when the start fails.
  int run(int argc, char** argv, ShellConfig config, ShellHooks hooks);

  bool has_main_window() override;
  void show_main_window() override;
  void hide_main_window() override;
  bool main_window_visible() override;
  bool has_web_view() override;
  void create_web_view() override;
  void release_web_view() override;
  void allow_automation() override;
  void open_uri(std::string uri, std::function<void(Status)> done) override;
  Status build_tray(const TraySpec& spec) override;
  void set_tray_tooltip(std::string_view text) override;
  Status show_notification(std::string_view title, std::string_view body) override;
  Autostart& autostart() override;
  Status register_url_scheme(std::string_view scheme) override;
  void listen_deep_links(std::function<void(std::vector<std::string>)> listener) override;
  void emit_deep_links(std::vector<std::string> urls) override;
  void request_exit(int code) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zovazizor::platform
