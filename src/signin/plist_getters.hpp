// Typed reads of one key of an Apple property-list dictionary. A missing key
// and a value of another type fail alike, with "Plist missing <type> for key
// '<key>'" and the searched dictionary attached as sensitive data (shown only
// with DEBUG_SENSITIVE set).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/plist.hpp"

namespace zovazizor::signin {

// The text inside the dictionary (valid while the dictionary is).
Result<std::string_view> plist_get_str(const plist::Dict& dict, std::string_view key);
Result<std::string> plist_get_string(const plist::Dict& dict, std::string_view key);
// An integer that fits in signed 64 bits.
Result<std::int64_t> plist_get_signed_integer(const plist::Dict& dict, std::string_view key);
// The bytes inside the dictionary (valid while the dictionary is).
Result<std::span<const std::uint8_t>> plist_get_data(const plist::Dict& dict, std::string_view key);
// The inner dictionary (valid while the outer one is).
Result<const plist::Dict*> plist_get_dict(const plist::Dict& dict, std::string_view key);

}  // namespace zovazizor::signin
