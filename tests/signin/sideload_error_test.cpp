// The Apple layer's error kind, and the guards that keep Apple's replies and
// the Apple ID out of reports and logs unless DEBUG_SENSITIVE is set.
#include "signin/sideload_error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace zovazizor::signin::sideload_error_tests {
namespace {

// Sets or unsets DEBUG_SENSITIVE for one test and puts the old value back.
class SensitiveEnv {
 public:
  // The old value is copied into a string before the variable is removed, because the pointer from
  // `getenv` may not stay valid once the environment changes. Each test then starts with the
  // variable unset, whatever the caller's shell had.
  SensitiveEnv() {
    if (const char* v = std::getenv("DEBUG_SENSITIVE")) saved_ = v;
    unset();
  }
  // A variable that was absent is removed again, not set to "", because an empty value counts as
  // set and would show sensitive data in later tests.
  ~SensitiveEnv() {
    if (saved_)
      set(*saved_);
    else
      unset();
  }
  // The final 1 makes `setenv` replace an existing value; with 0 the second call in a test would
  // change nothing.
  void set(const std::string& value) { ::setenv("DEBUG_SENSITIVE", value.c_str(), 1); }
  void unset() { ::unsetenv("DEBUG_SENSITIVE"); }

 private:
  // Empty optional means the variable was absent, which differs from a variable present with an
  // empty value.
  std::optional<std::string> saved_;
};

TEST(SideloadError, DisplayAndDebugTexts) {
  struct Case {
    SideloadError error;
    std::string display;
    std::string debug;
  };
  // The debug text quotes and escapes strings, so `missing key "spd"` gains backslashes there but
  // not in the display text. For `not_enough_bytes(4, 8)` the debug text keeps the argument order,
  // while the display text names the second one first: expected 8, got 4.
  const Case cases[] = {
      {SideloadError::auth(-22406, "Your Apple ID or password was entered incorrectly."),
       "Auth error -22406: Your Apple ID or password was entered incorrectly.",
       "AuthWithMessage(-22406, \"Your Apple ID or password was entered incorrectly.\")"},
      {SideloadError::auth(5, "x"), "Auth error 5: x", "AuthWithMessage(5, \"x\")"},
      {SideloadError::plist_parse("missing key \"spd\""), "Plist parse error: missing key \"spd\"",
       "PlistParseError(\"missing key \\\"spd\\\"\")"},
      {SideloadError::developer(7460, "too many"), "Developer error 7460: too many",
       "DeveloperError(7460, \"too many\")"},
      {SideloadError::invalid_bundle("no Info.plist"), "Invalid bundle: no Info.plist",
       "InvalidBundle(\"no Info.plist\")"},
      {SideloadError::mobrix(device::MobrixError::of(device::MobrixError::Kind::DeviceNotFound)),
       "device not found", "MobrixError(DeviceNotFound)"},
      {SideloadError::mobrix(device::MobrixError::not_enough_bytes(4, 8)),
       "not enough bytes, expected 8, got 4", "MobrixError(NotEnoughBytes(4, 8))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(debug_string(c.error), c.debug);
    // Found by kind inside a chain, under contexts.
    auto chain = ErrorChain::of(c.error).context("step").context("outer");
    // Stops the test here on a null result, as the next line dereferences it.
    ASSERT_NE(chain.find<SideloadError>(), nullptr);
    EXPECT_EQ(*chain.find<SideloadError>(), c.error);
  }
}

// A nested dictionary and a binary value. The text under "em" is what the tests search for to tell
// whether the contents leaked into a report.
plist::Dict reply() {
  plist::Dict inner{{"ec", std::int64_t{-22406}}, {"em", "Your Apple ID or password"}};
  return plist::Dict{{"Status", plist::Value(inner)}, {"spd", plist::Data{0x01, 0x02}}};
}

TEST(SensitivePlistAttachment, HiddenUnlessSetAndDecidedAtEachRendering) {
  // Must come before the first rendering, since a DEBUG_SENSITIVE set by the caller would
  // otherwise show the contents at once.
  SensitiveEnv env;
  // The plain attachment goes on first, so it has index 0 and the sensitive one index 1 in the
  // checks below.
  auto chain = attach_sensitive_plist(
      ErrorChain::of(SideloadError::plist_parse("no \"sk\" in reply")).attach("body: 12 bytes"),
      reply());
  const std::string hidden = std::string(kSensitiveHiddenText);
  const std::string shown = device::pretty_plist_dict(reply()) + "\n";
  ASSERT_EQ(chain.root().attachments().size(), 2u);
  EXPECT_EQ(chain.root().attachments()[0], "body: 12 bytes");

  // Logged twice: hidden the first time, shown once the variable is set.
  EXPECT_EQ(chain.root().attachments()[1], hidden);
  const std::string before = chain.full_text();
  EXPECT_NE(before.find("<Potentially sensitive data - set DEBUG_SENSITIVE env variable to see "
                        "contents>"),
            std::string::npos);
  EXPECT_EQ(before.find("Your Apple ID"), std::string::npos);

  env.set("1");
  // The chain is the same object as before and was not rebuilt, so the attachment must be rendered
  // when it is read, not when it is attached.
  EXPECT_EQ(chain.root().attachments()[1], shown);
  const std::string after = chain.full_text();
  EXPECT_NE(after.find("  em: \"Your Apple ID or password\""), std::string::npos);
  EXPECT_EQ(after.find("Potentially sensitive"), std::string::npos);

  // The empty value counts as set; a value that is not valid text does not.
  env.set("");
  EXPECT_EQ(render_sensitive_plist(reply()), shown);
  // These two bytes are not valid UTF-8. Such a value is treated like an unset variable, so the
  // contents stay hidden.
  env.set("\xff\xfe");
  EXPECT_EQ(render_sensitive_plist(reply()), hidden);
  env.unset();
  EXPECT_EQ(chain.root().attachments()[1], hidden);
  // Rendering never changes the error it belongs to.
  EXPECT_EQ(chain.full_text(), before);
}

TEST(SensitivePlistAttachment, CopiesOfTheChainKeepTheirOwnAttachments) {
  SensitiveEnv env;
  // `plain` is used again after the call: the attachment must land on the returned chain only and
  // leave the one passed in without any.
  auto plain = ErrorChain::message("reading the reply");
  auto with = attach_sensitive_plist(plain, reply());
  EXPECT_TRUE(plain.root().attachments().empty());
  EXPECT_EQ(with.root().attachments().size(), 1u);
}

TEST(RedactEmail, ShortensTheLocalPartUnlessSensitiveDebugging) {
  SensitiveEnv env;
  // A local part of one or two characters keeps only its first, as keeping both of "ab" would hide
  // nothing; from three on, the last stays too, so "abc" gives "a***c". Text without an @ becomes
  // "***" whole. The split is at the first @: "x@y@z" has the local part "x" and keeps "@y@z".
  // Characters are counted, not bytes: the two-letter local part in the last row takes four bytes,
  // yet is shortened like "ab".
  const std::pair<std::string, std::string> cases[] = {
      {"a@example.com", "a***@example.com"},
      {"ab@example.com", "a***@example.com"},
      {"abc@example.com", "a***c@example.com"},
      {"jane.doe@icloud.com", "j***e@icloud.com"},
      {"no-at-sign", "***"},
      {"", "***"},
      {"@example.com", "***@example.com"},
      {"x@y@z", "x***@y@z"},
      {"\xC3\xA9lodie\xC3\xA9@example.com", "\xC3\xA9***\xC3\xA9@example.com"},
      {"\xC3\xA9\xC3\xA9@example.com", "\xC3\xA9***@example.com"},
  };
  for (const auto& [email, redacted] : cases) EXPECT_EQ(redact_email(email), redacted) << email;
  // With the variable set, even to an empty value, every address comes back unchanged, including
  // those without an @.
  env.set("");
  for (const auto& [email, redacted] : cases) EXPECT_EQ(redact_email(email), email);
  // An invalid value hides again, by the same rule as for the plist attachment.
  env.set("\xff");
  EXPECT_EQ(redact_email("abc@example.com"), "a***c@example.com");
}

}  // namespace
}  // namespace zovazizor::signin::sideload_error_tests
