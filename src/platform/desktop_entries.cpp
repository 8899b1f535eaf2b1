/*
 * Builds desktop-entry files as text and writes them under the user's config and data folders.
 * Command lines are escaped in two layers: desktop_exec_arg quotes the program path for the Exec
 * rules, then escape_value escapes the whole line as a key-file string. Reading goes through
 * GLib's GKeyFile, whose objects and errors are freed by hand on each path. The autostart switch
 * keeps no state in memory: the entry on disk is the setting.
 */
#include "platform/desktop_entries.hpp"

#include <glib.h>

#include <cstdlib>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "platform/paths.hpp"

namespace zovazizor::platform {

namespace fs = std::filesystem;

namespace {

// An empty HOME counts as unset; GLib is asked then.
fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return fs::path(g_get_home_dir());
}

// A relative value is ignored like an empty one: XDG_CONFIG_HOME=conf still gives ~/.config.
fs::path xdg_dir(const char* var, const fs::path& fallback) {
  if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return v;
  return fallback;
}

std::string entry_file_name() {
  return std::string(kAppId) + ".desktop";
}

Status save_text(const fs::path& target, std::string_view text) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail_file_io(ec, "creating " + target.parent_path().string());
  return save_file_atomically(target, text);
}

// A desktop-entry string value: backslash, line breaks and tabs escaped so
// that a value can never start a new key.
std::string escape_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

fs::path config_home() {
  return xdg_dir("XDG_CONFIG_HOME", home() / ".config");
}
fs::path data_home() {
  return xdg_dir("XDG_DATA_HOME", home() / ".local" / "share");
}

std::string desktop_exec_arg(std::string_view arg) {
  // Inside double quotes the Exec rules need ", `, $ and \ escaped with a
  // backslash; "%" is a field code anywhere and is written "%%". The string
  // escaping of the value (escape_value) applies on top of that.
  std::string quoted = "\"";
  for (char c : arg) {
    // For the path /opt/a$b this gives "/opt/a\$b", and escape_value then doubles the backslash in
    // the file; the reader undoes the two layers in reverse.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

XdgAutostart::XdgAutostart(fs::path config_dir, fs::path exe)
    : entry_(config_dir / "autostart" / entry_file_name()), exe_(std::move(exe)) {}

// A missing entry is a plain "off", but one that cannot be parsed is an error, so the caller can
// tell the two apart.
Result<bool> XdgAutostart::is_enabled() {
  std::error_code ec;
  if (!fs::exists(entry_, ec)) {
    if (ec) return fail_file_io(ec, "looking for " + entry_.string());
    return false;
  }
  GKeyFile* kf = g_key_file_new();
  GError* err = nullptr;
  const bool loaded = g_key_file_load_from_file(kf, entry_.c_str(), G_KEY_FILE_NONE, &err);
  bool hidden = false;
  std::string problem;
  if (loaded) {
    // A missing or malformed Hidden key reads as false here, which leaves the entry enabled.
    hidden = g_key_file_get_boolean(kf, "Desktop Entry", "Hidden", nullptr);
  } else {
    problem = err ? err->message : "unreadable";
  }
  if (err) g_error_free(err);
  g_key_file_free(kf);
  if (!loaded) return fail_msg("reading " + entry_.string() + ": " + problem);
  return !hidden;
}

Status XdgAutostart::enable() {
  // The switch is appended after the quoting, so it stays an argument of its own. The whole entry
  // is rewritten, which also drops an earlier Hidden=true.
  const std::string text = "[Desktop Entry]\nType=Application\nName=Tolvo Zovazedez\nExec=" +
                           escape_value(desktop_exec_arg(exe_.string()) + " --minimized") +
                           "\nIcon=" + kAppId +
                           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return with_context(save_text(entry_, text), "writing the start-at-login entry");
}

Status XdgAutostart::disable() {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  fs::remove(entry_, ec);
  if (ec) return fail_file_io(ec, "removing " + entry_.string());
  return {};
}

Status register_url_scheme(std::string_view scheme, const fs::path& exe, const fs::path& data_dir,
                           const fs::path& config_dir) {
  if (exe.empty()) return fail_msg("the program's own path is unknown");
  const std::string mime = "x-scheme-handler/" + std::string(scheme);
  // The %u stands outside the quoted path, so its percent sign is not doubled and the desktop
  // replaces it with the URL.
  const std::string text =
      "[Desktop Entry]\nType=Application\nName=Tolvo Zovazedez\nNoDisplay=true\nExec=" +
      escape_value(desktop_exec_arg(exe.string()) + " %u") + "\nIcon=" + kAppId +
      "\nTerminal=false\nMimeType=" + mime + ";\n";
  // The entry is written before the list below names it as the default.
  ZV_TRY(save_text(data_dir / "applications" / entry_file_name(), text));

  const fs::path list = config_dir / "mimeapps.list";
  GKeyFile* kf = g_key_file_new();
  GError* err = nullptr;
  std::error_code ec;
  // With no list yet, the key file stays empty and the save at the end creates one. The flags keep
  // comments and translated keys through the rewrite.
  if (fs::exists(list, ec) &&
      !g_key_file_load_from_file(
          kf, list.c_str(), GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
          &err)) {
    std::string message = err ? err->message : "unreadable";
    if (err) g_error_free(err);
    g_key_file_free(kf);
    // Overwriting a file we cannot parse would lose the person's other
    // choices of default programs.
    return fail_msg("reading " + list.string() + ": " + message);
  }
  // Replaces only this scheme's default; running it again gives the same key.
  g_key_file_set_string(kf, "Default Applications", mime.c_str(), entry_file_name().c_str());
  gsize length = 0;
  gchar* data = g_key_file_to_data(kf, &length, nullptr);
  // Copied with its length, so GLib's buffer and the key file can both be freed before the save.
  std::string bytes(data, length);
  g_free(data);
  g_key_file_free(kf);
  return save_text(list, bytes);
}

}  // namespace zovazizor::platform
