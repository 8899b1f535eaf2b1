/*
 * Checks the desktop entries written for starting at login and for opening the program's URL
 * scheme, using temporary folders in place of the person's own. exec_argv turns an entry's Exec
 * line back into an argument list, so the cases compare what a launcher would run and not how the
 * line was escaped. The autostart case takes one entry through on, off and edited by hand; the
 * scheme cases look at both the entry and mimeapps.list.
 */
#include "platform/desktop_entries.hpp"

#include <glib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::slurp;
using testing::spit;

// The Exec line as a launcher reads it back: the key file's string value,
// the field codes expanded, then the quoting rules (which are the shell's
// double-quote rules) applied by GLib's parser.
std::vector<std::string> exec_argv(const fs::path& entry, const char* uri = nullptr) {
  GKeyFile* kf = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  // Reading the value as a string undoes the key file's own escapes first: a doubled backslash in
  // the file is a single one here, before any quoting is looked at.
  gchar* raw = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(kf);
  EXPECT_NE(raw, nullptr);
  // EXPECT_NE does not end the function, and a std::string must not be built from null.
  if (!raw) return {};
  std::string exec = raw;
  g_free(raw);
  // The field codes as the launcher expands them: %u the URL, %% a "%".
  std::string expanded;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    // A "%" is taken together with the character after it: "100%%" gives "100%", and "%u" gives
    // the URL, or nothing without one. A lone "%" at the very end is kept as it is.
    if (exec[i] == '%' && i + 1 < exec.size()) {
      if (exec[i + 1] == 'u' && uri) expanded += uri;
      if (exec[i + 1] == '%') expanded += '%';
      // Steps over the code's second character; otherwise "%%u" would give "%" and then the URL
      // instead of a literal "%u".
      ++i;
    } else {
      expanded += exec[i];
    }
  }
  exec = expanded;
  gint argc = 0;
  gchar** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) << exec;
  // Copies the strings before they are freed. After a failed parse argc is still 0 and argv null,
  // so the list is empty.
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

void make_program(const fs::path& p) {
  fs::create_directories(p.parent_path());
  spit(p, "#!/bin/sh\n");
  fs::permissions(p, fs::perms::owner_all);
}

TEST(DesktopEntries, ExecArgumentsSurviveOddPaths) {
  testing::TempDir dir;
  // The second path strains each layer: spaces would split it, quotes, "$", backquotes and the
  // backslash are special inside double quotes, and "%" starts a field code.
  const std::string odd[] = {(dir / "tolvo-zovazedez").string(),
                             (dir / "a b" / "My \"Apps\"" / "$HOME `x` 100% \\ tolvo").string()};
  for (const auto& exe : odd) {
    // The desktop only reads entries whose program exists.
    make_program(exe);
    XdgAutostart a(dir / "config", exe);
    ASSERT_TRUE(a.enable());
    EXPECT_THAT(exec_argv(a.entry_path()), ElementsAre(exe, "--minimized")) << exe;
  }
}

TEST(DesktopEntries, AutostartSwitchesOnAndOffIdempotently) {
  testing::TempDir dir;
  XdgAutostart a(dir / "config", "/usr/bin/tolvo-zovazedez");
  EXPECT_EQ(a.entry_path(), dir / "config" / "autostart" / "one.tolvo.zovazizor.desktop");
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.disable());  // nothing to remove is fine
  ASSERT_TRUE(a.enable());
  const auto first = slurp(a.entry_path());
  EXPECT_THAT(first, ::testing::HasSubstr("\nIcon=one.tolvo.zovazizor\n"));
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(slurp(a.entry_path()), first);
  EXPECT_EQ(a.is_enabled(), true);
  ASSERT_TRUE(a.disable());
  EXPECT_EQ(a.is_enabled(), false);

  // The person switched it off in the desktop's settings.
  spit(a.entry_path(), first + "Hidden=true\n");
  // The entry file is still there, so its presence alone is not enough: Hidden=true has to read as
  // off.
  EXPECT_EQ(a.is_enabled(), false);
  spit(a.entry_path(), "not a desktop entry");
  EXPECT_FALSE(a.is_enabled());
}

TEST(DesktopEntries, SchemeHandlerBecomesTheDefaultAndKeepsOtherChoices) {
  testing::TempDir dir;
  fs::create_directories(dir / "config");
  spit(dir / "config" / "mimeapps.list",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop\n[Added Associations]\n"
       "image/png=eog.desktop;\n");
  const auto exe = dir / "t z" / "tolvo";
  make_program(exe);
  ASSERT_TRUE(register_url_scheme("tolvo-companion", exe, dir / "data", dir / "config"));
  const auto entry = dir / "data" / "applications" / "one.tolvo.zovazizor.desktop";
  EXPECT_THAT(exec_argv(entry, "tolvo-companion://open?app=1"),
              ElementsAre(exe.string(), "tolvo-companion://open?app=1"));
  EXPECT_THAT(slurp(entry), ::testing::HasSubstr("MimeType=x-scheme-handler/tolvo-companion;\n"));
  EXPECT_THAT(slurp(entry), ::testing::HasSubstr("\nIcon=one.tolvo.zovazizor\n"));

  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, (dir / "config" / "mimeapps.list").c_str(),
                                        G_KEY_FILE_NONE, nullptr));
  auto get = [&](const char* group, const char* key) {
    gchar* v = g_key_file_get_string(kf, group, key, nullptr);
    std::string s = v ? v : "";
    g_free(v);
    return s;
  };
  EXPECT_EQ(get("Default Applications", "x-scheme-handler/tolvo-companion"),
            "one.tolvo.zovazizor.desktop");
  EXPECT_EQ(get("Default Applications", "text/html"), "firefox.desktop");
  EXPECT_EQ(get("Added Associations", "image/png"), "eog.desktop;");
  g_key_file_free(kf);

  // Again: the same result.
  const auto before = slurp(dir / "config" / "mimeapps.list");
  // Comparing the whole file shows that a second registration neither adds a duplicate line nor
  // reorders the person's own.
  ASSERT_TRUE(register_url_scheme("tolvo-companion", exe, dir / "data", dir / "config"));
  EXPECT_EQ(slurp(dir / "config" / "mimeapps.list"), before);
}

TEST(DesktopEntries, AnUnreadableDefaultsListIsLeftAlone) {
  testing::TempDir dir;
  fs::create_directories(dir / "config");
  spit(dir / "config" / "mimeapps.list", "\xff\xfe garbage without group\n");
  // Writing a fresh list over one that cannot be parsed would lose the choices in it, so the call
  // fails and the bytes stay.
  EXPECT_FALSE(register_url_scheme("tolvo-companion", "/opt/tolvo", dir / "data", dir / "config"));
  EXPECT_EQ(slurp(dir / "config" / "mimeapps.list"), "\xff\xfe garbage without group\n");
  EXPECT_FALSE(register_url_scheme("tolvo-companion", "", dir / "data", dir / "config"));
}

}  // namespace
}  // namespace zovazizor::platform
