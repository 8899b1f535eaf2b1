#include "base/time.hpp"

#include <gtest/gtest.h>

namespace zovazizor {
namespace {

using namespace std::chrono;

system_clock::time_point at(sys_days day, hours h, minutes m, seconds s,
                            nanoseconds frac = nanoseconds(0)) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(day.time_since_epoch() + h + m + s + frac));
}

constexpr sys_days kDay = year(2026) / 12 / 13;

TEST(TimeText, FormatsUtcWithShortestExactFraction) {
  struct Case {
    system_clock::time_point t;
    const char* text;
  };
  const Case cases[] = {
      {at(kDay, 19h, 6min, 42s), "2026-12-13T19:06:42Z"},
      {at(kDay, 19h, 6min, 42s, 500ms), "2026-12-13T19:06:42.500Z"},
      {at(kDay, 19h, 6min, 42s, 1ms), "2026-12-13T19:06:42.001Z"},
      {at(kDay, 19h, 6min, 42s, 1us), "2026-12-13T19:06:42.000001Z"},
      {at(kDay, 19h, 6min, 42s, 123456us), "2026-12-13T19:06:42.123456Z"},
      {at(kDay, 19h, 6min, 42s, 1ns), "2026-12-13T19:06:42.000000001Z"},
      {at(kDay, 19h, 6min, 42s, 120ns), "2026-12-13T19:06:42.000000120Z"},
      {at(kDay, 0h, 0min, 0s), "2026-12-13T00:00:00Z"},
      {at(sys_days(year(2024) / 2 / 29), 23h, 59min, 59s, 999999999ns),
       "2024-02-29T23:59:59.999999999Z"},
      {system_clock::time_point(), "1970-01-01T00:00:00Z"},
      {system_clock::time_point(-duration_cast<system_clock::duration>(1ms)),
       "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_time(c.t), c.text);
}

TEST(TimeText, LogFormHasAlwaysSixDigits) {
  EXPECT_EQ(format_time_micros(at(kDay, 19h, 6min, 42s)), "2026-12-13T19:06:42.000000Z");
  EXPECT_EQ(format_time_micros(at(kDay, 19h, 6min, 42s, 123456789ns)),
            "2026-12-13T19:06:42.123456Z");
  EXPECT_EQ(
      format_time_micros(system_clock::time_point(-duration_cast<system_clock::duration>(1ns))),
      "1969-12-31T23:59:59.999999Z");
}

TEST(TimeText, ParsesRfc3339IntoUtc) {
  struct Case {
    const char* text;
    const char* utc;
  };
  const Case cases[] = {
      {"2026-12-13T19:06:42Z", "2026-12-13T19:06:42Z"},
      {"2026-12-13t19:06:42z", "2026-12-13T19:06:42Z"},
      {"2026-12-13T19:06:42+00:00", "2026-12-13T19:06:42Z"},
      {"2026-12-13T19:06:42-00:00", "2026-12-13T19:06:42Z"},
      {"2026-12-13T21:06:42+02:00", "2026-12-13T19:06:42Z"},
      {"2026-12-13T13:36:42-05:30", "2026-12-13T19:06:42Z"},
      {"2026-12-13T19:06:42.5Z", "2026-12-13T19:06:42.500Z"},
      {"2026-12-13T19:06:42.000001Z", "2026-12-13T19:06:42.000001Z"},
      // Digits past nanoseconds are dropped, not rounded.
      {"2026-12-13T19:06:42.123456789999Z", "2026-12-13T19:06:42.123456789Z"},
      {"2026-12-13T19:06:42.000Z", "2026-12-13T19:06:42Z"},
      // The examples of RFC 3339 section 5.8.
      {"1985-04-12T23:20:50.52Z", "1985-04-12T23:20:50.520Z"},
      {"1996-12-19T16:39:57-08:00", "1996-12-20T00:39:57Z"},
      {"1990-12-31T23:59:60Z", "1991-01-01T00:00:00Z"},
      {"1990-12-31T15:59:60-08:00", "1991-01-01T00:00:00Z"},
      // The last one moved into the window of times read.
      {"2037-01-01T12:00:27.87+00:20", "2037-01-01T11:40:27.870Z"},
      // An offset can move the date across a month and a year.
      {"2027-01-01T00:30:00+01:00", "2026-12-31T23:30:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto t = parse_time(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(format_time(*t), c.utc) << c.text;
  }
}

TEST(TimeText, RejectsInvalidText) {
  const char* cases[] = {
      "",
      "2026-02-30T00:00:00Z",       // no Feb 30
      "2026-02-29T00:00:00Z",       // 2026 is no leap year
      "1900-02-29T00:00:00Z",       // century, no leap year
      "2026-04-31T00:00:00Z",       // April has 30 days
      "2026-13-01T00:00:00Z",       // month 13
      "2026-00-10T00:00:00Z",       // month 0
      "2026-12-00T00:00:00Z",       // day 0
      "2026-12-13T24:00:00Z",       // hour 24
      "2026-12-13T23:60:00Z",       // minute 60
      "2026-12-13T12:30:60Z",       // a leap second only ends a UTC day
      "2026-12-13T23:59:61Z",       // second 61
      "2026-12-13 19:06:42Z",       // space instead of T
      "2026-12-13T19:06:42",        // no offset
      "2026-12-13T19:06:42.Z",      // empty fraction
      "2026-12-13T19:06:42,5Z",     // comma fraction
      "2026-12-13T19:06:42+0200",   // offset without colon
      "2026-12-13T19:06:42+24:00",  // offset hour 24
      "2026-12-13T19:06:42+02:60",  // offset minute 60
      "2026-12-13T19:06:42+2:00",   // one-digit offset hour
      "2026-12-13T19:06:42Z ",      // trailing text
      " 2026-12-13T19:06:42Z",      // leading text
      "2026-1-13T19:06:42Z",        // one-digit month
      "26-12-13T19:06:42Z",         // two-digit year
      "2026-12-13T19:6:42Z",        // one-digit minute
      "2026-12-13",                 // date only
      "２026-12-13T19:06:42Z",      // non-ASCII digit
      "9999-12-31T23:59:59Z",       // outside the window of times read
  };
  for (const char* c : cases) EXPECT_FALSE(parse_time(c).has_value()) << c;
}

// The system clock's nanoseconds in 64 bits end 00:12:43.145224192 into
// 1677-09-21, whose midnight they cannot hold, and 23:47:16.854775807 into
// 2262-04-11; a time the program holds is shown whole even there.
TEST(TimeText, TheEdgesOfTheClockAreShownAsTheyAre) {
  EXPECT_EQ(format_time(system_clock::time_point::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_time(system_clock::time_point::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(format_time_micros(system_clock::time_point::min()), "1677-09-21T00:12:43.145224Z");
  EXPECT_EQ(format_time_micros(system_clock::time_point::max()), "2262-04-11T23:47:16.854775Z");
}

// Read: only 1970-01-01T00:00:00Z to 2200-01-01T00:00:00Z, whatever the
// offset or fraction; into the window, a valid time beyond is its nearer end.
TEST(TimeText, TimesAreReadOnlyInsideTheWindow) {
  struct Case {
    const char* text;
    const char* read;         // by parse_time; null: refused
    const char* into_window;  // by parse_time_into_window; null: refused
  };
  constexpr const char* kFirst = "1970-01-01T00:00:00Z";
  constexpr const char* kLast = "2200-01-01T00:00:00Z";
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", kFirst, kFirst},
      {"1969-12-31T23:59:59.999999999Z", nullptr, kFirst},
      {"1969-12-31T23:59:58.5Z", nullptr, kFirst},
      {"1970-01-01T00:30:00+01:00", nullptr, kFirst},
      {"1969-12-31T23:30:00-01:00", "1970-01-01T00:30:00Z", "1970-01-01T00:30:00Z"},
      {"2200-01-01T00:00:00Z", kLast, kLast},
      {"2199-12-31T23:59:60Z", kLast, kLast},
      {"2199-12-31T23:59:59.999999999Z", "2199-12-31T23:59:59.999999999Z",
       "2199-12-31T23:59:59.999999999Z"},
      {"2200-01-01T00:00:00.000000001Z", nullptr, kLast},
      {"2199-12-31T23:30:00-01:00", nullptr, kLast},
      {"2200-01-01T00:30:00+01:00", "2199-12-31T23:30:00Z", "2199-12-31T23:30:00Z"},
      {"1937-01-01T12:00:27.87+00:20", nullptr, kFirst},
      // The first and the last second the clock holds, and beyond it.
      {"1677-09-21T00:12:45Z", nullptr, kFirst},
      {"2262-04-11T23:47:15Z", nullptr, kLast},
      {"0000-01-01T00:00:00Z", nullptr, kFirst},
      {"9999-12-31T23:59:60Z", nullptr, kLast},
      {"2026-02-30T00:00:00Z", nullptr, nullptr},
      {"tomorrow", nullptr, nullptr},
  };
  const auto shown = [](std::optional<system_clock::time_point> t) -> std::string {
    return t ? format_time(*t) : "refused";
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(parse_time(c.text)), c.read ? c.read : "refused") << c.text;
    EXPECT_EQ(shown(parse_time_into_window(c.text)), c.into_window ? c.into_window : "refused")
        << c.text;
  }
  const sys_seconds first = sys_days(year(1970) / 1 / 1);
  const sys_seconds last = sys_days(year(2200) / 1 / 1);
  EXPECT_EQ(shown(time_in_window(first)), kFirst);
  EXPECT_EQ(shown(time_in_window(last)), kLast);
  EXPECT_FALSE(time_in_window(first - 1s));
  EXPECT_FALSE(time_in_window(last + 1s));
  EXPECT_FALSE(time_in_window(sys_days(year(1677) / 9 / 21) + 12min + 45s));
}

TEST(TimeText, FormattedTimesReadBackExactly) {
  const system_clock::time_point times[] = {
      at(kDay, 19h, 6min, 42s),
      at(kDay, 19h, 6min, 42s, 7ms),
      at(kDay, 19h, 6min, 42s, 7us),
      at(kDay, 19h, 6min, 42s, 7ns),
      system_clock::time_point(),
      at(sys_days(year(2199) / 12 / 31), 23h, 59min, 59s, 999999999ns),
  };
  for (auto t : times) EXPECT_EQ(parse_time(format_time(t)), t) << format_time(t);
}

}  // namespace
}  // namespace zovazizor
