// tray-watcher: a stand-in for the desktop's tray host on the session bus.
// Owns org.kde.StatusNotifierWatcher, prints "ready" once it does, and for
// each item that registers prints "item BUS-NAME OBJECT-PATH" (standard
// output, one line each). Ends when standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::vector<std::string> items;

void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface,
             const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer) {
  const gchar* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // The argument is the item's object path or its bus name.
    const bool is_path = arg[0] == '/';
    const std::string name = is_path ? sender : arg;
    const std::string object = is_path ? arg : "/StatusNotifierItem";
    items.push_back(name + object);
    std::printf("item %s %s\n", name.c_str(), object.c_str());
    std::fflush(stdout);
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", items.back().c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                 GError**, gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "?");
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                         &kVtable, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "could not export the watcher: %s\n", error ? error->message : "?");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer l) {
        std::fprintf(stderr, "the watcher's name was taken or lost\n");
        g_main_loop_quit(static_cast<GMainLoop*>(l));
      },
      loop, nullptr);
  // Standard input closing ends the watcher.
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
