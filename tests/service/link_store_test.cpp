#include "service/link_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async_test_util.hpp"
#include "base/log.hpp"
#include "fakes/co_run.hpp"
#include "fakes/files.hpp"
#include "fakes/held_secret_store.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/keyring_lane.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/json_files.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"

namespace zovazizor::service {
namespace {

const std::string kLinkToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(LinkTests, ConnectCodes) {
  for (const char* good : {"ABCD-EFGH", "2345-6789", "JKLM-NPQR", "STUV-WXYZ", "A2B3-C4D5"})
    EXPECT_TRUE(is_connect_code(good)) << good;
  for (const char* bad :
       {"ABCI-EFGH", "ABCO-EFGH", "ABC0-EFGH", "ABC1-EFGH", "abcd-efgh", "ABCDEFGH1", "ABCD EFGH",
        "ABCD_EFGH", "ABC-DEFGH", "ABCD-EFG", "ABCD-EFGHJ", "", "ABCD-EFG\xc3\x89"})
    EXPECT_FALSE(is_connect_code(bad)) << bad;
}

TEST(LinkTests, TokensAndSecrets) {
  EXPECT_TRUE(is_hex64(kLinkToken));
  std::string upper = kLinkToken;
  upper[10] = 'A';
  EXPECT_FALSE(is_hex64(upper));
  EXPECT_FALSE(is_hex64(kLinkToken.substr(1)));
  EXPECT_FALSE(is_hex64(kLinkToken + "0"));
  EXPECT_FALSE(is_hex64(std::string(64, 'g')));
}

TEST(LinkTests, EmailAddresses) {
  for (const char* good :
       {"a@b", " \tperson@example.com\n", "\u00e9l\u00e8ve@\u00e9cole.fr", "name with spaces@x"})
    EXPECT_TRUE(looks_like_email(good)) << good;
  const std::string long_one = std::string(250, 'a') + "@b.cd";  // 255 bytes
  for (const std::string& bad :
       {std::string(""), std::string("   "), std::string("no-at-sign"), long_one,
        std::string("a\tb@c"), std::string("a@b\x7f"), std::string("a@b\xc2\x85x"),
        std::string("a@b\x01"), std::string("a@\xff")})
    EXPECT_FALSE(looks_like_email(bad)) << bad;
  EXPECT_TRUE(looks_like_email(long_one.substr(1)));  // 254 bytes
}

class LinkStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<state::AppState> load() {
    return state::load_state(dir.path(), io.get_executor(), secrets, clock);
  }
  std::string settings_bytes() const {
    std::ifstream in(dir.path() / "settings.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  ManualClock clock;
};

TEST_F(LinkStoreTest, StoredTokensReadBackOnlyWhenWellFormed) {
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(secrets))), std::nullopt);
  for (const std::string& bad : {kLinkToken.substr(1), kLinkToken + "a", std::string(64, 'A')}) {
    ASSERT_TRUE(secrets->set_text(kTokenService, kTokenUser, bad));
    EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(secrets))), std::nullopt)
        << bad;
  }
  ASSERT_TRUE(secrets->set_text(kTokenService, kTokenUser, kLinkToken));
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(secrets))), kLinkToken);
  secrets->fail_all("locked");
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(secrets))), std::nullopt);
  delete_device_token(*platform::keyring_lane_for(secrets));  // a failure is ignored
  secrets->fail_all(std::nullopt);
  delete_device_token(*platform::keyring_lane_for(secrets));
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(secrets))), std::nullopt);
  delete_device_token(*platform::keyring_lane_for(secrets));  // so is a missing entry
}

TEST_F(LinkStoreTest, SavingStoresTheTokenThenTheTrimmedAccountAndWakesBoth) {
  auto state = load();
  log::Capture capture;
  EXPECT_EQ(fakes::run_now(save_tolvo_link(*state, kLinkToken, " person@example.com\n")),
            std::nullopt);
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(secrets))), kLinkToken);
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, "person@example.com");
  EXPECT_TRUE(state->updater_wake.try_consume());
  EXPECT_TRUE(state->changed.try_consume());
  auto lines = capture.lines();
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("linked to a Tolvo account")));
  EXPECT_THAT(lines, ::testing::Each(::testing::Not(::testing::HasSubstr(kLinkToken))));
}

TEST_F(LinkStoreTest, ARefusedStoreLeavesTheSettingsByteForByte) {
  ASSERT_TRUE(
      state::save_settings(dir.path(), {.tolvoAccount = "old@example.com", .autoUpdate = false}));
  const std::string before = settings_bytes();
  auto state = load();
  secrets->fail_all("no keyring");
  EXPECT_EQ(fakes::run_now(save_tolvo_link(*state, kLinkToken, "new@example.com")),
            state::sentence::kLinkNotKept);
  EXPECT_EQ(settings_bytes(), before);
  EXPECT_FALSE(state->updater_wake.try_consume());
  EXPECT_FALSE(state->changed.try_consume());
}

// The page is told the link could not be saved: the keyring gets back what
// it held (the earlier link's token, or no entry) and the settings stay as
// they were.
TEST_F(LinkStoreTest, AFailedSettingsSaveLeavesTheEarlierTokenAndWakesNobody) {
  const std::string earlier(64, 'e');
  const std::optional<std::string> before_save[] = {std::nullopt, earlier};
  // One start for all: a start finishes the removals its record names.
  auto state = load();
  for (const std::optional<std::string>& linked : before_save) {
    SCOPED_TRACE(linked ? "linked before" : "not linked before");
    ASSERT_TRUE(fakes::run_now(platform::keyring_lane_for(secrets)->remove(
        std::string(kTokenService), std::string(kTokenUser))));
    if (linked) {
      ASSERT_TRUE(secrets->set_text(kTokenService, kTokenUser, *linked));
    }
    ASSERT_TRUE(state::save_settings(
        dir.path(),
        {.tolvoAccount = linked ? std::optional<std::string>("old@example.com") : std::nullopt,
         .autoUpdate = false}));
    const std::string before = settings_bytes();
    state::record_save_faults() = testing::fail_once_at(SaveStep::Rename);
    const auto saved = fakes::run_now(save_tolvo_link(*state, kLinkToken, "a@b"));
    state::record_save_faults() = {};
    EXPECT_EQ(saved, state::sentence::kLinkNotSaved);
    // Read through the lane: after the write and whatever followed it there.
    EXPECT_EQ(fakes::run_now(load_device_token(*state->keyring)), linked);
    EXPECT_EQ(settings_bytes(), before);
    EXPECT_FALSE(state->updater_wake.try_consume());
    EXPECT_FALSE(state->changed.try_consume());
  }
}

TEST_F(LinkStoreTest, ForgettingClearsBothAndWritesNothingWhenThereIsNothing) {
  ASSERT_TRUE(state::save_settings(dir.path(), {.tolvoAccount = "a@b", .autoUpdate = true}));
  ASSERT_TRUE(secrets->set_text(kTokenService, kTokenUser, kLinkToken));
  (void)fakes::run_now(
      forget_tolvo_link(*platform::keyring_lane_for(secrets), dir.path(), nullptr));
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(secrets))), std::nullopt);
  auto settings = state::load_settings(dir.path());
  EXPECT_EQ(settings.tolvoAccount, std::nullopt);
  EXPECT_EQ(settings.autoUpdate, true);

  // Nothing stored: no settings file appears, and a failing store is fine.
  std::filesystem::remove(dir.path() / "settings.json");
  secrets->fail_all("locked");
  (void)fakes::run_now(
      forget_tolvo_link(*platform::keyring_lane_for(secrets), dir.path(), nullptr));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(LinkStoreTest, ARefusedTokenIsForgottenOnlyWhileItIsStillTheStoredOne) {
  const std::string newer(64, 'b');
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    bool store_fails;
    RefusedLink expected;
    bool account_kept;
  };
  const Case cases[] = {
      {"the refused token", kLinkToken, false, RefusedLink::Forgotten, false},
      {"no token", std::nullopt, false, RefusedLink::Forgotten, false},
      {"a malformed token", std::string("short"), false, RefusedLink::Forgotten, false},
      {"a link saved meanwhile", newer, false, RefusedLink::NewerKept, true},
      // A locked keyring says nothing about the link: the next pass decides.
      {"an unreadable store", kLinkToken, true, RefusedLink::Unread, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    secrets->fail_all(std::nullopt);
    ASSERT_TRUE(fakes::run_now(platform::keyring_lane_for(secrets)->remove(
        std::string(kTokenService), std::string(kTokenUser))));
    if (c.stored) {
      ASSERT_TRUE(secrets->set_text(kTokenService, kTokenUser, *c.stored));
    }
    ASSERT_TRUE(state::save_settings(dir.path(), {.tolvoAccount = "a@b", .autoUpdate = true}));
    if (c.store_fails) secrets->fail_all("the keyring is locked");
    EXPECT_EQ(fakes::run_now(forget_refused_link(*platform::keyring_lane_for(secrets), dir.path(),
                                                 kLinkToken, nullptr)),
              c.expected);
    secrets->fail_all(std::nullopt);
    EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount,
              c.account_kept ? std::optional<std::string>("a@b") : std::nullopt);
    // The removal goes on in the keyring's lane; a read asked there after
    // it answers once it has run.
    const auto stored = fakes::run_now(platform::keyring_lane_for(secrets)->get_text(
        std::string(kTokenService), std::string(kTokenUser)));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->has_value(), c.account_kept);
  }
}

// An unlink and a link, one started from inside a step of the other (a
// look at the forget count and the keyring calls it asks, under one lock):
// it cannot reach the keyring's lane before that step ends, and what the
// person was told is what the keyring and the settings hold.
class LinkAndUnlinkTest : public LinkStoreTest {
 protected:
  // Long enough for the other operation to reach the lane and end, had it
  // not to wait for the step.
  static constexpr std::chrono::seconds kGetPast{2};

  ~LinkAndUnlinkTest() override {
    if (other_.valid()) other_.wait();
    link_step_hook() = {};
    state::record_save_faults() = {};
  }
  // The first time `at` is reached, `other` starts on a thread of its own;
  // the step goes on once `other` has ended or kGetPast has passed.
  void from_inside(LinkStep at, std::function<void()> other) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    link_step_hook() = [this, at, once, other = std::move(other)](LinkStep reached) {
      if (reached != at || once->exchange(true)) return;
      other_ = std::async(std::launch::async, other);
      (void)other_.wait_for(kGetPast);
    };
  }
  bool other_ended() {
    return other_.valid() && other_.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  void linked_before(const std::string& token) {
    ASSERT_TRUE(secrets->set_text(kTokenService, kTokenUser, token));
    ASSERT_TRUE(
        state::save_settings(dir.path(), {.tolvoAccount = "old@example.com", .autoUpdate = true}));
  }
  std::optional<std::string> unlink(state::AppState& state) {
    auto forgotten = fakes::run_now(forget_tolvo_link(*state.keyring, dir.path(), nullptr));
    return fakes::run_now(forgotten.token());
  }

  const std::string earlier = std::string(64, 'e');
  std::future<void> other_;
};

// A link begun once the unlink has counted itself is told "linked": its
// token is written after the unlink's removal, and its account stays.
TEST_F(LinkAndUnlinkTest, ALinkBegunAfterAnUnlinkCountedIsKeptWhole) {
  linked_before(earlier);
  auto state = load();
  const std::string newer(64, 'b');
  std::optional<std::optional<std::string>> told;
  from_inside(LinkStep::ForgetCounting,
              [&] { told = fakes::run_now(save_tolvo_link(*state, newer, "new@example.com")); });
  EXPECT_EQ(unlink(*state), earlier);
  ASSERT_TRUE(other_ended()) << "the unlink was not counted";
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, std::nullopt);
  EXPECT_EQ(fakes::run_now(load_device_token(*state->keyring)), newer);
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, "new@example.com");
  EXPECT_TRUE(testing::poll_until([&] { return state->keyring->pending_removals().empty(); }));
}

// A save whose account could not be kept puts the earlier token back; an
// unlink begun as it does so is not undone by it: nothing stays that
// nothing names.
TEST_F(LinkAndUnlinkTest, AnUnlinkAsATakeBackIsAskedLeavesNoToken) {
  linked_before(earlier);
  auto state = load();
  std::optional<std::optional<std::string>> forgotten;
  from_inside(LinkStep::TakeBackChecking, [&] { forgotten = unlink(*state); });
  state::record_save_faults() = testing::fail_once_at(SaveStep::Rename);
  EXPECT_EQ(fakes::run_now(save_tolvo_link(*state, kLinkToken, "new@example.com")),
            state::sentence::kLinkNotSaved);
  ASSERT_TRUE(other_ended()) << "the take-back was not asked";
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(*forgotten, earlier);
  EXPECT_EQ(fakes::run_now(load_device_token(*state->keyring)), std::nullopt);
  EXPECT_FALSE(secrets->contains(kTokenService, kTokenUser));
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, std::nullopt);
  EXPECT_TRUE(testing::poll_until([&] { return state->keyring->pending_removals().empty(); }));
}

// An unlink begun as a link's write is asked: the token it gives for the
// service to revoke is the one its removal took (the link's), so no token
// the service issued stays in use after the person unlinked.
TEST_F(LinkAndUnlinkTest, AnUnlinkGivesTheTokenItsRemovalTook) {
  linked_before(earlier);
  auto state = load();
  std::optional<std::optional<std::string>> forgotten;
  from_inside(LinkStep::WriteChecking, [&] { forgotten = unlink(*state); });
  // Told "linked" or not by when the unlink counts itself; either way the
  // unlink comes after the write.
  (void)fakes::run_now(save_tolvo_link(*state, kLinkToken, "new@example.com"));
  ASSERT_TRUE(other_ended()) << "the write was not asked";
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(*forgotten, kLinkToken);
  EXPECT_EQ(fakes::run_now(load_device_token(*state->keyring)), std::nullopt);
  EXPECT_FALSE(secrets->contains(kTokenService, kTokenUser));
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, std::nullopt);
  EXPECT_TRUE(testing::poll_until([&] { return state->keyring->pending_removals().empty(); }));
}

// A keyring that answers late (its unlock prompt): what the person was told
// is what stays, whenever the keyring's answer comes.
class HeldLinkStoreTest : public ::testing::Test {
 protected:
  ~HeldLinkStoreTest() override { held->release_reads(); }
  std::shared_ptr<state::AppState> load() {
    return state::load_state(dir.path(), io.get_executor(), held, clock);
  }
  // A save on a thread of its own, as a page's request or a claim would.
  std::future<std::optional<std::string>> start_save(state::AppState& state, std::string token,
                                                     std::string account) {
    return std::async(std::launch::async, [&state, token, account] {
      return fakes::run_now(save_tolvo_link(state, token, account));
    });
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<testing::HeldSecretStore> held = std::make_shared<testing::HeldSecretStore>();
  ManualClock clock;
};

// The person types the keyring's password after the page's wait (the save
// answered "not kept"): the keyring keeps what it held before, the earlier
// link's token or nothing, and the settings the earlier account. Typed
// within the wait, the new link is kept whole.
TEST_F(HeldLinkStoreTest, WhatALateKeyringKeepsIsWhatThePageWasTold) {
  const std::string earlier(64, 'e');
  struct Case {
    const char* what;
    std::optional<std::string> linked;
    bool within_the_wait;
  };
  const Case cases[] = {
      {"not linked before, answered late", std::nullopt, false},
      {"linked before, answered late", earlier, false},
      {"linked before, answered in time", earlier, true},
  };
  int held_writes = 0;
  // One start for all: a start finishes the removals its record names.
  auto state = load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    held->release_reads();
    ASSERT_TRUE(fakes::run_now(platform::keyring_lane_for(held)->remove(std::string(kTokenService),
                                                                        std::string(kTokenUser))));
    if (c.linked) {
      ASSERT_TRUE(held->inner().set_text(kTokenService, kTokenUser, *c.linked));
    }
    const std::optional<std::string> account =
        c.linked ? std::optional<std::string>("old@example.com") : std::nullopt;
    ASSERT_TRUE(state::save_settings(dir.path(), {.tolvoAccount = account, .autoUpdate = true}));
    held->hold_writes_only();
    const std::size_t sleepers = clock.sleeper_count();
    auto saving = start_save(*state, kLinkToken, "new@example.com");
    ASSERT_TRUE(held->wait_for_held_calls(++held_writes, std::chrono::seconds(20)));
    ASSERT_TRUE(testing::poll_until([&] { return clock.sleeper_count() == sleepers + 1; }));
    if (c.within_the_wait) {
      held->release_reads();
      ASSERT_EQ(saving.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_EQ(saving.get(), std::nullopt);
    } else {
      clock.advance(platform::kKeyringAnswerWait);
      ASSERT_EQ(saving.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_EQ(saving.get(), state::sentence::kLinkNotKept);
      held->release_reads();
    }
    // Read through the lane: after the write and whatever followed it there.
    const auto stored = fakes::run_now(load_device_token(*state->keyring));
    if (c.within_the_wait) {
      EXPECT_EQ(stored, kLinkToken);
      EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, "new@example.com");
    } else {
      EXPECT_EQ(stored, c.linked);
      EXPECT_EQ(held->inner().contains(kTokenService, kTokenUser), c.linked.has_value());
      EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, account);
    }
    EXPECT_TRUE(testing::poll_until([&] { return state->keyring->pending_removals().empty(); }));
  }
}

// The store's answer is posted just as the page's wait ends, and the limit
// is seen first: the page is told "not kept", and so the write is taken back
// (the earlier link stays), although its answer came.
TEST_F(HeldLinkStoreTest, AnAnswerPostedAsTheLimitFiresIsTakenBackAllTheSame) {
  const std::string earlier(64, 'e');
  ASSERT_TRUE(held->inner().set_text(kTokenService, kTokenUser, earlier));
  ASSERT_TRUE(
      state::save_settings(dir.path(), {.tolvoAccount = "old@example.com", .autoUpdate = true}));
  auto state = load();
  held->hold_writes_only();
  boost::asio::io_context own;
  std::optional<std::optional<std::string>> told;
  auto save = [](state::AppState& state,
                 std::optional<std::optional<std::string>>& told) -> boost::asio::awaitable<void> {
    told = co_await save_tolvo_link(state, kLinkToken, "new@example.com");
  };
  boost::asio::co_spawn(own, save(*state, told), boost::asio::detached);
  own.poll();
  ASSERT_TRUE(held->wait_for_held_calls(1, std::chrono::seconds(20)));
  ASSERT_TRUE(testing::poll_until([&] {
    own.poll();
    return clock.sleeper_count() == 1;
  }));
  // Both completions wait in the save's context, the limit's first.
  clock.advance(platform::kKeyringAnswerWait);
  held->release_reads();
  auto behind = std::make_shared<std::promise<void>>();
  auto written = behind->get_future();
  state->keyring->get_text(std::string(kTokenService), std::string(kTokenUser),
                           [behind](platform::KeyringLane::TextAnswer) { behind->set_value(); });
  ASSERT_EQ(written.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  own.restart();
  own.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, state::sentence::kLinkNotKept);
  EXPECT_EQ(fakes::run_now(load_device_token(*state->keyring)), earlier);
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, "old@example.com");
}

// A link saved while an unlink waits for its removal's record (so the save
// began after the unlink counted itself) stands: the unlink's removal came
// before its write, and the unlink's clearing of the settings before it is
// not made over its account.
TEST_F(HeldLinkStoreTest, ALinkSavedWhileAnUnlinkIsRecordedStands) {
  ASSERT_TRUE(
      state::save_settings(dir.path(), {.tolvoAccount = "old@example.com", .autoUpdate = true}));
  ASSERT_TRUE(held->inner().set_text(kTokenService, kTokenUser, kLinkToken));
  auto state = load();
  const std::string newer(64, 'b');
  // The removal waits until its record is being written, so the record
  // names it.
  held->hold_removes_of(std::string(kTokenService), std::string(kTokenUser));
  std::optional<std::optional<std::string>> saved;
  auto once = std::make_shared<std::atomic<bool>>(false);
  platform::pending_save_faults() = [&, once](SaveStep step) {
    if (step == SaveStep::Write && !once->exchange(true)) {
      held->release_reads();
      saved = fakes::run_now(save_tolvo_link(*state, newer, "new@example.com"));
    }
    return std::error_code();
  };
  (void)fakes::run_now(forget_tolvo_link(*state->keyring, dir.path(), nullptr));
  platform::pending_save_faults() = {};
  ASSERT_TRUE(saved) << "the unlink's removal was not recorded";
  EXPECT_EQ(*saved, std::nullopt);
  EXPECT_EQ(fakes::run_now(load_device_token(*state->keyring)), newer);
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, "new@example.com");
}

// An unlink wins over every save that began before it: the one whose write
// waits on the keyring and the one waiting for its turn both fail, and
// neither token stays.
TEST_F(HeldLinkStoreTest, AnUnlinkWinsOverSavesThatBeganBeforeIt) {
  auto state = load();
  held->hold_writes_only();
  auto first = start_save(*state, kLinkToken, "a@b");
  ASSERT_TRUE(held->wait_for_held_calls(1, std::chrono::seconds(20)));
  auto second = start_save(*state, std::string(64, 'b'), "c@d");
  // Both wait within their bound: the first on the keyring, the second for
  // the first's turn.
  ASSERT_TRUE(testing::poll_until([&] { return clock.sleeper_count() == 2; }));
  (void)fakes::run_now(forget_tolvo_link(*state->keyring, dir.path(), nullptr));
  held->release_reads();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(first.get(), std::nullopt);
  EXPECT_NE(second.get(), std::nullopt);
  EXPECT_EQ(fakes::run_now(load_device_token(*state->keyring)), std::nullopt);
  EXPECT_FALSE(held->inner().contains(kTokenService, kTokenUser));
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, std::nullopt);
  EXPECT_TRUE(testing::poll_until([&] { return state->keyring->pending_removals().empty(); }));
}

}  // namespace
}  // namespace zovazizor::service
