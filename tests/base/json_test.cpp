#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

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
  };
  for (const auto& c : cases) EXPECT_EQ(parse_strict(c.text).has_value(), c.ok) << c.text;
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
