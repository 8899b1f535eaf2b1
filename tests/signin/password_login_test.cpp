// The SRP password login against the simulated authentication service and
// anisette server.
#include "signin/password_login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "apple_fixture.hpp"
#include "base/log.hpp"
#include "signin/sideload_error.hpp"

namespace zovazizor::signin {
namespace {

namespace asio = boost::asio;
using fakes::co_run;
using fakes::FakeAnisetteServer;
using fakes::FakeGrandSlam;
using fakes::TestCa;
using K = LoginState::Kind;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kEmail = "anna@example.com";

// Adds shortcuts to the shared fixture, so a test only registers an account with the simulated
// service, sets its faults and logs in.
class PasswordLoginTest : public testing::AppleFixture {
 protected:
  AppleAccount account(std::string email = kEmail) {
    return AppleFixture::account(std::move(email));
  }
  // Runs the coroutine to its end on the fixture's io context. The account goes in by reference,
  // so tests can inspect the spd and trusted numbers that the login left in it.
  Result<LoginState> login(AppleAccount& a, std::string password = kPassword) {
    return co_run(io, login_with_password(a, std::move(password), &pool));
  }
};

TEST_F(PasswordLoginTest, BothProtocolsLogInAndKeepTheServerData) {
  for (const char* protocol : {"s2k", "s2k_fo"}) {
    const std::string email = std::string(protocol) + "@example.com";
    apple.add_account({.email = email, .password = kPassword, .protocol = protocol});
    AppleAccount a = account(email);
    auto state = login(a);
    ASSERT_TRUE(state) << protocol << ": " << state.error().full_text();
    // The state alone would not show that the server's data was kept, so the adsid is also
    // compared with the one the service holds for this account.
    EXPECT_EQ(*state, LoginState::of(K::LoggedIn)) << protocol;
    ASSERT_TRUE(a.spd.has_value());
    EXPECT_EQ(*a.spd->get_string("adsid"), apple.account(email)->adsid);
  }
  EXPECT_THAT(apple.problems(), IsEmpty());
  EXPECT_THAT(anisette.problems(), IsEmpty());
}

TEST_F(PasswordLoginTest, TwoFactorAccountsAskForTheirStep) {
  apple.add_account({.email = "d@example.com",
                     .password = kPassword,
                     .two_factor = FakeGrandSlam::TwoFactor::Device});
  apple.add_account({.email = "s@example.com",
                     .password = kPassword,
                     .two_factor = FakeGrandSlam::TwoFactor::Sms});
  AppleAccount d = account("d@example.com");
  // No code has been sent yet, so the state asks for the step itself; status 409 leads to the
  // verification state instead.
  EXPECT_EQ(login(d).value(), LoginState::of(K::NeedsDevice2FA));
  AppleAccount s = account("s@example.com");
  EXPECT_EQ(login(s).value(), LoginState::sms(K::NeedsSMS2FA, 1));
}

TEST_F(PasswordLoginTest, FailuresAndEdgesOfTheExchange) {
  struct Case {
    const char* name;
    FakeGrandSlam::LoginFaults faults;
    // Accounts are always registered with kPassword, so any other value here makes the login use a
    // wrong password.
    std::string password = kPassword;
    std::optional<LoginState> state;  // else the error text somewhere in the chain
    const char* error = "";
    // Set for failures at the server proof or the spd decryption. False means the old data is not
    // checked, not that it must be gone.
    bool keeps_old_spd = false;
  };
  // Counts are sent as unsigned 64-bit values but reported as signed: -(2^32) + 1000 comes back as
  // -4294966296, though its low 32 bits are just 1000. The protocol word is matched by exact case.
  // Two 429 replies are survived, and one 434 with re-sync data is answered by another attempt,
  // but a second 434 ends the login.
  std::vector<Case> cases = {
      {"wrong password", {}, "wrong", std::nullopt, "GrandSlam error during proof login request"},
      {"protocol in upper case",
       {.protocol_word = "S2K"},
       kPassword,
       std::nullopt,
       "Unsupported SRP protocol selected: S2K"},
      {"B is zero", {.b_zero = true}, kPassword, std::nullopt, "Failed to compute SRP proof"},
      {"B is N", {.b_n = true}, kPassword, std::nullopt, "Failed to compute SRP proof"},
      {"M2 of 31 bytes",
       {.m2_short = true},
       kPassword,
       std::nullopt,
       "Negotiation failed, server proof mismatch: bad_record_mac: incorrect 'server' proof",
       true},
      {"M2 with its last byte changed",
       {.m2_changed = true},
       kPassword,
       std::nullopt,
       "Negotiation failed, server proof mismatch: bad_record_mac: incorrect 'server' proof",
       true},
      {"empty spd",
       {.spd_size = 0},
       kPassword,
       std::nullopt,
       "Failed to decrypt SPD from login response",
       true},
      {"spd of 17 bytes",
       {.spd_size = 17},
       kPassword,
       std::nullopt,
       "Failed to decrypt SPD from login response",
       true},
      {"a huge iteration count",
       {.iterations_sent = 0xffffffffull},
       kPassword,
       std::nullopt,
       "Unsupported SRP iteration count: 4294967295"},
      // Checked whole: each of these is a small count once cut to 32 bits.
      {"one past the cap",
       {.iterations_sent = kMaxSrpIterations + 1},
       kPassword,
       std::nullopt,
       "Unsupported SRP iteration count: 1000001"},
      {"2^32 + 1000",
       {.iterations_sent = (1ull << 32) + 1000},
       kPassword,
       std::nullopt,
       "Unsupported SRP iteration count: 4294968296"},
      {"a negative count",
       {.iterations_sent = static_cast<std::uint64_t>(std::int64_t{-1000})},
       kPassword,
       std::nullopt,
       "Unsupported SRP iteration count: -1000"},
      {"a negative count that is 1000 in 32 bits",
       {.iterations_sent = static_cast<std::uint64_t>(-(std::int64_t{1} << 32) + 1000)},
       kPassword,
       std::nullopt,
       "Unsupported SRP iteration count: -4294966296"},
      {"the largest count",
       {.iterations_sent = static_cast<std::uint64_t>(INT64_MAX)},
       kPassword,
       std::nullopt,
       "Unsupported SRP iteration count: 9223372036854775807"},
      {"au repair", {.au = "repair"}, kPassword, LoginState::of(K::LoggedIn)},
      {"au of another word", {.au = "sa"}, kPassword, LoginState::extra_step("sa")},
      {"hsc 302", {.hsc = 302}, kPassword, LoginState::of(K::LoggedIn)},
      {"hsc 409", {.hsc = 409}, kPassword, LoginState::of(K::NeedsDevice2FAVerification)},
      {"i 0 counts as 1", {.iterations = 0}, kPassword, LoginState::of(K::LoggedIn)},
      {"429 twice", {.init_429 = 2}, kPassword, LoginState::of(K::LoggedIn)},
      {"re-sync with data", {.resync_data = true}, kPassword, LoginState::of(K::LoggedIn)},
      {"re-sync with text", {.resync_text = true}, kPassword, LoginState::of(K::LoggedIn)},
      {"434 without data",
       {.resync_without_data = true},
       kPassword,
       std::nullopt,
       "Failed to parse initial login response"},
      {"434 twice",
       {.resync_data = true, .resync_twice = true},
       kPassword,
       std::nullopt,
       "Failed to parse initial login response"},
  };
  // Gives each case its own address, from case0 upwards, so no case meets an account registered by
  // an earlier one.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "case" + std::to_string(n++) + "@example.com";
    FakeGrandSlam::Account acc{.email = email, .password = kPassword};
    // Only iterations changes the account itself, so both sides work from the same count. A count
    // in iterations_sent is not copied here: the account keeps its own while the reply announces
    // the odd one.
    if (c.faults.iterations) acc.iterations = static_cast<std::uint32_t>(*c.faults.iterations);
    apple.add_account(acc);
    apple.set_login_faults(c.faults);
    // The re-sync value must reach the anisette server, in encoded form when it came as data and
    // unchanged when it came as text. The other cases expect none, which also covers a 434 without
    // data.
    anisette.set_expected_sim(
        c.faults.resync_data || c.faults.resync_text
            ? std::optional<std::string>(c.faults.resync_data ? "c3luYy1tZQ==" : "sync-me")
            : std::nullopt);
    AppleAccount a = account(email);
    // Plants a marker from an earlier login, so the cases that keep the old spd can tell whether a
    // failed login replaced it.
    a.spd = plist::Dict{{"old", plist::Value(true)}};
    auto state = login(a, c.password);
    if (c.state) {
      ASSERT_TRUE(state) << state.error().full_text();
      EXPECT_EQ(*state, *c.state);
    } else {
      ASSERT_FALSE(state);
      // The full text is searched because the expected words may sit anywhere in the chain of
      // wrapped errors.
      EXPECT_THAT(state.error().full_text(), HasSubstr(c.error));
      if (c.keeps_old_spd) {
        EXPECT_TRUE(a.spd->contains("old"));
      }
    }
  }
  EXPECT_THAT(apple.problems(), IsEmpty());
  EXPECT_THAT(anisette.problems(), IsEmpty());
}

// Status 409 means a code went out already: the trusted numbers are fetched
// on the way, and a failing fetch is only logged (without Apple's body).
TEST_F(PasswordLoginTest, AlreadySentCodeFetchesTheNumbersAndLogsNoBody) {
  for (bool page_fails : {false, true}) {
    SCOPED_TRACE(page_fails ? "numbers page fails" : "numbers page answers");
    const std::string email = page_fails ? "f409@example.com" : "ok409@example.com";
    apple.add_account({.email = email, .password = kPassword});
    apple.set_login_faults({.hsc = 409, .auth_page_fails = page_fails});
    AppleAccount a = account(email);
    // Must exist before the login starts, or the lines logged on the way would be missed.
    log::Capture capture;
    auto state = login(a);
    ASSERT_TRUE(state) << state.error().full_text();
    // Expected in both rounds: losing the list of numbers does not change the step the user has to
    // take.
    EXPECT_EQ(*state, LoginState::of(K::NeedsDevice2FAVerification));
    std::string logged;
    for (const auto& line : capture.lines()) logged += line + "\n";
    if (page_fails) {
      // After a failed fetch the list stays unset, which callers can tell apart from a list that
      // was fetched and is empty.
      EXPECT_FALSE(a.trusted_numbers.has_value());
      EXPECT_THAT(logged, HasSubstr("Failed to retrieve trusted phone numbers"));
      EXPECT_THAT(logged, HasSubstr("status 503"));
      EXPECT_THAT(logged, ::testing::Not(HasSubstr("busy")));
    } else {
      ASSERT_TRUE(a.trusted_numbers.has_value());
      EXPECT_EQ(a.trusted_numbers->size(), 2u);
      // A successful fetch must not write the phone numbers to the log either.
      EXPECT_THAT(logged, ::testing::Not(HasSubstr("+1 (")));
    }
  }
  EXPECT_THAT(apple.problems(), IsEmpty());
}

TEST(PasswordKey, ZeroIterationsCountAsOneAndTheProtocolsDiffer) {
  // All three keys share this salt and password, so the last comparison differs in the protocol
  // alone.
  const std::vector<std::uint8_t> salt(16, 7);
  auto zero = srp_password_key("pw", "s2k", salt, 0);
  auto one = srp_password_key("pw", "s2k", salt, 1);
  auto fo = srp_password_key("pw", "s2k_fo", salt, 1);
  ASSERT_TRUE(zero && one && fo);
  EXPECT_EQ(*zero, *one);
  EXPECT_NE(*one, *fo);
}

TEST(Cpd, FixedEntriesThenTheAnisetteHeaders) {
  AnisetteData d{.machine_id = "M", .one_time_password = "O", .device_id = "D"};
  plist::Dict cpd = build_cpd(d);
  std::vector<std::string> keys;
  // Collects the keys in the dictionary's own order, since the positions checked below are part of
  // what is tested.
  for (const auto& [k, v] : cpd) keys.push_back(k);
  ASSERT_EQ(keys.size(), 9u);
  EXPECT_EQ(keys[0], "bootstrap");
  EXPECT_EQ(keys[5], "svct");
  // The value is the text false, not a boolean; get_string is used to read it.
  EXPECT_EQ(*cpd.get_string("pbe"), "false");
  EXPECT_EQ(*cpd.get_string("X-Apple-I-MD-M"), "M");
}

}  // namespace
}  // namespace zovazizor::signin
