// fake-notifications: a stand-in for the desktop's notification service on
// the session bus, as the notification specification has it. Owns
// org.freedesktop.Notifications, prints "ready" once it does, and for each
// notification shown prints one line "notify JSON" with its "app", "summary"
// and "body" (standard output). Ends when standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

guint32 last_id = 0;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer) {
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(ssss)", "fake-notifications", "test", "1", "1.2"));
  } else if (g_strcmp0(method, "Notify") == 0) {
    const gchar* app = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    guint32 replaces = 0;
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    const nlohmann::json line{{"app", app}, {"summary", summary}, {"body", body}};
    std::printf("notify %s\n",
                line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(call,
                                          g_variant_new("(u)", replaces ? replaces : ++last_id));
  } else {
    g_dbus_method_invocation_return_value(call, nullptr);
  }
}

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "?");
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  if (!g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                         &kVtable, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "could not export the service: %s\n", error ? error->message : "?");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer l) {
        std::fprintf(stderr, "the service's name was taken or lost\n");
        g_main_loop_quit(static_cast<GMainLoop*>(l));
      },
      loop, nullptr);
  // Standard input closing ends the service.
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(
      in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel* ch, GIOCondition, gpointer l) -> gboolean {
        gchar buf[256];
        gsize n = 0;
        const GIOStatus st = g_io_channel_read_chars(ch, buf, sizeof buf, &n, nullptr);
        if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      loop);
  g_main_loop_run(loop);
  g_io_channel_unref(in);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return 0;
}
