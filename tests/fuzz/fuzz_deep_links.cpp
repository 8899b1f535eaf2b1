// Any bytes as the links a launch hands over (split at NUL bytes, the way
// the command line arrives as separate arguments): the scheme test, and the
// pick of the link that names an app, with its cleaned name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_text.hpp"
#include "state/deep_links.hpp"

using namespace zovazizor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return -1;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> links;
  for (std::size_t at = 0; at <= bytes.size();) {
    const std::size_t end = std::min(bytes.find('\0', at), bytes.size());
    links.emplace_back(bytes.substr(at, end - at));
    (void)state::is_deep_link(links.back());
    at = end + 1;
  }
  const auto picked = state::pick_deep_link(links);
  if (picked) {
    // What a link names is shown and stored: a usable id, a name in bounds.
    if (picked->appId.empty() || picked->appId.size() > state::kMaxAppIdBytes) std::abort();
    if (!text::is_valid_utf8(picked->name)) std::abort();
    if (text::split_chars(picked->name).size() > state::kMaxAppNameChars) std::abort();
  }
  return 0;
}
