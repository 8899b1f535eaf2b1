// The desktop shell the program runs in: one hidden main window showing the
// embedded web content, a bridge from the page to the program, the tray,
// notifications, start at login, the URL-scheme registration, a single
// running instance and the final exit. Interface here; the GTK/WebKit
// implementation in gtk_shell.hpp; tests use recording implementations.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/desktop_entries.hpp"

namespace zovazizor::platform {

// One file of the embedded web content.
struct ContentFile {
  std::string mime_type;
  std::string_view bytes;  // static storage
};

// What the shell is built from, fixed at build time.
struct ShellConfig {
  std::string product_name;
  std::string identifier;  // also the single-instance id
  std::string window_label;
  std::string window_title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string content_security_policy;
  // Custom URI scheme the content is served from; the page is
  // "<scheme>://app/<start_page>".
  std::string content_scheme;
  std::string start_page;
  // Path below the scheme's host (no leading "/") -> file.
  std::map<std::string, ContentFile, std::less<>> content;
  // Where the web view keeps its local storage, and its cache; both empty:
  // nothing is kept on disk.
  std::string web_data_dir;
  std::string web_cache_dir;
  // The program's icon: its name in the icon theme and its SVG drawing,
  // which the shell installs in the user's icon theme folder and sets as the
  // default window icon; the tray shows it by name.
  std::string icon_name;
  std::string_view icon_svg;
  // "major.minor.micro", as told to a WebDriver session.
  std::string version;
};

// The answer to one call of the page: success carries JSON text, failure one
// sentence that the page shows as it is.
struct InvokeReply {
  bool ok = true;
  std::string text;
  friend bool operator==(const InvokeReply&, const InvokeReply&) = default;
};
using ReplyFn = std::function<void(InvokeReply)>;

struct TrayItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
  // The item a secondary activation of the icon (the nearest thing to a
  // left click an indicator has) chooses.
  std::string activate_item;
  std::function<void(const std::string& item_id)> on_menu;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // True when the window labelled "main" exists. Its web view (and with it
  // WebKit's processes) is made only when needed: see create_web_view.
  virtual bool has_main_window() = 0;
  // Show, unminimize and focus the main window, in this order, each failure
  // ignored; the web view is made first when there is none. Any thread:
  // forwarded to the main thread.
  virtual void show_main_window() = 0;
  // Hides the main window; a missing window is ignored. Any thread.
  virtual void hide_main_window() = 0;
  virtual bool main_window_visible() = 0;

  // Whether the web view exists (the page runs); any thread.
  virtual bool has_web_view() = 0;
  // Makes the web view and loads the page unless it exists, leaving the
  // window as it is. Any thread.
  virtual void create_web_view() = 0;
  // Lets the web view and its page go while the window is hidden, giving
  // back WebKit's processes; the page's local storage stays on disk. Does
  // nothing while the window is shown. Any thread.
  virtual void release_web_view() = 0;

  // Lets a WebDriver session (WebKit's automation) drive the window: only
  // for a start the driver made. The view is then made for automation and
  // kept while hidden, as the session holds it. Call before the window is
  // first shown; main thread.
  virtual void allow_automation() = 0;

  // Opens an address with the desktop's default handler (the browser for web
  // addresses). Any thread: the opening happens on the main thread and `done`
  // gets its outcome there, at once when called from the main thread.
  virtual void open_uri(std::string uri, std::function<void(Status)> done) = 0;

  virtual Status build_tray(const TraySpec& spec) = 0;
  virtual void set_tray_tooltip(std::string_view text) = 0;

  virtual Status show_notification(std::string_view title, std::string_view body) = 0;
  virtual Autostart& autostart() = 0;
  virtual Status register_url_scheme(std::string_view scheme) = 0;

  // The deep-link event: listeners get each batch of URLs emitted.
  virtual void listen_deep_links(std::function<void(std::vector<std::string>)> listener) = 0;
  virtual void emit_deep_links(std::vector<std::string> urls) = 0;

  // Ends the event loop; the final exit event follows, then the process
  // ends with `code`. Any thread.
  virtual void request_exit(int code) = 0;
};

// The program's hooks into the shell.
struct ShellHooks {
  // Runs once on the main thread after the hidden main window exists and
  // before the event loop; an error stops the start.
  std::function<Status(WindowShell&, std::vector<std::string> args)> setup;
  // A call from the page: command name, arguments as JSON text, and the
  // reply, which may be given later from any thread (exactly once). False
  // when the command is unknown; the shell then refuses it itself.
  std::function<bool(std::string command, std::string args_json, ReplyFn reply)> invoke;
  // Runs in the first instance when the program is launched again.
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
  // The final exit event, on the main thread, before the process ends.
  std::function<void()> on_exit;
};

}  // namespace zovazizor::platform
