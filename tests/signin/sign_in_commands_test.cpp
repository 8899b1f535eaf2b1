// The window's sign-in and sign-out, and the background keeper, against the
// simulated services on a hand-driven clock.
#include "signin/sign_in_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/log.hpp"
#include "fakes/step_at_log_line.hpp"
#include "state/sentences.hpp"
#include "state_fixture.hpp"

namespace zovazizor::signin::sign_in_commands_tests {
namespace {

namespace asio = boost::asio;
using fakes::FakeAnisetteServer;
using fakes::FakeGrandSlam;
using fakes::TestCa;

constexpr const char* kEmail = "anna@example.com";

// A credential store that refuses every write.
class RefusingStore final : public platform::SecretStore {
 public:
  Status set_text(std::string_view, std::string_view, std::string_view) override {
    return fail_msg("the keychain refused");
  }
  Result<std::optional<std::string>> get_text(std::string_view s, std::string_view u) override {
    return inner.get_text(s, u);
  }
  Status set_bytes(std::string_view s, std::string_view u, std::span<const uint8_t> b) override {
    return inner.set_bytes(s, u, b);
  }
  Result<std::optional<std::vector<uint8_t>>> get_bytes(std::string_view s,
                                                        std::string_view u) override {
    return inner.get_bytes(s, u);
  }
  Status remove(std::string_view s, std::string_view u) override { return inner.remove(s, u); }
  Status remove_service(std::string_view s) override { return inner.remove_service(s); }
  platform::MemorySecretStore inner;
};

TEST(KeeperPause, DoublesFromFifteenUpToTenMinutes) {
  const std::vector<std::uint32_t> expected = {15, 30, 60, 120, 240, 480, 600, 600, 600};
  for (std::uint32_t n = 0; n < expected.size(); ++n)
    EXPECT_EQ(keeper_pause_seconds(n), expected[n]);
  EXPECT_EQ(keeper_pause_seconds(4000000000u), 600u);
}

class SignInCommandsTest : public testing::SignInStateTest {
 protected:
  SignInCommandsTest() { apple.add_account({.email = kEmail, .password = kPassword}); }
  void use_server(std::string url) { use_servers({std::move(url)}); }
  std::future<void> start_keeper() {
    return asio::co_spawn(io, keep_signed_in(state), asio::use_future);
  }
};

TEST_F(SignInCommandsTest, RemembersTheNormalisedEmailAndSignsInAgainAfterARestart) {
  EXPECT_EQ(run(sign_in(*state, "  ", kPassword, true)), std::string(kEnterEmailAndPassword));
  EXPECT_EQ(run(sign_in(*state, kEmail, "", true)), std::string(kEnterEmailAndPassword));
  EXPECT_EQ(status().state, "signedOut");

  EXPECT_EQ(run(sign_in(*state, "  Anna@Example.COM ", kPassword, true)), std::nullopt);
  EXPECT_EQ(status().state, "signedIn");
  EXPECT_EQ(status().email, kEmail);
  EXPECT_EQ(stored_password(kEmail), kPassword);
  EXPECT_EQ(state::load_settings(dir.path()).rememberedEmail, kEmail);

  start(secrets);
  EXPECT_EQ(status().state, "signedOut");
  auto keeper = start_keeper();
  ASSERT_EQ(keeper.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(status().state, "signedIn");
  ASSERT_TRUE(state->apple_session);
  EXPECT_EQ(state->apple_session->email, kEmail);

  // Signing out forgets the password and the Apple ID check.
  state->checkup.apple.set(devices::AppleAccountCheck{.tier = AccountTier::Free});
  run(sign_out(*state));
  EXPECT_EQ(status().state, "signedOut");
  EXPECT_FALSE(status().email);
  EXPECT_FALSE(state->apple_session);
  EXPECT_FALSE(stored_password(kEmail));
  EXPECT_FALSE(state::load_settings(dir.path()).rememberedEmail);
  EXPECT_FALSE(state->checkup.apple.get().tier);
}

TEST_F(SignInCommandsTest, WithoutRememberOnlyTheSameEmailIsForgotten) {
  ASSERT_EQ(run(sign_in(*state, kEmail, kPassword, true)), std::nullopt);
  apple.add_account({.email = "other@example.com", .password = kPassword});
  ASSERT_EQ(run(sign_in(*state, "other@example.com", kPassword, false)), std::nullopt);
  EXPECT_EQ(stored_password(kEmail), kPassword);
  EXPECT_EQ(state::load_settings(dir.path()).rememberedEmail, kEmail);
  ASSERT_EQ(run(sign_in(*state, kEmail, kPassword, false)), std::nullopt);
  EXPECT_FALSE(stored_password(kEmail));
  EXPECT_FALSE(state::load_settings(dir.path()).rememberedEmail);
}

TEST_F(SignInCommandsTest, RememberingAnotherAppleIdForgetsThePreviousPassword) {
  const std::string other = "other@example.com";
  apple.add_account({.email = other, .password = kPassword});
  ASSERT_EQ(run(sign_in(*state, kEmail, kPassword, true)), std::nullopt);
  ASSERT_EQ(run(sign_in(*state, other, kPassword, true)), std::nullopt);
  EXPECT_FALSE(stored_password(kEmail));
  EXPECT_EQ(stored_password(other), kPassword);
  EXPECT_EQ(state::load_settings(dir.path()).rememberedEmail, other);
  // The same Apple ID again keeps its own password.
  ASSERT_EQ(run(sign_in(*state, other, kPassword, true)), std::nullopt);
  EXPECT_EQ(stored_password(other), kPassword);
}

// A quit that could not wait for the blocking pool ends the keyring's file
// while a sign-out or a sign-in without "remember" is still on its way: the
// password's removal it asks then is not on disk, so the settings go on
// naming the Apple ID, and no password is left that nothing names.
TEST_F(SignInCommandsTest, AStepWhoseRemovalIsNotRecordedLeavesTheAppleIdNamed) {
  for (const bool signing_out : {true, false}) {
    SCOPED_TRACE(signing_out ? "sign-out" : "sign-in without remember");
    start(secrets);
    remember(kEmail, kPassword);
    ASSERT_TRUE(state->keyring->end_pending_file());
    if (signing_out) {
      EXPECT_EQ(run(sign_out(*state)), std::string(state::sentence::kSettingNotSaved));
      EXPECT_EQ(status().state, "signedOut");
    } else {
      EXPECT_EQ(run(sign_in(*state, kEmail, kPassword, false)), std::nullopt);
      EXPECT_EQ(status().state, "signedIn");
    }
    EXPECT_EQ(state::load_settings(dir.path()).rememberedEmail, std::string(kEmail))
        << "the settings stopped naming a password whose removal is not on disk";
  }
  // With the file kept again, the same steps forget the Apple ID.
  start(secrets);
  remember(kEmail, kPassword);
  EXPECT_EQ(run(sign_out(*state)), std::nullopt);
  EXPECT_FALSE(state::load_settings(dir.path()).rememberedEmail);
  EXPECT_FALSE(stored_password(kEmail));
}

TEST_F(SignInCommandsTest, AStoreRefusingThePasswordLeavesThePersonSignedIn) {
  start(std::make_shared<RefusingStore>());
  EXPECT_EQ(run(sign_in(*state, kEmail, kPassword, true)), std::string(kPasswordNotKept));
  EXPECT_EQ(status().state, "signedIn");
  EXPECT_FALSE(state::load_settings(dir.path()).rememberedEmail);
}

TEST_F(SignInCommandsTest, AWrongPasswordShowsItsSentence) {
  auto sentence = run(sign_in(*state, kEmail, "wrong", true));
  ASSERT_TRUE(sentence);
  EXPECT_EQ(status().state, "failed");
  EXPECT_EQ(status().message, *sentence);
  EXPECT_FALSE(stored_password(kEmail));
}

TEST_F(SignInCommandsTest, KeeperEndsWithoutAPassword) {
  (void)state::update_settings(dir.path(), [](state::Settings& s) { s.rememberedEmail = kEmail; });
  auto keeper = start_keeper();
  ASSERT_EQ(keeper.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(status().state, "signedOut");
}

// Remembered credentials with the anisette server refusing connections.
class KeeperTest : public SignInCommandsTest {
 protected:
  void SetUp() override {
    remember(kEmail, kPassword);
    use_server("http://127.0.0.1:1");
  }
  // Lets the keeper's pause run out, checking it lasts exactly `seconds`: it
  // is due then, and once it is due the keeper goes on with the clock
  // standing still, into its next pause of `next` seconds when one is given
  // (a pause that went on past that moment would never get there).
  void pause_of(int seconds, std::optional<int> next = std::nullopt) {
    ASSERT_TRUE(wait_for_sleeper());
    EXPECT_EQ(status().message, std::string(state::kSignInRetrying));
    clock.advance(std::chrono::seconds(seconds) - std::chrono::milliseconds(1));
    EXPECT_TRUE(clock.has_sleeper_for(std::chrono::milliseconds(1)))
        << "the pause does not last " << seconds << " s";
    clock.advance(std::chrono::milliseconds(1));
    if (!next) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!clock.has_sleeper_for(std::chrono::seconds(*next)) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(clock.has_sleeper_for(std::chrono::seconds(*next)))
        << "the pause of " << seconds << " s did not end then";
  }
};

TEST_F(KeeperTest, RetriesWithGrowingPausesUntilItGetsThrough) {
  auto keeper = start_keeper();
  pause_of(15, 30);
  pause_of(30, 60);
  use_server(good.url());
  pause_of(60);
  ASSERT_EQ(keeper.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(status().state, "signedIn");
}

TEST_F(KeeperTest, AWrongPasswordIsNotRetried) {
  use_server(good.url());
  const KeychainEntry entry = apple_id_keychain_entry(kEmail);
  ASSERT_TRUE(secrets->set_text(entry.service, entry.user, "wrong"));
  auto keeper = start_keeper();
  ASSERT_EQ(keeper.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(status().state, "failed");
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST_F(KeeperTest, StoppingTheRetriesDuringAPauseEndsIt) {
  auto keeper = start_keeper();
  ASSERT_TRUE(wait_for_sleeper());
  const std::string stopped(state::sentence::kAppleUnreachable);
  state::set_sign_in_status(*state, state::new_sign_in_status("failed", kEmail, stopped));
  use_server(good.url());
  clock.advance(std::chrono::seconds(15));
  ASSERT_EQ(keeper.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(status().state, "failed");
  EXPECT_FALSE(state->apple_session);
}

// The keeper's last step before it shows "retrying" again is to log the
// failed attempt, after its last look at the stops: a stop pressed there
// stands, and the keeper neither writes over it nor tries again.
TEST_F(KeeperTest, AStopPressedAsAnAttemptFailsStands) {
  zovazizor::testing::StepAtLogLine lines("errors", "operation failed");
  auto keeper = start_keeper();
  ASSERT_TRUE(wait_for_sleeper());
  ASSERT_EQ(status().message, std::string(state::kSignInRetrying));
  // The next attempt fails as this one did, and logs as many failures.
  const int per_attempt = lines.count();
  ASSERT_GT(per_attempt, 0);
  std::atomic<bool> pressed = false;
  lines.at(2 * per_attempt, [&] {
    state::stop_sign_in_retries(*state);
    pressed = true;
  });
  clock.advance(std::chrono::seconds(15));
  // Until the keeper ends, or shows "retrying" over the stop.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (keeper.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
         !(pressed && status().message == state::kSignInRetrying) &&
         std::chrono::steady_clock::now() < end) {
  }
  EXPECT_TRUE(pressed);
  EXPECT_EQ(status().state, "failed");
  EXPECT_EQ(status().message, std::string(state::sentence::kAppleUnreachable));
  // Had it paused once more, no attempt follows.
  clock.advance(std::chrono::seconds(30));
  ASSERT_EQ(keeper.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(lines.count(), 2 * per_attempt);
  EXPECT_EQ(status().state, "failed");
  EXPECT_FALSE(state->apple_session);
}

TEST_F(KeeperTest, ASignInDuringAPauseEndsIt) {
  auto keeper = start_keeper();
  ASSERT_TRUE(wait_for_sleeper());
  use_server(good.url());
  ASSERT_EQ(run(sign_in(*state, kEmail, kPassword, true)), std::nullopt);
  const auto session = state->apple_session;
  clock.advance(std::chrono::seconds(15));
  ASSERT_EQ(keeper.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(state->apple_session, session);
  EXPECT_EQ(status().state, "signedIn");
}

}  // namespace
}  // namespace zovazizor::signin::sign_in_commands_tests
