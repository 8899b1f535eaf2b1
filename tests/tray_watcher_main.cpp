// tray-watcher: a stand-in for the desktop's tray host on the session bus.
// Owns org.kde.StatusNotifierWatcher, prints "ready" once it does, and for
// each item that registers prints "item BUS-NAME OBJECT-PATH" (standard
// output, one line each). Ends when standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "session_bus_stand_in.hpp"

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
  return zovazizor::testing::serve_on_session_bus(
      kXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kVtable, "watcher");
}
