// shell-view-check: the GTK shell's web view made and let go for real
// (needs a display and a session bus; run under xvfb-run and
// dbus-run-session). A one-line page calls the bridge once per load; the
// check walks through:
//   made while hidden -> its page calls in, WebKit's processes run;
//   let go while hidden -> those processes end;
//   let go while shown -> nothing happens;
//   shown again -> a new view, whose page calls in again, at the address
//                  (fragment included) the let-go page had moved to.
// Prints "PASS" and exits 0, or the failed step and 1. Bounded to 90 s.
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/gtk_shell.hpp"

namespace {

using zovazizor::platform::GtkShell;
using zovazizor::platform::ShellConfig;
using zovazizor::platform::ShellHooks;

constexpr std::string_view kPage =
    "<!doctype html><html><body><script src=\"call.js\"></script></body></html>";
constexpr std::string_view kScript =
    "const hash = location.hash;"
    // The address changes before the call goes out, so the shell knows the
    // fragment by the time it hears of the load.
    "history.replaceState(null, '', '#kept');"
    "window.zovazizor.invoke('loaded', {hash: hash});";

// This process's children whose name starts with WebKit.
int webkit_children() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    // After ") " come the state and then the parent's id.
    std::string rest = line.substr(close + 2);
    const auto space = rest.find(' ');
    const std::string parent = rest.substr(space + 1, rest.find(' ', space + 1) - space - 1);
    if (parent == self && name.starts_with("WebKit")) ++count;
  }
  return count;
}

struct Check {
  GtkShell* shell = nullptr;
  std::atomic<int> loads{0};
  std::string last_load;  // the arguments of the last load's call
  int step = 0;
  std::chrono::steady_clock::time_point step_began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  int code = 1;

  void next() {
    ++step;
    step_began = std::chrono::steady_clock::now();
  }
  bool step_older_than(std::chrono::milliseconds d) const {
    return std::chrono::steady_clock::now() - step_began > d;
  }
  // Ends the check; false, which also ends the polling.
  bool finish(int c, const std::string& why) {
    code = c;
    std::printf("%s\n", why.c_str());
    std::fflush(stdout);
    shell->request_exit(c);
    return false;
  }

  // One look, every 100 ms; false ends the polling.
  bool tick() {
    using namespace std::chrono_literals;
    if (std::chrono::steady_clock::now() - began > 90s)
      return finish(1, "FAIL: timed out at step " + std::to_string(step));
    switch (step) {
      case 0:  // made while hidden
        if (shell->main_window_visible()) return finish(1, "FAIL: the window is shown");
        shell->create_web_view();
        next();
        return true;
      case 1:
        if (loads < 1 || webkit_children() == 0) return true;
        if (!shell->has_web_view()) return finish(1, "FAIL: a loaded view is not counted");
        shell->release_web_view();
        next();
        return true;
      case 2:  // WebKit's processes end with the view
        if (shell->has_web_view() || webkit_children() > 0) return true;
        shell->show_main_window();
        next();
        return true;
      case 3:  // shown: a new view loads the page again
        if (loads < 2 || !shell->main_window_visible()) return true;
        if (last_load.find("\"#kept\"") == std::string::npos)
          return finish(1, "FAIL: the new view opened without the page's address: " + last_load);
        shell->release_web_view();
        next();
        return true;
      case 4:
        if (!step_older_than(1s)) return true;
        if (!shell->has_web_view() || webkit_children() == 0)
          return finish(1, "FAIL: a shown window's view was let go");
        return finish(0, "PASS");
      default:
        return false;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ShellConfig config;
  config.product_name = "Shell view check";
  config.identifier = "one.tolvo.zovazizor.viewcheck";
  config.window_label = "main";
  config.window_title = "Shell view check";
  config.width = 400;
  config.height = 300;
  config.content_security_policy = "default-src 'self'; script-src 'self'";
  config.content_scheme = "zvcheck";
  config.start_page = "index.html";
  config.content.emplace("index.html", zovazizor::platform::ContentFile{"text/html", kPage});
  config.content.emplace("call.js", zovazizor::platform::ContentFile{"text/javascript", kScript});

  GtkShell shell;
  Check check;
  check.shell = &shell;
  ShellHooks hooks;
  hooks.setup = [&check](zovazizor::platform::WindowShell&, std::vector<std::string>) {
    g_timeout_add(
        100, [](gpointer data) -> gboolean { return static_cast<Check*>(data)->tick(); }, &check);
    return zovazizor::Status{};
  };
  hooks.invoke = [&check](std::string command, std::string args,
                          zovazizor::platform::ReplyFn reply) {
    if (command != "loaded") return false;
    check.last_load = std::move(args);
    ++check.loads;
    reply({true, "null"});
    return true;
  };
  const int code = shell.run(argc, argv, std::move(config), std::move(hooks));
  return code == 0 && check.code == 0 ? 0 : 1;
}
