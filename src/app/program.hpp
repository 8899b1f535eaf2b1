// The running program as the shell's hooks see it: the window shell, the
// shared state once the start-up has built it, the asynchronous runtime and
// the tasks of the other subsystems.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <expected>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"
#include "devices/records.hpp"
#include "install/services.hpp"
#include "platform/keyring_lane.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "platform/window_shell.hpp"
#include "service/calls.hpp"
#include "service/link_store.hpp"
#include "signin/sign_in_answer.hpp"
#include "state/app_state.hpp"
#include "state/version.hpp"

namespace zovazizor::app {

inline constexpr const char* kProductName = "Tolvo Zovazedez";
inline constexpr const char* kIdentifier = "one.tolvo.zovazizor";
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kTrayId = "main";
inline constexpr const char* kUrlScheme = "tolvo-companion";
inline constexpr const char* kMinimizedArg = "--minimized";
// Given only by a WebDriver's launch of the program: WebKit's automation is
// off in every other start.
inline constexpr const char* kAutomationArg = "--automation";

// Shows a desktop notification with a text; shared and callable from any
// thread.
using Notifier = std::function<void(const std::string& text)>;

using StateTask = std::function<asio::awaitable<void>(std::shared_ptr<state::AppState>)>;

// What a window command answers: a JSON value, or one user sentence that the
// window shows as it is.
using CommandOutcome = std::expected<json::Json, std::string>;
using StatePtr = std::shared_ptr<state::AppState>;
using CommandTask = asio::awaitable<CommandOutcome>;

// The entry points of the other subsystems that the start-up and the exit
// call. Each subsystem plugs its own in where the program is put together;
// an empty slot is skipped.
struct Subsystems {
  // Registers the Apple layer's error-report formatting; fails when it was
  // registered already.
  std::function<Status()> install_report_hooks;
  // Hands the removal of the web service's device token to the keyring's
  // lane; returns at once.
  std::function<void()> delete_device_token;
  // The link to the Tolvo account: the stored device token (none when
  // absent or malformed); storing a link (none, or the sentence to show);
  // forgetting it (the data folder's settings and the token).
  // The token reads and the save wait on the keyring at most
  // platform::kKeyringAnswerWait (a person waits on them).
  std::function<asio::awaitable<std::optional<std::string>>(state::AppState&)> load_device_token;
  // `still_wanted` false: the save keeps nothing (an abandoned connect).
  std::function<asio::awaitable<std::optional<std::string>>(
      state::AppState&, std::string token, std::string account, std::function<bool()> still_wanted)>
      save_tolvo_link;
  std::function<asio::awaitable<service::ForgottenToken>(state::AppState&)> forget_tolvo_link;
  // The device build of the phone-side app.
  std::function<asio::awaitable<service::ServiceResult<service::DeviceBuild>>(const service::Api&,
                                                                              std::string token)>
      request_tolvo_app_build;
  // Hands the removal of the remembered Apple ID password of that e-mail to
  // the keyring's lane; returns at once.
  std::function<void(const std::string& email)> forget_saved_password;
  std::function<void(devices::MuxRoute)> set_mux_route;
  // The body of the "mux-supervisor" thread (data folder, built-in
  // multiplexer on); returns once the stop is requested.
  std::function<void(std::filesystem::path, bool, std::stop_token)> supervise_mux;
  StateTask serve_local_api;
  std::function<void(std::shared_ptr<state::AppState>)> start_lan_server;
  std::function<void(std::shared_ptr<state::AppState>)> browse_wifi_phones;
  StateTask keep_signed_in;
  StateTask report_presence;
  StateTask run_doctor;
  std::function<asio::awaitable<void>(std::shared_ptr<state::AppState>, Notifier)> run_updater;
  // The last "closing" heartbeat; gives up by itself after 2 seconds.
  StateTask tell_closing;

  // Window-command bodies and services of the other subsystems. While one is
  // empty, the commands that need it answer "not available" and change
  // nothing. The pool given to the account's commands is where their keyring
  // calls run: each may wait on an unlock prompt.
  std::function<CommandTask(StatePtr, asio::thread_pool& pool, std::string email,
                            std::string password, bool remember)>
      sign_in;
  std::function<CommandTask(StatePtr, asio::thread_pool& pool)> sign_out;
  // Hands one answer to the sign-in waiting for a code: null, or why not.
  std::function<CommandOutcome(state::AppState&, signin::SignInAnswer)> answer_sign_in;
  std::function<CommandTask(StatePtr, asio::thread_pool& pool)> list_certificates;
  std::function<CommandTask(StatePtr, asio::thread_pool& pool, std::string serial_number)>
      revoke_certificate;
  std::function<CommandTask(StatePtr, std::string udid)> pair_device;
  // Wakes the check-up task, at most once in 45 seconds.
  std::function<void(state::AppState&)> nudge_doctor;
  // The web-service link's background install of an app of the account's
  // library: asks for a build for the phone and starts the job; reports a
  // failure in the library's `making`.
  std::function<asio::awaitable<void>(StatePtr, std::string device_token, std::string app_id,
                                      std::string app_name, std::string udid,
                                      std::string bundle_id)>
      install_from_library;
  // Checks an app build's download address: the address to download from,
  // or the sentence that refuses it.
  std::function<std::expected<boost::urls::url, std::string>(std::string_view)> check_ipa_url;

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
  // Ends the keyring's file work in the data folder (bounded) before the
  // folder's lock goes: a second start may sweep what a save still writes.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  platform::WindowShell& shell;
  Runtime& runtime;
  // The lane of every keyring call of the program.
  const platform::KeyringLanePtr keyring;
  const Subsystems subsystems;

  // The hold on the data folder, taken by the start-up sequence and kept for
  // the whole run.
  platform::FolderLock data_lock;

  // The "mux-supervisor" thread, started by the start-up sequence. The
  // program ends before the runtime it was given: its end stops the thread
  // and joins it (bounded, as every step of quit, by the quit limit).
  std::jthread mux_supervisor;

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

// Makes the autostart entry match `on`; the failure when it could not.
Status set_autostart(Program& program, bool on);

// How long the final exit event waits for the closing heartbeat (which
// gives up by itself after 2 seconds once it runs).
inline constexpr std::chrono::seconds kClosingLimit{3};

// The final exit event: waits for the closing heartbeat when the state
// exists, for at most `limit`.
void on_exit(Program& program, std::chrono::milliseconds limit = kClosingLimit);

// How long the end of the run may wait for the runtime's threads.
inline constexpr std::chrono::seconds kShutDownLimit{3};

// The end of the run, once the window shell has returned: the runtime is
// stopped, the state's Wi-Fi collector is stopped and joined and the state
// files are written from memory (when there is a state), and the runtime's
// threads are waited for, all within `limit`. False when the limit passed
// first: a thread still sits in a blocking call (a keyring waiting on an
// unlock prompt nobody answers), and the process must end without waiting for
// it or destroying the runtime, which that call completes into. The runtime
// must then not be joined again until that call has returned. False too when
// no thread could be made for the wait (the files are written all the same).
bool shut_down(Runtime& runtime, const std::shared_ptr<state::AppState>& state,
               std::chrono::milliseconds limit);

}  // namespace zovazizor::app
