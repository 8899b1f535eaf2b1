/*
 * Checks how reply texts from the web service become typed values and how an install report
 * becomes text. The tests pass literals straight to the readers and the encoder, so there is no
 * network and no state shared between them. Single fields come first, then whole replies, which
 * are read or refused as a unit, and last the report that goes the other way. Through all of them
 * runs the difference between a field left out, a field that is null and a field of the wrong
 * type.
 */
#include "service/replies.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.hpp"

namespace zovazizor::service {
namespace {

using namespace std::chrono_literals;
using json::Json;

// The text must be one that parse_time reads, since the result is dereferenced whatever the check
// found.
UtcTime utc(std::string_view text) {
  auto t = parse_time(text);
  EXPECT_TRUE(t) << text;
  return *t;
}

TEST(ReplyField, TakesNullOrAWholeNumberOfSixtyFourBits) {
  struct Case {
    const char* text;
    // The inner optional is the field's own value. The "null" row therefore spells out an empty
    // inner optional: a plain nullopt would empty the outer one and mean an error.
    std::optional<std::optional<std::uint64_t>> want;  // outer none: an error
  };
  // 18446744073709551615 is the largest value of 64 bits, and one more is refused instead of
  // wrapping to 0. The written form counts too: 2.0 and 1e3 are whole in value, yet the fraction
  // or exponent has them refused.
  const Case cases[] = {
      {"null", std::optional<std::uint64_t>()},
      {"0", std::optional<std::uint64_t>(0)},
      {"18446744073709551615", std::optional<std::uint64_t>(18446744073709551615u)},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"2.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_reply_field(Json::parse(c.text));
    if (!c.want) {
      EXPECT_FALSE(r) << c.text;
    } else {
      // Stops here on an error, because the next line dereferences the result.
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    }
  }
}

TEST(TimeFields, AreWrittenInUtcAndReadWithAnyOffset) {
  const UtcTime noon = utc("2025-03-01T12:00:00Z");
  // The fraction appears only when there is one: 250 ms gives ".250", a whole second gives none.
  EXPECT_EQ(write_time_field(noon + 250ms), "2025-03-01T12:00:00.250Z");
  EXPECT_EQ(write_time_field(noon), "2025-03-01T12:00:00Z");
  // No time is written as JSON null, not as an empty string.
  EXPECT_EQ(write_time_field(std::nullopt), nullptr);

  // 13:00 at an offset of +01:00 is 12:00 in UTC, so the two compare equal.
  EXPECT_EQ(*read_time_field("2025-03-01T13:00:00+01:00"), noon);
  // Null is a successful read that holds no time, which differs from the failed reads below.
  EXPECT_EQ(*read_time_field(nullptr), std::nullopt);
  EXPECT_FALSE(read_time_field("tomorrow"));
  // Outside the window of times read, as any malformed field.
  EXPECT_FALSE(read_time_field("1700-01-01T00:00:00Z"));
  // The window's upper end is inclusive: the first instant of 2200 is read, one nanosecond later
  // is not.
  EXPECT_FALSE(read_time_field("2200-01-01T00:00:00.000000001Z"));
  EXPECT_EQ(*read_time_field("2200-01-01T00:00:00Z"), utc("2200-01-01T00:00:00Z"));
  // A bare number is refused, as times are read from strings only.
  EXPECT_FALSE(read_time_field(1740830400));
}

// Every reader refuses the same malformed texts as a whole.
TEST(Replies, MalformedTextIsUnavailable) {
  // In order: no text, two wrong top-level types, trailing text, a second document, a repeated key
  // and an unclosed object. read_updates and read_account_apps accept "{}" and need no ipaUrl, so
  // they can refuse the last four only for the damage to the text.
  const char* texts[] = {
      "",
      "[]",
      "null",
      R"({"ipaUrl":"https://x/a.ipa"} x)",
      R"({"ipaUrl":"https://x/a.ipa"}{})",
      R"({"ipaUrl":"https://x/a.ipa","ipaUrl":"https://x/b.ipa"})",
      "{\"ipaUrl\":\"https://x/a.ipa\"",
  };
  for (const char* t : texts) {
    EXPECT_EQ(read_device_build(t).error(), ServiceError::unavailable()) << t;
    EXPECT_FALSE(read_updates(t)) << t;
    EXPECT_FALSE(read_account_apps(t)) << t;
  }
}

TEST(Replies, DeviceBuild) {
  // Whitespace around the object is allowed, unlike the trailing text refused above.
  auto only_url = read_device_build(" \t\r\n{\"ipaUrl\":\"https://x/a.ipa\"}\n ");
  ASSERT_TRUE(only_url);
  EXPECT_EQ(*only_url, (DeviceBuild{"https://x/a.ipa", std::nullopt, std::nullopt}));
  // For the optional fields null reads the same as absent, and the unknown key "x" is passed over
  // whatever it holds.
  EXPECT_EQ(*read_device_build(R"({"ipaUrl":"u","buildId":null,"bundleId":null,"x":[1]})"),
            (DeviceBuild{"u", std::nullopt, std::nullopt}));
  EXPECT_EQ(*read_device_build(R"({"ipaUrl":"u","buildId":"b7","bundleId":"com.x"})"),
            (DeviceBuild{"u", "b7", "com.x"}));
  // ipaUrl must be there and not null. An optional field of the wrong type is not treated as
  // absent: it fails the whole reply.
  for (const char* t :
       {R"({"buildId":"b7"})", R"({"ipaUrl":null})", R"({"ipaUrl":"u","buildId":7})"})
    EXPECT_FALSE(read_device_build(t)) << t;
}

TEST(Replies, UpdatesAndTheirDefaults) {
  // An empty object is a valid reply: a missing list reads as an empty one, so callers need no
  // separate case for it.
  auto empty = read_updates("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->pollSeconds, std::nullopt);
  EXPECT_TRUE(empty->installs.empty());
  EXPECT_TRUE(empty->requests.empty());
  EXPECT_EQ(read_updates(R"({"pollSeconds":null})")->pollSeconds, std::nullopt);
  EXPECT_EQ(read_updates(R"({"pollSeconds":45})")->pollSeconds, 45u);

  auto full = read_updates(R"({
    "pollSeconds": 30,
    "installs": [
      {"udid":"U1","appId":"a1","bundleId":"com.a","extra":{"k":1}},
      {"udid":"U2","appId":"a2","appName":"Two","bundleId":"com.b","buildId":"b1",
       "latestBuildId":"b2","expiresAt":"2025-04-01T10:00:00+02:00","updateAvailable":true}
    ],
    "requests": [
      {"udid":"U1","appId":"a3","bundleId":"com.c","requestedAt":"not a date"},
      {"udid":"U1","appId":"a4","bundleId":"com.d"}
    ]})");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->installs.size(), 2u);
  EXPECT_EQ(full->installs[0], (RemoteInstall{.udid = "U1", .appId = "a1", .bundleId = "com.a"}));
  // The offset is resolved on reading: 10:00 at +02:00 is kept as 08:00 UTC.
  EXPECT_EQ(full->installs[1], (RemoteInstall{.udid = "U2",
                                              .appId = "a2",
                                              .appName = "Two",
                                              .bundleId = "com.b",
                                              .buildId = "b1",
                                              .latestBuildId = "b2",
                                              .expiresAt = utc("2025-04-01T08:00:00Z"),
                                              .updateAvailable = true}));
  ASSERT_EQ(full->requests.size(), 2u);
  // requestedAt is kept as the text that came, so a bad date does not drop the reply, while a bad
  // expiresAt does.
  EXPECT_EQ(full->requests[0].requestedAt, "not a date");
  EXPECT_EQ(full->requests[1].requestedAt, "");
  EXPECT_EQ(full->requests[1].appName, "");

  // One bad element, or a null where a list or a default stands, drops it all.
  const char* bad[] = {
      R"({"installs":null})",
      R"({"requests":null})",
      R"({"installs":{}})",
      R"({"pollSeconds":-5})",
      R"({"pollSeconds":2.5})",
      R"({"installs":[{"udid":"U","appId":"a"}]})",
      R"({"installs":[{"udid":"U","appId":"a","bundleId":"b","appName":null}]})",
      R"({"installs":[{"udid":"U","appId":"a","bundleId":"b","updateAvailable":null}]})",
      R"({"installs":[{"udid":"U","appId":"a","bundleId":"b","expiresAt":"soon"}]})",
      R"({"installs":[{"udid":"U","appId":"a","bundleId":"b","expiresAt":"1700-01-01T00:00:00Z"}]})",
      R"({"installs":[{"udid":"U","appId":"a","bundleId":"b","buildId":1}]})",
      R"({"installs":[{"udid":"U","appId":"a","bundleId":"b","udid":"V"}]})",
      R"({"installs":[1]})",
      R"({"requests":[{"udid":"U","appId":"a","bundleId":"b","requestedAt":null}]})",
      R"({"requests":[{"udid":"U","bundleId":"b"}]})",
  };
  for (const char* t : bad) EXPECT_EQ(read_updates(t).error(), ServiceError::unavailable()) << t;
}

TEST(Replies, AccountApps) {
  auto apps = read_account_apps(R"({"apps":[
      {"id":"a1","name":"One","bundleId":"com.a","icon":"x.png"},
      {"id":"a2","name":"Two","bundleId":"com.b","built":false,"updatedAt":"yesterday"}]})");
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->apps.size(), 2u);
  // The first entry has no "built" and reads as true. updatedAt stays unparsed text, as
  // "yesterday" in the second shows.
  EXPECT_EQ(apps->apps[0], (AccountApp{"a1", "One", "com.a", true, std::nullopt}));
  EXPECT_EQ(apps->apps[1], (AccountApp{"a2", "Two", "com.b", false, "yesterday"}));
  EXPECT_TRUE(read_account_apps("{}")->apps.empty());
  // The default for "built" covers only a missing key, so null is refused. The second text fails
  // for its missing name.
  for (const char* t : {R"({"apps":null})", R"({"apps":[{"id":"a","bundleId":"b"}]})",
                        R"({"apps":[{"id":"a","name":"n","bundleId":"b","built":null}]})"})
    EXPECT_FALSE(read_account_apps(t)) << t;
}

TEST(Replies, LinkReplies) {
  auto start = read_connect_start(R"({"code":"ABCD-EFGH","secret":"s","pollMs":null,"z":1})");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->code, "ABCD-EFGH");
  EXPECT_EQ(start->pollMs, std::nullopt);
  EXPECT_EQ(read_connect_start(R"({"code":"c","secret":"s","pollMs":2500})")->pollMs, 2500u);
  EXPECT_FALSE(read_connect_start(R"({"code":"c","secret":"s","pollMs":-1})"));
  // The secret is required along with the code, just as the account is required along with the
  // token below.
  EXPECT_FALSE(read_connect_start(R"({"code":"c"})"));
  EXPECT_EQ(read_got(R"({"token":"t","account":"a@b"})")->account, "a@b");
  EXPECT_FALSE(read_got(R"({"token":"t"})"));
}

TEST(InstallReports, KeepTheirKeyOrderAndLeaveAnUnknownBuildOut) {
  InstallReport r{.udid = "U", .appId = "a1", .bundleId = "com.a"};
  // Comparing the whole text pins the key order. An unknown end is written as null, while an
  // unknown build leaves its key out.
  EXPECT_EQ(*encode_install_report(r),
            R"({"udid":"U","appId":"a1","bundleId":"com.a","expiresAt":null})");
  r.expiresAt = utc("2025-03-01T12:00:00.250Z");
  r.buildId = "b7";
  EXPECT_EQ(*encode_install_report(r),
            R"({"udid":"U","appId":"a1","bundleId":"com.a","expiresAt":"2025-03-01T12:00:00.250Z",)"
            R"("buildId":"b7"})");
  // The byte 0xff cannot occur in UTF-8, so the report cannot be written as JSON text and the
  // encoder returns an error.
  r.udid = "\xff";
  EXPECT_FALSE(encode_install_report(r));
}

}  // namespace
}  // namespace zovazizor::service
