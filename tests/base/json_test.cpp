#include "base/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/errors.hpp"
#include "base/plist.hpp"
#include "fakes/peak_memory.hpp"

namespace zovazizor::json {
namespace {

TEST(JsonParseStrict, OnlyWhiteSpaceMayStandAroundTheValue) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {" \t\r\n{\"a\":1}\n ", true},
      {"\xEF\xBB\xBF{\"a\":1}", false},  // a byte-order mark is not white space
      {" \xEF\xBB\xBF{}", false},
      {"{} x", false},
      {"{\"a\":1,\"a\":2}", false},
      {"{\"a\":{\"b\":1},\"b\":1}", true},  // the same key in different objects
      // Past a few keys an object's keys are looked up through an index.
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k3":3})", false},
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k9":9})", false},
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
       R"("o":{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9},"k10":[]})",
       true},
      {R"([{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8},)"
       R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k0":1}])",
       false},
      {"{\"\u0061\":1,\"a\":2}", false},  // the same key once escaped
  };
  for (const auto& c : cases) EXPECT_EQ(parse_strict(c.text).has_value(), c.ok) << c.text;
}

// Answers from outside (an anisette server, Apple, the web service) may
// carry secrets: a reading error says what was wrong and at which offset,
// but never quotes the text, whatever part of it went wrong.
TEST(JsonParseStrict, ErrorsSayWhatAndWhereButNeverQuoteTheText) {
  const std::string secret = "U0VDUkVULXBvdmlzaW9uaW5n";
  struct Case {
    std::string text;
    std::string error;  // empty: only checked for the secret and an offset
  };
  const Case cases[] = {
      {R"({"adi_pb":")" + secret,
       "syntax error while parsing value - invalid string: missing closing quote at offset 35"},
      {"[" + secret + "]", "syntax error while parsing value - invalid literal at offset 1"},
      {R"({"a":")" + secret + "\x01\"}",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must "
       "be escaped to \\u0001 at offset 30"},
      {R"({")" + secret + R"(" 1})",
       "syntax error while parsing object separator - unexpected number literal; expected ':' at "
       "offset 28"},
      {R"({")" + secret + R"(":1,")" + secret + R"(":2})", "duplicate key in an object"},
      {R"({")" + secret + R"(":1e999})", "a number too large to read"},
      {R"(")" + secret + "\xff\"", ""},
      {R"(")" + secret + R"(\ud800")", ""},
      {"[1," + secret, ""},
      {"{\"" + secret + "\":1} " + secret, ""},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed);
    const std::string text = parsed.error().full_text();
    EXPECT_EQ(text.find(secret.substr(0, 6)), std::string::npos) << text;
    EXPECT_EQ(text.find("last read"), std::string::npos) << text;
    const auto* error = parsed.error().find<JsonError>();
    ASSERT_NE(error, nullptr);
    if (!c.error.empty()) {
      EXPECT_EQ(error->message, c.error);
    } else {
      EXPECT_NE(error->message.find(" at offset "), std::string::npos) << text;
    }
  }
}

// Text from outside may be shaped so that a reader's work grows with the
// square of its size: a list of many objects (nlohmann's reader, given a
// callback, looked over the whole list each time one of them closed) or
// an object of many keys (nlohmann's ordered objects look each new key up
// one by one). Each is read whole here, at a size where such work would
// not end within the test's time, and keeps its order and its values.
TEST(JsonParseStrict, ReadsLargeListsAndObjectsInOnePass) {
  std::string empties = R"({"pollSeconds":60,"installs":[)";
  for (int i = 0; i < 330'000; ++i) empties += i ? ",{}" : "{}";
  empties += R"(],"requests":[]})";
  ASSERT_LT(empties.size(), 1'000'000u);
  auto read = parse_strict(empties);
  ASSERT_TRUE(read) << read.error().full_text();
  EXPECT_EQ(read->at("installs").size(), 330'000u);
  EXPECT_EQ(read->begin().key(), "pollSeconds");

  std::string keys = "{";
  for (int i = 0; i < 60'000; ++i) keys += fmt::format("{}\"key{}\":{}", i ? "," : "", i, i);
  keys += "}";
  read = parse_strict(keys);
  ASSERT_TRUE(read) << read.error().full_text();
  ASSERT_EQ(read->size(), 60'000u);
  EXPECT_EQ(std::prev(read->end()).key(), "key59999");
  EXPECT_EQ(read->at("key31337"), 31337);
  // The last key repeating the first is still found.
  keys.back() = ',';
  keys += "\"key0\":0}";
  read = parse_strict(keys);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().find<JsonError>()->message, "duplicate key in an object");
}

// A reading is charged its text, then each value as it is built, by what
// the tree holds: never less than the allocations it makes (measured in
// sanitizer builds), so a budget bounds the memory, and a reading past it
// is refused before the rest is built. Shapes where the tree is largest
// beside its text, and the shapes of real replies.
TEST(JsonParseStrict, ChargesWhatTheTreeHoldsAndRefusesPastTheBudget) {
  auto repeated = [](std::string_view open, std::string_view item, std::string_view close, int n) {
    std::string text(open);
    for (int i = 0; i < n; ++i) {
      if (i) text += ',';
      text += item;
    }
    return text + std::string(close);
  };
  struct Case {
    std::string name;
    std::string text;
    // The most the charge may be for each byte of text: a tree a few times
    // its text is charged a few times its text.
    std::uint64_t at_most_per_byte;
  };
  const Case cases[] = {
      {"empty lists", repeated("[", "[]", "]", 5'000), 60},
      {"empty objects", repeated("[", "{}", "]", 5'000), 60},
      {"numbers", repeated("[", "1", "]", 5'000), 30},
      {"nested", std::string(2'000, '[') + std::string(2'000, ']'), 120},
      {"short texts", repeated("[", R"("abc")", "]", 5'000), 30},
      {"long texts", repeated("[", "\"" + std::string(100, 'x') + "\"", "]", 500), 4},
      {"one long text", "\"" + std::string(50'000, 'x') + "\"", 8},
      {"one long number", "1." + std::string(50'000, '5'), 8},
      {"long keys",
       [] {
         std::string text = "{";
         for (int i = 0; i < 5'000; ++i) text += fmt::format("{}\"{:0>40}\":{{}}", i ? "," : "", i);
         return text + "}";
       }(),
       20},
      {"many keys",
       [] {
         std::string text = "{";
         for (int i = 0; i < 5'000; ++i) text += fmt::format("{}\"{:0>20}\":null", i ? "," : "", i);
         return text + "}";
       }(),
       20},
      {"records",
       repeated("[",
                R"({"udid":"00008030-001A2C3E0C0B802E","appId":"app_12345",)"
                R"("bundleId":"com.example.someapp","appName":"Some App",)"
                R"("updateAvailable":true,"requestedAt":"2025-03-01T12:00:00Z"})",
                "]", 500),
       12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read_within = [&c](std::uint64_t bytes, std::int64_t& peak) {
      plist::ReadBudget budget(bytes);
      testing::PeakMemory meter;
      auto read = parse_strict(c.text, budget);
      peak = meter.peak();
      EXPECT_EQ(read.has_value(), !budget.ran_out());
      if (!read) {
        EXPECT_EQ(read.error().find<JsonError>()->message, "JSON too large to read");
      }
      return read.has_value();
    };
    // The least budget that reads the text.
    std::uint64_t low = c.text.size(), high = 2 * c.at_most_per_byte * c.text.size();
    std::int64_t peak = 0;
    ASSERT_TRUE(read_within(high, peak));
    while (low < high) {
      const std::uint64_t mid = low + (high - low) / 2;
      if (read_within(mid, peak))
        high = mid;
      else
        low = mid + 1;
    }
    ASSERT_TRUE(read_within(low, peak));
    EXPECT_LE(peak, static_cast<std::int64_t>(low));
    EXPECT_LE(low, c.at_most_per_byte * c.text.size());
    // One byte less is refused, having held no more than it was given.
    ASSERT_FALSE(read_within(low - 1, peak));
    EXPECT_LE(peak, static_cast<std::int64_t>(low - 1));
  }
  // A text larger than the budget is not read at all.
  plist::ReadBudget tiny(3);
  EXPECT_EQ(parse_strict("[1]     ", tiny).error().find<JsonError>()->message,
            "JSON too large to read");
}

TEST(JsonRawNumber, WritesItsDigitsInBothFormsAndNothingElsePassesForOne) {
  Json j = Json::object();
  j["p"] = raw_number("0.2500222");
  j["big"] = raw_number("1e-10");
  // Text from outside shaped like the carrier stays text.
  j["name"] = std::string(1, '\0') + "zv-raw-00000000:1";
  j["slash"] = "\\u0000zv-raw-";
  EXPECT_EQ(
      dump_compact(j).value(),
      R"({"p":0.2500222,"big":1e-10,"name":"\u0000zv-raw-00000000:1","slash":"\\u0000zv-raw-"})");
  EXPECT_EQ(dump_pretty(Json::array({raw_number("-3")})).value(), "[\n  -3\n]");
  // Anything that is not a JSON number is refused.
  for (const char* bad : {"", "01", "1.", ".5", "NaN", "1,2", "1\"", "0x10"})
    EXPECT_TRUE(raw_number(bad).is_null()) << bad;
}

TEST(JsonDumpText, WritesWhatIsNotUtf8AsReplacementCharacters) {
  Json j = Json::object();
  j["name"] = "Caf\xe9 \xff\xfe";
  j["ok"] = "\xE2\x82\xAC";
  j["p"] = raw_number("0.5");
  EXPECT_FALSE(dump_compact(j));
  EXPECT_EQ(
      dump_text(j),
      "{\"name\":\"Caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\",\"ok\":\"\xE2\x82\xAC\",\"p\":0.5}");
  // The map-keyed flavour too, its keys in byte order.
  const nlohmann::json sorted = {{"b", "\xc3\x28"}, {"a", raw_number("7")}};
  EXPECT_EQ(dump_text(sorted), "{\"a\":7,\"b\":\"\xEF\xBF\xBD(\"}");
}

}  // namespace
}  // namespace zovazizor::json
