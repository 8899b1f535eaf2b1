#include "app/program.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "state/deep_links.hpp"

namespace zovazizor::app {

namespace {
auto program_log() {
  return log::module("app");
}
}  // namespace

Program::Program(platform::WindowShell& shell, Runtime& runtime, platform::SecretStorePtr secrets,
                 Subsystems subsystems)
    : shell(shell),
      runtime(runtime),
      keyring(platform::keyring_lane_for(secrets)),
      subsystems(std::move(subsystems)) {}

Program::~Program() {
  // A run refused by another's hold on the folder keeps no file there (and
  // in one process may share its lane with the holder).
  if (!data_lock.held() && !state()) return;
  if (!keyring->end_pending_file())
    program_log()->warn("the keyring's pending removals were still being written at the end");
}

void show_main_window(Program& program) {
  if (!program.shell.has_main_window()) return;
  program.shell.show_main_window();
}

std::vector<std::string> deep_link_args(const std::vector<std::string>& args) {
  if (args.size() != 2 || !state::is_deep_link(args[1])) return {};
  return {args[1]};
}

void on_second_instance(Program& program, const std::vector<std::string>& args,
                        const std::string&) {
  if (auto urls = deep_link_args(args); !urls.empty()) {
    program.shell.emit_deep_links(std::move(urls));
  }
  show_main_window(program);
}

Status build_tray(Program& program) {
  platform::TraySpec spec;
  spec.id = kTrayId;
  spec.tooltip = kProductName;
  spec.items = {{"open", "Open Tolvo Zovazedez"}, {"quit", "Quit"}};
  spec.activate_item = "open";
  spec.on_menu = [&program](const std::string& id) { on_tray_menu_event(program, id); };
  return program.shell.build_tray(spec);
}

void on_tray_menu_event(Program& program, std::string_view id) {
  if (id == "open") {
    show_main_window(program);
  } else if (id == "quit") {
    program.shell.request_exit(0);
  }
}

void on_tray_icon_event(Program& program, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
      event.state == ButtonState::Up) {
    show_main_window(program);
  }
}

void notify_user(Program& program, std::string_view text) {
  if (auto r = program.shell.show_notification(kProductName, text); !r) {
    program_log()->warn("could not show a notification: {}", r.error().one_line());
  }
}

Notifier make_notifier(Program& program) {
  return [&program](const std::string& text) { notify_user(program, text); };
}

Status set_autostart(Program& program, bool on) {
  auto& autostart = program.shell.autostart();
  Status change;
  if (auto enabled = autostart.is_enabled()) {
    if (*enabled == on) return {};
    change = on ? autostart.enable() : autostart.disable();
  } else {
    // An entry that cannot be read is written anew, or removed.
    change = on ? autostart.enable() : autostart.disable();
  }
  if (!change) {
    program_log()->warn("could not change starting with the computer: {}",
                        change.error().one_line());
  }
  return change;
}

void on_exit(Program& program, std::chrono::milliseconds limit) {
  auto state = program.state();
  if (!state || !program.subsystems.tell_closing) return;
  auto task = program.subsystems.tell_closing;
  auto done = asio::co_spawn(own_strand(program.runtime.executor()), task(state), asio::use_future);
  // The heartbeat's own limit counts only once it runs: with every io thread
  // held (by a keyring call that waits on a prompt), it never starts.
  if (done.wait_for(limit) != std::future_status::ready) {
    program_log()->warn("the closing heartbeat did not end in time; quitting without it");
    return;
  }
  try {
    done.get();
  } catch (...) {
    // tell_closing never fails; a stray exception must not keep the program
    // from ending.
  }
}

bool shut_down(Runtime& runtime, const std::shared_ptr<state::AppState>& state,
               std::chrono::milliseconds limit) {
  struct Ending {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
  };
  auto ending = std::make_shared<Ending>();
  // On a thread of its own: a thread of the runtime that never returns from
  // the keyring keeps join() waiting, and only the wait here is bounded.
  try {
    std::thread([&runtime, kept = state, ending]() mutable {
      runtime.stop();
      if (kept) {
        state::stop_wifi_collector(*kept);
        state::save_state_files(*kept);
      }
      // Not kept while waiting: the caller may be gone by the time a held
      // call returns.
      kept.reset();
      runtime.join();
      {
        std::lock_guard lock(ending->mutex);
        ending->ended = true;
      }
      ending->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: what is in memory still goes to the files, and
    // the caller ends the process without joining anything.
    runtime.stop();
    if (state) {
      state::stop_wifi_collector(*state);
      state::save_state_files(*state);
    }
    return false;
  }
  std::unique_lock lock(ending->mutex);
  return ending->cv.wait_for(lock, limit, [&] { return ending->ended; });
}

}  // namespace zovazizor::app
