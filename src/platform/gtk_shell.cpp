#include "platform/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/log.hpp"
#include "platform/desktop_entries.hpp"

namespace zovazizor::platform {

namespace {

std::filesystem::path own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

spdlog::level::level_enum glib_level(GLogLevelFlags level) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return spdlog::level::err;
  if (level & G_LOG_LEVEL_WARNING) return spdlog::level::warn;
  if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return spdlog::level::info;
  return spdlog::level::debug;
}

GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                             gpointer) {
  std::string_view domain = "glib";
  std::string message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].value == nullptr) continue;
    const auto* value = static_cast<const char*>(fields[i].value);
    const std::size_t length =
        fields[i].length < 0 ? std::strlen(value) : static_cast<std::size_t>(fields[i].length);
    if (key == "GLIB_DOMAIN") {
      domain = std::string_view(value, length);
    } else if (key == "MESSAGE") {
      message.assign(value, length);
    }
  }
  log::module(domain)->log(glib_level(level), "{}", message);
  return G_LOG_WRITER_HANDLED;
}

// The drawing at one size, none when it cannot be drawn.
GdkPixbuf* draw_icon(std::string_view svg, int size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (!loader) return nullptr;
  gdk_pixbuf_loader_set_size(loader, size, size);
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()),
                                               svg.size(), nullptr) != 0;
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != 0;
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// Puts the icon where icon themes look for the user's own icons, so that the
// tray's host (another process) finds it by name; rewritten only when it
// differs.
Status install_theme_icon(const std::string& name, std::string_view svg) {
  const auto folder = data_home() / "icons" / "hicolor" / "scalable" / "apps";
  const auto target = folder / (name + ".svg");
  if (auto old = read_file(target); old && *old == svg) return {};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail_file_io(ec, "creating " + folder.string());
  return save_file_atomically(target, svg);
}

// Whether a status-notifier watcher (the desktop's tray host) is on the
// session bus: without one an indicator shows nowhere.
Status check_tray_host() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error && error->message ? error->message : "unknown";
    if (error) g_error_free(error);
    return fail_msg("the session bus could not be reached: " + why);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string why = error && error->message ? error->message : "unknown";
    if (error) g_error_free(error);
    return fail_msg("the session bus did not answer: " + why);
  }
  gboolean present = FALSE;
  g_variant_get(reply, "(b)", &present);
  g_variant_unref(reply);
  if (!present)
    return fail_msg(
        "no status-notifier host runs on this desktop (org.kde.StatusNotifierWatcher is not on "
        "the session bus); on GNOME, turn on the AppIndicator extension");
  return {};
}

}  // namespace

bool display_available() {
  return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY");
}

void route_glib_log() {
  // GLib allows the writer to be set only once per process.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(glib_writer, nullptr, nullptr); });
}

struct GtkShell::Impl {
  ShellConfig config;
  ShellHooks hooks;
  GtkShell* outer = nullptr;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;  // main thread only
  // The content address the last let-go view was at (main thread only): a
  // new view opens there, so what the page keeps in its address (its
  // fragment) lives as long as the window, not only as long as one view.
  std::string kept_address;
  // Set when a WebDriver started the program: the one context that allows
  // automation, made at once and kept, so the driver finds it.
  WebKitWebContext* automation_context = nullptr;
  std::atomic<bool> view_alive{false};
  AppIndicator* indicator = nullptr;
  TraySpec tray;
  std::unique_ptr<XdgAutostart> autostart;
  std::vector<std::function<void(std::vector<std::string>)>> deep_link_listeners;
  std::atomic<int> exit_code{0};
  std::atomic<bool> visible{false};
  std::atomic<bool> setup_failed{false};
  std::mutex notify_mutex;
  bool notify_ready = false;

  // Runs f on the main thread: at once when called there, else queued.
  template <class F>
  void on_main(F f) {
    auto* heap = new std::function<void()>(std::move(f));
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* fn = static_cast<std::function<void()>*>(data);
          (*fn)();
          delete fn;
          return G_SOURCE_REMOVE;
        },
        heap);
  }

  void show_now() {
    if (!window) return;
    create_view();
    gtk_widget_show_all(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }

  void create_window();
  WebKitWebContext* make_context();
  void allow_automation();
  void create_view();
  void release_view();
  void install_icon();
  void serve(WebKitURISchemeRequest* request);
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
};

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->serve(request);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->receive(value, reply);
  return TRUE;
}

// The page may only move within the embedded content; anything else (a link
// to a web site, a script-made navigation) is refused here, and outside
// addresses go through the program's own link opener instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(req);
    const std::string own = impl->config.content_scheme + "://app/";
    if (uri.rfind(own, 0) == 0) return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing only hides: the program lives on in the tray until Quit.
  gtk_widget_hide(widget);
  return TRUE;
}

void on_visibility(GtkWidget* widget, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->visible = gtk_widget_get_visible(widget);
}

}  // namespace

void GtkShell::Impl::install_icon() {
  if (config.icon_svg.empty()) return;
  if (auto r = install_theme_icon(config.icon_name, config.icon_svg); !r)
    log::module("shell")->warn("could not add the program's icon to the icon theme: {}",
                               r.error().one_line());
  GList* icons = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    if (GdkPixbuf* p = draw_icon(config.icon_svg, size)) icons = g_list_append(icons, p);
  }
  if (!icons) {
    log::module("shell")->warn("the program's icon could not be drawn");
    return;
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

void GtkShell::Impl::create_window() {
  install_icon();
  window = gtk_application_window_new(app);
  gtk_widget_set_name(window, config.window_label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), config.window_title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "show", G_CALLBACK(on_visibility), this);
  g_signal_connect(window, "hide", G_CALLBACK(on_visibility), this);
}

// WebKit's own defaults suit a browser: caches sized for many pages and no
// memory limit of its own. The window shows one small local page, so its
// processes keep little and give memory back early.
namespace {

constexpr guint kWebMemoryLimitMb = 150;

WebKitMemoryPressureSettings* web_memory_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kWebMemoryLimitMb);
  // Caches are dropped from a third of the limit on, harder from half; the
  // process is never killed for its size (the page would lose what the user
  // typed).
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, 30);
  return settings;
}

}  // namespace

WebKitWebContext* GtkShell::Impl::make_context() {
  // The network process reads its settings once, before the first data
  // manager exists.
  static std::once_flag network_settings;
  std::call_once(network_settings, [] {
    WebKitMemoryPressureSettings* settings = web_memory_settings();
    webkit_website_data_manager_set_memory_pressure_settings(settings);
    webkit_memory_pressure_settings_free(settings);
  });
  WebKitWebsiteDataManager* data =
      config.web_data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new(
                "base-data-directory", config.web_data_dir.c_str(), "base-cache-directory",
                config.web_cache_dir.empty() ? nullptr : config.web_cache_dir.c_str(), nullptr);
  WebKitMemoryPressureSettings* memory = web_memory_settings();
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, config.content_scheme.c_str(), on_scheme_request,
                                         this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), config.content_scheme.c_str());
  return context;
}

void GtkShell::Impl::create_view() {
  if (view) return;
  WebKitWebContext* context =
      automation_context ? WEBKIT_WEB_CONTEXT(g_object_ref(automation_context)) : make_context();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zv", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::zv", G_CALLBACK(on_script_message),
                   this);
  // The page's one way into the program. Injected, not served, so the
  // content-security policy (no inline script) does not apply to it.
  static constexpr const char* kBridge = R"JS(
(() => {
  const post = window.webkit.messageHandlers.zv;
  const invoke = (command, args) =>
    post.postMessage({ cmd: String(command), args: args === undefined ? {} : args }).then(
      (text) => JSON.parse(text),
      (e) => { throw (typeof e === "string" ? e : (e && e.message) || String(e)); });
  Object.defineProperty(window, "zovazizor", { value: Object.freeze({ invoke }) });
})();
)JS";
  WebKitUserScript* script =
      webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", automation_context ? TRUE : FALSE, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  view_alive = true;
  const std::string start =
      kept_address.empty() ? config.content_scheme + "://app/" + config.start_page : kept_address;
  webkit_web_view_load_uri(view, start.c_str());
  log::module("shell")->info("the web view was made");
}

void GtkShell::Impl::release_view() {
  // A WebDriver session holds the view it was given.
  if (!view || automation_context || gtk_widget_get_visible(window)) return;
  const char* at = webkit_web_view_get_uri(view);
  const std::string own = config.content_scheme + "://app/";
  if (at && std::string_view(at).starts_with(own)) kept_address = at;
  // The view holds the last references to its context and data manager, so
  // WebKit's web and network processes end with it.
  gtk_widget_destroy(GTK_WIDGET(view));
  view = nullptr;
  view_alive = false;
  log::module("shell")->info("the web view was let go while the window is hidden");
}

namespace {

// "1.2.3" -> 1, 2, 3; a part that is missing or no number counts 0.
void version_numbers(std::string_view text, guint64 (&out)[3]) {
  for (auto& n : out) {
    n = 0;
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    std::from_chars(part.data(), part.data() + part.size(), n);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
}

// The session's one browsing context is the main window's view: it is shown
// (a driver acts on what is on screen) and handed over.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  impl->show_now();
  return impl->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->config.product_name.c_str());
  guint64 v[3];
  version_numbers(impl->config.version, v);
  webkit_application_info_set_version(info, v[0], v[1], v[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
  log::module("shell")->info("a WebDriver session started");
}

}  // namespace

void GtkShell::Impl::allow_automation() {
  if (automation_context) return;
  if (view) {
    // A view made before cannot be driven; this start has the order wrong.
    log::module("shell")->error("automation was asked for after the window's view was made");
    return;
  }
  automation_context = make_context();
  webkit_web_context_set_automation_allowed(automation_context, TRUE);
  g_signal_connect(automation_context, "automation-started", G_CALLBACK(on_automation_started),
                   this);
}

void GtkShell::Impl::serve(WebKitURISchemeRequest* request) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = config.start_page;
  const auto it = config.content.find(path);
  if (it == config.content.end()) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the window content");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const auto& file = it->second;
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file.bytes.data(), gssize(file.bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(file.bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, file.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              config.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::Impl::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  std::string command;
  std::string args = "{}";
  if (jsc_value_is_object(value)) {
    JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
    if (jsc_value_is_string(cmd)) {
      gchar* s = jsc_value_to_string(cmd);
      command = s;
      g_free(s);
    }
    g_object_unref(cmd);
    JSCValue* a = jsc_value_object_get_property(value, "args");
    if (!jsc_value_is_undefined(a)) {
      gchar* json = jsc_value_to_json(a, 0);
      if (json) args = json;
      g_free(json);
    }
    g_object_unref(a);
  }
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  ReplyFn respond = [this, context, reply, answered](InvokeReply r) {
    if (answered->exchange(true)) return;
    on_main([context, reply, r = std::move(r)] {
      if (r.ok) {
        JSCValue* v = jsc_value_new_string(context, r.text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, r.text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  if (!hooks.invoke) {
    respond({false, "This window command is not available."});
    return;
  }
  if (!hooks.invoke(std::move(command), std::move(args), respond))
    respond({false, "Zovazedez does not know that window command."});
}

GtkShell::GtkShell() : impl_(std::make_unique<Impl>()) {
  impl_->outer = this;
  impl_->autostart = std::make_unique<XdgAutostart>(config_home(), own_executable());
}

GtkShell::~GtkShell() {
  if (impl_->automation_context) g_object_unref(impl_->automation_context);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->app) g_object_unref(impl_->app);
}

namespace {

std::vector<std::string> to_args(gchar** argv) {
  std::vector<std::string> out;
  for (gchar** p = argv; p && *p; ++p) out.emplace_back(*p);
  return out;
}

int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  auto args = to_args(argv);
  g_strfreev(argv);
  if (g_application_command_line_get_is_remote(cl)) {
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    if (impl->hooks.on_second_instance) impl->hooks.on_second_instance(args, cwd ? cwd : "");
    return 0;
  }
  // The first instance's own command line: the window exists (startup made
  // it), so this is where the program sets itself up.
  if (impl->hooks.setup) {
    auto r = impl->hooks.setup(*impl->outer, std::move(args));
    if (!r) {
      std::fprintf(stderr, "Tolvo Zovazedez could not start: %s\n", r.error().one_line().c_str());
      std::fflush(stderr);
      impl->setup_failed = true;
      impl->exit_code = 101;
      g_application_quit(G_APPLICATION(impl->app));
      return 101;
    }
  }
  return 0;
}

void on_startup(GApplication*, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->create_window();
}

void on_action(GSimpleAction* action, GVariant*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const std::string id = g_action_get_name(G_ACTION(action));
  if (impl->tray.on_menu) impl->tray.on_menu(id);
}

// A tray menu belongs to no window of the application, so "app." action
// names do not resolve inside it: the entries would go to the tray host
// disabled and clicks on them would do nothing. Each entry runs its action.
void on_menu_item(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zv-action"));
  if (id) g_action_group_activate_action(G_ACTION_GROUP(impl->app), id, nullptr);
}

}  // namespace

int GtkShell::run(int argc, char** argv, ShellConfig config, ShellHooks hooks) {
  if (!display_available()) {
    std::fprintf(stderr,
                 "Tolvo Zovazedez could not start: no display was found (neither DISPLAY nor "
                 "WAYLAND_DISPLAY is set)\n");
    return 101;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Tolvo Zovazedez could not start: the display could not be opened\n");
    return 101;
  }
  impl_->config = std::move(config);
  impl_->hooks = std::move(hooks);
  g_set_application_name(impl_->config.product_name.c_str());
  impl_->app =
      gtk_application_new(impl_->config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(on_startup), impl_.get());
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(on_command_line), impl_.get());
  const int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  if (impl_->setup_failed) return 101;
  // Only the first instance reaches its final exit event; a second launch
  // ends with the first instance's answer.
  if (impl_->window) {
    if (impl_->hooks.on_exit) impl_->hooks.on_exit();
    return impl_->exit_code;
  }
  return status;
}

bool GtkShell::has_main_window() {
  return impl_->window != nullptr;
}

bool GtkShell::has_web_view() {
  return impl_->view_alive;
}

void GtkShell::create_web_view() {
  impl_->on_main([impl = impl_.get()] {
    if (impl->window) impl->create_view();
  });
}

void GtkShell::allow_automation() {
  impl_->on_main([impl = impl_.get()] { impl->allow_automation(); });
}

void GtkShell::release_web_view() {
  impl_->on_main([impl = impl_.get()] { impl->release_view(); });
}

void GtkShell::show_main_window() {
  impl_->on_main([impl = impl_.get()] { impl->show_now(); });
}

void GtkShell::hide_main_window() {
  impl_->on_main([impl = impl_.get()] {
    if (impl->window) gtk_widget_hide(impl->window);
  });
}

void GtkShell::open_uri(std::string uri, std::function<void(Status)> done) {
  impl_->on_main([uri = std::move(uri), done = std::move(done)] {
    // Windows' settings pages and macOS's have nothing to open here.
    if (uri.starts_with("ms-settings:") || uri.starts_with("x-apple")) {
      return done(fail_msg("this desktop has nothing that opens " + uri));
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string why = error && error->message ? error->message : "no handler";
      if (error) g_error_free(error);
      return done(fail_msg("opening " + uri + ": " + why));
    }
    done({});
  });
}

bool GtkShell::main_window_visible() {
  return impl_->visible;
}

Status GtkShell::build_tray(const TraySpec& spec) {
  if (impl_->indicator) return fail_msg("the tray icon exists already");
  impl_->tray = spec;
  // The menu items are also the application's actions, so the desktop (and
  // a test driving the program over D-Bus) reaches the same handlers.
  for (const auto& item : spec.items) {
    GSimpleAction* action = g_simple_action_new(item.id.c_str(), nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(on_action), impl_.get());
    g_action_map_add_action(G_ACTION_MAP(impl_->app), G_ACTION(action));
    g_object_unref(action);
  }
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* activate = nullptr;
  for (const auto& item : spec.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(mi), "zv-action", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(on_menu_item), impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    if (item.id == spec.activate_item) activate = mi;
  }
  gtk_widget_show_all(menu);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  impl_->indicator = app_indicator_new(spec.id.c_str(), impl_->config.icon_name.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(impl_->indicator, spec.tooltip.c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  if (activate) app_indicator_set_secondary_activate_target(impl_->indicator, activate);
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  // The indicator stays: it shows up by itself if a host starts later. But a
  // desktop without one has no tray and no Quit, which must not go unsaid.
  return check_tray_host();
}

void GtkShell::set_tray_tooltip(std::string_view text) {
  impl_->on_main([impl = impl_.get(), t = std::string(text)] {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (impl->indicator) app_indicator_set_title(impl->indicator, t.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  });
}

Status GtkShell::show_notification(std::string_view title, std::string_view body) {
  std::lock_guard lock(impl_->notify_mutex);
  if (!impl_->notify_ready) {
    if (!notify_init(impl_->config.product_name.c_str())) {
      return fail_msg("the notification service could not be reached");
    }
    impl_->notify_ready = true;
  }
  const std::string t(title), b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  GError* err = nullptr;
  const bool shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!shown) {
    std::string message = err ? err->message : "unknown failure";
    if (err) g_error_free(err);
    return fail_msg(message);
  }
  return {};
}

Autostart& GtkShell::autostart() {
  return *impl_->autostart;
}

Status GtkShell::register_url_scheme(std::string_view scheme) {
  return platform::register_url_scheme(scheme, own_executable(), data_home(), config_home());
}

void GtkShell::listen_deep_links(std::function<void(std::vector<std::string>)> listener) {
  impl_->deep_link_listeners.push_back(std::move(listener));
}

void GtkShell::emit_deep_links(std::vector<std::string> urls) {
  impl_->on_main([impl = impl_.get(), urls = std::move(urls)] {
    for (auto& l : impl->deep_link_listeners) l(urls);
  });
}

void GtkShell::request_exit(int code) {
  impl_->exit_code = code;
  impl_->on_main([impl = impl_.get()] { g_application_quit(G_APPLICATION(impl->app)); });
}

}  // namespace zovazizor::platform
