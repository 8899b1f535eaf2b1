#include "base/unicode_text.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace zovazizor::text {
namespace {

TEST(UnicodeText, LowerCasingIsFullAndIgnoresTheLocale) {
  // A Turkish locale, where the process has one, must not turn I into a
  // dotless i.
  std::setlocale(LC_ALL, "tr_TR.UTF-8");
  EXPECT_EQ(to_lower("INTERNET Connection"), "internet connection");
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(to_lower("\u212A"), "k");        // KELVIN SIGN
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");  // capital I with dot above
  EXPECT_EQ(to_lower("\u00C9COLE"), "\u00E9cole");
  EXPECT_EQ(to_lower("a\xff"
                     "B"),
            "a\uFFFD"
            "b");  // ill-formed bytes do not stop it
}

TEST(UnicodeText, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  \t x y \n"), "x y");
  EXPECT_EQ(trim("\u00A0\u3000word\u2003"), "word");
  EXPECT_EQ(trim("\u200Bword"), "\u200Bword");  // zero-width space is not white space
  EXPECT_EQ(trim(" \r\n "), "");
  EXPECT_EQ(trim("\xff "), "\xff");
}

TEST(UnicodeText, CharactersAndValidity) {
  EXPECT_EQ(first_chars("h\u00E9llo", 2), "h\u00E9");
  EXPECT_EQ(first_chars("\u25CF \U0001F600x", 3), "\u25CF \U0001F600");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(first_chars("\xff\xfe"
                        "a",
                        2),
            "\xff\xfe");
  EXPECT_EQ(split_chars("a\u00E9\U0001F600").size(), 3u);
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\u00E9\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x97"));      // cut short
}

TEST(UnicodeText, ReplacementTakesEachMaximalIllFormedSubpartOnce) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xE9", "caf\xEF\xBF\xBD"},                            // Latin-1 byte
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // cut emoji: one replacement
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // whole emoji
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // second byte out of range
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // stray continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_invalid_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.in))) << c.in;
  }
}

}  // namespace
}  // namespace zovazizor::text
