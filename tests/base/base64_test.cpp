#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zovazizor {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, RoundTripsTheReferenceVectors) {
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(bytes(plain)), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, bytes(plain));
  }
  const std::vector<std::uint8_t> all_high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(all_high), "+/+/");
}

TEST(Base64, RefusesAnythingButStrictStandardText) {
  for (const char* bad : {
           "Zg",        // no padding
           "Zg=",       // short padding
           "Z===",      // too much padding
           "Zg==Zg==",  // padding inside
           "Zm9v\n",    // white space
           "Zm 9",      // white space inside
           "Zm-_",      // the URL-safe alphabet
           "Zh==",      // unused bits set: not what an encoder writes for any bytes
           "Zm9=",      // the same with one padding character
           "=Zm9",
       }) {
    auto r = base64_decode(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_NE(r.error().find<Base64Error>(), nullptr) << bad;
    }
  }
}

}  // namespace
}  // namespace zovazizor
