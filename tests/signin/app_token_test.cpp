// Opening Apple's sealed app token, and the app-token exchange against the
// simulated authentication service.
#include "signin/app_token.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apple_fixture.hpp"
#include "base/errors.hpp"
#include "signin/password_login.hpp"

namespace zovazizor::signin {
namespace {

using crypto::Bytes;
using fakes::co_run;
using fakes::FakeGrandSlam;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// "XYZ" | nonce | cipher | tag, sealed with our own GCM wrapper.
Bytes seal(const Bytes& key, const Bytes& nonce, const Bytes& plain) {
  // The three marker bytes go in as additional authenticated data: they stay readable but are
  // covered by the tag. The result is 3 + 16 + n + 16 bytes for a 16-byte nonce and n bytes of
  // plain text.
  auto sealed = crypto::aes256_gcm_encrypt(key, nonce, crypto::bytes_of("XYZ"), plain).value();
  Bytes out = {'X', 'Y', 'Z'};
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.cipher.begin(), sealed.cipher.end());
  out.insert(out.end(), sealed.tag.begin(), sealed.tag.end());
  return out;
}

TEST(AppTokenName, ShortNamesGetTheServicePrefix) {
  // A name that already has the prefix stays as it is, so applying the function twice does not
  // double it.
  EXPECT_EQ(full_app_name("xcode.auth"), "com.apple.gs.xcode.auth");
  EXPECT_EQ(full_app_name("com.apple.gs.xcode.auth"), "com.apple.gs.xcode.auth");
}

TEST(DecryptAppToken, Table) {
  // AES-256 takes a key of 32 bytes. The nonce has 16 bytes here, not the 12 that are usual for
  // GCM, so the cipher must be told its length.
  const Bytes key(32, 0x11);
  const Bytes nonce(16, 0x22);
  const Bytes plain = {'h', 'e', 'l', 'l', 'o'};
  const Bytes good = seal(key, nonce, plain);
  // Copies the good token and flips the lowest bit of one byte. Offsets 0 to 2 are the marker, 3
  // to 18 the nonce, 19 to 23 the five cipher bytes and 24 to 39 the tag. In the marker the flip
  // gives a neighbouring character: X (0x58) becomes Y, Y (0x59) becomes X and Z (0x5a) becomes an
  // opening square bracket (0x5b), as the expected texts show.
  auto changed = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    const char* name;
    Bytes key;
    Bytes et;
    std::string error;  // empty: opens
    Bytes plain = {};
  };
  // Without plain text the token is 3 + 16 + 16 = 35 bytes, the shortest that can open. Dropping
  // its last byte gives the 34-byte case.
  const Bytes empty_sealed = seal(key, nonce, {});
  Bytes wrong_tag_bytes = good;
  // The byte 0xff occurs nowhere in UTF-8, so the message must show the replacement character
  // U+FFFD, encoded as EF BF BD, and then the readable Y and z.
  wrong_tag_bytes[0] = 0xff;
  wrong_tag_bytes[2] = 'z';
  // Length, marker and key size each have a message of their own that shows the offending value. A
  // change in the nonce, the cipher text or the tag gives the same decryption error for all three,
  // because GCM only reports that the tag does not match.
  const std::vector<Case> cases = {
      {"sealed token", key, good, "", plain},
      {"35 bytes: empty plain text", key, empty_sealed, "", {}},
      {"34 bytes", key, Bytes(empty_sealed.begin(), empty_sealed.end() - 1),
       "Encrypted token is too short to be valid (only 34 bytes)"},
      {"first tag byte", key, changed(0), "Encrypted token is in an unknown format: YYZ"},
      {"second tag byte", key, changed(1), "Encrypted token is in an unknown format: XXZ"},
      {"third tag byte", key, changed(2), "Encrypted token is in an unknown format: XY["},
      {"tag bytes that are no UTF-8", key, wrong_tag_bytes,
       "Encrypted token is in an unknown format: \xEF\xBF\xBDYz"},
      {"16-byte key", Bytes(16, 0x11), good, "Session key is not the correct length: 16 bytes"},
      {"changed nonce", key, changed(3), "Failed to decrypt gcm: "},
      {"changed cipher text", key, changed(19), "Failed to decrypt gcm: "},
      {"changed tag", key, changed(good.size() - 1), "Failed to decrypt gcm: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt_app_token(c.key, c.et);
    if (c.error.empty()) {
      // An ASSERT leaves the whole test, which keeps the next line from reading the value of a
      // failed result.
      ASSERT_TRUE(r) << r.error().full_text();
      EXPECT_EQ(*r, c.plain);
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, as the table does not fix what follows "Failed to decrypt gcm:
      // ".
      EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.error));
    }
  }
}

// Adds the password login to the common fixture. The token exchange reads the spd that a login
// leaves in the account, so the tests obtain it from a real login and not by hand.
class AppTokenTest : public testing::AppleFixture {
 protected:
  // A logged-in account of the simulated service.
  AppleAccount logged_in(const std::string& email) {
    apple.add_account({.email = email, .password = kPassword});
    AppleAccount a = account(email);
    auto state = co_run(io, login_with_password(a, kPassword, &pool));
    // ASSERT macros can only be used in functions that return void, so this one uses EXPECT and
    // hands the account back even after a failure.
    EXPECT_TRUE(state && state->kind == LoginState::Kind::LoggedIn);
    return a;
  }
};

TEST_F(AppTokenTest, TradesTheSessionForTheToken) {
  // The short and the full name must end at the same token, so both passes compare with the token
  // for the full name.
  for (const char* app : {"xcode.auth", "com.apple.gs.xcode.auth"}) {
    SCOPED_TRACE(app);
    // The name becomes part of the address, which gives each pass an account of its own on the
    // service.
    AppleAccount a = logged_in(std::string("t-") + app + "@example.com");
    auto token = co_run(io, get_app_token(a, app));
    ASSERT_TRUE(token) << token.error().full_text();
    // The simulated service derives the token from the adsid and the app name, so the expected
    // text can be computed again from the adsid that the login stored.
    EXPECT_EQ(token->token,
              FakeGrandSlam::token_for(*a.spd->get_string("adsid"), "com.apple.gs.xcode.auth"));
    EXPECT_EQ(token->duration, 1800);
    EXPECT_EQ(token->expiry, 1767225600000);
  }
  EXPECT_THAT(apple.problems(), IsEmpty());
}

TEST_F(AppTokenTest, FailuresKeepTheirCause) {
  // outer is the complete outermost text, inner a piece looked for anywhere in the chain. An empty
  // inner matches any text, which is how the 401 case says that it expects nothing more.
  struct Case {
    const char* name;
    FakeGrandSlam::TokenFaults faults;
    const char* outer;
    const char* inner;
  };
  const std::vector<Case> cases = {
      {"bad tag", {.bad_tag = true}, "Failed to decrypt app token", "Failed to decrypt gcm: "},
      {"status code 401",
       {.status_code = 401},
       "App token request failed with status code 401",
       ""},
      {"no entry for the app",
       {.no_app_entry = true},
       "Failed to get app token string",
       "Plist missing dictionary for key 'com.apple.gs.xcode.auth'"},
      {"server failing",
       {.http_failures = 1, .http_status = 503},
       "Failed to send app token request",
       "Received error response from grandslam"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppleAccount a = logged_in("f" + std::to_string(n++) + "@example.com");
    // Set after the login and before the exchange. Each case hands over a whole struct, in which
    // the fields it does not name hold their defaults.
    apple.set_token_faults(c.faults);
    auto token = co_run(io, get_app_token(a, "xcode.auth"));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text(), c.outer);
    EXPECT_THAT(token.error().full_text(), HasSubstr(c.inner));
    // Only the last case sets http_failures. The typed HttpError must still be found beneath the
    // added context, with its status intact, so that a caller can decide by the status and not by
    // the text.
    if (c.faults.http_failures) {
      const HttpError* e = token.error().find<HttpError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->status, 503);
    }
  }
  // This account never logged in and has no spd, so the exchange must refuse with its own message
  // instead of reading an empty value.
  AppleAccount none = account("nobody@example.com");
  auto token = co_run(io, get_app_token(none, "xcode.auth"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "SPD data not available, cannot get app token");
  EXPECT_THAT(apple.problems(), IsEmpty());
}

}  // namespace
}  // namespace zovazizor::signin
