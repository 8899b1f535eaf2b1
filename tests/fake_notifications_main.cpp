// fake-notifications: a stand-in for the desktop's notification service on
// the session bus, speaking the freedesktop.org notification protocol. Owns
// org.freedesktop.Notifications, prints "ready" once it does, and for each
// notification shown prints one line "notify JSON" with its "app", "summary"
// and "body" (standard output). Ends when standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "session_bus_stand_in.hpp"

namespace {

// The argument order here is what on_call counts on: it fetches Notify's inputs by index and
// builds each reply with the "out" types, so a signature changed here must be changed there too.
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

// The id given out most recently. It is raised before use, so the first notification gets 1, and 0
// stays free to mean "replaces nothing".
guint32 last_id = 0;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer) {
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    // The "^as" format reads up to the null entry, so it must stay last.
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
    // "&s" borrows the text from params without copying, so these pointers must be used before the
    // reply, which gives up the invocation that holds params. Index 2, the icon, is skipped.
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    const nlohmann::json line{{"app", app}, {"summary", summary}, {"body", body}};
    // An indent of -1 and JSON's escaping of newlines keep a notification with a multi-line body
    // on one line. Invalid UTF-8 is replaced, where the default handler would throw.
    std::printf("notify %s\n",
                line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    // Standard output into a pipe is block-buffered. Flushed before the reply, the line is already
    // out when the caller gets its id.
    std::fflush(stdout);
    // A replacement keeps its id: calls replacing 0, 1 and 0 are answered 1, 1 and 2.
    g_dbus_method_invocation_return_value(call,
                                          g_variant_new("(u)", replaces ? replaces : ++last_id));
  } else {
    // Of the methods in kXml only CloseNotification comes here. It returns nothing, and null
    // stands for the empty tuple.
    g_dbus_method_invocation_return_value(call, nullptr);
  }
}

// No property getter or setter is needed, as kXml declares no properties.
const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main() {
  return zovazizor::testing::serve_on_session_bus(
      kXml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", kVtable, "service");
}
