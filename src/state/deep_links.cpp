#include "state/deep_links.hpp"

#include <algorithm>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>

#include "base/unicode_text.hpp"
#include "state/app_state.hpp"

namespace zovazizor::state {

using text::first_chars;
using text::is_valid_utf8;
using text::split_chars;
using text::to_lower;
using text::trim;

namespace {

char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool is_app_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxAppIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// C0 controls (below 32), DEL and the C1 controls (127 to 159).
bool is_control(std::string_view ch) {
  const auto b0 = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return b0 < 32 || b0 == 127;
  return ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

std::string clean_name(std::string_view raw) {
  const std::string text = text::replace_invalid_utf8(raw);
  std::string kept;
  std::size_t count = 0;
  for (auto ch : split_chars(text)) {
    if (count == kMaxAppNameChars) break;
    if (is_control(ch)) continue;
    kept += ch;
    ++count;
  }
  return std::string(trim(kept));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Browsers hand links on as the URL standard reads them, which takes raw
// spaces, letters beyond ASCII, "|", "\"" and a "%" without two hex digits in
// the query; the strict parser below refuses all of them. Escape them the
// way that standard does before parsing, so the decoded pairs come out the
// same. The fragment is not read, so it is dropped.
std::string as_strict_uri(std::string_view link) {
  // Control characters and spaces around the link go, tabs and line breaks
  // inside it too.
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!link.empty() && c0_or_space(link.front())) link.remove_prefix(1);
  while (!link.empty() && c0_or_space(link.back())) link.remove_suffix(1);
  link = link.substr(0, link.find('#'));

  // The authority keeps its text as it is; only the path and query change.
  std::size_t rest = link.find(':');
  if (rest == std::string_view::npos) return std::string(link);
  ++rest;
  if (link.substr(rest).starts_with("//")) {
    rest = link.find_first_of("/?", rest + 2);
    if (rest == std::string_view::npos) return std::string(link);
  }
  std::string out(link.substr(0, rest));
  static constexpr std::string_view kEscaped = "\"<>\\^`{|}[]";
  for (std::size_t i = rest; i < link.size(); ++i) {
    const char c = link[i];
    const auto b = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    const bool lone_percent =
        c == '%' && !(i + 2 < link.size() && is_hex(link[i + 1]) && is_hex(link[i + 2]));
    if (b <= 0x20 || b >= 0x7F || kEscaped.find(c) != std::string_view::npos || lone_percent) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<DeepLinkTarget> read_link(std::string_view raw) {
  const std::string link = as_strict_uri(raw);
  auto url = boost::urls::parse_uri(link);
  if (!url) return std::nullopt;
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  std::optional<std::string> app;
  std::string name;
  for (auto param : url->encoded_params()) {
    if (param.key.decode(form) == "app") {
      app = param.value.decode(form);
    } else if (param.key.decode(form) == "name") {
      name = clean_name(param.value.decode(form));
    }
  }
  if (!app || !is_app_id(*app)) return std::nullopt;
  return DeepLinkTarget{.appId = std::move(*app), .name = std::move(name)};
}

}  // namespace

bool is_deep_link(std::string_view text) {
  if (text.size() < kDeepLinkPrefix.size()) return false;
  for (std::size_t i = 0; i < kDeepLinkPrefix.size(); ++i)
    if (lower_ascii(text[i]) != kDeepLinkPrefix[i]) return false;
  // The prefix is ASCII, so a match also means its 16 bytes are whole
  // characters.
  return true;
}

std::optional<DeepLinkTarget> pick_deep_link(std::span<const std::string> links) {
  for (const auto& link : links) {
    if (!is_deep_link(link)) continue;
    if (auto target = read_link(link)) return target;
  }
  return std::nullopt;
}

void handle_deep_links(AppState* state, std::span<const std::string> links,
                       const std::function<void()>& show_main_window) {
  if (std::none_of(links.begin(), links.end(), [](const auto& l) { return is_deep_link(l); }))
    return;
  if (show_main_window) show_main_window();
  auto target = pick_deep_link(links);
  if (!target || !state) return;
  const MonoTime now = state->clock.steady_now();
  state->opening.set(OpenRequest{
      .appId = std::move(target->appId), .name = std::move(target->name), .received_at = now});
}

}  // namespace zovazizor::state
