// The shared, short-lived phone-list cache in front of the device reader, and
// how phone identifiers (UDIDs) are compared throughout the program.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "state/records.hpp"

namespace zovazizor::state {

class AppState;

// A cached list strictly younger than this is reused without reading.
inline constexpr std::chrono::seconds kPhoneListReuseAge{2};
// The longest wait for the one-reader gate when nothing was ever cached, and
// the longest run of one fresh read.
inline constexpr std::chrono::seconds kPhoneListBound{30};
// "Any age" for cached_phones.
inline constexpr Clock::Duration kAnyAge = Clock::Duration::max();

// The phones connected now. Never fails: reuses a list younger than 2
// seconds; lets one fresh read of the device layer run at a time; bounds the
// gate wait and the read by 30 seconds each; stamps newly set-up phones in the
// Wi-Fi records and raises `changed` when the list changed.
boost::asio::awaitable<PhoneList> read_phones(AppState& state);

// The cached list when one exists and is strictly younger than `max_age`.
std::optional<PhoneList> cached_phones(AppState& state, Clock::Duration max_age);

// The text without its hyphens.
std::string normalize_id(std::string_view id);

// Equal after dropping hyphens and folding ASCII letters; other characters
// compare as they are. An empty `a` never matches.
bool same_id(std::string_view a, std::string_view b);

// The longest phone id taken from outside: a phone's UDID is 40 hex digits,
// or 25 characters in the newer 8-4-16 form; 64 leaves room for other forms.
inline constexpr std::size_t kLongestPhoneId = 64;
// A phone id's shape: 1 to kLongestPhoneId characters, hex digits and
// hyphens, with at least one digit.
bool looks_like_udid(std::string_view id);

}  // namespace zovazizor::state
