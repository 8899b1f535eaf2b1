// Links with the program's own URL scheme, "tolvo-companion", that name a
// Tolvo app to open.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zovazizor::state {

class AppState;

// The scheme name followed by ":".
inline constexpr std::string_view kDeepLinkPrefix = "tolvo-companion:";
inline constexpr std::size_t kMaxAppIdBytes = 64;
inline constexpr std::size_t kMaxAppNameChars = 80;

// True when the text begins with "tolvo-companion:", ASCII letters compared
// without regard to case.
bool is_deep_link(std::string_view text);

struct DeepLinkTarget {
  std::string appId;
  std::string name;
  friend bool operator==(const DeepLinkTarget&, const DeepLinkTarget&) = default;
};

// The first link that passes the prefix test, parses as a URL and carries a
// usable app id (the last "app" pair; 1 to 64 ASCII letters, digits, "-" or
// "_"), with its cleaned name (the last "name" pair), or none.
std::optional<DeepLinkTarget> pick_deep_link(std::span<const std::string> links);

// Shows the main window when any link passes the prefix test, then stores
// the winning link's open request (replacing a pending one). A null state
// (the shell has none yet) drops the request.
void handle_deep_links(AppState* state, std::span<const std::string> links,
                       const std::function<void()>& show_main_window);

}  // namespace zovazizor::state
