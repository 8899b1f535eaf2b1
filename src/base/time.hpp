// RFC 3339 time texts, always produced in UTC, and the years of the times
// the program reads from outside.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zovazizor {

// Every time read from outside (a reply's or a record's text, a property
// list's date, a date in a file's name) lies from 1970-01-01T00:00:00Z to
// 2200-01-01T00:00:00Z, both ends included: the readers below refuse one
// beyond, and the data folder's records take the nearer end instead. The
// clock counts nanoseconds in 64 bits, some 292 years either side of 1970,
// and a time read is subtracted from another one read (a profile's expiry
// less its creation) or from the clock's own time (never before 1970, never
// past 2262): two times of the window are at most 230 years apart, one of
// them and the clock's time no further apart than the clock holds, so every
// such difference fits, and so does a time of the window plus any span under
// 62 years.
inline constexpr std::chrono::sys_seconds kFirstTimeRead{
    std::chrono::sys_days{std::chrono::year{1970} / 1 / 1}};
inline constexpr std::chrono::sys_seconds kLastTimeRead{
    std::chrono::sys_days{std::chrono::year{2200} / 1 / 1}};

// "2026-12-13T19:06:42Z"; a fraction of 3, 6 or 9 digits is added only when
// the sub-second part is not zero (the shortest of the three that holds it
// exactly). Every time the clock holds, its first and last instants too.
std::string format_time(std::chrono::system_clock::time_point t);

// Always six fraction digits: "2026-12-13T19:06:42.123456Z" (log lines).
std::string format_time_micros(std::chrono::system_clock::time_point t);

// Any RFC 3339 date-time: "T"/"t" separator, "Z"/"z" or a numeric offset,
// a fraction of any length (digits past nanoseconds are truncated).
// Converted to UTC. Invalid dates and times (Feb 30, hour 24, ...) give
// nullopt, and so does a time outside the window above. A leap second (:60)
// is accepted and folded into the next second.
std::optional<std::chrono::system_clock::time_point> parse_time(std::string_view text);

// As parse_time, but a valid time outside the window is read as the
// window's nearer end: for the data folder's records, which one odd date
// must not cost the rest.
std::optional<std::chrono::system_clock::time_point> parse_time_into_window(std::string_view text);

// `t` on the system clock when it lies in the window; none beyond it.
std::optional<std::chrono::system_clock::time_point> time_in_window(std::chrono::sys_seconds t);

}  // namespace zovazizor
