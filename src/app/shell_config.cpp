#include "app/shell_config.hpp"

#include "app/embedded_content.hpp"
#include "app/program.hpp"
#include "platform/paths.hpp"

namespace zovazizor::app {

namespace {

std::string mime_for(std::string_view path) {
  struct Kind {
    std::string_view ext;
    const char* mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
      {".json", "application/json"},
  };
  for (const auto& k : kKinds) {
    if (path.ends_with(k.ext)) return k.mime;
  }
  return "application/octet-stream";
}

}  // namespace

platform::ShellConfig build_shell_config() {
  platform::ShellConfig c;
  c.product_name = kProductName;
  c.identifier = kIdentifier;
  c.window_label = kMainWindowLabel;
  c.window_title = kProductName;
  c.version = std::string(state::kVersion);
  c.width = 480;
  c.height = 760;
  c.min_width = 380;
  c.min_height = 520;
  // The bridge is a script message handler, not a network channel, so the
  // page needs no connection of any kind.
  c.content_security_policy = kContentSecurityPolicy;
  c.content_scheme = "zovazizor";
  c.start_page = "index.html";
  for (const auto& [path, bytes] : embedded_files()) {
    c.content.emplace(std::string(path), platform::ContentFile{mime_for(path), bytes});
  }
  c.icon_name = kIdentifier;
  for (const auto& [path, bytes] : icon_files()) {
    if (path == std::string(kIdentifier) + ".svg") c.icon_svg = bytes;
  }
  // Without a home the start stops at its first step; the web view then keeps
  // nothing on disk.
  if (auto dir = platform::data_dir()) c.web_data_dir = (*dir / "webview").string();
  if (auto dir = platform::cache_dir()) c.web_cache_dir = (*dir / "webview").string();
  return c;
}

}  // namespace zovazizor::app
