// The link and install commands against the simulated web service, with the
// state on a hand-driven clock.
#include "app/account_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/fake_shell.hpp"
#include "app/invoke.hpp"
#include "app/subsystems.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_tolvo.hpp"
#include "fakes/temp_dir.hpp"
#include "install/ipa_url.hpp"
#include "platform/keyring_lane.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/link_store.hpp"
#include "state/installs.hpp"
#include "state/jobs.hpp"
#include "state/json_files.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"

namespace zovazizor::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace sentence = state::sentence;
using fakes::FakeTolvo;
using fakes::HttpReply;

// Both constants have the shape the good replies in these tests carry: 64 characters with no
// upper-case letter. The same length in 'A' is refused below, for a secret and for a token alike.
const std::string kToken(64, 'b');
const std::string kSecret(64, '7');

// Polls `done` until it holds, for at most a minute.
bool eventually(const std::function<bool()>& done) {
  // The deadline runs on the real steady clock. The fixture's ManualClock moves only when a test
  // advances it, so a bound measured on that one would never expire.
  const auto end = std::chrono::steady_clock::now() + 60s;
  // The condition is tested before the deadline, so something already true returns without a
  // sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The outcome of one command as a value. Equality lets a test compare flag and text in one
// EXPECT_EQ, and the stream operator makes a mismatch print both instead of raw bytes.
struct Reply {
  bool ok = false;
  std::string text;
  friend bool operator==(const Reply&, const Reply&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Reply& r) {
    return os << (r.ok ? "ok " : "error ") << r.text;
  }
};

// The default "null" is the JSON text of a command that succeeds with nothing to return, as
// connect_tolvo and unlink_tolvo do below.
Reply ok(std::string text = "null") {
  return {true, std::move(text)};
}
Reply no(std::string_view text) {
  return {false, std::string(text)};
}

// Builds a device whose flag `trusted` and text `trust` agree, so a test can't set one and forget
// the other.
devices::ConnectedDevice phone(std::string udid, std::string connection, bool trusted = true) {
  devices::ConnectedDevice d;
  d.udid = std::move(udid);
  d.name = "iPhone";
  d.connection = std::move(connection);
  d.trusted = trusted;
  d.trust = trusted ? "yes" : "no";
  return d;
}

// Runs commands through the real invoke handler while the edges are replaced: web service, shell,
// clock, secret store, device list and the install work itself. Background tasks run on the
// runtime's threads, so a test first waits with `eventually` for an effect and then checks it.
class AccountCommandsTest : public ::testing::Test {
 protected:
  // The members are declared further down but are all initialised before this body runs, so
  // make_program may use them.
  AccountCommandsTest() { make_program({}); }
  ~AccountCommandsTest() override {
    // The save-fault hook is reached through a free function and not through this fixture's state,
    // so a fault left set by a test that stopped early would carry over into the next one.
    state::record_save_faults() = {};
    // A claim task still waiting sees its code gone and ends by itself.
    if (program && program->state()) {
      program->state()->connect.set(state::ConnectStatus{});
      // An hour is far beyond the longest claim interval of ten seconds, so a sleeping claim task
      // is woken by this one step.
      clock.advance(1h);
      // The task has to be gone before the members it uses are destroyed, hence the wait for zero
      // sleepers.
      eventually([&] { return clock.sleeper_count() == 0; });
    }
  }

  // The built subsystems with the test's store, plus the test's changes.
  void make_program(std::function<void(Subsystems&)> change) {
    Subsystems subs = built_subsystems(secrets);
    // Stands in for the background install and notes only "app@phone". A token other than kToken
    // adds a suffix, so the tests that compare this list check the token as well.
    subs.install_from_library = [this](StatePtr, std::string token, std::string app_id, std::string,
                                       std::string udid, std::string) -> asio::awaitable<void> {
      // The coroutine may run on a runtime thread while the test thread reads the list. Nothing is
      // awaited while the lock is held.
      std::lock_guard lock(mutex);
      library_calls.push_back(app_id + "@" + udid + (token == kToken ? "" : " wrong token"));
      co_return;
    };
    subs.check_ipa_url = [](std::string_view text) { return install::check_ipa_url(text); };
    // Applied after the stubs above, so a test can override them too; one sets
    // install_from_library to null this way.
    if (change) change(subs);
    program = std::make_unique<Program>(shell, runtime, secrets, std::move(subs));
    // Has to come before the first use of st(), which dereferences the program's state without a
    // check. A second make_program brings a fresh state, while the directory, the secrets and the
    // simulated service stay the same.
    program->manage_state(state::load_state(dir.path(), runtime.executor(), secrets, clock));
    st().hooks.with([&](state::StateHooks& h) {
      h.api_base = [base = tolvo.base()] { return base; };
      // The client is given the simulated service's own root certificate, so that its TLS
      // connection can be verified. Executor and certificate are captured by value.
      h.http_client = [executor = runtime.executor(), pem = tolvo.ca().root_pem] {
        return service::http_client(executor, pem);
      };
      // A device refresh returns whatever set_phones stored last, read under the lock.
      h.refresh_devices =
          [this](
              state::AppState&) -> asio::awaitable<Result<std::vector<devices::ConnectedDevice>>> {
        std::lock_guard lock(mutex);
        co_return phones;
      };
      // The job is noted and never run or finished. It therefore goes on counting as unfinished
      // until a test calls finish_job, which the waiting-bound test at the end relies on.
      h.run_install_job = [this](std::string, std::shared_ptr<state::AppState>,
                                 install::InstallRequest r) -> asio::awaitable<void> {
        std::lock_guard lock(mutex);
        jobs_started.push_back(std::move(r));
        co_return;
      };
    });
  }
  state::AppState& st() { return *program->state(); }

  // Sends one command and blocks the test thread until its reply arrives, which turns the callback
  // interface into a plain return value.
  Reply call(const std::string& command, const std::string& args = "{}") {
    std::promise<Reply> got;
    auto future = got.get_future();
    // A promise accepts one value and throws on a second, so only the first reply is passed on.
    // The flag is shared because a repeated reply could arrive after this function has returned;
    // it must then find the flag still alive and leave the promise alone.
    auto once = std::make_shared<std::once_flag>();
    EXPECT_TRUE(invoke_handler(*program, command, args, [&got, once](platform::InvokeReply r) {
      std::call_once(*once, [&] { got.set_value({r.ok, r.text}); });
    }));
    // A command that never answers becomes an error text no sentence matches, so the test fails
    // with a readable message instead of hanging.
    if (future.wait_for(30s) != std::future_status::ready) return no("<no reply>");
    return future.get();
  }

  // Replaces the device list and also empties the cache, because a list remembered from an earlier
  // command would otherwise hide the change. Needs a program with its state in place.
  void set_phones(std::vector<devices::ConnectedDevice> list) {
    std::lock_guard lock(mutex);
    phones = std::move(list);
    st().phone_cache.set(std::nullopt);
  }
  // Sets only the status the commands look at; no sign-in takes place.
  void sign_in() {
    state::set_sign_in_status(
        st(), state::new_sign_in_status("signedIn", "me@example.com", std::nullopt));
  }
  // Through the keyring's lane: a removal an earlier unlink handed to it
  // runs first, however late a busy machine runs it.
  void link() {
    // A failed ASSERT here leaves this helper, not the test that called it. The test then goes on
    // unlinked and reports its own mismatches.
    ASSERT_TRUE(fakes::run_now(platform::keyring_lane_for(secrets)->set_text(
        std::string(service::kTokenService), std::string(service::kTokenUser), kToken)));
    // A link has two sides: the token in the keyring and the service's acceptance of it. With only
    // the first, requests carrying the token would not be recognised.
    tolvo.accept_token(kToken);
  }
  // The addresses handed to the browser, in order. The shell notes them as "open " plus the
  // address, and the five characters of that prefix are cut off.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
      if (e.starts_with("open ")) out.push_back(e.substr(5));
    return out;
  }
  state::ConnectStatus connect_status() { return st().connect.get(); }

  // Lets the claim task's wait end, once it is waiting.
  void tick(std::chrono::milliseconds interval) {
    // Advancing before the task sleeps would be lost: its interval would start from the already
    // moved time and the test would wait in vain. The count must be exactly one, so a test with
    // two waits has to move the clock itself.
    ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
    clock.advance(interval);
  }
  // Advances one interval and waits until that claim reached the service.
  void poll_once(std::chrono::milliseconds interval) {
    // Read before the clock moves, since the claim may arrive at once and would then already be
    // part of the starting count.
    const int before = tolvo.count(FakeTolvo::kClaim);
    tick(interval);
    ASSERT_TRUE(eventually([&] { return tolvo.count(FakeTolvo::kClaim) == before + 1; }));
    // The answer is in once the task waits again or the wait is over.
    ASSERT_TRUE(eventually(
        [&] { return clock.sleeper_count() == 1 || connect_status().state != "waiting"; }));
  }

  // Guards the three lists below, which the stubs touch on runtime threads and the tests on their
  // own.
  std::mutex mutex;
  std::vector<devices::ConnectedDevice> phones;
  std::vector<std::string> library_calls;
  std::vector<install::InstallRequest> jobs_started;

  FakeTolvo tolvo{{.user_agent = service::user_agent()}};
  testing::TempDir dir;
  testing::FakeShell shell;
  Runtime runtime{2, 1};
  ManualClock clock;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  // Declared last and so destroyed first, while the service, clock, runtime and secrets it was
  // built on still exist.
  std::unique_ptr<Program> program;
};

TEST(ClaimInterval, TheServiceChoosesWithinOneToTenSeconds) {
  // Values are held between 1000 and 10000 ms, and a missing one means 2000. The largest 64-bit
  // number must give 10000: converted to a signed count before the limit is applied, it would turn
  // into -1 and come out as the shortest wait.
  const std::pair<std::optional<std::uint64_t>, std::chrono::milliseconds> cases[] = {
      {500, 1000ms},    {0, 1000ms},      {1000, 1000ms},         {2500, 2500ms},
      {10000, 10000ms}, {15000, 10000ms}, {std::nullopt, 2000ms}, {~std::uint64_t{0}, 10000ms},
  };
  for (const auto& [poll, want] : cases) EXPECT_EQ(claim_interval(poll), want);
}

TEST_F(AccountCommandsTest, ConnectRepliesThatAreNotACodeAndSecretAreRefused) {
  const std::string hex = kSecret;
  // The code without a hyphen has nine characters like a good one, so a length check alone would
  // let it pass. The redirect must count as a failure and not be followed. The oversized reply
  // announces 1,000,001 bytes and sends only its head, so it has to be refused without a body to
  // read.
  const struct {
    std::string name;
    HttpReply reply;
  } refused[] = {
      {"lower-case code", HttpReply::ok(R"({"code":"abcd-efgh","secret":")" + hex + "\"}")},
      {"code with I", HttpReply::ok(R"({"code":"ABCI-EFGH","secret":")" + hex + "\"}")},
      {"code without hyphen", HttpReply::ok(R"({"code":"ABCDEFGH2","secret":")" + hex + "\"}")},
      {"upper-case secret",
       HttpReply::ok(R"({"code":"ABCD-EFGH","secret":")" + std::string(64, 'A') + "\"}")},
      {"short secret", HttpReply::ok(R"({"code":"ABCD-EFGH","secret":"abc"})")},
      {"no secret", HttpReply::ok(R"({"code":"ABCD-EFGH"})")},
      {"repeated key",
       HttpReply::ok(R"({"code":"ABCD-EFGH","code":"ABCD-EFGH","secret":")" + hex + "\"}")},
      {"negative pollMs",
       HttpReply::ok(R"({"code":"ABCD-EFGH","secret":")" + hex + R"(","pollMs":-5})")},
      {"not JSON", HttpReply::ok("<html>")},
      {"server error", HttpReply::with_status(503)},
      {"other status", HttpReply::with_status(410)},
      {"redirect", HttpReply::with_status(302, "", {{"Location", "https://127.0.0.1/"}})},
      {"dropped", HttpReply::drop()},
      {"oversized", {.action = HttpReply::Action::HeadOnly, .status = 200, .announced = 1'000'001}},
  };
  for (const auto& c : refused) {
    // The last argument limits the fault to one request, so each row meets only its own reply.
    tolvo.fault(FakeTolvo::kConnect, c.reply, 1);
    EXPECT_EQ(call("connect_tolvo"), no(sentence::kTolvoUnreachable)) << c.name;
    // A connect that fails before a code exists reports through its reply alone; the status stays
    // idle and doesn't become "failed".
    EXPECT_EQ(connect_status().state, "idle") << c.name;
  }
  // The browser may open only after a reply has passed the checks, and none of these did.
  EXPECT_TRUE(opened().empty());
  EXPECT_THAT(tolvo.problems(), ::testing::IsEmpty());
}

TEST_F(AccountCommandsTest, ConnectWaitsForTheCodeAndOpensItsPage) {
  // A null pollMs counts as absent, unlike the negative one refused above, and an unknown key is
  // ignored.
  tolvo.queue_connect_reply(R"({"code":"ABCD-EFGH","secret":")" + kSecret +
                            R"(","pollMs":null,"extra":1})");
  EXPECT_EQ(call("connect_tolvo"), ok());
  const auto status = connect_status();
  EXPECT_EQ(status.state, "waiting");
  EXPECT_EQ(status.code, "ABCD-EFGH");
  EXPECT_EQ(status.message, std::nullopt);
  EXPECT_THAT(opened(),
              ::testing::ElementsAre(service::tolvo_site() + "/zovazizor?connect=ABCD-EFGH"));
  // The request named this computer, and nothing else.
  const auto sent = json::parse_strict(tolvo.exchanges().front().body);
  ASSERT_TRUE(sent);
  // Comparing the whole object makes any additional field in the request fail the test.
  EXPECT_EQ(*sent, json::Json({{"zovazizorId", state::zovazizor_id(st())}}));
  // Null pollMs: every 2 seconds, on the state's clock.
  tick(1999ms);
  // At 1999 ms no claim may have gone out. The next call adds the missing millisecond to the same
  // sleep and expects exactly one.
  EXPECT_EQ(tolvo.count(FakeTolvo::kClaim), 0);
  poll_once(1ms);
}

TEST_F(AccountCommandsTest, ConnectWithoutLinkCodesSendsThePersonToTheSite) {
  // Given without a count, the fault lasts for both connect calls of this test. A 404 means the
  // service has no link codes: the plain page opens, the command succeeds and no wait begins.
  tolvo.fault(FakeTolvo::kConnect, HttpReply::with_status(404));
  EXPECT_EQ(call("connect_tolvo"), ok());
  EXPECT_THAT(opened(), ::testing::ElementsAre(service::tolvo_site() + "/zovazizor"));
  EXPECT_EQ(connect_status().state, "idle");

  // A failed attempt before stays shown.
  st().connect.set({.state = "failed", .code = std::nullopt, .message = "earlier"});
  shell.unopenable = {service::tolvo_site() + "/zovazizor"};
  EXPECT_EQ(call("connect_tolvo"), no(sentence::kBrowserNotOpened));
  EXPECT_EQ(connect_status().message, "earlier");
}

TEST_F(AccountCommandsTest, ARefusedBrowserEndsTheWaitBeforeItStarts) {
  tolvo.queue_connect_reply(R"({"code":"ABCD-EFGH","secret":")" + kSecret + "\"}");
  // The whole address including the code is blocked, so the refusal comes after a good reply has
  // been received.
  shell.unopenable = {service::tolvo_site() + "/zovazizor?connect=ABCD-EFGH"};
  EXPECT_EQ(call("connect_tolvo"), no(sentence::kBrowserNotOpened));
  EXPECT_EQ(connect_status().state, "idle");
  EXPECT_EQ(connect_status().code, std::nullopt);
  // No sleeper means no claim task was left behind to poll for a code the person never saw.
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST_F(AccountCommandsTest, AClaimConfirmedAfterNineMinutesLinksTheAccount) {
  tolvo.queue_connect_reply(R"({"code":"ABCD-EFGH","secret":")" + kSecret + R"(","pollMs":15000})");
  ASSERT_EQ(call("connect_tolvo"), ok());
  // 15000 asks too much: every 10 seconds. 54 pending answers fill nine
  // minutes.
  for (int i = 0; i < 54; ++i) {
    poll_once(10s);
    ASSERT_EQ(connect_status().state, "waiting");
  }
  // Confirms the code on the service's side and returns the token the next claim will hand out.
  const std::string token = tolvo.confirm("ABCD-EFGH");
  poll_once(10s);
  ASSERT_TRUE(eventually([&] { return connect_status().state == "idle"; }));
  EXPECT_EQ(connect_status().code, std::nullopt);
  EXPECT_EQ(fakes::run_now(service::load_device_token(*platform::keyring_lane_for(secrets))),
            token);
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, "person@example.com");
  // Linking also wakes the updater. try_consume takes the signal, so it is true only if one was
  // pending.
  EXPECT_TRUE(st().updater_wake.try_consume());
  EXPECT_TRUE(eventually([&] { return clock.sleeper_count() == 0; }));
  EXPECT_THAT(tolvo.problems(), ::testing::IsEmpty());
}

TEST_F(AccountCommandsTest, ClaimAnswersThatCostOnlyATry) {
  tolvo.queue_connect_reply(R"({"code":"ABCD-EFGH","secret":")" + kSecret + R"(","pollMs":1000})");
  ASSERT_EQ(call("connect_tolvo"), ok());
  // Two rows pair a valid token with a bad account, and one leaves the account out; neither half
  // may be accepted alone. The \t stands in a raw string, so it reaches the JSON parser as an
  // escape and becomes a real tab inside the address.
  const HttpReply tries[] = {
      HttpReply::with_status(401),
      HttpReply::with_status(429),
      HttpReply::with_status(500),
      HttpReply::with_status(599),
      HttpReply::drop(),
      HttpReply::ok("not json"),
      // An upper-case token, or an account that is no e-mail address.
      HttpReply::ok(R"({"token":")" + std::string(64, 'A') + R"(","account":"a@b.c"})"),
      HttpReply::ok(R"({"token":")" + kToken + R"(","account":"no at sign"})"),
      HttpReply::ok(R"({"token":")" + kToken + R"(","account":"a@b\tc"})"),
      HttpReply::ok(R"({"token":")" + kToken + R"("})"),
  };
  for (const auto& reply : tries) {
    tolvo.fault(FakeTolvo::kClaim, reply, 1);
    poll_once(1s);
    // poll_once is also satisfied when the wait has ended, so this insists that the task really
    // sleeps again and will make another try.
    ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
    EXPECT_EQ(connect_status().state, "waiting");
  }
  // Several refused answers held a usable token. None of them may have reached the keyring.
  EXPECT_FALSE(fakes::run_now(service::load_device_token(*platform::keyring_lane_for(secrets))));
  // Spaces around the account are trimmed before it is kept.
  tolvo.fault(FakeTolvo::kClaim,
              HttpReply::ok(R"({"token":")" + kToken + R"(","account":"  me@example.com "})"), 1);
  poll_once(1s);
  ASSERT_TRUE(eventually([&] { return connect_status().state == "idle"; }));
  EXPECT_EQ(fakes::run_now(service::load_device_token(*platform::keyring_lane_for(secrets))),
            kToken);
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, "me@example.com");
}

TEST_F(AccountCommandsTest, AnUnexpectedClaimStatusOrTheBoundEndsTheWait) {
  // 204 is a success status, yet it ends the wait just as 410 does: anything outside the expected
  // answers is final, unlike the 401, 429 and 5xx replies above, which cost one try.
  for (const int status : {410, 204}) {
    tolvo.queue_connect_reply(R"({"code":"ABCD-EFGH","secret":")" + kSecret + "\"}");
    ASSERT_EQ(call("connect_tolvo"), ok());
    tolvo.fault(FakeTolvo::kClaim, HttpReply::with_status(status), 1);
    poll_once(2s);
    ASSERT_TRUE(eventually([&] { return connect_status().state == "failed"; })) << status;
    EXPECT_EQ(connect_status().message, sentence::kConnectTookTooLong);
    EXPECT_EQ(connect_status().code, std::nullopt);
  }

  // Pending for ten minutes: sixty tries, then the wait gives up.
  tolvo.queue_connect_reply(R"({"code":"ABCD-EFGH","secret":")" + kSecret + R"(","pollMs":10000})");
  ASSERT_EQ(call("connect_tolvo"), ok());
  const int before = tolvo.count(FakeTolvo::kClaim);
  // 60 tries of 10 s make 600 s, the full ten minutes.
  for (int i = 0; i < 60; ++i) poll_once(10s);
  ASSERT_TRUE(eventually([&] { return connect_status().state == "failed"; }));
  EXPECT_EQ(connect_status().message, sentence::kConnectTookTooLong);
  // The wait ends with the sixtieth try; a sixty-first claim would show up in this count.
  EXPECT_EQ(tolvo.count(FakeTolvo::kClaim), before + 60);
}

TEST_F(AccountCommandsTest, ACancelledOrReplacedWaitEndsQuietly) {
  tolvo.queue_connect_reply(R"({"code":"ABCD-EFGH","secret":")" + kSecret + "\"}");
  ASSERT_EQ(call("connect_tolvo"), ok());
  poll_once(2s);
  EXPECT_EQ(call("cancel_connect"), ok());
  // Cancelling doesn't wake the sleeping task. It finds out at the end of its interval, so the
  // clock has to move once more before it can end.
  tick(2s);
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 0; }));
  // Still the one claim from before the cancel: the task checks its code before it asks the
  // service again.
  EXPECT_EQ(tolvo.count(FakeTolvo::kClaim), 1);
  EXPECT_EQ(connect_status().state, "idle");

  // A second press replaces the code; the first task stops at its next try
  // and leaves the new wait alone.
  tolvo.queue_connect_reply(R"({"code":"ABCD-EFGH","secret":")" + kSecret + "\"}");
  ASSERT_EQ(call("connect_tolvo"), ok());
  tolvo.queue_connect_reply(R"({"code":"WXYZ-2345","secret":")" + std::string(64, 'c') + "\"}");
  ASSERT_EQ(call("connect_tolvo"), ok());
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 2; }));
  // Moved directly because tick insists on a single sleeper. Both waits use the default of 2 s, so
  // both wake here: the first finds its code replaced and ends, the second claims and sleeps
  // again.
  clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
  EXPECT_EQ(connect_status().state, "waiting");
  EXPECT_EQ(connect_status().code, "WXYZ-2345");
}

TEST_F(AccountCommandsTest, ALinkThatCannotBeKeptIsShownAsTheFailure) {
  struct Case {
    // Run after connect_tolvo has succeeded, so the fault hits only the storing of the link.
    std::function<void()> fault;
    std::string_view sentence;
  };
  const Case cases[] = {
      {[&] { secrets->fail_all("locked"); }, sentence::kLinkNotKept},
      {[] {
         // Only the final rename of a save fails; the steps before it go through. The token can
         // then be stored while the account can't, which has its own sentence.
         state::record_save_faults() = [](SaveStep step) {
           return step == SaveStep::Rename ? std::make_error_code(std::errc::io_error)
                                           : std::error_code();
         };
       },
       sentence::kLinkNotSaved},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(call("connect_tolvo"), ok());
    c.fault();
    // No reply was queued here, so the service made up the code itself and it has to be asked for.
    tolvo.confirm(*tolvo.last_code());
    poll_once(2s);
    ASSERT_TRUE(eventually([&] { return connect_status().state == "failed"; }));
    EXPECT_EQ(connect_status().message, c.sentence);
    EXPECT_EQ(connect_status().code, std::nullopt);
    // Both faults are lifted whichever was set, so the next case meets only its own.
    secrets->fail_all(std::nullopt);
    state::record_save_faults() = {};
  }
}

TEST_F(AccountCommandsTest, UnlinkRevokesTheTokenAndAlwaysForgetsTheLink) {
  // No token: nothing is sent, the account is still forgotten.
  ASSERT_TRUE(state::update_settings(
      dir.path(), [](state::Settings& s) { s.tolvoAccount = "me@example.com"; }));
  EXPECT_EQ(call("unlink_tolvo"), ok());
  // With no token in the keyring there is nothing to revoke, so no request goes out.
  EXPECT_EQ(tolvo.count(FakeTolvo::kRevoke), 0);
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, std::nullopt);

  link();
  ASSERT_TRUE(state::update_settings(
      dir.path(), [](state::Settings& s) { s.tolvoAccount = "me@example.com"; }));
  EXPECT_EQ(call("unlink_tolvo"), ok());
  // The link is gone at once; the service is told once the keyring has
  // given the token it held, after the answer.
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, std::nullopt);
  EXPECT_TRUE(eventually([&] { return tolvo.count(FakeTolvo::kRevoke) == 1; }));
  EXPECT_TRUE(eventually([&] { return !tolvo.token_accepted(kToken); }));
  EXPECT_TRUE(
      eventually([&] { return !secrets->contains(service::kTokenService, service::kTokenUser); }));

  // The service failing changes nothing of that.
  link();
  tolvo.fault(FakeTolvo::kRevoke, HttpReply::with_status(500), 1);
  EXPECT_EQ(call("unlink_tolvo"), ok());
  // The count runs over the whole test: one revoke from the first unlink and one from this.
  EXPECT_TRUE(eventually([&] { return tolvo.count(FakeTolvo::kRevoke) == 2; }));
  EXPECT_TRUE(
      eventually([&] { return !secrets->contains(service::kTokenService, service::kTokenUser); }));
  EXPECT_THAT(tolvo.problems(), ::testing::IsEmpty());
}

// ---- Install commands ----

constexpr const char* kAppArgs = R"({"appId":"app-1","appName":"Hello","bundleId":"one.x.hello"})";

TEST_F(AccountCommandsTest, InstallAppTellsTheFirstMissingThing) {
  // An untrusted phone is attached from the start, and the third call still asks to plug one in:
  // untrusted phones don't count as connected. Each step below mends one thing and so uncovers the
  // next check: link, sign-in, phone.
  set_phones({phone("U1", "usb", false)});
  EXPECT_EQ(call("install_app", kAppArgs), no(sentence::kConnectTolvoFirst));
  link();
  EXPECT_EQ(call("install_app", kAppArgs), no(sentence::kSignInFirst));
  sign_in();
  EXPECT_EQ(call("install_app", kAppArgs), no(sentence::kPlugInIphone));
  EXPECT_FALSE(st().library.get().making);
  EXPECT_TRUE(library_calls.empty());

  // Without the background install nothing is started or recorded.
  make_program([](Subsystems& s) { s.install_from_library = nullptr; });
  // The rebuilt program has a new state, so sign-in and phones are set again. Every check now
  // passes and only the absent install is left to refuse.
  link();
  sign_in();
  set_phones({phone("U1", "usb")});
  EXPECT_EQ(call("install_app", kAppArgs), no(kNotAvailable));
  EXPECT_FALSE(st().library.get().making);
}

TEST_F(AccountCommandsTest, InstallAppPrefersAUsbPhoneAndTakesAGivenOneUnchecked) {
  link();
  sign_in();
  // The trusted USB phone stands last, behind a Wi-Fi one and an untrusted USB one. Choosing U1
  // therefore shows that neither list position nor the cable alone decides.
  set_phones({phone("W1", "wifi"), phone("U0", "usb", false), phone("U1", "usb")});
  EXPECT_EQ(call("install_app", kAppArgs), ok());
  auto making = st().library.get().making;
  ASSERT_TRUE(making);
  EXPECT_EQ(making->appId, "app-1");
  EXPECT_EQ(making->appName, "Hello");
  EXPECT_EQ(making->bundleId, "one.x.hello");
  EXPECT_EQ(making->udid, "U1");
  // An exact comparison works because the state takes its time from the manual clock, which nobody
  // moved.
  EXPECT_EQ(making->startedAt, clock.system_now());
  EXPECT_EQ(making->failed, std::nullopt);

  // Only Wi-Fi: that phone. A phone named but not connected: that one.
  st().library.with([](service::Library& l) { l.making.reset(); });
  set_phones({phone("U0", "usb", false), phone("W1", "wifi")});
  EXPECT_EQ(call("install_app", kAppArgs), ok());
  // Clears the current request, so the next call starts with nothing under way.
  st().library.with([](service::Library& l) { l.making.reset(); });
  EXPECT_EQ(call("install_app",
                 R"({"appId":"app-1","appName":"Hello","bundleId":"one.x.hello","udid":"GONE"})"),
            ok());
  // The command answers without waiting for the background install, so the notes may still be
  // arriving.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return library_calls.size() == 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_THAT(library_calls, ::testing::ElementsAre("app-1@U1", "app-1@W1", "app-1@GONE"));
}

TEST_F(AccountCommandsTest, InstallAppSwallowsOnlyARepeatOfTheSameRequest) {
  link();
  sign_in();
  set_phones({phone("U1", "usb"), phone("U2", "usb")});
  const auto for_phone = [](const char* app, const char* udid) {
    return json::Json({{"appId", app}, {"appName", "A"}, {"bundleId", "one.x.a"}, {"udid", udid}})
        .dump();
  };
  EXPECT_EQ(call("install_app", for_phone("app-1", "U1")), ok());
  // The repeat is answered with success but starts nothing, which is why five calls lead to only
  // four library calls below.
  EXPECT_EQ(call("install_app", for_phone("app-1", "U1")), ok());  // the double click
  EXPECT_EQ(call("install_app", for_phone("app-2", "U1")), ok());  // another app
  EXPECT_EQ(call("install_app", for_phone("app-2", "U2")), ok());  // another phone
  // A failed request is replaced by the same one.
  st().library.with([](service::Library& l) { l.making->failed = "It broke."; });
  EXPECT_EQ(call("install_app", for_phone("app-2", "U2")), ok());
  // The new request replaces the failed one together with its message.
  EXPECT_EQ(st().library.get().making->failed, std::nullopt);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return library_calls.size() == 4;
  }));
  std::lock_guard lock(mutex);
  EXPECT_THAT(library_calls,
              ::testing::ElementsAre("app-1@U1", "app-2@U1", "app-2@U2", "app-2@U2"));
}

// Here sign-in is asked for before the link, the reverse of install_app, and the phone comes last.
TEST_F(AccountCommandsTest, InstallTolvoAppChecksInItsOwnOrder) {
  set_phones({phone("00008030-001A2B3C4D5E6F70", "usb", false)});
  EXPECT_EQ(call("install_tolvo_app"), no(sentence::kSignInFirst));
  sign_in();
  EXPECT_EQ(call("install_tolvo_app"), no(sentence::kPressConnectForTolvoApp));
  link();
  EXPECT_EQ(call("install_tolvo_app"), no(sentence::kConnectIphoneFirst));
  set_phones({phone("00008030-001A2B3C4D5E6F70", "usb")});
  // A phone named by the caller must be among the connected ones, whereas install_app accepts any
  // name.
  EXPECT_EQ(call("install_tolvo_app", R"({"udid":"OTHER"})"), no(sentence::kConnectIphoneFirst));
  // All refusals so far came before the service was asked for a build.
  EXPECT_EQ(tolvo.count(FakeTolvo::kBuild), 0);

  // The service's answers.
  EXPECT_EQ(call("install_tolvo_app"), no(sentence::kTolvoAppNotReady));  // no build: 404
  tolvo.fault(FakeTolvo::kBuild, HttpReply::with_status(503), 1);
  EXPECT_EQ(call("install_tolvo_app"), no(sentence::kTolvoAppNotReady));
  // A build whose file lies on a foreign host is turned down by the address check, even though the
  // service itself named it.
  tolvo.set_build("tolvo-app", R"({"ipaUrl":"https://example.com/tolvo.ipa"})");
  EXPECT_EQ(call("install_tolvo_app"), no(sentence::kOnlyTolvoApps));
  tolvo.fault(FakeTolvo::kBuild, HttpReply::with_status(401), 1);
  EXPECT_EQ(call("install_tolvo_app"), no(sentence::kPressConnectAgain));
  // No refused attempt may leave a job behind.
  EXPECT_TRUE(st().jobs.get().empty());
  EXPECT_THAT(tolvo.problems(), ::testing::IsEmpty());
}

TEST_F(AccountCommandsTest, InstallTolvoAppStartsAJobForTheMatchingPhone) {
  sign_in();
  link();
  const std::string ipa = "https://" + std::string(install::builtin_api_host()) + "/b/tolvo.ipa";
  tolvo.set_build("tolvo-app", json::Json({{"ipaUrl", ipa}, {"buildId", "b7"}}).dump());
  // The wanted phone is second, and the command names it in lower case without the hyphen. The
  // match must ignore both differences, and the request must carry the device's own spelling,
  // checked below.
  set_phones(
      {phone("00008030-001A2B3C4D5E6F71", "usb"), phone("00008030-001A2B3C4D5E6F70", "usb")});
  const auto reply = call("install_tolvo_app", R"({"udid":"00008030001a2b3c4d5e6f70"})");
  ASSERT_TRUE(reply.ok) << reply.text;
  // The reply is a JSON string holding the job's id, so it is parsed before the lookup.
  const auto id = json::parse_strict(reply.text)->get<std::string>();
  EXPECT_TRUE(state::job_by_id(st(), id));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return jobs_started.size() == 1;
  }));
  std::lock_guard lock(mutex);
  const auto& r = jobs_started.front();
  EXPECT_EQ(r.ipa_url, ipa);
  EXPECT_EQ(std::get<install::DownloadSource>(r.source).url.buffer(), ipa);
  EXPECT_EQ(r.app_name, "Tolvo");
  EXPECT_EQ(r.bundle_id, "one.tolvo.ios");
  EXPECT_EQ(r.udid, "00008030-001A2B3C4D5E6F70");
  EXPECT_EQ(r.app_id, "tolvo-app");
  EXPECT_THAT(tolvo.built_app_ids(), ::testing::ElementsAre("tolvo-app"));
}

// The window is a route to installs like the loopback and LAN ones: past
// the installs waiting, its Tolvo-app install and its reinstall are refused
// with the same sentence until one finishes.
TEST_F(AccountCommandsTest, WindowInstallsPastTheWaitingBoundAreRefusedUntilOneFinishes) {
  sign_in();
  link();
  const std::string ipa = "https://" + std::string(install::builtin_api_host()) + "/b/tolvo.ipa";
  tolvo.set_build("tolvo-app", json::Json({{"ipaUrl", ipa}, {"buildId", "b7"}}).dump());
  set_phones({phone("00008030-001A2B3C4D5E6F70", "usb")});
  // A reinstall looks up what was installed before, so a record for this phone and bundle has to
  // exist; its values match the arguments used below.
  state::InstallRecord record;
  record.bundleId = "one.tolvo.a";
  record.appName = "A";
  record.udid = "00008030-001A2B3C4D5E6F70";
  record.ipaUrl = ipa;
  record.ipaPath = (dir.path() / "a.ipa").string();
  state::record_install(st(), record);
  std::vector<std::string> waiting;
  // The stubbed job runner returns without finishing anything, so these jobs stay unfinished and
  // fill the bound exactly.
  for (std::size_t i = 0; i < state::kUnfinishedJobsMost; ++i)
    waiting.push_back(state::start_job(program->state(), install::InstallRequest{}));
  const std::string reinstall = R"({"udid":"00008030-001A2B3C4D5E6F70","bundleId":"one.tolvo.a"})";
  EXPECT_EQ(call("install_tolvo_app"), no(sentence::kTooManyInstallsWaiting));
  EXPECT_EQ(call("reinstall", reinstall), no(sentence::kTooManyInstallsWaiting));
  // The refused commands added no job.
  EXPECT_EQ(st().jobs.get().size(), state::kUnfinishedJobsMost);
  // Nor is a build asked for that no install would take.
  EXPECT_EQ(tolvo.count(FakeTolvo::kBuild), 0);
  state::finish_job(st(), waiting.front(), state::JobState::failed, "gone");
  EXPECT_TRUE(call("install_tolvo_app").ok);
  // The Tolvo-app install just accepted took the place that was freed, so the bound is reached
  // again.
  EXPECT_EQ(call("reinstall", reinstall), no(sentence::kTooManyInstallsWaiting));
  // A finished job frees its place whether it failed, as the first one did, or was done, as here.
  state::finish_job(st(), waiting.back(), state::JobState::done, "done");
  EXPECT_TRUE(call("reinstall", reinstall).ok);
}

}  // namespace
}  // namespace zovazizor::app
