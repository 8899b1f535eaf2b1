#include "state/sign_in_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "fakes/held_secret_store.hpp"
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

// A keyring waiting on its unlock prompt holds none of the callers (the
// window's snapshot, the status routes, the LAN hello) for longer than the
// bound: until it answers, its last answer stands, and before any answer the
// remembered e-mail counts. Once it answers, the answer is used again.
TEST(SavedPasswordTest, AKeyringThatDoesNotAnswerHoldsNoCallerForLong) {
  StateFolder f;
  auto held = std::make_shared<testing::HeldSecretStore>();
  auto state = load_state(f.dir.path(), f.io.get_executor(), held, f.clock);
  ASSERT_TRUE(update_settings(f.dir.path(), [](Settings& s) { s.rememberedEmail = "a@b.c"; }));
  const auto timed = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto id = active_apple_id(*state);
    return std::pair(id, std::chrono::steady_clock::now() - start);
  };

  held->hold_reads();
  for (int i = 0; i < 3; ++i) {
    auto [id, took] = timed();
    EXPECT_EQ(id, "a@b.c") << "before any answer, round " << i;
    EXPECT_LT(took, kSavedPasswordWait + std::chrono::seconds(3)) << "round " << i;
  }
  held->release_reads();
  // No password in the store: once it answers, the e-mail no longer counts,
  // and that answer stands while the next read is held.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (active_apple_id(*state) && std::chrono::steady_clock::now() < end) {
  }
  EXPECT_EQ(active_apple_id(*state), std::nullopt);
  held->hold_reads();
  EXPECT_EQ(active_apple_id(*state), std::nullopt);
  held->release_reads();
}

}  // namespace
}  // namespace zovazizor::state
