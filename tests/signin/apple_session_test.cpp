// The sign-in attempt, the walk over anisette servers and the kept Apple
// session, against the simulated services on a hand-driven clock.
#include "signin/apple_session.hpp"

#include <boost/asio/thread_pool.hpp>

#include "fakes/held_secret_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.hpp"
#include "signin/code_prompt.hpp"
#include "state/sentences.hpp"
#include "state_fixture.hpp"

namespace zovazizor::signin {
namespace {

namespace asio = boost::asio;
using fakes::FakeAnisetteServer;
using fakes::FakeGrandSlam;
using fakes::TestCa;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Handles only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The list is built from the configured server, then the last good one, then the built-in ones.
// Repeats are found after normalising, so two spellings of one address count as one.
TEST(AnisetteCandidates, NormalisedInOrderWithoutRepeats) {
  struct Case {
    const char* name;
    std::optional<std::string> configured, last_good;
    std::vector<std::string> built_in;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"spaces and slashes, repeated by the last good one",
       "  https://a.example.com// ",
       "https://a.example.com",
       {"https://b.example.com"},
       {"https://a.example.com", "https://b.example.com"}},
      {"no scheme gets https", "a.example.com", std::nullopt, {}, {"https://a.example.com"}},
      {"http kept", "http://127.0.0.1:9", std::nullopt, {}, {"http://127.0.0.1:9"}},
      {"upper-case scheme is no scheme",
       "HTTPS://a.example.com",
       std::nullopt,
       {},
       {"https://HTTPS://a.example.com"}},
      {"empty and slash-only skipped",
       "",
       "/",
       {"https://c.example.com"},
       {"https://c.example.com"}},
      {"none", std::nullopt, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anisette_candidates(c.configured, c.last_good, c.built_in), c.expected);
  }
}

TEST(AnisetteFallback, ClassifiesFailures) {
  // Both helpers wrap the cause in a context line, so the classifier has to look through the whole
  // chain and not just at the outermost text.
  auto auth = [](std::int64_t code) {
    return ErrorChain::of(SideloadError::auth(code, "refused")).context("Failed to log in");
  };
  auto http = [](HttpError::Kind kind, std::optional<int> status) {
    return ErrorChain::of(HttpError{kind, status, "https://x", "m"}).context("Failed to fetch");
  };
  struct Case {
    const char* name;
    ErrorChain error;
    bool next;
  };
  // Three refusal codes point to the server and move on, while a wrong password would fail
  // anywhere and stops. By text, "anisette" and "provision" move on, but a separate 2FA or 429
  // outweighs them. By type, a failed connection, a time-out and a 503 move on and a 401 stops.
  // What matches nothing stops.
  const std::vector<Case> cases = {
      {"-80045", auth(-80045), true},
      {"-45061", auth(-45061), true},
      {"-36607", auth(-36607), true},
      {"wrong password", auth(-22406), false},
      {"an anisette word", ErrorChain::message("Failed to get anisette client info"), true},
      {"2fa beats anisette", ErrorChain::message("anisette during 2FA"), false},
      {"429", ErrorChain::message("Received 429 Too Many Requests, provision"), false},
      // Only 429 and 2FA standing alone stop the walk, not the digits of a
      // server's port or letters inside a longer word.
      {"port 42987",
       ErrorChain::message("Failed to get anisette client info")
           .context("HTTP status 500 from http://127.0.0.1:42987/v3/client_info"),
       true},
      {"port 1429", http(HttpError::Kind::Connect, std::nullopt).context("http://127.0.0.1:1429"),
       true},
      {"2fa inside a word", ErrorChain::message("provisioning id a2fab failed"), true},
      {"429 after a colon", ErrorChain::message("anisette status:429"), false},
      {"connect", http(HttpError::Kind::Connect, std::nullopt), true},
      {"time-out", http(HttpError::Kind::Timeout, std::nullopt), true},
      {"503", http(HttpError::Kind::Status, 503), true},
      {"401", http(HttpError::Kind::Status, 401), false},
      {"anything else", ErrorChain::message("Failed to parse"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(try_next_anisette_server(c.error), c.next);
  }
}

class AppleSessionTest : public testing::SignInStateTest {};

TEST_F(AppleSessionTest, FirstGoodServerSignsInAndIsRemembered) {
  FakeAnisetteServer failing, stalling;
  failing.override_client_info(
      [](const fakes::HttpExchange&) { return std::optional(fakes::HttpReply::with_status(500)); });
  // Never answers: the request limit (2 s here) ends the wait.
  stalling.override_client_info(
      [](const fakes::HttpExchange&) { return std::optional(fakes::HttpReply::stall()); });
  // Three ways to fail stand before the good server: no connection, no answer and an error status.
  // It comes last, so signing in at all proves that the walk went past each of them.
  use_servers({"http://127.0.0.1:1", stalling.url(), failing.url(), good.url()});
  apple.add_account({.email = "anna@example.com", .password = kPassword});
  auto session = run(sign_in_with_servers(*state, "anna@example.com", kPassword));
  ASSERT_TRUE(session) << session.error().full_text();
  EXPECT_EQ(session->email, "anna@example.com");
  EXPECT_EQ(session->signer.machine_name, "Tolvo Zovazedez");
  // The token depends on the account's adsid and the app name, so this shows that the session
  // holds the token of this very account.
  EXPECT_EQ(session->signer.session.xcode_token.token,
            FakeGrandSlam::token_for(apple.account("anna@example.com")->adsid,
                                     "com.apple.gs.xcode.auth"));
  // Read back from the file, so the server is remembered on disk and not just in memory.
  EXPECT_EQ(state::load_settings(dir.path()).anisetteLastGood, good.url());
  // A second sign-in through the same server leaves the file alone.
  const auto settings_file = dir.path() / "settings.json";
  const auto written = std::filesystem::last_write_time(settings_file);
  // Moves the file's time back by an hour. A rewrite would set the current time and show, even on
  // a file system with coarse time stamps.
  std::filesystem::last_write_time(settings_file, written - std::chrono::hours(1));
  auto again = run(sign_in_with_servers(*state, "anna@example.com", kPassword));
  ASSERT_TRUE(again);
  EXPECT_EQ(std::filesystem::last_write_time(settings_file), written - std::chrono::hours(1));
  EXPECT_THAT(apple.problems(), IsEmpty());
}

TEST_F(AppleSessionTest, EachServerFailureMovesOnAndTheLastErrorIsGiven) {
  FakeAnisetteServer server_error, provisioning, forgetting;
  server_error.override_client_info(
      [](const fakes::HttpExchange&) { return std::optional(fakes::HttpReply::with_status(500)); });
  provisioning.set_script(FakeAnisetteServer::Script::StartError);
  forgetting.set_forget_provisioned(true);
  // The servers fail at different stages: at the connection, at the client info, at the start of
  // provisioning, and after provisioning because the identity is forgotten.
  use_servers({"http://127.0.0.1:1", server_error.url(), provisioning.url(), forgetting.url()});
  apple.add_account({.email = "anna@example.com", .password = kPassword});
  auto session = run(sign_in_with_servers(*state, "anna@example.com", kPassword));
  ASSERT_FALSE(session);
  // A provisioning that fails at its start is not tried again on the same server.
  EXPECT_EQ(provisioning.sessions(), 1);
  // Only a lower bound, as an identity that was forgotten may be provisioned more than once.
  EXPECT_GE(forgetting.sessions(), 1);
  EXPECT_THAT(lower(session.error().full_text()), HasSubstr("anisette"));
}

// A malformed answer of an anisette server may carry a prefix of what it
// was sending (the machine headers, the provisioning blob): neither the error
// that travels up the sign-in nor the log lines made of it on the way and at
// the edge quote any of it.
TEST_F(AppleSessionTest, AMalformedAnisetteAnswerIsNeverQuotedInTheErrorOrTheLog) {
  const std::string machine = "TUFDSElORS1TRUNSRVQtMDEyMzQ1";
  const std::string otp = "T1RQLVNFQ1JFVC0wMTIzNDU2Nzg5";
  const auto json = [](std::string body) {
    return std::optional(fakes::HttpReply::with_status(200, std::move(body),
                                                       {{"Content-Type", "application/json"}}));
  };
  struct Case {
    const char* name;
    bool client_info;
    std::string body;
  };
  // The first body ends inside the one-time password, with no closing quote. In the second the
  // password stands without quotes, so parsing stops right where an error that quotes its input
  // would show it. The third breaks off in the client info, which is requested by another call and
  // so needs another override.
  const Case cases[] = {
      {"headers broken off", false,
       R"({"result":"Headers","X-Apple-I-MD-M":")" + machine + R"(","X-Apple-I-MD":")" + otp},
      {"headers with a bare word", false,
       R"({"result":"Headers","X-Apple-I-MD-M":")" + machine + R"(","X-Apple-I-MD":)" + otp + "}"},
      {"client info broken off", true, R"({"client_info":")" + machine + otp},
  };
  apple.add_account({.email = "anna@example.com", .password = kPassword});
  // One capture spans all cases; its lines are looked at once after the loop.
  log::Capture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnisetteServer malformed;
    const fakes::HttpReply reply = *json(c.body);
    // The reply is captured by value: it is declared after the server and destroyed before it, so
    // a reference could dangle while the server still runs.
    auto answer = [reply](const fakes::HttpExchange&) { return std::optional(reply); };
    if (c.client_info) {
      malformed.override_client_info(answer);
    } else {
      malformed.override_get_headers(answer);
    }
    // Behind a server that does not answer, so the walk logs on its way.
    use_servers({"http://127.0.0.1:1", malformed.url()});
    auto session = run(sign_in_with_servers(*state, "anna@example.com", kPassword));
    ASSERT_FALSE(session);
    const std::string text = session.error().full_text();
    // Shows that the failure came from parsing the body. Without this, an earlier failure would
    // let the checks below pass without testing anything.
    EXPECT_THAT(text, HasSubstr("at offset"));
    // Searches for the first eight characters only, so a quote that was cut short is found too.
    EXPECT_EQ(text.find(machine.substr(0, 8)), std::string::npos) << text;
    EXPECT_EQ(text.find(otp.substr(0, 8)), std::string::npos) << text;
    // The edge turns it into a sentence and logs the details.
    const std::string sentence = state::error_sentence(session.error());
    EXPECT_EQ(sentence.find(machine.substr(0, 8)), std::string::npos);
  }
  const auto lines = logs.lines();
  // Makes sure that the parse error reached the log, as the loop below would also pass on an empty
  // one.
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("at offset")));
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(machine.substr(0, 8)), std::string::npos) << line;
    EXPECT_EQ(line.find(otp.substr(0, 8)), std::string::npos) << line;
  }
}

TEST_F(AppleSessionTest, AccountRefusalsStopAtTheFirstServer) {
  FakeAnisetteServer second;
  use_servers({good.url(), second.url()});
  apple.add_account({.email = "anna@example.com", .password = kPassword});
  auto session = run(sign_in_with_servers(*state, "anna@example.com", "wrong"));
  ASSERT_FALSE(session);
  // Exactly one failed proof: the password would be wrong through the second server as well, so it
  // is not sent again.
  EXPECT_EQ(apple.failed_proofs(), 1);
  EXPECT_EQ(second.headers_served(), 0);
  // These endpoints name no anisette server, and with no successful sign-in so far none is
  // remembered either, so the candidate list is empty. The password is right this time, which
  // leaves the empty list as the only cause.
  set_apple_endpoints(*state, {.auth_base = apple.url()});
  auto empty = run(sign_in_with_servers(*state, "anna@example.com", kPassword));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "no anisette server configured");
}

TEST_F(AppleSessionTest, AFailureAfterTheCodePromptTriesNoOtherServer) {
  FakeAnisetteServer second;
  use_servers({good.url(), second.url()});
  apple.add_account({.email = "dev@example.com",
                     .password = kPassword,
                     .two_factor = FakeGrandSlam::TwoFactor::Device});
  // Spawned and not awaited through run(), because the login has to stay at the prompt while this
  // thread looks at the status and answers.
  auto future = asio::co_spawn(io, sign_in_with_servers(*state, "dev@example.com", kPassword),
                               asio::use_future);
  ASSERT_TRUE(wait_for_sleeper());  // the prompt's 600-second wait
  EXPECT_EQ(state::sign_in_status(*state).state, "needsCode");
  // No value is returned when a waiting prompt takes the answer.
  EXPECT_EQ(answer_sign_in(*state, CancelSignIn{}), std::nullopt);
  // This limit is real time and does not follow the hand-driven clock; it only keeps a broken test
  // from hanging.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto session = future.get();
  ASSERT_FALSE(session);
  // The text holds 2FA as a word of its own, which the classifier tested above takes as a reason
  // to stop, so the second server is not asked.
  EXPECT_THAT(session.error().full_text(), HasSubstr("No 2FA code provided, aborting"));
  EXPECT_EQ(second.headers_served(), 0);
}

TEST_F(AppleSessionTest, TheTokenIsRetriedOnServerFailuresAfterThreeAndSixSeconds) {
  use_servers({good.url()});
  apple.add_account({.email = "anna@example.com", .password = kPassword});
  struct Case {
    const char* name;
    int failures;
    int status;
    bool signed_in;
    int requests;
  };
  // A token request is made three times at most. Two failures leave the third request to succeed,
  // three use them all up, and a 401 is not repeated.
  const std::vector<Case> cases = {
      {"503 twice", 2, 503, true, 3},
      {"503 three times", 3, 503, false, 3},
      {"401", 1, 401, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apple.set_token_faults({.http_failures = c.failures, .http_status = c.status});
    // The service counts across all cases, so each case looks at the difference.
    const int before = apple.token_requests();
    auto future = asio::co_spawn(io, sign_in_with_servers(*state, "anna@example.com", kPassword),
                                 asio::use_future);
    // Both 503 cases wait twice, before the second and the third request; nothing is waited for
    // after the third failure.
    const int waits = c.status == 503 ? 2 : 0;
    for (int w = 1; w <= waits; ++w) {
      // The clock may move only once the coroutine sleeps. If it moved earlier, the wait would
      // start from the later time and the woken request would come too late.
      ASSERT_TRUE(wait_for_sleeper());
      // Stops one millisecond before the wait is due and then goes the rest: 2.999 s and 3 s for
      // the first wait, 5.999 s and 6 s for the second. This catches a wait that is too short as
      // well as one that is too long.
      clock.advance(std::chrono::seconds(3 * w) - std::chrono::milliseconds(1));
      EXPECT_EQ(clock.sleeper_count(), 1u) << "woke before " << 3 * w << " s";
      clock.advance(std::chrono::milliseconds(1));
      EXPECT_EQ(clock.sleeper_count(), 0u);
    }
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto session = future.get();
    EXPECT_EQ(session.has_value(), c.signed_in);
    EXPECT_EQ(apple.token_requests() - before, c.requests);
  }
}

TEST_F(AppleSessionTest, SessionIsReusedForSixHours) {
  use_servers({good.url()});
  apple.add_account({.email = "anna@example.com", .password = kPassword});
  // Nothing to sign in with: the status stays as it was.
  auto refused = run(ensure_apple_session(*state, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Sign in with your Apple ID in Tolvo Zovazedez first.");
  EXPECT_EQ(state::sign_in_status(*state).state, "signedOut");

  remember("anna@example.com", kPassword);
  auto first = run(ensure_apple_session(*state, false));
  ASSERT_TRUE(first) << first.error();
  // Keeping the shared pointer holds the old session in memory, so a new one cannot get the same
  // address and the pointer comparisons below are sound.
  const auto made = first->session();
  // The session comes together with its lock. If it were kept, the next call would wait for it.
  first->unlock();
  EXPECT_EQ(state::sign_in_status(*state).state, "signedIn");

  // Six hours are 21600 seconds: at 21599 the session is still reused, and one second more renews
  // it.
  clock.advance(std::chrono::seconds(21599));
  auto reused = run(ensure_apple_session(*state, false));
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->session(), made);
  reused->unlock();

  clock.advance(std::chrono::seconds(1));
  auto renewed = run(ensure_apple_session(*state, false));
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->session(), made);
  const auto second = renewed->session();
  renewed->unlock();

  // The session was renewed a moment ago and is still good, so only the force argument can cause
  // the new sign-in.
  auto forced = run(ensure_apple_session(*state, true));
  ASSERT_TRUE(forced);
  EXPECT_NE(forced->session(), second);
  forced->unlock();

  // An old session without a stored password is handed out as it is, but
  // not when forced.
  forget_saved_password(*state->keyring, "ANNA@example.com ");
  // 30000 seconds is well past the limit of 21600, so a renewal is due but has no password to work
  // with.
  clock.advance(std::chrono::seconds(30000));
  const auto old = state->apple_session;
  auto kept = run(ensure_apple_session(*state, false));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->session(), old);
  kept->unlock();
  // A forced call cannot fall back on the old session: without a password it fails, and the
  // session in the state stays as it was.
  auto not_forced = run(ensure_apple_session(*state, true));
  ASSERT_FALSE(not_forced);
  EXPECT_EQ(state->apple_session, old);
}

// A lid closed for days stops the steady clock, not the session's age as
// Apple counts it.
TEST_F(AppleSessionTest, TimeSuspendedCountsInTheSessionsAge) {
  use_servers({good.url()});
  apple.add_account({.email = "anna@example.com", .password = kPassword});
  remember("anna@example.com", kPassword);
  auto first = run(ensure_apple_session(*state, false));
  ASSERT_TRUE(first) << first.error();
  const auto made = first->session();
  first->unlock();

  // Lets time pass as during a suspend. One second short of six hours the session is still reused,
  // so suspended time is counted exactly and does not simply end the session.
  clock.suspend(std::chrono::seconds(21599));
  auto reused = run(ensure_apple_session(*state, false));
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->session(), made);
  reused->unlock();

  clock.suspend(std::chrono::hours(72));
  auto renewed = run(ensure_apple_session(*state, false));
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_NE(renewed->session(), made);
  renewed->unlock();
}

// Work stuck with the session hands it on: the next caller gets the lock at
// once and a session of its own with the same sign-in (no new one), while
// the stuck work's session stays as it was for as long as that work holds it.
TEST_F(AppleSessionTest, AHandedOnSessionIsACopyForTheNextCaller) {
  use_servers({good.url()});
  apple.add_account({.email = "anna@example.com", .password = kPassword});
  remember("anna@example.com", kPassword);
  auto stuck = run(ensure_apple_session(*state, false));
  ASSERT_TRUE(stuck) << stuck.error();
  const std::shared_ptr<AppleSession> in_use = stuck->session();
  // A copy by value, to compare later with the object that the stuck work still holds.
  const AppleSession before = *in_use;
  const int logins = apple.init_requests();
  stuck->hand_over();
  stuck->hand_over();  // a second call lets go of nothing more

  // Without the hand-over this call would wait for a lock that the stuck work does not give back.
  auto next = run(ensure_apple_session(*state, false));
  ASSERT_TRUE(next) << next.error();
  const std::shared_ptr<AppleSession> own = next->session();
  ASSERT_TRUE(own);
  // Must be another object: if both shared one, a change by the next caller would reach the stuck
  // work too.
  EXPECT_NE(own, in_use);
  EXPECT_EQ(own->email, before.email);
  EXPECT_EQ(own->signer.session.adsid, before.signer.session.adsid);
  // The copy keeps the time of the sign-in, so handing a session on does not grant it another six
  // hours.
  EXPECT_EQ(own->signed_in_at, before.signed_in_at);
  EXPECT_EQ(apple.init_requests(), logins);
  EXPECT_EQ(in_use->signer.session.xcode_token.token, before.signer.session.xcode_token.token);

  // The stuck holder letting go at last does not free the next one's lock.
  stuck = {};
  EXPECT_TRUE(state->apple_session_lock.is_locked());
  next->unlock();
  EXPECT_FALSE(state->apple_session_lock.is_locked());
}

// The saved password is read on the pool given: while the keyring waits on
// its unlock prompt, the caller's thread goes on with other work.
TEST_F(AppleSessionTest, TheSavedPasswordIsReadOffTheCallersThread) {
  use_servers({good.url()});
  apple.add_account({.email = "anna@example.com", .password = kPassword});
  remember("anna@example.com", kPassword);
  auto held = std::make_shared<zovazizor::testing::HeldSecretStore>();
  const KeychainEntry entry = apple_id_keychain_entry("anna@example.com");
  // Puts the password straight into the inner store, so the state started on it has one to read.
  ASSERT_TRUE(held->inner().set_text(entry.service, entry.user, kPassword));
  start(held);
  // Held only after the start, so that reads made while starting are not caught.
  held->hold_reads();
  // Passed by pointer, so it must outlive the coroutine; the get() below sees the coroutine
  // finished before the pool goes.
  boost::asio::thread_pool pool(1);
  auto waiting = boost::asio::co_spawn(io, ensure_apple_session(*state, false, &pool),
                                       boost::asio::use_future);
  // Waits until the read is really stuck. Otherwise the checks below could pass before it had even
  // begun.
  ASSERT_TRUE(held->wait_for_held_read(std::chrono::seconds(30)));
  auto other_work = []() -> boost::asio::awaitable<bool> { co_return true; };
  // Runs on the same io context as the waiting sign-in, so it could not finish if the read were
  // blocking that thread.
  EXPECT_TRUE(run(other_work()));
  // A wait of zero only asks for the state: the sign-in must still be pending while the read is
  // held.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  held->release_reads();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto signed_in = waiting.get();
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->session()->email, "anna@example.com");
}

TEST_F(AppleSessionTest, AFailedSignInKeepsTheOlderSessionAndShowsTheSentence) {
  use_servers({good.url()});
  apple.add_account({.email = "anna@example.com", .password = kPassword});
  remember("anna@example.com", kPassword);
  auto first = run(ensure_apple_session(*state, false));
  ASSERT_TRUE(first);
  const auto made = first->session();
  first->unlock();
  // Replaces the saved password with a wrong one, so the forced sign-in below really reaches the
  // service and is refused.
  remember("anna@example.com", "wrong");
  auto failed = run(ensure_apple_session(*state, true));
  ASSERT_FALSE(failed);
  const auto status = state::sign_in_status(*state);
  EXPECT_EQ(status.state, "failed");
  // The status shows the same sentence that the caller got, not one worded apart.
  EXPECT_EQ(status.message, failed.error());
  // The older session is replaced only by a successful sign-in, so later calls can still use it.
  EXPECT_EQ(state->apple_session, made);
}

}  // namespace
}  // namespace zovazizor::signin
