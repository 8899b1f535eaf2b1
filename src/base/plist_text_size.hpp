// What the property-list XML writer makes of a text, known before a
// document is made.
#pragma once

#include <cstdint>
#include <string_view>

namespace zovazizor::plist {

// The bytes to_xml writes for `s` as a key or a text, its references
// included.
std::uint64_t xml_text_size(std::string_view s);

}  // namespace zovazizor::plist
