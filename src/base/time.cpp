#include "base/time.hpp"

#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace zovazizor {

namespace {

using namespace std::chrono;

// A time as whole seconds and the nanoseconds past them (never negative),
// split in integers: a time_point for its whole second or its day's midnight
// may lie before the first instant the clock holds
// (1677-09-21T00:12:43.145224192Z) and overflow its nanoseconds.
struct WholeAndNanos {
  sys_seconds whole;
  long long nanos;
};

WholeAndNanos split_at_second(system_clock::time_point t) {
  static_assert(std::is_same_v<system_clock::duration, nanoseconds>);
  constexpr long long kPerSecond = 1'000'000'000;
  const long long count = t.time_since_epoch().count();
  long long whole = count / kPerSecond;
  long long nanos = count % kPerSecond;
  if (nanos < 0) {
    nanos += kPerSecond;
    --whole;
  }
  return {sys_seconds(seconds(whole)), nanos};
}

// The fraction's digits are cut, never rounded: a time is shown no later
// than it is.
std::string format_with_fraction(WholeAndNanos t, int digits) {
  const auto day = floor<days>(t.whole);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(t.whole - day);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), static_cast<long long>(hms.seconds().count()));
  std::string out(buf, n);
  if (digits > 0) {
    long long part = t.nanos;
    for (int i = digits; i < 9; ++i) part /= 10;
    n = std::snprintf(buf, sizeof buf, ".%0*lld", digits, part);
    out.append(buf, n);
  }
  out.push_back('Z');
  return out;
}

}  // namespace

std::string format_time(system_clock::time_point t) {
  const WholeAndNanos parts = split_at_second(t);
  int digits = 0;
  if (parts.nanos == 0) {
    digits = 0;
  } else if (parts.nanos % 1'000'000 == 0) {
    digits = 3;
  } else if (parts.nanos % 1'000 == 0) {
    digits = 6;
  } else {
    digits = 9;
  }
  return format_with_fraction(parts, digits);
}

std::string format_time_micros(system_clock::time_point t) {
  return format_with_fraction(split_at_second(t), 6);
}

namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Exactly n ASCII digits.
  bool digits(int n, int& out) {
    if (s_.size() - pos_ < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool expect(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool expect_any(char a, char b) { return expect(a) || expect(b); }
  bool peek_digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  char next() { return pos_ < s_.size() ? s_[pos_++] : '\0'; }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

namespace {

// A valid text as whole seconds in 64 bits, where every year of four digits
// fits, and the nanoseconds past them; none for an invalid one.
std::optional<WholeAndNanos> read_time_text(std::string_view text) {
  Reader r(text);
  int y, mo, d, h, mi, s;
  if (!r.digits(4, y) || !r.expect('-') || !r.digits(2, mo) || !r.expect('-') || !r.digits(2, d))
    return std::nullopt;
  if (!r.expect_any('T', 't')) return std::nullopt;
  if (!r.digits(2, h) || !r.expect(':') || !r.digits(2, mi) || !r.expect(':') || !r.digits(2, s))
    return std::nullopt;

  long long nanos = 0;
  if (r.expect('.')) {
    if (!r.peek_digit()) return std::nullopt;
    int count = 0;
    while (r.peek_digit()) {
      const int digit = r.next() - '0';
      // Digits beyond nanoseconds cannot be represented; they are dropped.
      if (count < 9) nanos = nanos * 10 + digit;
      ++count;
    }
    for (; count < 9; ++count) nanos *= 10;
  }

  int offset_minutes = 0;
  if (!r.expect_any('Z', 'z')) {
    int sign = 0;
    if (r.expect('+')) {
      sign = 1;
    } else if (r.expect('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    int oh, om;
    if (!r.digits(2, oh) || !r.expect(':') || !r.digits(2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  }
  if (!r.at_end()) return std::nullopt;

  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  if (h > 23 || mi > 59 || s > 60) return std::nullopt;

  const sys_seconds local_secs = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  const sys_seconds utc_secs = local_secs - minutes(offset_minutes);
  if (s == 60) {
    // A leap second exists only as the last second of a UTC day (23:59:60Z);
    // it is read as the first instant of the next day.
    const auto before = utc_secs - seconds(1);
    const auto tod = before - floor<days>(before);
    if (tod != hours(23) + minutes(59) + seconds(59)) return std::nullopt;
  }
  return WholeAndNanos{utc_secs, nanos};
}

bool in_window(WholeAndNanos t) {
  return t.whole >= kFirstTimeRead &&
         (t.whole < kLastTimeRead || (t.whole == kLastTimeRead && t.nanos == 0));
}

// Only for a time of the window, which the clock holds.
system_clock::time_point on_clock(WholeAndNanos t) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(t.whole.time_since_epoch() + nanoseconds(t.nanos)));
}

}  // namespace

std::optional<system_clock::time_point> parse_time(std::string_view text) {
  const auto t = read_time_text(text);
  if (!t || !in_window(*t)) return std::nullopt;
  return on_clock(*t);
}

std::optional<system_clock::time_point> parse_time_into_window(std::string_view text) {
  const auto t = read_time_text(text);
  if (!t) return std::nullopt;
  if (t->whole < kFirstTimeRead) return on_clock({kFirstTimeRead, 0});
  if (!in_window(*t)) return on_clock({kLastTimeRead, 0});
  return on_clock(*t);
}

std::optional<system_clock::time_point> time_in_window(sys_seconds t) {
  if (!in_window({t, 0})) return std::nullopt;
  return on_clock({t, 0});
}

}  // namespace zovazizor
