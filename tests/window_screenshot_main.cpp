// window-screenshot OUT.png: saves the whole X screen as a PNG (for the
// window test's artefact).
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "usage: window-screenshot OUT.png (needs a display)\n");
    return 2;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (!shot) return 1;
  GError* err = nullptr;
  const bool saved = gdk_pixbuf_save(shot, argv[1], "png", &err, nullptr);
  if (!saved) std::fprintf(stderr, "%s\n", err ? err->message : "could not save");
  if (err) g_error_free(err);
  g_object_unref(shot);
  return saved ? 0 : 1;
}
