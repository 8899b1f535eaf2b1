// A desktop service's stand-in on the session bus: exports one object,
// owns the service's name, prints "ready" once it does, and serves until
// standard input closes (or the name is taken or lost).
#pragma once

#include <gio/gio.h>

#include <cstdio>

namespace zovazizor::testing {

// Blocks the calling thread until the loop ends. Returns 1 if the bus or the export fails, and 0
// after the loop ends, name loss included, so only stderr tells that case apart.
inline int serve_on_session_bus(const char* xml, const char* path, const char* name,
                                const GDBusInterfaceVTable& vtable, const char* what) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "?");
    return 1;
  }
  // The XML must parse and describe at least one interface, since the first one is read unchecked.
  // Further interfaces in it are not exported.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (!g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable, nullptr, nullptr,
                                         &error)) {
    std::fprintf(stderr, "could not export the %s: %s\n", what, error ? error->message : "?");
    return 1;
  }
  // The callbacks are captureless lambdas, as C function pointers require, so their state travels
  // through this struct. It may live on the stack because the loop runs inside this function.
  struct Run {
    GMainLoop* loop;
    const char* what;
  } run{g_main_loop_new(nullptr, FALSE), what};
  // Asked for only after the object is exported, so a client that sees the name can call at once.
  g_bus_own_name_on_connection(
      bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        // Output to a pipe is block-buffered, so without the flush a waiting parent would not see
        // the line.
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer r) {
        std::fprintf(stderr, "the %s's name was taken or lost\n", static_cast<Run*>(r)->what);
        g_main_loop_quit(static_cast<Run*>(r)->loop);
      },
      &run, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(
      in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel* ch, GIOCondition, gpointer l) -> gboolean {
        gchar buf[256];
        gsize n = 0;
        // The bytes are thrown away; only the status matters, and ordinary input keeps the watch
        // alive.
        const GIOStatus st = g_io_channel_read_chars(ch, buf, sizeof buf, &n, nullptr);
        if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      run.loop);
  g_main_loop_run(run.loop);
  g_io_channel_unref(in);
  g_main_loop_unref(run.loop);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return 0;
}

}  // namespace zovazizor::testing
