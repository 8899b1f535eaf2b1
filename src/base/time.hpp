// RFC 3339 time texts, always produced in UTC.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zovazizor {

// "2026-12-13T19:06:42Z"; a fraction of 3, 6 or 9 digits is added only when
// the sub-second part is not zero (the shortest of the three that holds it
// exactly). Every time the clock holds, its first and last instants too.
std::string format_time(std::chrono::system_clock::time_point t);

// Always six fraction digits: "2026-12-13T19:06:42.123456Z" (log lines).
std::string format_time_micros(std::chrono::system_clock::time_point t);

// Any RFC 3339 date-time: "T"/"t" separator, "Z"/"z" or a numeric offset,
// a fraction of any length (digits past nanoseconds are truncated).
// Converted to UTC. Invalid dates and times (Feb 30, hour 24, ...) give
// nullopt. A leap second (:60) is accepted and folded into the next second.
std::optional<std::chrono::system_clock::time_point> parse_time(std::string_view text);

// `t` on the system clock, whose nanoseconds in 64 bits hold only
// 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z: from
// 1677-09-21T00:12:45Z to 2262-04-11T23:47:15Z (a second's room at each end
// for a fraction); none beyond, where a date another party wrote may well
// lie.
std::optional<std::chrono::system_clock::time_point> system_time(std::chrono::sys_seconds t);

}  // namespace zovazizor
