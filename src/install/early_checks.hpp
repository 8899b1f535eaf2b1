// The two refusals an install makes before it signs anything: a phone whose
// iOS is older than the app's minimum, and a phone without room for the app.
#pragma once

#include <cstdint>
#include <string_view>

namespace zovazizor::install {

// True when the phone's iOS version is older than the app's minimum. Both
// texts must be non-empty after trimming white space, else there is nothing
// to compare (false). Dotted pieces are compared from the left as unsigned
// 32-bit numbers; a missing piece, and one that is not such a number, count
// as 0.
bool ios_too_old(std::string_view phone_version, std::string_view minimum_version);

// True when twice the .ipa's size is more than the free space. A doubled
// size beyond 64 bits is too full; free megabytes beyond 64 bits in bytes
// are enough.
bool phone_too_full(std::uint64_t free_mb, std::uint64_t ipa_size);

}  // namespace zovazizor::install
