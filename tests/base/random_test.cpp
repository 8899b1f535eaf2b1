/*
 * Checks random byte strings for length and difference between calls, and UUIDs for their version
 * and variant bits, their two text forms and what the parser takes. Generated UUIDs go through the
 * writer and the parser, while a fixed value pins the exact text.
 */
#include "base/random.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace zovazizor {
namespace {

TEST(RandomBytes, GivesTheAskedLengthAndDiffersBetweenCalls) {
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_bytes(1).size(), 1u);
  EXPECT_EQ(random_bytes(100000).size(), 100000u);
  // 2^-256 chance of a false failure.
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(RandomUuid, CarriesVersion4AndRfc4122Variant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid u = uuid_v4();
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    // The mask keeps the top two bits, which must be 10, so the fourth group starts with 8, 9, a
    // or b: 0xa4 & 0xc0 is 0x80.
    EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);
    const std::string h = u.to_hyphenated();
    EXPECT_THAT(h, ::testing::MatchesRegex(
                       "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomUuid, WritesBothTextForms) {
  const Uuid u{{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71, 0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7,
                0xe8, 0xf9}};
  EXPECT_EQ(u.to_hyphenated(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(u.to_hex32(), "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  EXPECT_EQ(Uuid{}.to_hex32(), std::string(32, '0'));
}

TEST(RandomUuid, ReadsBothTextFormsAndRejectsOthers) {
  const Uuid u = uuid_v4();
  EXPECT_EQ(Uuid::parse(u.to_hyphenated()), u);
  EXPECT_EQ(Uuid::parse(u.to_hex32()), u);
  // Upper-case digits are read and written back in lower case. The version digit here is 6, so
  // parsing does not insist on version 4.
  EXPECT_EQ(Uuid::parse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9")->to_hex32(),
            "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  const char* bad[] = {
      "",
      "0a1b2c3d4e5f60718293a4b5c6d7e8f",       // 31 digits
      "0a1b2c3d4e5f60718293a4b5c6d7e8f9a",     // 33 digits
      "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg",  // not hex
      "0a1b2c3d4-e5f-6071-8293-a4b5c6d7e8f9",  // hyphen misplaced
      "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f}",
  };
  for (const char* b : bad) EXPECT_FALSE(Uuid::parse(b).has_value()) << b;
}

}  // namespace
}  // namespace zovazizor
