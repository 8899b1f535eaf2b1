#include "state/sign_in_status.hpp"

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "state_fixture.hpp"

namespace zovazizor::state {
namespace {

class SignInStatusTest : public StateTest {
 protected:
  void remember(const std::string& email) {
    ASSERT_TRUE(update_settings(dir.path(), [&](Settings& s) { s.rememberedEmail = email; }));
  }
  void store_password(const std::string& user) {
    ASSERT_TRUE(secrets->set_text("one.tolvo.zovazizor.apple-id", user, "hunter2"));
  }
};

TEST_F(SignInStatusTest, TheSignalFollowsTheStateWordOnly) {
  auto state = load();
  EXPECT_EQ(sign_in_status(*state).state, "signedOut");
  SignInStatus code = new_sign_in_status("needsCode", "a@b.c", "Type the code");
  set_sign_in_status(*state, code);
  EXPECT_TRUE(state->changed.try_consume());
  code.message = "That code is not right";
  code.phoneNumbers = {{.id = 1, .number = "+49 ••• ••12"}};
  code.codeSentBySms = true;
  set_sign_in_status(*state, code);
  EXPECT_FALSE(state->changed.try_consume());
  EXPECT_EQ(sign_in_status(*state), code);
  set_sign_in_status(*state, new_sign_in_status("signingIn", "a@b.c", std::nullopt));
  EXPECT_TRUE(state->changed.try_consume());
  set_sign_in_status(*state, new_sign_in_status("signedIn", "a@b.c", std::nullopt));
  EXPECT_TRUE(state->changed.try_consume());
}

TEST_F(SignInStatusTest, NewStatusHasNoPhonesAndNoSms) {
  const auto s = new_sign_in_status("failed", std::nullopt, "Sorry");
  EXPECT_EQ(s.state, "failed");
  EXPECT_FALSE(s.email);
  EXPECT_EQ(s.message, "Sorry");
  EXPECT_TRUE(s.phoneNumbers.empty());
  EXPECT_FALSE(s.codeSentBySms);
}

TEST_F(SignInStatusTest, ActiveAppleIdPrefersTheSignedInEmail) {
  auto state = load();
  remember("old@example.com");
  store_password("old@example.com");
  set_sign_in_status(*state, new_sign_in_status("signedIn", "new@example.com", std::nullopt));
  EXPECT_EQ(active_apple_id(*state), "new@example.com");
  // Signed in without an e-mail: none, even with a remembered password.
  set_sign_in_status(*state, new_sign_in_status("signedIn", std::nullopt, std::nullopt));
  EXPECT_EQ(active_apple_id(*state), std::nullopt);
}

TEST_F(SignInStatusTest, ActiveAppleIdFallsBackToARememberedEmailWithAPassword) {
  auto state = load();
  set_sign_in_status(*state, new_sign_in_status("failed", "x@example.com", "Nope"));
  EXPECT_EQ(active_apple_id(*state), std::nullopt);  // no settings file
  remember("Anna@Example.com");
  EXPECT_EQ(active_apple_id(*state), std::nullopt);  // no password
  // The entry's user is the e-mail lower-cased.
  store_password("anna@example.com");
  EXPECT_EQ(active_apple_id(*state), "Anna@Example.com");
}

}  // namespace
}  // namespace zovazizor::state
