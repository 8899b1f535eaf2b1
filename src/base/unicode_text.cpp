/*
 * Walks UTF-8 by code point with ICU. Validating, repairing, splitting and cutting share one
 * helper that moves a byte position forward even over ill-formed input, so their loops end.
 * split_chars, first_chars and trim return views into the caller's text, which must outlive them.
 * The ASCII functions bypass ICU and compare or fold single bytes.
 */
#include "base/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace zovazizor::text {
namespace {

// Steps over one character starting at `i`; returns its code point, or a
// negative value for an ill-formed sequence (which then spans at least one byte).
UChar32 next_char(std::string_view text, std::size_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto pos = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(s, pos, length, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (next_char(text, i) < 0) return false;
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  // Enough for well-formed text; a replacement takes three bytes, so "a\xFFb" grows from 3 bytes
  // to 5.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (next_char(text, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::vector<std::string_view> split_chars(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    next_char(text, i);
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  // `n` counts characters and `i` bytes: one character of "éa" gives a view of 2 bytes.
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) next_char(text, i);
  return text.substr(0, i);
}

std::string to_lower(std::string_view text) {
  // The root locale: no Turkish dotless i or other language rules, whatever
  // the person's locale is.
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  // The length may change: "İ" (2 bytes) becomes "i" and a combining dot (3 bytes).
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    const UChar32 c = next_char(text, i);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  std::size_t end = text.size();
  // Stops at `begin`, so text that is all white space gives an empty view; an ill-formed byte is
  // kept, as at the front.
  while (end > begin) {
    auto pos = static_cast<int32_t>(end);
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(begin), pos, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = static_cast<std::size_t>(pos);
  }
  return text.substr(begin, end - begin);
}

namespace {

// Plain range checks leave bytes from 0x80 up alone, so UTF-8 sequences survive and the locale has
// no say.
char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower_char(c);
  return out;
}

}  // namespace zovazizor::text
