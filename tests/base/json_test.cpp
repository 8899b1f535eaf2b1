#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.hpp"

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
