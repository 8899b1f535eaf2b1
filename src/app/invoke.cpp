#include "app/invoke.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "app/account_commands.hpp"
#include "app/embedded_content.hpp"
#include "app/support_install.hpp"
#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "state/installs.hpp"
#include "state/jobs.hpp"
#include "state/phones.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::app {

namespace fs = std::filesystem;
using json::Json;

namespace {

auto invoke_log() {
  return log::module("app");
}

// ---- Arguments ----

// A missing or mistyped argument; the body does not run.
struct BadArgument {};

class Args {
 public:
  explicit Args(Json object) : object_(std::move(object)) {}

  std::string text(const char* key) const {
    const Json* v = find(key);
    if (!v || !v->is_string()) throw BadArgument{};
    return v->get<std::string>();
  }
  bool boolean(const char* key) const {
    const Json* v = find(key);
    if (!v || !v->is_boolean()) throw BadArgument{};
    return v->get<bool>();
  }
  // A whole number from 0 to 4294967295.
  std::uint32_t u32(const char* key) const {
    const Json* v = find(key);
    if (!v) throw BadArgument{};
    if (v->is_number_unsigned()) {
      const auto n = v->get<std::uint64_t>();
      if (n <= std::numeric_limits<std::uint32_t>::max()) return std::uint32_t(n);
    } else if (v->is_number_integer()) {
      const auto n = v->get<std::int64_t>();
      if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return std::uint32_t(n);
    }
    throw BadArgument{};
  }
  // Absent and null both mean none.
  std::optional<std::string> optional_text(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw BadArgument{};
    return v->get<std::string>();
  }

 private:
  const Json* find(const char* key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  Json object_;
};

// What reading a request's arguments may hold, their text and their tree:
// they are a few short texts (an address, a name, a phone's id), and the
// page's text is bounded by nothing of ours.
constexpr std::uint64_t kArgsReadBudget = std::uint64_t{8} << 20;

// The request's arguments: one JSON object (an empty request counts as {}).
std::optional<Json> parse_args(const std::string& text) {
  if (text.empty()) return Json::object();
  auto parsed = json::parse_strict(text, kArgsReadBudget);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Notes once per command that the page reached the program and got its
// answer, which is what tells a blank window from a broken bridge.
void note_first_answer(const std::string& command) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::lock_guard lock(mutex);
  if (seen.insert(command).second)
    invoke_log()->info("the window's first {} call was answered", command);
}

void send(const std::string& command, const platform::ReplyFn& reply, CommandOutcome outcome) {
  if (!outcome) {
    reply({false, std::move(outcome).error()});
  } else {
    // Phone and app names come from outside and may not be UTF-8.
    reply({true, json::dump_text(*outcome)});
  }
  note_first_answer(command);
}

CommandOutcome not_available() {
  return refuse(kNotAvailable);
}

// ---- Inline bodies ----

// The six digits of a code typed with spaces, dashes or anything else.
std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

CommandOutcome answer(Program& program, state::AppState& state, signin::SignInAnswer a) {
  if (!program.subsystems.answer_sign_in) return not_available();
  return program.subsystems.answer_sign_in(state, std::move(a));
}

CommandOutcome submit_code(Program& program, state::AppState& state, const Args& args) {
  const std::string digits = digits_only(args.text("code"));
  if (digits.size() != 6) return refuse(state::sentence::kEnterSixDigitCode);
  return answer(program, state, signin::CodeAnswer{digits});
}

CommandOutcome stop_retrying_sign_in(state::AppState& state) {
  state::stop_sign_in_retries(state);
  return nullptr;
}

CommandOutcome cancel_connect(state::AppState& state) {
  state.connect.set(state::ConnectStatus{});
  return nullptr;
}

CommandOutcome forget_install(state::AppState& state, const Args& args) {
  if (!state::forget_install(state, args.text("bundleId"), args.text("udid")))
    return refuse(state::sentence::kSettingNotSaved);
  return nullptr;
}

CommandOutcome install_iphone_support(Program& program,
                                      const std::shared_ptr<state::AppState>& state) {
  const bool start = state->support_install.with([](state::SupportInstall& s) {
    if (s.state == "running") return false;
    s = support_install_running(kSupportAsking);
    return true;
  });
  if (!start) return nullptr;
  // On the runtime's blocking pool, which quit stops and joins before the
  // runtime goes (a thread of its own would outlive the run); the runtime's
  // stop ends the run's wait on the installer, so the join does not wait.
  asio::post(program.runtime.blocking_pool(), [state, stop = program.runtime.stop_token()] {
    app::install_iphone_support(*state, stop);
  });
  return nullptr;
}

CommandOutcome set_auto_update(state::AppState& state, bool on) {
  if (!state::update_settings(state.data_dir, [&](state::Settings& s) { s.autoUpdate = on; }))
    return refuse(state::sentence::kSettingNotSaved);
  if (on) state.updater_wake.raise();
  return nullptr;
}

CommandOutcome set_start_with_computer(Program& program, state::AppState& state, bool on) {
  std::optional<bool> before;
  if (!state::update_settings(state.data_dir, [&](state::Settings& s) {
        before = s.startWithComputer;
        s.startWithComputer = on;
      }))
    return refuse(state::sentence::kSettingNotSaved);
  if (!set_autostart(program, on)) {
    // The setting says what the entry does: it goes back to what it was.
    (void)state::update_settings(state.data_dir,
                                 [&](state::Settings& s) { s.startWithComputer = before; });
    return refuse(state::sentence::kSettingNotSaved);
  }
  return nullptr;
}

// C0 and C1 controls and DEL.
bool is_control(std::string_view ch) {
  const auto b0 = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return b0 < 32 || b0 == 127;
  return ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

std::string tray_tooltip(std::string_view line) {
  std::string kept;
  for (auto ch : text::split_chars(line)) {
    if (!is_control(ch)) kept += ch;
  }
  const std::string cleaned(text::trim(kept));
  std::string tooltip =
      cleaned.empty() ? std::string(kProductName) : std::string(kProductName) + ": " + cleaned;
  if (text::split_chars(tooltip).size() > 120)
    tooltip = std::string(text::first_chars(tooltip, 119)) + "…";
  return tooltip;
}

CommandOutcome open_link(Program& program, const std::string& url) {
  const auto& allowed = link_allow_list();
  if (std::find(allowed.begin(), allowed.end(), url) == allowed.end())
    return refuse(state::sentence::kLinkNotAllowed);
  // Called on the window's thread, the opener answers before it returns.
  std::optional<Status> opened;
  program.shell.open_uri(url, [&opened](Status s) { opened = std::move(s); });
  if (!opened || !*opened) {
    if (opened) invoke_log()->warn("could not open a link: {}", opened->error().one_line());
    return refuse(state::sentence::kBrowserNotOpened);
  }
  return nullptr;
}

// The inline commands; none waits on the network or the phone.
std::optional<CommandOutcome> run_inline(Program& program, const std::string& command,
                                         const std::shared_ptr<state::AppState>& state,
                                         const Args& args) {
  auto& s = *state;
  if (command == "submit_code") return submit_code(program, s, args);
  if (command == "send_code_to_devices") return answer(program, s, signin::SendToDevices{});
  if (command == "send_code_by_sms")
    return answer(program, s, signin::SendBySms{args.u32("phoneId")});
  if (command == "cancel_sign_in") return answer(program, s, signin::CancelSignIn{});
  if (command == "stop_retrying_sign_in") return stop_retrying_sign_in(s);
  if (command == "cancel_connect") return cancel_connect(s);
  if (command == "forget_install") return forget_install(s, args);
  if (command == "install_iphone_support") return install_iphone_support(program, state);
  if (command == "set_auto_update") return set_auto_update(s, args.boolean("on"));
  if (command == "set_start_with_computer")
    return set_start_with_computer(program, s, args.boolean("on"));
  if (command == "set_status_line") {
    const std::string line = args.text("line");
    program.shell.set_tray_tooltip(tray_tooltip(line));
    return nullptr;
  }
  if (command == "hide_window") {
    program.shell.hide_main_window();
    return nullptr;
  }
  if (command == "open_link") return open_link(program, args.text("url"));
  if (command == "third_party_licenses") return Json(std::string(shipped_licence_text()));
  return std::nullopt;
}

// ---- Task bodies ----

CommandTask get_state(Program& program, std::shared_ptr<state::AppState> state) {
  if (program.subsystems.nudge_doctor && program.shell.has_main_window() &&
      program.shell.main_window_visible())
    program.subsystems.nudge_doctor(*state);
  const state::PhoneList phones = co_await state::read_phones(*state);
  // Signed out, the snapshot asks the keyring whether the remembered Apple
  // ID's password is kept, and it reads the data folder's files: the keyring
  // may sit behind an unlock prompt, which must hold no io thread.
  auto build = [state, &phones] { return state::build_snapshot(*state, phones); };
  co_return co_await run_blocking(program.runtime.blocking_pool(), std::move(build));
}

CommandTask reinstall(Program& program, std::shared_ptr<state::AppState> state, Args args) {
  const std::string udid = args.text("udid");
  const std::string bundle_id = args.text("bundleId");
  auto record = state::find_install(*state, bundle_id, udid);
  if (!record) co_return refuse(state::sentence::kNoRecordOfApp);
  auto apple_id = [state] { return state::active_apple_id(*state); };
  if (!co_await run_blocking(program.runtime.blocking_pool(), std::move(apple_id)))
    co_return refuse(state::sentence::kSignInFirst);
  install::InstallRequest request{
      .ipa_url = record->ipaUrl,
      .app_name = record->appName,
      .source = install::LocalSource{record->ipaPath},
      .bundle_id = record->bundleId,
      .udid = record->udid,
      .app_id = std::nullopt,
  };
  // The window is a route to installs like the others: it waits its turn
  // within the same bound.
  const auto id = state::start_job_within(state, std::move(request), state::kUnfinishedJobsMost);
  if (!id) co_return refuse(state::sentence::kTooManyInstallsWaiting);
  co_return Json(*id);
}

CommandTask run_task(Program& program, std::string command, std::shared_ptr<state::AppState> state,
                     Args args) {
  const auto& subs = program.subsystems;
  if (command == "get_state") co_return co_await get_state(program, state);
  if (command == "sign_in") {
    auto email = args.text("email");
    auto password = args.text("password");
    const bool remember = args.boolean("remember");
    if (!subs.sign_in) co_return not_available();
    co_return co_await subs.sign_in(state, program.runtime.blocking_pool(), std::move(email),
                                    std::move(password), remember);
  }
  if (command == "sign_out") {
    if (!subs.sign_out) co_return not_available();
    co_return co_await subs.sign_out(state, program.runtime.blocking_pool());
  }
  if (command == "pair_device") {
    auto udid = args.text("udid");
    if (!subs.pair_device) co_return not_available();
    co_return co_await subs.pair_device(state, std::move(udid));
  }
  if (command == "list_certificates") {
    if (!subs.list_certificates) co_return not_available();
    co_return co_await subs.list_certificates(state, program.runtime.blocking_pool());
  }
  if (command == "revoke_certificate") {
    auto serial = args.text("serialNumber");
    if (!subs.revoke_certificate) co_return not_available();
    co_return co_await subs.revoke_certificate(state, program.runtime.blocking_pool(),
                                               std::move(serial));
  }
  if (command == "reinstall") co_return co_await reinstall(program, state, std::move(args));
  if (command == "install_app") {
    auto app_id = args.text("appId");
    auto app_name = args.text("appName");
    auto bundle_id = args.text("bundleId");
    auto udid = args.optional_text("udid");
    co_return co_await install_app(program, state, std::move(app_id), std::move(app_name),
                                   std::move(bundle_id), std::move(udid));
  }
  if (command == "install_tolvo_app") {
    auto udid = args.optional_text("udid");
    co_return co_await install_tolvo_app(program, state, std::move(udid));
  }
  if (command == "connect_tolvo") co_return co_await connect_tolvo(program, state);
  if (command == "unlink_tolvo") co_return co_await unlink_tolvo(program, state);
  co_return not_available();
}

bool is_inline(std::string_view command) {
  static constexpr std::string_view kInline[] = {
      "submit_code",
      "send_code_to_devices",
      "send_code_by_sms",
      "cancel_sign_in",
      "stop_retrying_sign_in",
      "cancel_connect",
      "forget_install",
      "install_iphone_support",
      "set_auto_update",
      "set_start_with_computer",
      "set_status_line",
      "hide_window",
      "open_link",
      "third_party_licenses",
  };
  return std::find(std::begin(kInline), std::end(kInline), command) != std::end(kInline);
}

}  // namespace

// The addresses the window may open. No store page, system settings page or
// multiplexer source is among them: this desktop has no store or settings
// page for iPhone support (the program installs the usbmuxd package itself)
// and ships no multiplexer.
const std::array<std::string, 4>& link_allow_list() {
  static const std::array<std::string, 4> list = {
      "https://" + std::string(state::kAppleDeveloperHost) +
          "/documentation/xcode/enabling-developer-mode-on-a-device",
      "https://" + std::string(state::kAppleAccountHost) + "/",
      "x-apple.systempreferences:com.apple.Software-Update-Settings.extension",
      "x-apple.systempreferences:com.apple.preference.security?Privacy_LocalNetwork",
  };
  return list;
}

std::string_view shipped_licence_text() {
  for (const auto& [path, bytes] : embedded_files())
    if (path == "fonts/Inter-OFL.txt") return bytes;
  return {};
}

bool invoke_handler(Program& program, const std::string& command, const std::string& args_json,
                    platform::ReplyFn reply) {
  if (std::find(kWindowCommands.begin(), kWindowCommands.end(), command) == kWindowCommands.end())
    return false;
  auto state = program.state();
  if (!state) {
    reply({false, std::string(kNotAvailable)});
    return true;
  }
  if (is_inline(command)) {
    auto args = parse_args(args_json);
    if (!args) {
      reply({false, std::string(kBadArguments)});
      return true;
    }
    std::optional<CommandOutcome> outcome;
    try {
      outcome = run_inline(program, command, state, Args(std::move(*args)));
    } catch (const BadArgument&) {
      reply({false, std::string(kBadArguments)});
      return true;
    }
    send(command, reply, std::move(*outcome));
    return true;
  }
  // A task reads its arguments on the runtime and replies when its body ends.
  asio::co_spawn(
      own_strand(program.runtime.executor()),
      [&program, command, args_json, state, reply]() -> asio::awaitable<void> {
        auto args = parse_args(args_json);
        if (!args) {
          reply({false, std::string(kBadArguments)});
          co_return;
        }
        CommandOutcome outcome;
        try {
          outcome = co_await run_task(program, command, state, Args(std::move(*args)));
        } catch (const BadArgument&) {
          reply({false, std::string(kBadArguments)});
          co_return;
        }
        send(command, reply, std::move(outcome));
      },
      [command, reply](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          invoke_log()->error("the {} command ended with an exception: {}", command, ex.what());
        } catch (...) {
          invoke_log()->error("the {} command ended with an exception", command);
        }
        reply({false, std::string(state::sentence::kSomethingWentWrong)});
      });
  return true;
}

}  // namespace zovazizor::app
