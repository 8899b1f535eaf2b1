#include "base/plist.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "fakes/binary_plist.hpp"
#include "fakes/in_child.hpp"
#include "fakes/peak_memory.hpp"

namespace zovazizor::plist {
namespace {

using testing::BinaryBuilder;
using testing::nested_binary_arrays;
using testing::PeakMemory;

using namespace std::chrono;
using namespace std::string_literals;

constexpr auto kEpoch2001 = sys_days{year{2001} / 1 / 1};

std::vector<std::string> keys_of(const Dict& d) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  return keys;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Binary: dict {a: 1, a: second} through two key objects with the same text.
std::vector<std::uint8_t> binary_dict_with_key_twice(std::uint8_t second) {
  std::vector<std::uint8_t> bin = bytes_of("bplist00");
  const std::uint8_t objects[] = {0xd2, 1, 2, 3, 4, 0x51, 'a', 0x51, 'a', 0x10, 1, 0x10, second};
  bin.insert(bin.end(), std::begin(objects), std::end(objects));
  for (std::uint8_t off : {8, 13, 15, 17, 19}) bin.push_back(off);
  std::vector<std::uint8_t> trailer(32, 0);
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = 5;
  trailer[31] = 21;
  bin.insert(bin.end(), trailer.begin(), trailer.end());
  return bin;
}

// A document with every kind, nested, keys deliberately not in sorted order.
Value every_kind() {
  Dict inner{{"zeta", 1}, {"alpha", "two"}, {"mid", Array{true, false, Dict{}}}};
  Data bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  Dict d;
  d.set("string", "héllo <&> \"quoted\"");
  d.set("empty", "");
  d.set("negative", std::int64_t{-42});
  d.set("min", std::int64_t{INT64_MIN});
  d.set("max", std::int64_t{INT64_MAX});
  d.set("unsigned", std::uint64_t{UINT64_MAX});
  d.set("just_above", std::uint64_t{static_cast<std::uint64_t>(INT64_MAX) + 1});
  d.set("real", 3.25);
  d.set("tiny", 1e-300);
  d.set("true", true);
  d.set("false", false);
  d.set("date", Date{kEpoch2001 + seconds{599627045}});
  d.set("old_date", Date{sys_days{year{1990} / 6 / 15} + hours{12}});
  d.set("data", bytes);
  d.set("no_data", Data{});
  d.set("uid", Uid{17});
  d.set("inner", inner);
  d.set("array", Array{Array{}, Array{1, "x"}, Dict{{"k", 2.5}}});
  return d;
}

TEST(Plist, RoundTripsEveryKindThroughXmlAndBinary) {
  const Value original = every_kind();
  auto from_xml = parse(to_xml(original).value());
  ASSERT_TRUE(from_xml) << from_xml.error().full_text();
  EXPECT_EQ(*from_xml, original);
  EXPECT_EQ(keys_of(*from_xml->dict()), keys_of(*original.dict()));
  EXPECT_EQ(keys_of(*from_xml->dict()->get_dict("inner")),
            (std::vector<std::string>{"zeta", "alpha", "mid"}));

  auto from_bin = parse(to_binary(original).value());
  ASSERT_TRUE(from_bin) << from_bin.error().full_text();
  EXPECT_EQ(*from_bin, original);
  EXPECT_EQ(keys_of(*from_bin->dict()), keys_of(*original.dict()));
  EXPECT_EQ(keys_of(*from_bin->dict()->get_dict("inner")),
            (std::vector<std::string>{"zeta", "alpha", "mid"}));

  // Writing what was read gives the same bytes again.
  EXPECT_EQ(to_xml(*from_xml).value(), to_xml(original).value());
  EXPECT_EQ(to_binary(*from_bin).value(), to_binary(original).value());
}

TEST(Plist, TopLevelScalarsRoundTrip) {
  for (const Value& v : {Value("text"), Value(7), Value(-7), Value(0.5), Value(true), Value(Uid{3}),
                         Value(Data{1, 2, 3}), Value(Array{}), Value(Dict{})}) {
    auto x = parse(to_xml(v).value());
    ASSERT_TRUE(x) << to_xml(v).value();
    EXPECT_EQ(*x, v) << to_xml(v).value();
    auto b = parse(to_binary(v).value());
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, v);
  }
}

TEST(Plist, IntegersKeepSignAndWidth) {
  struct Case {
    Value value;
    std::string xml;
    std::optional<std::int64_t> as_int;
    std::optional<std::uint64_t> as_uint;
  };
  const Case cases[] = {
      {Value(0), "<integer>0</integer>", 0, 0u},
      {Value(-1), "<integer>-1</integer>", -1, std::nullopt},
      {Value(std::int64_t{INT64_MIN}), "<integer>-9223372036854775808</integer>", INT64_MIN,
       std::nullopt},
      {Value(std::uint64_t{1} << 63), "<integer>9223372036854775808</integer>", std::nullopt,
       std::uint64_t{1} << 63},
      {Value(std::uint64_t{UINT64_MAX}), "<integer>18446744073709551615</integer>", std::nullopt,
       UINT64_MAX},
  };
  for (const auto& c : cases) {
    const std::string xml = to_xml(c.value).value();
    EXPECT_NE(xml.find(c.xml), std::string::npos) << xml;
    for (const auto& read : {parse(xml), parse(to_binary(c.value).value())}) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->int64(), c.as_int) << c.xml;
      EXPECT_EQ(read->uint64(), c.as_uint) << c.xml;
      EXPECT_EQ(*read, c.value) << c.xml;
    }
  }
  // Hexadecimal and a leading plus sign are integers too.
  EXPECT_EQ(parse("<plist><integer>0x1F</integer></plist>"s)->int64(), 31);
  EXPECT_EQ(parse("<plist><integer> +12 </integer></plist>"s)->int64(), 12);
}

// A binary list with one 16-byte integer object: marker 0x14, then the value
// big-endian; libplist keeps only the low 64 bits and marks them unsigned.
TEST(Plist, ReadsLowBitsOf128BitIntegers) {
  auto make = [](std::uint8_t high_last, std::uint64_t low) {
    std::vector<std::uint8_t> doc = bytes_of("bplist00");
    doc.push_back(0x14);
    for (int i = 0; i < 7; ++i) doc.push_back(0);
    doc.push_back(high_last);
    for (int i = 7; i >= 0; --i) doc.push_back(static_cast<std::uint8_t>(low >> (8 * i)));
    doc.push_back(8);  // offset table
    std::vector<std::uint8_t> trailer(32, 0);
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = 1;
    trailer[31] = 25;
    doc.insert(doc.end(), trailer.begin(), trailer.end());
    return doc;
  };
  auto big = parse(make(0, UINT64_MAX));
  ASSERT_TRUE(big) << big.error().full_text();
  EXPECT_EQ(big->uint64(), UINT64_MAX);
  EXPECT_TRUE(big->integer()->is_unsigned);
  auto small = parse(make(0, 5));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->int64(), 5);
  auto high_dropped = parse(make(1, 5));
  ASSERT_TRUE(high_dropped);
  EXPECT_EQ(high_dropped->int64(), 5);
}

TEST(Plist, DatesKeepSubSecondsInBinaryAndWholeSecondsInXml) {
  const Date precise{kEpoch2001 + seconds{599627045} + microseconds{250000}};
  auto b = parse(to_binary(precise).value());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->date(), precise);

  EXPECT_NE(to_xml(precise).value().find("<date>2020-01-02T03:04:05Z</date>"), std::string::npos);
  // Before the epoch a fraction rounds down to its own second, not toward 2001.
  const Date before{kEpoch2001 - milliseconds{500}};
  EXPECT_NE(to_xml(before).value().find("<date>2000-12-31T23:59:59Z</date>"), std::string::npos);
  auto back = parse(to_binary(before).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->date(), before);

  // Far from 2001 (beyond 32-bit seconds) dates still come back whole.
  const Date far{sys_days{year{2200} / 3 / 4}};
  EXPECT_EQ(*parse(to_binary(far).value())->date(), far);
  EXPECT_EQ(*parse(to_xml(far).value())->date(), far);
  EXPECT_NE(to_xml(far).value().find("<date>2200-03-04T00:00:00Z</date>"), std::string::npos);

  // A fraction in XML is accepted; libplist drops it.
  auto frac = parse("<plist><date>2020-01-02T03:04:05.75Z</date></plist>"s);
  ASSERT_TRUE(frac);
  EXPECT_EQ(*frac->date(), (Date{kEpoch2001 + seconds{599627045}}));

  // Apple's "distant future" does not fit the system clock; it is held as
  // it is, not wrapped, and written back as it was read.
  auto distant = parse("<plist><date>4001-01-01T00:00:00Z</date></plist>"s);
  ASSERT_TRUE(distant);
  EXPECT_FALSE(distant->date()->time());
  EXPECT_NE(to_xml(*distant).value().find("<date>4001-01-01T00:00:00Z</date>"), std::string::npos);
}

// A date is read as a time only inside the window of times read from
// outside, 1970-01-01T00:00:00Z to 2200-01-01T00:00:00Z; a binary date's
// fraction can lie just beyond either end.
TEST(Plist, DatesAreReadAsTimesOnlyInsideTheWindow) {
  const double first = -978307200.0;  // 1970 in seconds from 2001
  const double last = (sys_days{year{2200} / 1 / 1} - kEpoch2001).count() * 86400.0;
  struct Case {
    double since_2001;
    std::optional<system_clock::time_point> time;
  };
  const Case cases[] = {
      {first, system_clock::time_point()},
      {first - 0.5, std::nullopt},
      {first + 0.25, system_clock::time_point(250ms)},
      {last, system_clock::time_point(sys_days{year{2200} / 1 / 1})},
      {last + 0.5, std::nullopt},
      {last - 0.5, system_clock::time_point(sys_days{year{2200} / 1 / 1} - 500ms)},
      // The first and the last second the clock holds, and beyond it.
      {(sys_days{year{1677} / 9 / 22} - kEpoch2001).count() * 86400.0, std::nullopt},
      {(sys_days{year{2262} / 4 / 11} - kEpoch2001).count() * 86400.0, std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  // Far from 2001 a double's seconds keep about a microsecond.
  const auto to_ms = [](std::optional<system_clock::time_point> t) {
    return t ? std::optional(round<milliseconds>(*t)) : std::nullopt;
  };
  for (const auto& c : cases) {
    const Date d = Date::since_2001(c.since_2001);
    EXPECT_EQ(to_ms(d.time()), to_ms(c.time)) << c.since_2001;
    // A binary list holds the seconds exactly and reads them back the same
    // (one beyond year 9999 is not written).
    if (auto bin = to_binary(d)) {
      auto back = parse(*bin);
      ASSERT_TRUE(back);
      EXPECT_EQ(to_ms(back->date()->time()), to_ms(c.time)) << c.since_2001;
    }
  }
  const auto read = parse("<plist><date>1969-12-31T23:59:59Z</date></plist>"s);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->date()->time());
}

// What libplist 2.2 writes, byte for byte: header, DOCTYPE, tab indent, reals
// in the shortest "%.17g"-like form without ".0", empty containers as empty
// tags, data base64 on its own tab-indented lines, a line feed at the end.
TEST(Plist, WritesExactXml) {
  Dict d{{"Name", "a<b"},
         {"Count", 3},
         {"Ratio", 0.5},
         {"Whole", 2.0},
         {"Zero", 0.0},
         {"On", true},
         {"When", Date{kEpoch2001}},
         {"Blob", Data{'a', 'b', 'c'}},
         {"None", Dict{}},
         {"List", Array{}},
         {"Id", Uid{1}}};
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Name</key>\n"
      "\t<string>a&lt;b</string>\n"
      "\t<key>Count</key>\n"
      "\t<integer>3</integer>\n"
      "\t<key>Ratio</key>\n"
      "\t<real>0.5</real>\n"
      "\t<key>Whole</key>\n"
      "\t<real>2</real>\n"
      "\t<key>Zero</key>\n"
      "\t<real>0.0</real>\n"
      "\t<key>On</key>\n"
      "\t<true/>\n"
      "\t<key>When</key>\n"
      "\t<date>2001-01-01T00:00:00Z</date>\n"
      "\t<key>Blob</key>\n"
      "\t<data>\n"
      "\tYWJj\n"
      "\t</data>\n"
      "\t<key>None</key>\n"
      "\t<dict/>\n"
      "\t<key>List</key>\n"
      "\t<array/>\n"
      "\t<key>Id</key>\n"
      "\t<dict>\n"
      "\t\t<key>CF$UID</key>\n"
      "\t\t<integer>1</integer>\n"
      "\t</dict>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(to_xml(d).value(), expected);
}

// libplist wraps base64 at 76 columns less 8 for each tab of indent.
TEST(Plist, WrapsLongDataByDepth) {
  const std::string top = to_xml(Data(100, 0xff)).value();
  EXPECT_NE(
      top.find("<data>\n" + std::string(76, '/') + "\n" + std::string(57, '/') + "w==\n</data>\n"),
      std::string::npos)
      << top;
  const std::string nested = to_xml(Array{Data(100, 0xff)}).value();
  EXPECT_NE(nested.find("\t<data>\n\t" + std::string(68, '/') + "\n\t" + std::string(65, '/') +
                        "w==\n\t</data>\n"),
            std::string::npos)
      << nested;
}

TEST(Plist, DictSetReplacesInPlaceAndEraseRemoves) {
  Dict d{{"b", 1}, {"a", 2}, {"c", 3}};
  d.set("a", "replaced");
  d.set("d", 4);
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_EQ(*d.get_string("a"), "replaced");
  EXPECT_TRUE(d.erase("b"));
  EXPECT_FALSE(d.erase("b"));
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a", "c", "d"}));
  // Order shows in the output, not in equality.
  EXPECT_EQ(d, (Dict{{"d", 4}, {"c", 3}, {"a", "replaced"}}));
  EXPECT_NE(d, (Dict{{"d", 4}, {"c", 3}}));
  const std::string xml = to_xml(d).value();
  EXPECT_LT(xml.find("<key>a</key>"), xml.find("<key>c</key>"));
  EXPECT_LT(xml.find("<key>c</key>"), xml.find("<key>d</key>"));
}

TEST(Plist, TypedGettersAnswerOnlyForTheirType) {
  const Dict d{{"s", "x"},       {"i", -5},       {"u", std::uint64_t{UINT64_MAX}},
               {"b", true},      {"r", 1.5},      {"data", Data{1}},
               {"dict", Dict{}}, {"arr", Array{}}};
  EXPECT_EQ(*d.get_string("s"), "x");
  EXPECT_EQ(d.get_string("i"), nullptr);
  EXPECT_EQ(d.get_string("missing"), nullptr);
  EXPECT_EQ(d.get_int("i"), -5);
  EXPECT_EQ(d.get_uint("i"), std::nullopt);
  EXPECT_EQ(d.get_int("u"), std::nullopt);
  EXPECT_EQ(d.get_uint("u"), UINT64_MAX);
  EXPECT_EQ(d.get_int("r"), std::nullopt);
  EXPECT_EQ(d.get_real("i"), std::nullopt);
  EXPECT_EQ(d.get_real("r"), 1.5);
  EXPECT_EQ(d.get_bool("b"), true);
  EXPECT_EQ(d.get_bool("s"), std::nullopt);
  EXPECT_NE(d.get_data("data"), nullptr);
  EXPECT_NE(d.get_dict("dict"), nullptr);
  EXPECT_NE(d.get_array("arr"), nullptr);
  EXPECT_EQ(d.get_dict("arr"), nullptr);
}

TEST(Plist, RejectsDuplicateKeys) {
  auto xml = parse(
      "<plist><dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
      "<key>a</key><integer>3</integer></dict></plist>"s);
  ASSERT_FALSE(xml);
  ASSERT_NE(xml.error().find<PlistError>(), nullptr);
  EXPECT_NE(xml.error().full_text().find("duplicate"), std::string::npos);

  // Keys equal after entity decoding are the same key.
  EXPECT_FALSE(
      parse("<plist><dict><key>a&amp;b</key><true/><key>a&#38;b</key><false/></dict></plist>"s));
  // Same key in different dictionaries is fine.
  EXPECT_TRUE(parse("<plist><dict><key>a</key><dict><key>a</key><true/></dict></dict></plist>"s));

  auto b = parse(binary_dict_with_key_twice(2));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().find<PlistError>(), nullptr);
}

// Outside property lists (an app's Info.plist, a profile, Apple's answers)
// are read with the last value of a repeated key, in the first one's place,
// and a warning naming the key; the strict default still refuses them.
TEST(Plist, KeepLastReadsRepeatedKeysWithAWarning) {
  const std::string xml =
      "<plist><dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
      "<key>a</key><integer>3</integer></dict></plist>"s;
  const auto bin = binary_dict_with_key_twice(3);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> keys;
  };
  for (const auto& c : {Case{"xml", bytes_of(xml), {"a", "b"}}, Case{"binary", bin, {"a"}}}) {
    EXPECT_FALSE(parse(c.bytes)) << c.name;
    log::Capture capture;
    auto read = parse(c.bytes, RepeatedKeys::KeepLast);
    ASSERT_TRUE(read) << c.name << ": " << read.error().full_text();
    EXPECT_EQ(keys_of(*read->dict()), c.keys) << c.name;
    EXPECT_EQ(read->dict()->get_int("a"), 3) << c.name;
    int warnings = 0;
    for (const auto& line : capture.lines())
      if (line.find(" WARN plist: Repeated dictionary key \"a\"") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1) << c.name;
  }
}

// A document is written whole or not at all: text that XML cannot carry, or
// that libplist would cut short, is refused instead of sent.
TEST(Plist, WritersRefuseTextTheyCannotCarry) {
  struct Case {
    const char* name;
    Value value;
    bool not_utf8;
    bool binary_too;  // refused by the binary writer as well
  };
  const std::vector<Case> cases = {
      {"ill-formed UTF-8", Dict{{"k", "caf\xC3"}}, true, true},
      {"overlong form", Array{"\xC0\xAF"}, true, true},
      {"surrogate in a key", Dict{{"\xED\xA0\x80", 1}}, true, true},
      {"NUL in a text", Dict{{"k", "a\0b"s}}, false, true},
      {"NUL in a key", Dict{{"a\0b"s, 1}}, false, true},
      {"control character", Dict{{"k", "bell\x07"}}, false, false},
      // Valid UTF-8 but no XML character; a binary Info.plist can hold them.
      {"U+FFFF", Dict{{"k", "a\xEF\xBF\xBF"}}, false, false},
      {"U+FFFE in a key", Dict{{"\xEF\xBF\xBEk", 1}}, false, false},
  };
  for (const auto& c : cases) {
    auto xml = to_xml(c.value);
    ASSERT_FALSE(xml) << c.name << " wrote " << *xml;
    const auto* e = xml.error().find<PlistError>();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->not_utf8, c.not_utf8) << c.name;
    EXPECT_EQ(!to_binary(c.value), c.binary_too) << c.name;
  }
  // Tabs, line ends and every other character stay writable.
  const Value fine = Dict{{"k", "a\tb\r\nc \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD"}};
  EXPECT_EQ(parse(to_xml(fine).value()).value(), fine);
  EXPECT_EQ(parse(to_binary(fine).value()).value(), fine);
}

TEST(Plist, RejectsMalformedXml) {
  const char* cases[] = {
      "",
      "hello",
      "<plist>",
      "<plist></plist>",
      "<plist><dict><key>a</key></dict></plist>",             // key without value
      "<plist><dict><integer>1</integer></dict></plist>",     // value without key
      "<plist><string>a</plist>",                             // unbalanced
      "<plist><string>a</string><string>b</string></plist>",  // two values
      "<plist><string>a</string>junk</plist>",                // stray text
      "<plist><array><foo/></array></plist>",                 // unknown element
      "<plist><integer>abc</integer></plist>",
      "<plist><integer></integer></plist>",
      "<plist><integer>18446744073709551616</integer></plist>",  // above 64 bits
      "<plist><integer>-9223372036854775809</integer></plist>",
      "<plist><real>abc</real></plist>",
      "<plist><date>garbage</date></plist>",
      "<plist><date>2020-02-30T00:00:00Z</date></plist>",
      "<plist><data>!!!!</data></plist>",
      "<plist><data>YWJ</data></plist>",
      "<plist><true>x</true></plist>",
      "<plist><string>\xff\xfe</string></plist>",  // not UTF-8
      "<plist><string>&unknown;</string></plist>",
      "<plist><key>a</key></plist>",
      "<plist><string>a</string></plist><plist/>",
  };
  for (const char* c : cases) {
    auto r = parse(std::string_view(c));
    ASSERT_FALSE(r) << c;
    EXPECT_NE(r.error().find<PlistError>(), nullptr) << c;
  }
  // An embedded NUL is not XML.
  EXPECT_FALSE(parse("<plist><string>a\0b</string></plist>"s));
}

TEST(Plist, AcceptsCommentsCdataEntitiesAndBareRoot) {
  auto r = parse(
      "<?xml version=\"1.0\"?>\n<!-- <key>x</key> -->\n<plist version=\"1.0\"><dict>"
      "<key>k</key><string><![CDATA[x<y]]> &amp; &#65;</string>"
      "<key>d</key><data>YW\n\tJj</data><key>r</key><real>+infinity</real></dict></plist>"s);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(*r->dict()->get_string("k"), "x<y & A");
  EXPECT_EQ(*r->dict()->get_data("d"), (Data{'a', 'b', 'c'}));
  EXPECT_TRUE(std::isinf(*r->dict()->get_real("r")));
  auto bare = parse("<array><true/></array>"s);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, Value(Array{true}));
}

TEST(Plist, RejectsTruncatedAndGarbageBinary) {
  const std::vector<std::uint8_t> good = to_binary(every_kind()).value();
  for (std::size_t n = 0; n < good.size(); ++n) {
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + n);
    auto r = parse(cut);
    EXPECT_FALSE(r) << "length " << n;
  }
  // Flipping bytes must never crash; when it still parses, writing it again
  // works or fails as a writer error (a flipped byte can make a text that is
  // not UTF-8, or one with a NUL, which the writers refuse).
  std::uint32_t state = 12345;
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> bad = good;
    for (int j = 0; j < 3; ++j) {
      state = state * 1103515245u + 12345u;
      bad[8 + (state >> 8) % (bad.size() - 8)] = static_cast<std::uint8_t>(state >> 24);
    }
    if (auto r = parse(bad)) {
      auto bin = to_binary(*r);
      auto xml = to_xml(*r);
      if (!bin) {
        EXPECT_NE(bin.error().find<PlistError>(), nullptr);
      }
      if (!xml) {
        EXPECT_NE(xml.error().find<PlistError>(), nullptr);
      }
    }
  }
  EXPECT_FALSE(parse(bytes_of("bplist00 not really a property list")));
  EXPECT_FALSE(parse_binary(bytes_of("<plist><true/></plist>")));
  // A UTF-16 dictionary key holding U+0000 (libplist would abort on it).
  {
    std::vector<std::uint8_t> doc = bytes_of("bplist00");
    const std::uint8_t objects[] = {0xd1, 1, 2, 0x62, 0, 'a', 0, 0, 0x10, 1, 8, 11, 16};
    doc.insert(doc.end(), std::begin(objects), std::end(objects));
    std::vector<std::uint8_t> t(32, 0);
    t[6] = 1;
    t[7] = 1;
    t[15] = 3;
    t[31] = 18;
    doc.insert(doc.end(), t.begin(), t.end());
    EXPECT_FALSE(parse(doc));
  }
  // A self-referencing array.
  std::vector<std::uint8_t> cycle = bytes_of("bplist00");
  const std::uint8_t tail[] = {0xa1, 0, 8};
  cycle.insert(cycle.end(), std::begin(tail), std::end(tail));
  std::vector<std::uint8_t> trailer(32, 0);
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = 1;
  trailer[31] = 10;
  cycle.insert(cycle.end(), trailer.begin(), trailer.end());
  EXPECT_FALSE(parse(cycle));
}

// One limit for every reader and writer: a list nested as deep as the
// writers allow reads back from XML and from binary, one level more is
// refused by all of them (the XML reader once counted its <plist> and <key>
// elements too, so a binary Info.plist the unpack accepted and rewrote as XML
// could not be read again at signing).
TEST(Plist, EveryReaderAndWriterSharesOneDepthLimit) {
  auto nested = [](int depth) {
    Value v("leaf");
    for (int i = 0; i < depth; ++i) v = Value(Dict{{"k", std::move(v)}});
    return v;
  };
  for (const int depth : {512, 513}) {
    SCOPED_TRACE(depth);
    const bool ok = depth <= 512;
    const Value value = nested(depth);
    auto xml = to_xml(value);
    auto bin = to_binary(value);
    EXPECT_EQ(bool(xml), ok);
    EXPECT_EQ(bool(bin), ok);
    if (!ok) continue;
    auto from_xml = parse(*xml);
    auto from_bin = parse(std::span<const std::uint8_t>(*bin));
    ASSERT_TRUE(from_xml) << from_xml.error().full_text();
    ASSERT_TRUE(from_bin) << from_bin.error().full_text();
    EXPECT_EQ(*from_xml, value);
    EXPECT_EQ(*from_bin, value);
    // One more level around the written text is refused by the XML reader.
    std::string deeper = *xml;
    const auto open = deeper.find("<dict>");
    ASSERT_NE(open, std::string::npos);
    deeper.insert(open, "<array>");
    deeper.insert(deeper.rfind("</plist>"), "</array>");
    EXPECT_FALSE(parse(deeper));
  }
}

TEST(Plist, RejectsTooDeepNesting) {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<array>";
  for (int i = 0; i < 1000; ++i) deep += "</array>";
  EXPECT_FALSE(parse("<plist>" + deep + "</plist>"));

  // 20000 arrays each holding the next (2-byte references, 4-byte offsets).
  constexpr std::uint32_t kDepth = 20000;
  std::vector<std::uint8_t> bin = bytes_of("bplist00");
  std::vector<std::uint32_t> offsets;
  for (std::uint32_t i = 0; i < kDepth; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(bin.size()));
    bin.insert(bin.end(),
               {0xa1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
  }
  offsets.push_back(static_cast<std::uint32_t>(bin.size()));
  bin.push_back(0x08);  // false
  const auto table = static_cast<std::uint32_t>(bin.size());
  for (std::uint32_t off : offsets)
    for (int shift = 24; shift >= 0; shift -= 8)
      bin.push_back(static_cast<std::uint8_t>(off >> shift));
  std::vector<std::uint8_t> t(32, 0);
  t[6] = 4;
  t[7] = 2;
  t[14] = static_cast<std::uint8_t>((kDepth + 1) >> 8);
  t[15] = static_cast<std::uint8_t>(kDepth + 1);
  for (int i = 0; i < 4; ++i) t[28 + i] = static_cast<std::uint8_t>(table >> (24 - 8 * i));
  bin.insert(bin.end(), t.begin(), t.end());
  auto r = parse(bin);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full_text().find("deep"), std::string::npos) << r.error().full_text();
}

std::string nested_xml_arrays(std::uint32_t levels) {
  std::string xml = "<plist>";
  for (std::uint32_t i = 0; i < levels; ++i) xml += "<array>";
  xml += "<true/>";
  for (std::uint32_t i = 0; i < levels; ++i) xml += "</array>";
  return xml + "</plist>";
}

// libplist's binary reader recurses once per level: the depth is refused
// before it reads, at the same limit as every other reader (512 levels below
// the top), whatever the form.
TEST(Plist, RefusesDeepNestingBeforeReadingIt) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  const Case cases[] = {
      {"binary, 200000 levels", nested_binary_arrays(200000), false},
      {"binary, one past the limit", nested_binary_arrays(513), false},
      {"binary, at the limit", nested_binary_arrays(512), true},
      {"XML, 200000 levels", bytes_of(nested_xml_arrays(200000)), false},
      {"XML, one past the limit", bytes_of(nested_xml_arrays(513)), false},
      {"XML, at the limit", bytes_of(nested_xml_arrays(512)), true},
  };
  for (const auto& c : cases) {
    for (auto repeated : {RepeatedKeys::Refuse, RepeatedKeys::KeepLast}) {
      auto r = parse(c.bytes, repeated);
      ASSERT_EQ(r.has_value(), c.ok) << c.name;
      if (c.ok) continue;
      ASSERT_NE(r.error().find<PlistError>(), nullptr) << c.name;
      EXPECT_NE(r.error().full_text().find("deep"), std::string::npos) << c.name;
    }
  }
  // Dictionaries 200000 deep sharing one key object.
  BinaryBuilder dicts(3);
  dicts.object({0x51}).raw("k");
  for (std::uint32_t i = 1; i <= 200000; ++i) dicts.object({0xd1}).ref(0).ref(i + 1);
  dicts.object({0x08});
  auto r = parse(dicts.finish(1), RepeatedKeys::KeepLast);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full_text().find("deep"), std::string::npos) << r.error().full_text();
}

// References out of range, in a loop, or shared so often that a small list
// stands for an enormous tree are refused as a property-list error.
TEST(Plist, RefusesLoopedAndExplodingObjectReferences) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  std::vector<Case> cases;
  {
    BinaryBuilder b(1);  // an array holding itself
    b.object({0xa1}).ref(0);
    cases.push_back({"array holding itself", b.finish(), "loop"});
  }
  {
    BinaryBuilder b(1);  // {k: [true, {k: <the first dictionary>}]}
    b.object({0xd1}).ref(1).ref(2);
    b.object({0x51}).raw("k");
    b.object({0xa2}).ref(3).ref(4);
    b.object({0x09});
    b.object({0xd1}).ref(1).ref(0);
    cases.push_back({"loop through a dictionary", b.finish(), "loop"});
  }
  {
    BinaryBuilder b(2);  // a loop as long as the limit allows and more
    for (std::uint32_t i = 0; i < 600; ++i) b.object({0xa1}).ref((i + 1) % 600);
    cases.push_back({"long loop", b.finish(), "deep"});
  }
  {
    BinaryBuilder b(1);  // a reference to object 5 of 2
    b.object({0xa2}).ref(1).ref(5);
    b.object({0x09});
    cases.push_back({"reference out of range", b.finish(), "range"});
  }
  {
    // 40 arrays, each holding the next one twice: 2^40 values once copied out.
    BinaryBuilder b(1);
    for (std::uint32_t i = 0; i < 40; ++i) b.object({0xa2}).ref(i + 1).ref(i + 1);
    b.object({0x09});
    cases.push_back({"shared twice per level", b.finish(), "expands"});
  }
  {
    // One 64 KiB text referenced 4000 times: 256 MiB from a 70 KB list.
    BinaryBuilder b(1);
    b.object({0xaf, 0x11, 0x0f, 0xa0});
    for (int i = 0; i < 4000; ++i) b.ref(1);
    b.object({0x5f, 0x12, 0x00, 0x01, 0x00, 0x00}).raw(std::string(65536, 'x'));
    cases.push_back({"one long text everywhere", b.finish(), "expands"});
  }
  for (const auto& c : cases) {
    for (auto repeated : {RepeatedKeys::Refuse, RepeatedKeys::KeepLast}) {
      auto r = parse(c.bytes, repeated);
      ASSERT_FALSE(r) << c.name;
      ASSERT_NE(r.error().find<PlistError>(), nullptr) << c.name;
      EXPECT_NE(r.error().full_text().find(c.error), std::string::npos)
          << c.name << ": " << r.error().full_text();
    }
  }
  // Sharing itself is fine: a key object used by every dictionary, as the
  // writers emit it, and the same array referenced twice.
  BinaryBuilder shared(1);
  shared.object({0xa2}).ref(1).ref(1);
  shared.object({0xd1}).ref(2).ref(3);
  shared.object({0x51}).raw("k");
  shared.object({0x09});
  auto r = parse(shared.finish());
  ASSERT_TRUE(r) << r.error().full_text();
  const Value item = Dict{{"k", true}};
  EXPECT_EQ(*r, Value(Array{item, item}));
}

// 400 dictionaries, each the only value of the one before, all under the
// same 4 KB key: reading costs memory in proportion to the document (it once
// kept the path from the root, key by key, at every level), in both forms.
TEST(Plist, DeepDictionariesWithALongKeyCostLinearMemory) {
  constexpr int kLevels = 400;
  const std::string key(4096, 'k');
  BinaryBuilder b(2);
  b.object({0x5f, 0x11, 0x10, 0x00}).raw(key);
  for (int i = 1; i <= kLevels; ++i) b.object({0xd1}).ref(0).ref(i + 1);
  b.object({0x09});
  const auto bin = b.finish(1);  // the top: the outermost dictionary
  std::string xml = "<plist>";
  for (int i = 0; i < kLevels; ++i) xml += "<dict><key>" + key + "</key>";
  xml += "<true/>";
  for (int i = 0; i < kLevels; ++i) xml += "</dict>";
  xml += "</plist>";

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::int64_t limit;  // the document copied out is 1.6 MB
  };
  const Case cases[] = {{"binary", bin, 32 << 20}, {"xml", bytes_of(xml), 32 << 20}};
  for (const auto& c : cases) {
    for (auto repeated : {RepeatedKeys::Refuse, RepeatedKeys::KeepLast}) {
      Result<Value> r;
      std::int64_t peak = 0;
      {
        PeakMemory meter;
        r = parse(c.bytes, repeated);
        peak = meter.peak();
      }
      ASSERT_TRUE(r) << c.name << ": " << r.error().full_text();
      const Value* v = &*r;
      for (int i = 0; i < kLevels; ++i) {
        ASSERT_EQ(v->dict()->size(), 1u) << c.name;
        EXPECT_FALSE(v->dict()->was_repeated(key)) << c.name;
        v = v->dict()->find(key);
        ASSERT_NE(v, nullptr) << c.name;
      }
      EXPECT_EQ(*v, Value(true));
      if (PeakMemory::available()) {
        EXPECT_LT(peak, c.limit) << c.name;
      }
    }
  }
}

// A dictionary of 80,000 keys is built in one pass, in either form, with its
// keys in the document's order and every one found.
TEST(Plist, ReadsAWideDictionaryInOnePass) {
  constexpr int kKeys = 80000;
  Dict wide;
  for (int i = 0; i < kKeys; ++i) wide.set("key" + std::to_string(i), i);
  ASSERT_EQ(wide.size(), static_cast<std::size_t>(kKeys));
  const Value doc = Array{wide};
  for (const auto& bytes : {to_binary(doc).value(), bytes_of(to_xml(doc).value())}) {
    auto r = parse(bytes, RepeatedKeys::KeepLast);
    ASSERT_TRUE(r) << r.error().full_text();
    const Dict& d = *r->array()->at(0).dict();
    ASSERT_EQ(d.size(), static_cast<std::size_t>(kKeys));
    int i = 0;
    for (const auto& [key, value] : d) {
      ASSERT_EQ(key, "key" + std::to_string(i));
      ASSERT_EQ(value, Value(i));
      ++i;
    }
    for (int j = 0; j < kKeys; j += 997) EXPECT_EQ(d.get_int("key" + std::to_string(j)), j);
  }
  // Replacing and erasing keep the order and the lookups right.
  wide.set("key5", "five");
  EXPECT_TRUE(wide.erase("key3"));
  EXPECT_FALSE(wide.erase("key3"));
  EXPECT_EQ(*wide.get_string("key5"), "five");
  EXPECT_EQ(wide.position("key5"), 4u);
  EXPECT_EQ(wide.position("key79999"), static_cast<std::size_t>(kKeys - 2));
  EXPECT_EQ(wide.find("key3"), nullptr);
  wide.set("key3", 3);
  EXPECT_EQ(wide.position("key3"), static_cast<std::size_t>(kKeys - 1));
}

// Where a dictionary held a key twice (an outside list read keeping the last
// value), that dictionary, and no other, says so; notes taken inside a value
// that a later repeat of its key replaced go with it.
TEST(Plist, NotesRepeatedKeysOnTheDictionaryThatHeldThem) {
  struct Case {
    const char* name;
    std::string xml;
    std::vector<std::string> path;  // keys, or "#n" for array item n
    std::vector<std::string> noted;
    std::vector<std::string> not_noted;
  };
  auto dict = [](std::string body) { return "<dict>" + body + "</dict>"; };
  auto entry = [](std::string key, std::string value) { return "<key>" + key + "</key>" + value; };
  const std::string one = "<integer>1</integer>";
  const std::string x_twice = dict(entry("x", one) + entry("x", one));
  const Case cases[] = {
      {"in an array item",
       "<array>" + dict(entry("x", one)) + x_twice + "</array>",
       {"#1"},
       {"x"},
       {}},
      {"not on its neighbour",
       "<array>" + dict(entry("x", one)) + x_twice + "</array>",
       {"#0"},
       {},
       {"x"}},
      {"the repeated key itself", dict(entry("a", x_twice) + entry("a", one)), {}, {"a"}, {"x"}},
      {"replaced by a dictionary",
       dict(entry("a", x_twice) + entry("a", dict(entry("x", one)))),
       {"a"},
       {},
       {"x"}},
      {"replaced one level down",
       dict(entry("a", dict(entry("b", x_twice))) +
            entry("a", dict(entry("c", dict(entry("x", one)))))),
       {"a", "c"},
       {},
       {"x"}},
      {"replaced by an array",
       dict(entry("a", dict(entry("b", x_twice))) +
            entry("a", "<array>" + dict(entry("x", one)) + "</array>")),
       {"a", "#0"},
       {},
       {"x"}},
      {"repeated again in the replacement",
       dict(entry("a", x_twice) + entry("a", x_twice)),
       {"a"},
       {"x"},
       {}},
      {"after a replaced sibling",
       dict(entry("a", x_twice) + entry("b", dict(entry("y", one) + entry("y", one))) +
            entry("a", dict(entry("x", one)))),
       {"b"},
       {"y"},
       {"x"}},
  };
  for (const auto& c : cases) {
    auto r = parse("<plist>" + c.xml + "</plist>", RepeatedKeys::KeepLast);
    ASSERT_TRUE(r) << c.name << ": " << r.error().full_text();
    const Value* v = &*r;
    for (const auto& step : c.path) {
      v = step[0] == '#' ? &v->array()->at(std::stoul(step.substr(1))) : v->dict()->find(step);
      ASSERT_NE(v, nullptr) << c.name << " at " << step;
    }
    ASSERT_NE(v->dict(), nullptr) << c.name;
    for (const auto& key : c.noted)
      EXPECT_TRUE(v->dict()->was_repeated(key)) << c.name << ": " << key;
    for (const auto& key : c.not_noted)
      EXPECT_FALSE(v->dict()->was_repeated(key)) << c.name << ": " << key;
  }
  // A binary list notes the same on the dictionary it reads.
  BinaryBuilder b(1);  // [{k: {x: 1, x: 1}}, {x: 1}]
  b.object({0xa2}).ref(1).ref(4);
  b.object({0xd1}).ref(2).ref(3);
  b.object({0x51}).raw("k");
  b.object({0xd2}).ref(5).ref(5).ref(6).ref(6);
  b.object({0xd1}).ref(5).ref(6);
  b.object({0x51}).raw("x");
  b.object({0x10, 0x01});
  auto bin = parse(b.finish(), RepeatedKeys::KeepLast);
  ASSERT_TRUE(bin) << bin.error().full_text();
  EXPECT_TRUE(bin->array()->at(0).dict()->get_dict("k")->was_repeated("x"));
  EXPECT_FALSE(bin->array()->at(0).dict()->was_repeated("x"));
  EXPECT_FALSE(bin->array()->at(1).dict()->was_repeated("x"));
}

// Lists made to cost far more than their size, and a large list that is
// fine: each reading ends promptly, the hostile ones as a property-list
// error, in bounded memory (each in a child, killed at its time limit and
// ended at once when it holds more than its ceiling).
TEST(Plist, HostileListsEndPromptlyInBoundedMemory) {
  std::string many_values = "<plist><array>";
  for (int i = 0; i < 600000; ++i) many_values += "<true/>";
  many_values += "</array></plist>";
  BinaryBuilder wide(1);  // 400,000 references to one `true`
  wide.object({0xaf, 0x12, 0x00, 0x06, 0x1a, 0x80});
  for (int i = 0; i < 400000; ++i) wide.ref(1);
  wide.object({0x09});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;  // none: read
    std::int64_t ceiling;
  };
  const Case cases[] = {
      {"one text named by 2 Mi entries, running over the offset table",
       testing::text_named_by_every_entry(2u << 20, true), "offset table", 64 << 20},
      {"three arrays of 160, each naming the next (538 bytes)", testing::shared_arrays(3, 160),
       "expands", 64 << 20},
      {"the same padded to 2 MiB", testing::shared_arrays(3, 170, 2u << 20), "expands", 64 << 20},
      {"600,000 values in XML", bytes_of(many_values), "too large", 64 << 20},
      {"an array of 400,000 items", wide.finish(), nullptr, 256 << 20},
  };
  ASSERT_EQ(cases[1].bytes.size(), 538u);
  for (const auto& c : cases) {
    const int status = testing::run_in_child(
        [&] {
          PeakMemory meter(c.ceiling);
          auto r = parse(c.bytes, RepeatedKeys::KeepLast);
          if (!c.error) return r ? 0 : 3;
          if (r) return 1;
          return r.error().full_text().find(c.error) != std::string::npos ? 0 : 2;
        },
        60);
    EXPECT_EQ(status, 0) << c.name
                         << " (1: read, 2: another error, 3: refused, 99: over its memory "
                            "ceiling, -1: still reading after 60 s)";
  }
}

// Counts the pages of a list that a reading enters: the list lies in pages
// that start closed; a fault opens the page it hit and closes the one opened
// four faults before (four stay open: a read across a page edge, and the
// few places a reading reads from side by side), so a pass over n pages
// counts n, and every pass again counts again.
class PageEntries {
 public:
  explicit PageEntries(std::span<const std::uint8_t> bytes)
      : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))),
        size_((bytes.size() + page_ - 1) / page_ * page_),
        length_(bytes.size()) {
    void* at = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;
    base_ = static_cast<char*>(at);
    std::memcpy(base_, bytes.data(), bytes.size());
    ::mprotect(base_, size_, PROT_NONE);
    self_ = this;
    struct sigaction act {};
    act.sa_sigaction = &PageEntries::on_fault;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    ::sigaction(SIGSEGV, &act, &old_);
  }
  ~PageEntries() {
    if (!base_) return;
    ::sigaction(SIGSEGV, &old_, nullptr);
    self_ = nullptr;
    ::munmap(base_, size_);
  }
  PageEntries(const PageEntries&) = delete;
  PageEntries& operator=(const PageEntries&) = delete;

  bool ok() const { return base_ != nullptr; }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(base_), length_};
  }
  std::uint64_t count() const { return count_; }
  std::uint64_t pages() const { return size_ / page_; }

 private:
  static void on_fault(int, siginfo_t* info, void*) {
    PageEntries* self = self_;
    char* at = static_cast<char*>(info->si_addr);
    if (!self || at < self->base_ || at >= self->base_ + self->size_) {
      // Not ours: fault again without this handler.
      ::signal(SIGSEGV, SIG_DFL);
      return;
    }
    char* page =
        self->base_ + static_cast<std::size_t>(at - self->base_) / self->page_ * self->page_;
    ::mprotect(page, self->page_, PROT_READ);
    char*& oldest = self->open_[self->count_ % kOpen];
    if (oldest) ::mprotect(oldest, self->page_, PROT_NONE);
    oldest = page;
    ++self->count_;
  }

  static constexpr std::size_t kOpen = 4;
  static inline PageEntries* self_ = nullptr;
  std::size_t page_;
  std::size_t size_;
  std::size_t length_;
  char* base_ = nullptr;
  char* open_[kOpen] = {};
  std::uint64_t count_ = 0;
  struct sigaction old_ {};
};

// Reading a binary list enters each of its pages a few times, however many
// objects share a text's bytes: by the same offset, or by offsets inside one
// long run of text (which once cost a scan of the text per object, the
// square of the list).
TEST(Plist, ReadsSharedTextOnceWhateverTheSharing) {
  // 512 texts starting every 256 bytes of one run, all ending just after a
  // U+0000 at its end, so that the list is refused before libplist reads it.
  BinaryBuilder overlapping(2);
  constexpr std::uint32_t kTexts = 512;
  overlapping.object({0xaf, 0x11, kTexts >> 8, kTexts & 0xff});
  for (std::uint32_t i = 1; i <= kTexts; ++i) overlapping.ref(i);
  for (std::uint32_t i = 0; i < kTexts; ++i) {
    const std::uint32_t units = (kTexts - i) * 128 - 2 + 1;  // to the NUL unit, with it
    overlapping.object(
        {0x6f, 0x11, static_cast<std::uint8_t>(units >> 8), static_cast<std::uint8_t>(units)});
    overlapping.raw(std::string(252, 'a'));
  }
  overlapping.raw(std::string(2, '\0'));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  const Case cases[] = {
      {"one 128 KiB text named by 4,096 entries",
       testing::text_named_by_every_entry(4096, false, 64 << 10), true},
      {"512 texts inside one run", overlapping.finish(), false},
  };
  for (const auto& c : cases) {
    PageEntries entries(c.bytes);
    ASSERT_TRUE(entries.ok());
    auto r = parse(entries.bytes(), RepeatedKeys::KeepLast);
    const std::uint64_t count = entries.count();
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_LE(count, 4 * entries.pages() + 16) << c.name << ": " << entries.pages() << " pages";
  }
}

// One budget handed to several readings is theirs together: the lists are
// held at once. Alone, each is read.
TEST(Plist, ReadingsShareTheBudgetTheyAreGiven) {
  const Value list = Array(1000, Value(true));
  const std::vector<std::vector<std::uint8_t>> forms = {to_binary(list).value(),
                                                        bytes_of(to_xml(list).value())};
  for (const auto& bytes : forms) {
    ReadBudget budget(600 << 10);  // two lists of 1,001 values, not three
    EXPECT_TRUE(parse(bytes, RepeatedKeys::Refuse, budget));
    EXPECT_TRUE(parse(bytes, RepeatedKeys::Refuse, budget));
    EXPECT_FALSE(budget.ran_out());
    auto third = parse(bytes, RepeatedKeys::Refuse, budget);
    ASSERT_FALSE(third);
    EXPECT_NE(third.error().find<PlistError>(), nullptr);
    EXPECT_TRUE(budget.ran_out());
    EXPECT_TRUE(parse(bytes));
  }
}

// XML reads a CR LF, and a CR alone, as one LF before anything else, and so
// do both readers here: they see the same keys, a repeat is one to both, and
// its notes stay on the dictionary that held it. A CR written as a reference
// stays a CR.
TEST(Plist, ReadsLineEndsInKeysAsXmlDoes) {
  struct Case {
    const char* name;
    std::string entries;  // of the inner dictionary
    std::vector<std::string> keys;
    bool repeated;
  };
  const Case cases[] = {
      {"CR LF, then LF", "<key>a\r\nb</key><true/><key>a\nb</key><false/>", {"a\nb"}, true},
      {"CR, then LF", "<key>a\rb</key><true/><key>a\nb</key><false/>", {"a\nb"}, true},
      {"two CR LF", "<key>a\r\n\r\nb</key><true/><key>a\n\nb</key><false/>", {"a\n\nb"}, true},
      {"CR LF in CDATA",
       "<key><![CDATA[a\r\nb]]></key><true/><key>a\nb</key><false/>",
       {"a\nb"},
       true},
      {"CR as a reference",
       "<key>a&#13;&#10;b</key><true/><key>a\nb</key><false/>",
       {"a\r\nb", "a\nb"},
       false},
  };
  for (const auto& c : cases) {
    // The dictionary after it has a key twice: its notes belong to it.
    const std::string xml = "<plist>\r\n<dict><key>d</key><dict>" + c.entries +
                            "</dict><key>e</key><dict><key>x</key><true/><key>x</key><true/>"
                            "</dict></dict></plist>\r\n";
    auto refused = parse(xml, RepeatedKeys::Refuse);
    EXPECT_FALSE(refused) << c.name;
    auto r = parse(xml, RepeatedKeys::KeepLast);
    ASSERT_TRUE(r) << c.name << ": " << r.error().full_text();
    const Dict& d = *r->dict()->get_dict("d");
    EXPECT_EQ(keys_of(d), c.keys) << c.name;
    const std::string& key = c.keys.back();
    EXPECT_EQ(d.was_repeated(key), c.repeated) << c.name;
    EXPECT_FALSE(d.was_repeated("x")) << c.name;
    ASSERT_NE(d.find(key), nullptr) << c.name;
    EXPECT_EQ(*d.find(key), Value(false)) << c.name;
    const Dict* e = r->dict()->get_dict("e");
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_TRUE(e->was_repeated("x")) << c.name;
    // Without the second dictionary's repeat, a repeat of the first alone is refused.
    const std::string alone = "<plist><dict>" + c.entries + "</dict></plist>";
    EXPECT_EQ(bool(parse(alone, RepeatedKeys::Refuse)), !c.repeated) << c.name;
  }
  auto text = parse("<plist><string>x\r\ny\rz</string></plist>"s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, Value("x\ny\nz"));
}

// Values read as Apple's reader reads them: integers in decimal whatever
// their leading zeros, dates whatever the length of their fraction; a byte
// order mark is read as XML allows; a document that declares anything of
// its own, or names an entity it does not have, is not a property list.
TEST(Plist, ReadsValuesAsAppleDoesAndRefusesDeclarations) {
  const std::string header =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
      "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  const Date second{kEpoch2001 + seconds{599627045}};
  struct Case {
    const char* name;
    std::string doc;
    std::optional<Value> value;  // none: refused
  };
  const Case cases[] = {
      {"leading zero", "<plist><integer>010</integer></plist>", Value(10)},
      {"a zero before 8", "<plist><integer>08</integer></plist>", Value(8)},
      {"three digits after a zero", "<plist><integer>0123</integer></plist>", Value(123)},
      {"signed, zeros first", "<plist><integer>-007</integer></plist>", Value(-7)},
      {"hexadecimal", "<plist><integer>0x10</integer></plist>", Value(16)},
      {"one fraction digit", "<plist><date>2020-01-02T03:04:05.9Z</date></plist>", Value(second)},
      {"40 fraction digits",
       "<plist><date>2020-01-02T03:04:05." + std::string(40, '7') + "Z</date></plist>",
       Value(second)},
      {"a fraction of no digits", "<plist><date>2020-01-02T03:04:05.Z</date></plist>",
       std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF" + header + "<plist><string>x</string></plist>",
       Value("x")},
      {"byte order mark, bare", "\xEF\xBB\xBF<plist><true/></plist>", Value(true)},
      {"predefined entities and characters",
       header + "<plist><string>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#x20AC;</string></plist>",
       Value("<>&'\"AB\xE2\x82\xAC")},
      {"an entity declared and named",
       "<!DOCTYPE plist [<!ENTITY five \"5\">]><plist><integer>&five;</integer></plist>",
       std::nullopt},
      {"an entity declared, not named",
       "<!DOCTYPE plist [<!ENTITY five \"5\">]><plist><integer>5</integer></plist>", std::nullopt},
      {"declarations of elements only",
       "<!DOCTYPE plist [<!ELEMENT plist ANY>]><plist><true/></plist>", std::nullopt},
      {"an entity the outside document type would define",
       header + "<plist><string>a&five;b</string></plist>", std::nullopt},
      // An archive's object numbers are 32 bits wide.
      {"the widest uid",
       "<plist><dict><key>CF$UID</key><integer>4294967295</integer></dict></plist>",
       Value(Uid{UINT32_MAX})},
      {"a number too wide for a uid",
       "<plist><dict><key>CF$UID</key><integer>4294967296</integer></dict></plist>",
       Value(Dict{{"CF$UID", std::int64_t{1} << 32}})},
  };
  for (const auto& c : cases) {
    for (auto repeated : {RepeatedKeys::Refuse, RepeatedKeys::KeepLast}) {
      auto r = parse(c.doc, repeated);
      if (!c.value) {
        ASSERT_FALSE(r) << c.name << " read as " << to_xml(*r).value_or("?");
        EXPECT_NE(r.error().find<PlistError>(), nullptr) << c.name;
        continue;
      }
      ASSERT_TRUE(r) << c.name << ": " << r.error().full_text();
      EXPECT_EQ(*r, *c.value) << c.name;
    }
  }
  // In binary, a uid of five bytes above 32 bits is refused; one within them is read.
  for (const std::uint8_t high : {0, 1}) {
    BinaryBuilder b(1);
    b.object({0x84, high, 0xff, 0xff, 0xff, 0xff});
    auto uid = parse(b.finish());
    EXPECT_EQ(uid.has_value(), high == 0);
    if (uid) {
      EXPECT_EQ(*uid, Value(Uid{UINT32_MAX}));
    }
  }
  auto declared = parse("<!DOCTYPE plist [<!ENTITY five \"5\">]><plist><true/></plist>"s);
  ASSERT_FALSE(declared);
  EXPECT_NE(declared.error().full_text().find("not a property list"), std::string::npos)
      << declared.error().full_text();
}

// What a reading keeps of a repeated key (a note on its dictionary) is
// charged to the budget, in either form: the same list with another key of
// the same length in the repeat's place costs less by at least the notes'
// text.
TEST(Plist, ChargesTheNotesOnRepeatedKeys) {
  constexpr int kDicts = 100;
  const std::string key(1000, 'k');
  const std::string other(1000, 'o');
  auto xml = [&](const std::string& second) {
    std::string doc = "<plist><array>";
    for (int i = 0; i < kDicts; ++i)
      doc += "<dict><key>" + key + "</key><true/><key>" + second + "</key><true/></dict>";
    return bytes_of(doc + "</array></plist>");
  };
  // [{K: true, S: true} x 100], every dictionary naming the same key objects.
  auto binary = [&](bool repeat) {
    BinaryBuilder b(1);
    b.object({0xaf, 0x10, kDicts});
    for (int i = 0; i < kDicts; ++i) b.ref(1);
    b.object({0xd2}).ref(2).ref(repeat ? 2 : 3).ref(4).ref(4);
    b.object({0x5f, 0x11, 0x03, 0xe8}).raw(key);
    b.object({0x5f, 0x11, 0x03, 0xe8}).raw(other);
    b.object({0x09});
    return b.finish();
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> repeated;
    std::vector<std::uint8_t> distinct;
  };
  const Case cases[] = {{"xml", xml(key), xml(other)}, {"binary", binary(true), binary(false)}};
  for (const auto& c : cases) {
    ReadBudget with_repeats;
    ReadBudget without;
    auto r = parse(c.repeated, RepeatedKeys::KeepLast, with_repeats);
    ASSERT_TRUE(r) << c.name << ": " << r.error().full_text();
    ASSERT_TRUE(r->array()->at(kDicts - 1).dict()->was_repeated(key)) << c.name;
    ASSERT_TRUE(parse(c.distinct, RepeatedKeys::KeepLast, without)) << c.name;
    EXPECT_GE(without.left(), with_repeats.left() + kDicts * key.size()) << c.name;
  }
}

// A list of many repeats logs the first few by name and the rest as a count.
TEST(Plist, LogsTheFirstRepeatedKeysByNameAndCountsTheRest) {
  std::string doc = "<plist><array>";
  for (int i = 0; i < 20; ++i) {
    const std::string entry = "<key>key" + std::to_string(i) + "</key><true/>";
    doc += "<dict>" + entry + entry + "</dict>";
  }
  doc += "</array></plist>";
  log::Capture capture;
  ASSERT_TRUE(parse(doc, RepeatedKeys::KeepLast));
  int named = 0;
  int counted = 0;
  for (const auto& line : capture.lines()) {
    if (line.find(" WARN plist: Repeated dictionary key \"key") != std::string::npos) ++named;
    if (line.find(" WARN plist: 12 more repeated dictionary keys") != std::string::npos) ++counted;
  }
  EXPECT_EQ(named, 8);
  EXPECT_EQ(counted, 1);
}

}  // namespace
}  // namespace zovazizor::plist
