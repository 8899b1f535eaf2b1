// Unicode-aware text helpers for user sentences and error reports. Texts are
// UTF-8; an ill-formed byte counts as one character of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zovazizor::text {

// Well-formed UTF-8: no stray or missing continuation bytes, overlong forms,
// surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with each ill-formed sequence (each maximal ill-formed subpart, as
// the Unicode standard recommends) replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// The text split into its characters (code points), each as its UTF-8 bytes.
std::vector<std::string_view> split_chars(std::string_view text);

// The first `max_chars` characters of the text (the whole text when shorter).
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// Full Unicode lower-casing, independent of the process locale.
std::string to_lower(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// Equal when ASCII letters are folded to lower case (other bytes as they
// are): for protocol words, header values and interface names.
bool ascii_iequal(std::string_view a, std::string_view b);

// The text with ASCII letters in lower case, other bytes as they are.
std::string ascii_lower(std::string_view text);

}  // namespace zovazizor::text
