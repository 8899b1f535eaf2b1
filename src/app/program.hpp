// The running program as the shell's hooks see it: the window shell, the
// shared state once the start-up has built it, the asynchronous runtime and
// the tasks of the other subsystems.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "base/locked.hpp"
#include "devices/records.hpp"
#include "install/services.hpp"
#include "platform/secret_store.hpp"
#include "platform/window_shell.hpp"
#include "state/app_state.hpp"
#include "state/version.hpp"

namespace zovazizor::app {

inline constexpr const char* kProductName = "Tolvo Zovazedez";
inline constexpr const char* kIdentifier = "one.tolvo.zovazizor";
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kTrayId = "main";
inline constexpr const char* kUrlScheme = "tolvo-companion";
inline constexpr const char* kMinimizedArg = "--minimized";

// Shows a desktop notification with a text; shared and callable from any
// thread.
using Notifier = std::function<void(const std::string& text)>;

using StateTask = std::function<asio::awaitable<void>(std::shared_ptr<state::AppState>)>;

// The entry points of the other subsystems that the start-up and the exit
// call. Each subsystem plugs its own in where the program is put together;
// an empty slot is skipped.
struct Subsystems {
  // Registers the Apple layer's error-report formatting; fails when it was
  // registered already.
  std::function<Status()> install_report_hooks;
  // Removes the web service's device token from the credential store.
  std::function<void()> delete_device_token;
  // Removes the remembered Apple ID password of that e-mail.
  std::function<void(const std::string& email)> forget_saved_password;
  std::function<void(devices::MuxRoute)> set_mux_route;
  // The body of the "mux-supervisor" thread (data folder, built-in
  // multiplexer on); never returns.
  std::function<void(std::filesystem::path, bool)> supervise_mux;
  StateTask serve_local_api;
  std::function<void(std::shared_ptr<state::AppState>)> start_lan_server;
  std::function<void(std::shared_ptr<state::AppState>)> browse_wifi_phones;
  StateTask keep_signed_in;
  StateTask report_presence;
  StateTask run_doctor;
  std::function<asio::awaitable<void>(std::shared_ptr<state::AppState>, Notifier)> run_updater;
  // The last "closing" heartbeat; gives up by itself after 2 seconds.
  StateTask tell_closing;

  // The install pipeline's outside calls, one member per call, each filled
  // by its subsystem in built_subsystems. Shared, so that members filled
  // after `fill_state_hooks` was made still reach the pipeline.
  std::shared_ptr<install::InstallServices> install_services =
      std::make_shared<install::InstallServices>();
  // Fills the shared state's hooks (the work lower layers hand upward);
  // the start-up calls it right after the state is built.
  std::function<void(const std::shared_ptr<state::AppState>&, Runtime&)> fill_state_hooks;
};

class Program {
 public:
  Program(platform::WindowShell& shell, Runtime& runtime, platform::SecretStorePtr secrets,
          Subsystems subsystems);

  platform::WindowShell& shell;
  Runtime& runtime;
  const platform::SecretStorePtr secrets;
  const Subsystems subsystems;

  // Set once by the start-up sequence.
  std::shared_ptr<state::AppState> state() const { return state_.get(); }
  void manage_state(std::shared_ptr<state::AppState> s) { state_.set(std::move(s)); }

 private:
  Locked<std::shared_ptr<state::AppState>> state_;
};

void show_main_window(Program& program);

// The URLs a launch hands to the deep-link event: its one argument after the
// program path, when that argument is a URL of the program's scheme.
std::vector<std::string> deep_link_args(const std::vector<std::string>& args);

void on_second_instance(Program& program, const std::vector<std::string>& args,
                        const std::string& cwd);

Status build_tray(Program& program);
void on_tray_menu_event(Program& program, std::string_view id);

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};
void on_tray_icon_event(Program& program, const TrayIconEvent& event);

void notify_user(Program& program, std::string_view text);
Notifier make_notifier(Program& program);

void set_autostart(Program& program, bool on);

// The final exit event: waits for the closing heartbeat when the state
// exists.
void on_exit(Program& program);

}  // namespace zovazizor::app
