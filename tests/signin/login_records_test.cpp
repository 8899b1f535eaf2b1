/*
 * Checks the data side of sign-in: JSON replies become records, and the records feed small
 * decisions and text forms. Most reader tests send literal JSON through the strict parser first,
 * while the service error reader takes the raw text itself. The SMS test goes one step further and
 * hands the parsed challenge to the rule that decides whether it is still active. The last test
 * fills an account step by step until headers can be built from it.
 */
#include "signin/login_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace zovazizor::signin {
namespace {

using ::testing::HasSubstr;

// Unwraps without a check, so it suits only text the strict parser accepts; a refusal is tested by
// calling parse_strict directly.
json::Json parse(std::string_view text) {
  return json::parse_strict(text).value();
}

TEST(TrustedNumberReader, Table) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Ids must fit an unsigned 32-bit number: 4294967295 passes, while -1 and 4294967296 fail. A
  // record may also come as an array in field order, but then a missing fourth element fails it.
  // The extra key in the second row is ignored, and a numeric lastTwoDigits is not converted to
  // text.
  const Case cases[] = {
      {R"({"numberWithDialCode":"+1 (•••) •••-••12","lastTwoDigits":"12","pushMode":"sms","id":1})",
       true},
      {R"({"id":4294967295,"pushMode":"sms","lastTwoDigits":"12","numberWithDialCode":"x","more":[1]})",
       true},
      {R"(["+1 555","55","sms",2])", true},
      {R"({"numberWithDialCode":"x","lastTwoDigits":"12","id":1})", false},  // no pushMode
      {R"({"numberWithDialCode":"x","lastTwoDigits":"12","pushMode":"sms","id":-1})", false},
      {R"({"numberWithDialCode":"x","lastTwoDigits":"12","pushMode":"sms","id":4294967296})",
       false},
      {R"({"numberWithDialCode":"x","lastTwoDigits":12,"pushMode":"sms","id":1})", false},
      {R"(["x","12","sms"])", false},
      {R"("x")", false},
  };
  for (const auto& c : cases) {
    auto r = read_trusted_number(parse(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
  }
  // A repeated key is refused by the strict parser before any record is read.
  EXPECT_FALSE(json::parse_strict(R"({"id":1,"id":2})"));
}

TEST(TrustedNumberReader, OneBadEntryFailsTheWholeList) {
  EXPECT_TRUE(read_trusted_numbers(parse("[]")));
  EXPECT_FALSE(read_trusted_numbers(parse(
      R"([{"numberWithDialCode":"a","lastTwoDigits":"12","pushMode":"sms","id":1},
          {"numberWithDialCode":"b","lastTwoDigits":"34","id":2}])")));
}

TEST(TrustedNumberDebugForm, ShowsTheWholeNumberOnlyWhenAsked) {
  const TrustedNumber n{"+49 170 1234567", "67", "sms", 3};
  // A variable inherited from the shell would switch on the full form and break the next check.
  unsetenv("DEBUG_SENSITIVE");
  EXPECT_THAT(debug_string(n), ::testing::Not(HasSubstr("1234567")));
  EXPECT_THAT(debug_string(n), HasSubstr("67"));
  EXPECT_THAT(debug_string(n), HasSubstr("TrustedNumber"));
  // The same process must now get the full form, so debug_string cannot remember the answer from
  // its earlier calls.
  setenv("DEBUG_SENSITIVE", "", 1);
  EXPECT_THAT(debug_string(n), HasSubstr("+49 170 1234567"));
  unsetenv("DEBUG_SENSITIVE");
}

TEST(SmsChallenge, ReaderAndTheStillActiveRule) {
  // The selected number keeps id 2 and only the listed id varies, so 9 gives a challenge whose
  // number is missing from its own list.
  auto challenge = [](std::string auth_type, int length, std::string flags, int listed_id) {
    return parse(
        R"({"mode":"sms","type":"verification","authenticationType":")" + auth_type +
        R"(","trustedPhoneNumbers":[{"numberWithDialCode":"a","lastTwoDigits":"12","pushMode":"sms","id":)" +
        std::to_string(listed_id) +
        R"(}],"trustedPhoneNumber":{"numberWithDialCode":"a","lastTwoDigits":"12","pushMode":"sms","id":2},"securityCode":{"length":)" +
        std::to_string(length) + "," + flags + "}}");
  };
  const std::string clear =
      R"("tooManyCodesSent":false,"tooManyCodesValidated":false,"securityCodeLocked":false,"securityCodeCooldown":false)";
  struct Case {
    const char* name;
    json::Json j;
    bool active;
  };
  std::vector<Case> cases = {
      {"running", challenge("hsa2", 6, clear, 2), true},
      {"four digits", challenge("hsa2", 4, clear, 2), false},
      {"eight digits", challenge("hsa2", 8, clear, 2), false},
      {"letter case", challenge("HSA2", 6, clear, 2), false},
      {"not listed", challenge("hsa2", 6, clear, 9), false},
  };
  for (const char* flag : {"tooManyCodesSent", "tooManyCodesValidated", "securityCodeLocked",
                           "securityCodeCooldown"}) {
    std::string flags = clear;
    // The match starts at the flag's name, so adding its length plus 2 skips the closing quote and
    // the colon. For tooManyCodesSent that is 1 + 16 + 2 = 19, where the five letters of false
    // begin.
    auto at = flags.find(std::string(flag) + "\":false");
    flags.replace(at + std::strlen(flag) + 2, 5, "true");
    cases.push_back({flag, challenge("hsa2", 6, flags, 2), false});
  }
  for (const auto& c : cases) {
    auto r = read_sms_challenge(c.j);
    // Inactive challenges must still parse, which shows that the rule turns them down and not the
    // reader.
    ASSERT_TRUE(r) << c.name << ": " << r.error().full_text();
    EXPECT_EQ(challenge_already_active(*r, 2), c.active) << c.name;
  }
  EXPECT_FALSE(read_sms_challenge(parse(R"({"mode":"sms"})")));
  EXPECT_FALSE(read_sms_security_code(parse(
      R"({"length":256,"tooManyCodesSent":false,"tooManyCodesValidated":false,"securityCodeLocked":false,"securityCodeCooldown":false})")));
}

TEST(ServiceError, DefaultsAndNone) {
  auto only_code = read_service_error(R"({"serviceErrors":[{"code":"-21669"}]})");
  ASSERT_TRUE(only_code);
  EXPECT_EQ(only_code->code, "-21669");
  EXPECT_EQ(only_code->title, "No title provided");
  EXPECT_EQ(only_code->message, "No message provided");
  // A numeric code is not converted: it reads as unknown, while the title beside it is kept.
  auto number = read_service_error(R"({"serviceErrors":[{"code":-21669,"title":"T"}]})");
  ASSERT_TRUE(number);
  EXPECT_EQ(number->code, "unknown");
  EXPECT_EQ(number->title, "T");
  auto not_object = read_service_error(R"({"serviceErrors":[7]})");
  ASSERT_TRUE(not_object);
  EXPECT_EQ(not_object->message, "No message provided");
  // An empty list, text that is not JSON and a missing key all mean that no service error was
  // found.
  EXPECT_FALSE(read_service_error(R"({"serviceErrors":[]})"));
  EXPECT_FALSE(read_service_error("<html>"));
  EXPECT_FALSE(read_service_error(R"({"other":1})"));
}

TEST(LoginStateDebugForm, Table) {
  using K = LoginState::Kind;
  EXPECT_EQ(debug_string(LoginState::of(K::LoggedIn)), "LoggedIn");
  EXPECT_EQ(debug_string(LoginState::sms(K::NeedsSMS2FA, 2)), "NeedsSMS2FA(2)");
  EXPECT_EQ(debug_string(LoginState::sms(K::NeedsSMS2FAVerification, 7)),
            "NeedsSMS2FAVerification(7)");
  EXPECT_EQ(debug_string(LoginState::extra_step("sa \"x\"")), R"(NeedsExtraStep("sa \"x\""))");
  EXPECT_EQ(debug_string(LoginState{}), "NeedsLogin");
}

TEST(TwoFactorHeaders, FromTheSpdAndTheAnisetteData) {
  AppleAccount account;
  AnisetteData data{
      .machine_id = "M", .one_time_password = "O", .routing_info = "R", .device_id = "D"};
  auto none = two_factor_headers(account, data);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "SPD data not available, cannot build 2FA headers");
  // With adsid alone the dictionary exists but the token is missing, which gives a different error
  // from having no dictionary at all.
  account.spd = plist::Dict{{"adsid", plist::Value("001")}};
  auto partial = two_factor_headers(account, data);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().text(), "Failed to build 2FA headers");
  account.spd->set("GsIdmsToken", plist::Value("tok"));
  auto h = two_factor_headers(account, data);
  ASSERT_TRUE(h) << h.error().full_text();
  EXPECT_EQ(*h->get("X-Apple-Identity-Token"), "MDAxOnRvaw==");  // base64 of "001:tok"
  EXPECT_EQ(*h->get("X-Apple-I-MD-RINFO"), "R");
  EXPECT_EQ(*h->get("X-Apple-I-MD"), "O");
  EXPECT_EQ(h->size(), 5u);
}

}  // namespace
}  // namespace zovazizor::signin
