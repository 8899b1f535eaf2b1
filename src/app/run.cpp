#include "app/run.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/invoke.hpp"
#include "app/program.hpp"
#include "app/shell_config.hpp"
#include "app/startup.hpp"
#include "app/subsystems.hpp"
#include "app/web_view.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/libsecret_store.hpp"

namespace zovazizor::app {

namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

struct ConfigJob {
  std::optional<platform::ShellConfig> config;
};

// Builds the configuration on a thread of its own with an 8 MiB stack, the
// way the shell expects it; empty when the thread could not be made.
bool build_config_on_big_stack(ConfigJob& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool made = pthread_attr_setstacksize(&attr, kConfigStack) == 0 &&
                    pthread_create(
                        &thread, &attr,
                        [](void* data) -> void* {
                          auto* j = static_cast<ConfigJob*>(data);
                          try {
                            j->config = build_shell_config();
                          } catch (...) {
                            j->config.reset();
                          }
                          return nullptr;
                        },
                        &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return false;
  pthread_join(thread, nullptr);
  return true;
}

void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

// Ends the process once `limit` has passed after the first arm(), whatever
// is still running then (the loggers may be gone by then: nothing is
// written), with the code the shell ends with: that of Quit until the shell
// has said otherwise.
class Backstop {
 public:
  void arm(std::chrono::seconds limit) {
    if (armed_.exchange(true)) return;
    try {
      std::thread([limit, code = code_] {
        std::this_thread::sleep_for(limit);
        std::_Exit(code->load());
      }).detach();
    } catch (const std::system_error&) {
      // No watchdog: the orderly end below still runs.
    }
  }
  void set_code(int code) { code_->store(code); }

 private:
  std::atomic<bool> armed_{false};
  // Shared with the watchdog, which outlives this object at the end of run().
  std::shared_ptr<std::atomic<int>> code_ = std::make_shared<std::atomic<int>>(0);
};

// Everything quit may wait for, one after the other, and a margin for the
// rest of the end (the shell's and the static objects' teardown).
constexpr auto kQuitLimit =
    kClosingLimit + kShutDownLimit + platform::kPendingFileLimit + std::chrono::seconds(2);

}  // namespace

int run(int argc, char** argv) {
  // Before any thread starts: the heap's threads share one arena, so the
  // resident size follows the heap (base/heap.hpp).
  heap::share_one_arena();

  // 1. OpenSSL's process-wide defaults (its providers and error strings);
  // a second initialisation changes nothing.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG,
                      nullptr);

  auto secrets = std::make_shared<platform::LibsecretStore>();
  auto subsystems = built_subsystems(secrets);

  // 2. The Apple layer's error-report hooks.
  if (subsystems.install_report_hooks) {
    if (auto r = subsystems.install_report_hooks(); !r) {
      std::fprintf(stderr, "Tolvo Zovazedez: error reporting hooks were not installed: %s\n",
                   r.error().full_text().c_str());
    }
  }

  // 3. Logging, GLib's log included.
  log::init(std::nullopt);
  platform::route_glib_log();

  // 4-5. The shell and the program's hooks into it.
  Runtime runtime;
  platform::GtkShell shell;
  Program program(shell, runtime, secrets, std::move(subsystems));

  // Armed at the first thing quit does: everything from there on is bounded
  // by it, also what waits before the runtime is stopped.
  Backstop backstop;
  platform::ShellHooks hooks;
  hooks.setup = [&program](platform::WindowShell&, std::vector<std::string> args) {
    auto started = setup(program, process_env(std::move(args)));
    // Here rather than in the start-up: the keeper holds the shell, which
    // outlives the runtime only in this function.
    if (started && program.state()) {
      asio::co_spawn(own_strand(program.runtime.executor()),
                     keep_web_view(program.shell, program.state()), [](std::exception_ptr e) {
                       if (e) log::module("app")->error("the web view keeper ended unexpectedly");
                     });
    }
    return started;
  };
  hooks.invoke = [&program](std::string command, std::string args, platform::ReplyFn reply) {
    return invoke_handler(program, command, args, std::move(reply));
  };
  hooks.on_second_instance = [&program](std::vector<std::string> args, std::string cwd) {
    on_second_instance(program, args, cwd);
  };
  hooks.on_exit = [&program, &backstop] {
    backstop.arm(kQuitLimit);
    on_exit(program);
  };

  // 6. The generated configuration.
  ConfigJob job;
  if (!build_config_on_big_stack(job)) {
    std::fprintf(stderr,
                 "Tolvo Zovazedez could not start: unable to create thread with 8MiB stack\n");
    return 101;
  }
  if (!job.config) {
    std::fprintf(stderr, "Tolvo Zovazedez: the generated configuration failed during creation\n");
    return 101;
  }

  // 7-8. Build and run; the event loop owns the main thread from here.
  const int code = shell.run(argc, argv, std::move(*job.config), std::move(hooks));
  // Quit ends within a few seconds whatever the keyring does: a call that
  // sits behind an unanswered prompt is left behind, so the process does not
  // linger and keep the single-instance slot. A run that ended without the
  // exit event is bounded from here.
  backstop.set_code(code);
  backstop.arm(kQuitLimit);
  if (!shut_down(runtime, program.state(), kShutDownLimit)) {
    log::module("app")->warn("a blocking call did not end in time; quitting without it");
    // The keyring's file work (never a keyring call) still ends first.
    (void)program.keyring->end_pending_file();
    flush_logs();
    std::_Exit(code);
  }
  return code;
}

}  // namespace zovazizor::app
