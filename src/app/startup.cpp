#include "app/startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/remove_tree.hpp"
#include "base/task_end.hpp"
#include "install/pipeline.hpp"
#include "platform/keyring_lane.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "state/deep_links.hpp"
#include "state/json_files.hpp"
#include "state/settings.hpp"
#include "state/wireless.hpp"

namespace zovazizor::app {

namespace fs = std::filesystem;

namespace {

auto startup_log() {
  return log::module("app");
}

constexpr const char* kFingerprintFile = "install.json";
// This install's fingerprint, written in full before the one it replaces is
// moved aside, where the file system has no hard links.
constexpr const char* kNextFingerprintFile = "install.json.next";

std::string trim(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void spawn_task(Program& program, const char* name, asio::awaitable<void> task) {
  asio::co_spawn(own_strand(program.runtime.executor()), std::move(task), LogTaskEnd{"app", name});
}

}  // namespace

StartupEnv process_env(std::vector<std::string> args) {
  StartupEnv env;
  env.data_dir = []() -> Result<fs::path> { return platform::data_dir(); };
  std::error_code ec;
  env.executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) env.executable.clear();
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.args = std::move(args);
  return env;
}

std::optional<std::string> install_fingerprint(std::string_view version,
                                               const fs::path& executable) {
  // An executable that cannot be named or examined tells nothing of the
  // install: taken as a new one, the reset would remove everything the
  // person has on this computer, and again at every start while it lasts.
  if (executable.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t modified_ms = 0;
  if (st.st_mtim.tv_sec >= 0) {
    modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  }
  return std::string(version) + "|" + executable.string() + "|" + std::to_string(size) + "|" +
         std::to_string(modified_ms);
}

namespace {

// A fingerprint past the bound of a whole reading was never one (a fault
// made it, and it would be refused at every start): kept aside as an
// unreadable record is, with this install's in its place. No moment may
// leave no fingerprint at all, which the next start would take for a new
// install (and reset): the old one gets its second name aside first, then
// this install's replaces it in one rename. A save that fails leaves the
// old one in place, and takes the second name back (the next start tries
// again).
void replace_huge_fingerprint(const fs::path& data_dir, std::string_view fingerprint,
                              const std::string& why) {
  const fs::path file = data_dir / kFingerprintFile;
  std::error_code ec;
  if (auto kept = link_file_aside(file)) {
    if (auto saved = state::save_data_file(data_dir, kFingerprintFile, fingerprint); !saved) {
      startup_log()->warn("could not keep this install's fingerprint: {}",
                          saved.error().one_line());
      if (!kept->empty()) fs::remove(*kept, ec);
    } else if (!kept->empty()) {
      startup_log()->warn("{} could not be read ({}); it is kept as {}", kFingerprintFile, why,
                          kept->string());
    }
    return;
  }
  // A file system without hard links: this install's goes to the next name
  // first, then the old one moves aside and the next one takes its place. A
  // cut between the two renames leaves only the next one, which the next
  // start reads in its stead.
  const fs::path next = data_dir / kNextFingerprintFile;
  if (auto saved = state::save_data_file(data_dir, kNextFingerprintFile, fingerprint); !saved) {
    startup_log()->warn("could not keep this install's fingerprint: {}", saved.error().one_line());
  } else if (auto moved = keep_file_aside(file, why); !moved) {
    startup_log()->warn("could not keep the fingerprint aside: {}", moved.error().one_line());
    fs::remove(next, ec);
  } else if (fs::rename(next, file, ec); ec) {
    startup_log()->warn("could not keep this install's fingerprint: {}", ec.message());
  } else {
    sync_folder(data_dir);
  }
}

}  // namespace

bool same_install(const fs::path& data_dir, std::string_view fingerprint) {
  const fs::path file = data_dir / kFingerprintFile;
  auto text = read_file_if_present(file);
  if (text && !*text) {
    // A start cut short between moving a huge fingerprint aside and putting
    // its replacement in place left the replacement under the next name
    // (whole: it was saved before the old one moved): the step is finished.
    const fs::path next = data_dir / kNextFingerprintFile;
    auto pending = read_file_if_present(next);
    // One that is there but cannot be read is this install's as much as
    // an unreadable fingerprint is: it tells nothing, so nothing is reset
    // (and it stays for the next start).
    if (!pending) {
      startup_log()->warn("could not read this install's fingerprint, so nothing is reset: {}",
                          pending.error().one_line());
      return true;
    }
    if (*pending) {
      std::error_code ec;
      fs::rename(next, file, ec);
      if (!ec) sync_folder(data_dir);
      text = std::move(pending);
    }
  }
  // A fingerprint that is there but cannot be read tells nothing of the
  // install; taken as new, the reset would remove everything the person has
  // on this computer, and again at every start while it stays unreadable.
  if (!text) {
    startup_log()->warn("could not read this install's fingerprint, so nothing is reset: {}",
                        text.error().one_line());
    const IoError* io = text.error().find<IoError>();
    if (io && io->code == std::errc::file_too_large)
      replace_huge_fingerprint(data_dir, fingerprint, text.error().one_line());
    return true;
  }
  if (!*text || !platform::secret_store_rules::is_valid_text(**text)) return false;
  return trim(**text) == fingerprint;
}

// Until the lane's own thread has written the removals asked so far to the
// pending file (it never waits on the keyring, only on the disk); false when
// they are not on disk.
bool wait_removals_recorded(platform::KeyringLane& keyring) {
  auto r = keyring.wait_removals_recorded();
  if (!r)
    startup_log()->warn("the keyring's pending removals may not survive a restart: {}",
                        r.error().one_line());
  return r.has_value();
}

void reset_for_new_install(Program& program, const fs::path& data_dir,
                           std::string_view fingerprint) {
  const auto& subs = program.subsystems;
  // The keyring's removals go to its lane and return at once (the keyring
  // may wait on its unlock prompt for ever); kept as pending in the data
  // folder, they are finished when the keyring answers, at this start or a
  // later one.
  program.keyring->keep_pending_in(data_dir / platform::kPendingRemovalsFile);
  if (subs.delete_device_token) subs.delete_device_token();
  auto settings = state::load_settings(data_dir);
  if (settings.rememberedEmail && subs.forget_saved_password) {
    subs.forget_saved_password(*settings.rememberedEmail);
  }
  // What points at those secrets goes once their removals are on disk; a
  // remembered Apple ID whose password may outlive the program stays named
  // (it asks for the password again all the same, and can be forgotten).
  if (wait_removals_recorded(*program.keyring)) settings.rememberedEmail.reset();
  settings.anisetteLastGood.reset();
  settings.tolvoAccount.reset();
  if (auto r = state::save_settings(data_dir, settings); !r) {
    startup_log()->warn("could not save the settings after a reset: {}", r.error().one_line());
  }
  std::error_code ec;
  fs::remove(data_dir / "installs.json", ec);
  fs::remove(data_dir / "wireless.json", ec);
  // The phones' LAN secrets outlive the file in the credential store; left
  // there, a phone added again would bring its old secret back.
  program.keyring->ask_service_removal(std::string(state::kLauncherSecretService));
  wait_removals_recorded(*program.keyring);
  for (const char* folder : {"ipas", "work", "lockdown"}) {
    if (auto removed = remove_tree(data_dir / folder); !removed)
      startup_log()->warn("could not remove a folder in the reset: {}", removed.error().one_line());
  }

  // Written as the other state files are: a fingerprint lost to a power cut
  // would mean one more reset.
  if (auto r = state::save_data_file(data_dir, kFingerprintFile, fingerprint); !r) {
    startup_log()->warn("could not keep this install's fingerprint: {}", r.error().one_line());
  }
  startup_log()->info("a new install of Tolvo Zovazedez: starting over");
}

bool automation_address_is_local(const std::optional<std::string>& address) {
  if (!address) return true;
  std::string host = *address;
  const auto colon = host.rfind(':');
  if (colon == std::string::npos) return false;
  host.resize(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

MuxChoice choose_mux(const std::function<std::optional<std::string>(const char*)>& getenv) {
  MuxChoice choice;
  // Any valid text counts as set, the empty text too.
  if (auto v = getenv("USBMUXD_SOCKET_ADDRESS");
      v && platform::secret_store_rules::is_valid_text(*v)) {
    choice.custom = true;
    return choice;
  }
  if (auto v = getenv("TOLVO_ZOVAZIZOR_BUILTIN_MUX");
      v && platform::secret_store_rules::is_valid_text(*v)) {
    std::string word = trim(*v);
    for (auto& c : word) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    if (word == "0" || word == "false" || word == "off") choice.builtin_mux = false;
  }
  return choice;
}

Status setup(Program& program, const StartupEnv& env) {
  const auto& subs = program.subsystems;

  // 1. Data folder.
  const fs::path data_dir = ZV_TRY_CTX(env.data_dir(), "finding the data folder");
  {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return fail_file_io(ec, "creating the data folder " + data_dir.string());
  }
  // One running program per data folder, before anything reads or cleans
  // it: the session bus name keeps one per session only, and two runs of one
  // user (a local and a remote session) would each save their own lists over
  // the other's and clean away the other's work folders.
  bool held = false;
  if (auto locked = platform::lock_folder(data_dir / kDataLockFile); !locked) {
    // A folder on a file system without locks still works; it only loses
    // the guard.
    startup_log()->warn("could not lock the data folder: {}", locked.error().one_line());
  } else if (!*locked) {
    startup_log()->error("{}", kAlreadyRunning);
    return fail_msg(kAlreadyRunning);
  } else {
    program.data_lock = std::move(**locked);
    held = true;
  }

  // 2-3. Log folder, rotation and the log file.
  log::init(data_dir / "logs");

  // Saves cut short (a crash, a power cut) leave their temporaries behind.
  // Cleared only under the hold on the folder: nothing saves into it yet, and
  // no other run does.
  if (held) {
    clear_save_temporaries(data_dir);
    clear_save_temporaries(data_dir / "lockdown");
  }

  // 4-5. A new install starts over.
  const auto fingerprint = install_fingerprint(state::kVersion, env.executable);
  if (!fingerprint)
    startup_log()->warn("could not examine the program's own file {}, so nothing is reset",
                        env.executable.string());
  else if (!same_install(data_dir, *fingerprint))
    reset_for_new_install(program, data_dir, *fingerprint);

  // An install stopped by a kill leaves its work folder and its unfinished
  // download for ever (a build and its unpacked app each). Listed now, before
  // any job can start, and removed off the main thread.
  if (auto leftovers = install::install_leftovers(data_dir); !leftovers.empty()) {
    asio::post(program.runtime.blocking_pool(), [leftovers = std::move(leftovers)] {
      install::remove_install_leftovers(leftovers);
    });
  }

  // 6.
  startup_log()->info("Tolvo Zovazedez {} started", state::kVersion);

  // 7. Window.
  bool minimized = false;
  bool automation = false;
  for (const auto& a : env.args) {
    minimized = minimized || a == kMinimizedArg;
    automation = automation || a == kAutomationArg;
  }
  // Before the window shows: the view must be made for automation.
  if (automation && !automation_address_is_local(env.getenv("WEBKIT_INSPECTOR_SERVER"))) {
    startup_log()->error(
        "WebKit automation stays off: its inspector address is not on this computer's loopback");
  } else if (automation) {
    startup_log()->warn("WebKit automation is allowed: a WebDriver session may drive the window");
    program.shell.allow_automation();
  }
  if (!minimized) show_main_window(program);

  // 8. Tray.
  if (auto r = build_tray(program); !r) {
    startup_log()->warn("the tray icon did not start: {}", r.error().one_line());
  }

  // 9. URL scheme.
  if (auto r = program.shell.register_url_scheme(kUrlScheme); !r) {
    startup_log()->warn("could not register {}:// for this user: {}", kUrlScheme,
                        r.error().one_line());
  }

  // 10. Deep links from later launches.
  program.shell.listen_deep_links([&program](std::vector<std::string> urls) {
    for (const auto& url : urls) startup_log()->info("deep link: {}", url);
    auto state = program.state();
    state::handle_deep_links(state.get(), urls, [&program] { show_main_window(program); });
  });

  // 11. Start at login.
  (void)set_autostart(program, state::load_settings(data_dir).start_with_computer());

  // 12. iPhone multiplexer.
  const auto mux = choose_mux(env.getenv);
  if (mux.custom) {
    if (subs.set_mux_route) subs.set_mux_route({devices::MuxRoute::Kind::Custom});
  } else if (subs.supervise_mux) {
    try {
      program.mux_supervisor = std::jthread(
          [body = subs.supervise_mux, data_dir, on = mux.builtin_mux](std::stop_token stop) {
            pthread_setname_np(pthread_self(), "mux-supervisor");
            body(data_dir, on, std::move(stop));
          });
    } catch (const std::system_error& e) {
      startup_log()->warn("the iPhone connection supervisor did not start: {}", e.what());
      if (subs.set_mux_route) subs.set_mux_route({devices::MuxRoute::Kind::Unavailable});
    }
  } else if (subs.set_mux_route) {
    // A build without the supervisor talks to the system multiplexer.
    subs.set_mux_route({devices::MuxRoute::Kind::Apple});
  }

  // 13. Shared state.
  auto state = state::load_state(data_dir, program.runtime.executor(), program.keyring);
  if (subs.fill_state_hooks) subs.fill_state_hooks(state, program.runtime);
  program.manage_state(state);

  // 14. The deep link that started this process.
  if (auto urls = deep_link_args(env.args); !urls.empty()) {
    for (const auto& url : urls) startup_log()->info("deep link: {}", url);
    state::handle_deep_links(state.get(), urls, [&program] { show_main_window(program); });
  }

  // 15. Background work, in this order; nothing here is waited for.
  if (subs.serve_local_api) spawn_task(program, "loopback API", subs.serve_local_api(state));
  if (subs.start_lan_server && state::launcher_paired(*state)) subs.start_lan_server(state);
  // The launcher secrets the keyring holds are read off the main thread (the
  // keyring may wait on its unlock prompt, or still be locked and fail); the
  // LAN server starts once one is known.
  if (!state::launcher_secrets_settled(*state)) {
    std::function<void()> serve;
    if (subs.start_lan_server)
      serve = [start = subs.start_lan_server, weak = std::weak_ptr(state)] {
        if (auto s = weak.lock()) start(s);
      };
    spawn_task(program, "launcher secrets",
               state::keep_reading_launcher_secrets(state, std::move(serve)));
  }
  if (subs.browse_wifi_phones) subs.browse_wifi_phones(state);
  if (subs.keep_signed_in) spawn_task(program, "sign-in keeper", subs.keep_signed_in(state));
  if (subs.report_presence) spawn_task(program, "presence", subs.report_presence(state));
  if (subs.run_doctor) spawn_task(program, "check-up", subs.run_doctor(state));
  if (subs.run_updater)
    spawn_task(program, "update", subs.run_updater(state, make_notifier(program)));
  return {};
}

}  // namespace zovazizor::app
