/*
 * Typed lookups in a plist dictionary that turn an absent key or a value of another type into an
 * error naming the key and the expected type. The text, data and dictionary getters mostly hand
 * out views or pointers into the dictionary, so it must outlive their results.
 */
#include "signin/plist_getters.hpp"

#include <fmt/format.h>

#include "signin/sideload_error.hpp"

namespace zovazizor::signin {

namespace {

// Attaches the dictionary through the sensitive path, because it can hold tokens and keys from a
// login.
std::unexpected<ErrorChain> missing(const plist::Dict& dict, std::string_view what,
                                    std::string_view key) {
  return fail(attach_sensitive_plist(
      ErrorChain::message(fmt::format("Plist missing {} for key '{}'", what, key)), dict));
}

}  // namespace

Result<std::string_view> plist_get_str(const plist::Dict& dict, std::string_view key) {
  if (const std::string* s = dict.get_string(key)) return std::string_view(*s);
  return missing(dict, "string", key);
}

// Gives an owned copy, for callers that keep the text longer than the dictionary.
Result<std::string> plist_get_string(const plist::Dict& dict, std::string_view key) {
  if (const std::string* s = dict.get_string(key)) return *s;
  return missing(dict, "string", key);
}

Result<std::int64_t> plist_get_signed_integer(const plist::Dict& dict, std::string_view key) {
  if (auto v = dict.get_int(key)) return *v;
  return missing(dict, "signed integer", key);
}

Result<std::span<const std::uint8_t>> plist_get_data(const plist::Dict& dict,
                                                     std::string_view key) {
  if (const plist::Data* d = dict.get_data(key)) return std::span<const std::uint8_t>(*d);
  return missing(dict, "data", key);
}

Result<const plist::Dict*> plist_get_dict(const plist::Dict& dict, std::string_view key) {
  if (const plist::Dict* d = dict.get_dict(key)) return d;
  return missing(dict, "dictionary", key);
}

}  // namespace zovazizor::signin
