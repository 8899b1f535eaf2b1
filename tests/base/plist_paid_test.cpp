// What readings of one build's lists cost: each pays for its input whether
// it succeeds or fails, readings side by side share one budget as they go,
// expat's own tables are paid for, and what the readers accept the writers
// write back.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "base/plist.hpp"
#include "fakes/binary_plist.hpp"
#include "fakes/in_child.hpp"
#include "fakes/peak_memory.hpp"

namespace zovazizor::plist::plist_paid_tests {
namespace {

using testing::BinaryBuilder;
using testing::PeakMemory;
using namespace std::string_literals;

std::string error_of(const Result<Value>& r) {
  return r ? std::string() : r.error().full_text();
}

// A dictionary left open, then `size` bytes of line breaks: malformed only
// at its very end.
std::string failing_at_its_end(std::size_t size) {
  return "<plist><dict>" + std::string(size, '\n');
}

// Short strings to about `size` bytes, the last element left open.
std::string strings_failing_at_the_last(std::size_t size) {
  std::string xml = "<plist><array>";
  while (xml.size() < size) xml += "<string>a</string>";
  return xml + "<string>";
}

// One start tag of distinct attribute names to about `size` bytes.
std::string many_attributes(std::size_t size) {
  std::string xml = "<plist";
  for (std::size_t i = 0; xml.size() < size; ++i) xml += " a" + std::to_string(i) + "=\"\"";
  return xml + "><true/></plist>";
}

// Shapes of a build's lists, each read `readings` times (side by side when
// `threads` > 1) against one budget, in a child: the readings end within
// the time limit, the memory the readings hold together (the sum of each
// thread's peak, which is at least what they held at any one moment) stays
// under the ceiling, and the budget runs out where the shape asks for more
// than it has. Before every reading was paid for, a failed reading cost
// nothing and each reading took the budget's whole rest as its own.
TEST(PlistPaid, EveryShapeOfReadingStaysWithinOneBudget) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::uint64_t budget;
    int readings;
    int threads;
    std::int64_t ceiling;  // bytes, for all readings together
  };
  const Case cases[] = {
      // Linked from a hundred plug-ins: a hundred readings of 1 MiB that
      // fail at the end would be 100 MiB parsed for free.
      {"one list failing at its end, read 100 times", [] { return failing_at_its_end(1 << 20); },
       8 << 20, 100, 1, 12 << 20},
      {"16 readings side by side of strings failing at the last",
       [] { return strings_failing_at_the_last(640 << 10); }, 16 << 20, 16, 16, 16 << 20},
      // Expat holds some ten times such a tag before any handler sees it.
      {"a start tag of 2 MiB of attribute names", [] { return many_attributes(2 << 20); }, 8 << 20,
       4, 4, 12 << 20},
  };
  for (const auto& c : cases) {
    const std::string bytes = c.make();
    const int status = testing::run_in_child(
        [&] {
          ReadBudget budget(c.budget);
          std::vector<std::int64_t> peaks(static_cast<std::size_t>(c.threads), 0);
          std::atomic<int> read{0};
          auto run = [&](int thread) {
            PeakMemory meter;
            for (int i = thread; i < c.readings; i += c.threads)
              if (parse(bytes, RepeatedKeys::KeepLast, budget)) ++read;
            peaks[static_cast<std::size_t>(thread)] = meter.peak();
          };
          std::vector<std::thread> threads;
          for (int t = 0; t < c.threads; ++t) threads.emplace_back(run, t);
          for (auto& t : threads) t.join();
          std::int64_t sum = 0;
          for (std::int64_t p : peaks) sum += p;
          if (read > 0) return 1;
          if (!budget.ran_out()) return 2;
          if (PeakMemory::available() && sum > c.ceiling) return PeakMemory::kOverCeiling;
          return 0;
        },
        120);
    EXPECT_EQ(status, 0) << c.name
                         << " (1: read, 2: the budget never ran out, 99: over its memory "
                            "ceiling, -1: still reading after 120 s)";
  }
}

TEST(PlistPaid, AFailedReadingKeepsItsInputPaid) {
  const std::string xml = failing_at_its_end(1000);
  ReadBudget budget(100000);
  auto r = parse(xml, RepeatedKeys::KeepLast, budget);
  ASSERT_FALSE(r);
  EXPECT_LE(budget.left(), 100000 - xml.size());
  // The binary reader pays the same, before its check.
  const auto bin = testing::nested_binary_arrays(600);
  const std::uint64_t before = budget.left();
  ASSERT_FALSE(parse(bin, RepeatedKeys::KeepLast, budget));
  EXPECT_LE(budget.left(), before - bin.size());
  // With less left than the input, a reading is refused before it starts.
  ReadBudget small(xml.size() - 1);
  EXPECT_NE(error_of(parse(xml, RepeatedKeys::KeepLast, small)).find("too large to read"),
            std::string::npos);
  EXPECT_TRUE(small.ran_out());
}

// The least budget `run` succeeds with, searched below `high` (with which
// it succeeds).
std::uint64_t least_budget(std::uint64_t high, const std::function<bool(ReadBudget&)>& run) {
  std::uint64_t low = 0;
  while (high - low > 1) {
    const std::uint64_t mid = low + (high - low) / 2;
    ReadBudget budget(mid);
    (run(budget) ? high : low) = mid;
  }
  return high;
}

// The readers and the writers ask for a larger step than they need, then
// for what they need: a budget just large enough for the work pays for it,
// and the refused larger step is no running out (a build whose reading
// succeeded was once refused as out of budget).
TEST(PlistPaid, ABudgetJustLargeEnoughDoesNotRunOut) {
  Dict d;
  for (int i = 0; i < 1000; ++i)
    d.set("key " + std::to_string(i), Value("item " + std::to_string(i)));
  const Value v(std::move(d));
  const std::string xml = to_xml(v).value();
  const std::vector<std::uint8_t> bin = to_binary(v).value();
  struct Work {
    const char* name;
    std::function<bool(ReadBudget&)> run;
  };
  const Work works[] = {
      {"reading XML", [&](ReadBudget& b) { return !!parse(xml, RepeatedKeys::Refuse, b); }},
      {"reading binary", [&](ReadBudget& b) { return !!parse(bin, RepeatedKeys::Refuse, b); }},
      {"writing XML", [&](ReadBudget& b) { return !!to_xml(v, b); }},
      {"writing binary", [&](ReadBudget& b) { return !!to_binary(v, b); }},
  };
  for (const auto& w : works) {
    SCOPED_TRACE(w.name);
    const std::uint64_t least = least_budget(4u << 20, w.run);
    ReadBudget just(least);
    ASSERT_TRUE(w.run(just));
    EXPECT_FALSE(just.ran_out());
    // A byte less is refused, and that is running out.
    ReadBudget short_of(least - 1);
    ASSERT_FALSE(w.run(short_of));
    EXPECT_TRUE(short_of.ran_out());
  }
}

// The writers charge what their buffers hold, which for a string is at
// least twice what it held before it grew.
TEST(PlistPaid, WritersChargeTheCapacityTheyHold) {
  Array items;
  for (int i = 0; i < 4000; ++i) items.push_back(Value("item " + std::to_string(i)));
  const Value v(std::move(items));
  ReadBudget for_xml;
  const std::string xml = to_xml(v, for_xml).value();
  EXPECT_GE(ReadBudget::kDefault - for_xml.left(), xml.capacity());
  ReadBudget for_binary;
  const auto bin = to_binary(v, for_binary).value();
  EXPECT_GE(ReadBudget::kDefault - for_binary.left(), bin.capacity());
}

Value nested(int containers, Value innermost) {
  Value v = std::move(innermost);
  for (int i = 0; i < containers; ++i) v = Value(Array{std::move(v)});
  return v;
}

// `levels` one-item arrays, the last holding `last` (empty when none).
std::vector<std::uint8_t> binary_arrays(int levels, bool last_empty) {
  BinaryBuilder b(3);
  for (int i = 0; i + 1 < levels; ++i) b.object({0xa1}).ref(static_cast<std::uint64_t>(i + 1));
  if (last_empty) {
    b.object({0xa0});
  } else {
    b.object({0xa1}).ref(static_cast<std::uint64_t>(levels));
    b.object({0x09});
  }
  return b.finish();
}

// Both readers and both writers: 512 dictionaries and arrays inside one
// another, the innermost empty or not, read and written back; one more is
// refused by each. (The binary reader and the writers took 513 when the
// innermost was empty, where the XML reader stopped at 512.)
TEST(PlistPaid, OneNestingLimitForBothFormsAndBothWriters) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "innermost empty" : "innermost holding true");
    const Value at_limit =
        empty ? nested(kMaxNesting - 1, Value(Array{})) : nested(kMaxNesting, Value(true));
    const auto xml = to_xml(at_limit);
    ASSERT_TRUE(xml) << xml.error().full_text();
    const auto bin = to_binary(at_limit);
    ASSERT_TRUE(bin) << bin.error().full_text();
    EXPECT_EQ(parse(*xml).value(), at_limit);
    EXPECT_EQ(parse(*bin).value(), at_limit);
    EXPECT_EQ(parse(binary_arrays(kMaxNesting, empty)).value(), at_limit);

    const Value over = Value(Array{at_limit});
    EXPECT_FALSE(to_xml(over));
    EXPECT_FALSE(to_binary(over));
    EXPECT_NE(error_of(parse(binary_arrays(kMaxNesting + 1, empty))).find("nesting too deep"),
              std::string::npos);
    std::string deeper = "<plist>";
    for (int i = 0; i <= kMaxNesting; ++i) deeper += "<array>";
    if (!empty) deeper += "<true/>";
    for (int i = 0; i <= kMaxNesting; ++i) deeper += "</array>";
    EXPECT_NE(error_of(parse(deeper + "</plist>")).find("nesting too deep"), std::string::npos);
  }
  // A UID is a dictionary in XML: it counts as a container in both forms.
  const Value uid_at_limit = nested(kMaxNesting - 1, Value(Uid{3}));
  EXPECT_EQ(parse(to_xml(uid_at_limit).value()).value(), uid_at_limit);
  EXPECT_EQ(parse(to_binary(uid_at_limit).value()).value(), uid_at_limit);
  EXPECT_FALSE(to_xml(Value(Array{uid_at_limit})));
  EXPECT_FALSE(to_binary(Value(Array{uid_at_limit})));
}

std::vector<std::uint8_t> binary_text(std::initializer_list<std::uint8_t> object) {
  BinaryBuilder b(1);
  b.object(object);
  return b.finish();
}

// A text the binary reader accepts is one both writers write back; one no
// writer can write is refused as the list's fault.
TEST(PlistPaid, WhatTheReaderAcceptsTheWritersWrite) {
  // ASCII-marked bytes above 0x7F: a byte a character.
  const auto high = parse(binary_text({0x53, 'a', 0xe9, 0xff}));
  ASSERT_TRUE(high) << high.error().full_text();
  EXPECT_EQ(*high->string(), "a\u00e9\u00ff");
  for (const auto& written : {parse(to_xml(*high).value()), parse(to_binary(*high).value())}) {
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, *high);
  }
  struct Refused {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  const Refused refused[] = {
      {"an ASCII NUL", binary_text({0x52, 'a', 0x00}), "NUL"},
      {"a lone high surrogate", binary_text({0x62, 0xd8, 0x00, 0x00, 'a'}), "surrogate"},
      {"a lone low surrogate", binary_text({0x61, 0xdc, 0x01}), "surrogate"},
      {"a high surrogate at the end", binary_text({0x62, 0x00, 'a', 0xdb, 0xff}), "surrogate"},
  };
  for (const auto& c : refused) {
    const auto r = parse(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find<PlistError>(), nullptr) << c.name;
    EXPECT_NE(r.error().full_text().find(c.error), std::string::npos) << c.name;
  }
  // A pair is one character.
  EXPECT_EQ(*parse(binary_text({0x62, 0xd8, 0x3d, 0xde, 0x00}))->string(), "\U0001F600");
}

// Dates as the platform writes them: the distant past and future, and the
// years the system clock cannot hold, read exactly in both forms and are
// written back as read.
TEST(PlistPaid, DatesOfTheWholeCalendarReadAndWriteBack) {
  for (const char* text : {"0001-01-01T00:00:00Z", "1690-01-01T00:00:00Z", "1677-06-15T12:00:00Z",
                           "1708-12-31T23:59:59Z", "2262-04-12T00:00:00Z", "4001-01-01T00:00:00Z",
                           "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(text);
    const auto v = parse("<plist><date>"s + text + "</date></plist>");
    ASSERT_TRUE(v) << v.error().full_text();
    EXPECT_NE(to_xml(*v).value().find("<date>"s + text + "</date>"), std::string::npos);
    const auto back = parse(to_binary(*v).value());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *v);
  }
  // 1690 from a binary list: the seconds from 2001, held as they are.
  const double seconds = -9814176000.0;
  std::vector<std::uint8_t> bin{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x33};
  const auto bits = std::bit_cast<std::uint64_t>(seconds);
  for (int i = 7; i >= 0; --i) bin.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  bin.push_back(8);  // the offset table
  std::vector<std::uint8_t> trailer(32, 0);
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = 1;
  trailer[31] = 17;
  bin.insert(bin.end(), trailer.begin(), trailer.end());
  const auto old = parse(bin);
  ASSERT_TRUE(old) << old.error().full_text();
  EXPECT_EQ(old->date()->seconds_since_2001(), seconds);
  // Held, but not a time the program reads: outside 1970 to 2200.
  EXPECT_FALSE(old->date()->time());
  EXPECT_NE(to_xml(*old).value().find("<date>1690-01-01T00:00:00Z</date>"), std::string::npos);
  // A date no four-digit year can say is refused, not wrapped.
  for (double far : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN()}) {
    std::vector<std::uint8_t> b = bin;
    const auto f = std::bit_cast<std::uint64_t>(far);
    for (int i = 0; i < 8; ++i)
      b[9 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(f >> (56 - 8 * i));
    EXPECT_NE(error_of(parse(b)).find("date out of the supported range"), std::string::npos);
  }
}

// A declared encoding is read as declared; one the reader does not know is
// refused, never read as UTF-8.
TEST(PlistPaid, ADeclaredEncodingIsHonouredOrRefused) {
  const auto latin = [](std::string body, const char* encoding) {
    return "<?xml version=\"1.0\" encoding=\""s + encoding + "\"?><plist><string>" + body +
           "</string></plist>";
  };
  EXPECT_EQ(*parse(latin("\xc3\xa9", "ISO-8859-1")).value().string(), "\u00c3\u00a9");
  EXPECT_EQ(*parse(latin("\xe9", "ISO-8859-1")).value().string(), "\u00e9");
  EXPECT_EQ(*parse(latin("\xc3\xa9", "UTF-8")).value().string(), "\u00e9");
  EXPECT_EQ(*parse(latin("plain", "US-ASCII")).value().string(), "plain");
  EXPECT_FALSE(parse(latin("\xe9", "UTF-8")));
  EXPECT_FALSE(parse(latin("\xa4", "ISO-8859-15")));
}

}  // namespace
}  // namespace zovazizor::plist::plist_paid_tests
