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

}  // namespace
}  // namespace zovazizor::json
