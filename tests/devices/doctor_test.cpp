// The check-up's picture of the computer (the probes and their 30-second
// reuse, the TCP fallback, what counts as a change) and the one problem the
// window shows.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "devices/computer.hpp"
#include "devices/doctor.hpp"
#include "devices/mux_supervisor.hpp"
#include "devices/nudge.hpp"
#include "devices/probe_results.hpp"
#include "fakes/co_run.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/problem_codes.hpp"
#include "state/sentences.hpp"
#include "state/sign_in_status.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::devices::doctor_tests {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Base for the check-up tests, with a fresh application state on a manual clock. The probe results
// and the multiplexer's problem are reached through free functions and not through that state, so
// they outlive a fixture. They are cleared before and after each test, or one test's leftovers
// would show up as another's problem.
class CheckupTest : public ::testing::Test {
 protected:
  CheckupTest() {
    probe_results_record().set({});
    mux_supervisor_state().set_problem(std::nullopt);
  }
  ~CheckupTest() override {
    probe_results_record().set({});
    mux_supervisor_state().set_problem(std::nullopt);
  }

  // Declaration order matters: the state is built from the folder, the executor and the clock, so
  // these come first. Members are destroyed in reverse, so the fixture lets go of the state before
  // the things it was built on.
  zovazizor::testing::TempDir dir;
  asio::io_context io;
  ManualClock clock;
  std::shared_ptr<state::AppState> state = state::load_state(
      dir.path(), io.get_executor(), std::make_shared<platform::MemorySecretStore>(), clock);
};

// ---- connectivity ----

class ConnectivityTest : public CheckupTest {
 protected:
  ConnectivityTest() {
    // Replaces the probe targets with a reserved example address and no fallbacks. A test that
    // wants the TCP fallback has to add its own loopback targets.
    state->checkup.probe_targets.set({.apple_url = "https://developer.example/", .fallbacks = {}});
    client = http::Client::create(io.get_executor());
    state->hooks.with([this](state::StateHooks& h) {
      h.http_client = [this] { return std::optional<http::Client>(client->value()); };
      h.api_base = [] { return std::string("https://tolvo.example"); };
      // Stands in for the web request: it notes the address and looks up the answer. The map's
      // index operator inserts false for an address it does not know, so an address without an
      // answer counts as silent.
      h.probe_url = [this](const http::Client&, std::string url) -> asio::awaitable<bool> {
        asked.push_back(url);
        co_return answers[url];
      };
      h.vpn_active = [this] { return vpn; };
    });
  }
  bool refresh() { return fakes::co_run(io, refresh_connectivity(*state)); }

  // A loopback listener that takes connections: a fallback target that
  // answers; its port once closed: one that refuses.
  std::uint16_t listening_port() {
    // Port 0 lets the system choose a free port. The acceptor stays in the list and so keeps
    // listening until the fixture ends; connections complete in its backlog without an accept
    // call.
    acceptors.emplace_back(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptors.back().local_endpoint().port();
  }
  std::uint16_t refused_port() {
    // Binding and closing yields a port number with no listener behind it, so a connection attempt
    // there is refused at once instead of timing out.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = a.local_endpoint().port();
    a.close();
    return port;
  }

  std::optional<Result<http::Client>> client;
  std::map<std::string, bool> answers;
  std::vector<std::string> asked;
  bool vpn = false;
  std::list<asio::ip::tcp::acceptor> acceptors;
};

TEST_F(ConnectivityTest, AppleAloneAnswersAndTheAnswersAreReusedForThirtySeconds) {
  answers["https://developer.example/"] = true;
  // The fallback keeps listening through the test. When Apple goes quiet later, the internet can
  // still be reached through it, so the change reported then is Apple's.
  const auto fallback = listening_port();
  state->checkup.probe_targets.with([&](ProbeTargets& t) {
    t.fallbacks = {{"127.0.0.1", fallback}};
  });
  EXPECT_TRUE(refresh()) << "the first snapshot is a change";
  // Both services are asked in this order, and the second address is the API base from the hook
  // with the health path added.
  EXPECT_EQ(asked, (std::vector<std::string>{"https://developer.example/",
                                             "https://tolvo.example/api/health"}));
  auto r = probe_results();
  EXPECT_TRUE(r.checked_at && r.internet && r.apple && !r.tolvo);
  EXPECT_EQ(state->checkup.computer.get()->internet, true);

  // 29 whole seconds later nothing is asked again; at 30 it is.
  clock.advance(29s + 999ms);
  // From here on a new probe would find Apple silent. At 29.999 s no change is reported, which
  // shows that the stored answers were used; 1 ms later the age is 30 s and both addresses are
  // asked again, making four.
  answers.clear();
  EXPECT_FALSE(refresh());
  EXPECT_EQ(asked.size(), 2u);
  clock.advance(1ms);
  EXPECT_TRUE(refresh()) << "Apple went quiet";
  EXPECT_EQ(asked.size(), 4u);
}

TEST_F(ConnectivityTest, FallbacksInOrderOnlyWhenNeitherServiceAnswers) {
  const auto refused = refused_port();
  const auto open = listening_port();
  const auto never = listening_port();
  state->checkup.probe_targets.with([&](ProbeTargets& t) {
    // The order is the point: the refused port makes the check move on, the open one ends it, and
    // the last must stay untouched.
    t.fallbacks = {{"127.0.0.1", refused}, {"127.0.0.1", open}, {"127.0.0.1", never}};
  });
  refresh();
  auto r = probe_results();
  EXPECT_TRUE(r.internet);
  EXPECT_FALSE(r.apple);
  EXPECT_FALSE(r.tolvo);
  // The second target connected; the third was not tried.
  boost::system::error_code ec;
  // The last acceptor opened is the third target's. Without non-blocking mode the accept below
  // would wait forever when, as expected, no connection is queued; with it the answer is
  // would_block.
  acceptors.back().non_blocking(true);
  asio::ip::tcp::socket s(io);
  acceptors.back().accept(s, ec);
  EXPECT_EQ(ec, asio::error::would_block);

  // Nothing answers: all false, and the time is stored all the same.
  state->checkup.probe_targets.with([&](ProbeTargets& t) {
    t.fallbacks = {{"127.0.0.1", refused}};
  });
  // Moves the clock to the 30 s limit so the changed fallbacks are really tried instead of the
  // stored answers being reused.
  clock.advance(30s);
  refresh();
  r = probe_results();
  // A round in which all probes fail is still stamped with the current time, unlike the case
  // without a client, where the record keeps no time at all.
  EXPECT_EQ(r.checked_at, clock.steady_now());
  EXPECT_FALSE(r.internet || r.apple || r.tolvo);
}

TEST_F(ConnectivityTest, NoClientLeavesTheProbeRecordAndAVpnChangeAloneIsAChange) {
  state->hooks.with([](state::StateHooks& h) { h.http_client = nullptr; });
  EXPECT_TRUE(refresh());
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(probe_results().checked_at) << "untouched: tried again next pass";
  EXPECT_FALSE(refresh()) << "an unchanged computer";
  vpn = true;
  // The clock has not moved and there is still no client: the VPN flag is read afresh on this
  // refresh and is enough to make the picture differ.
  EXPECT_TRUE(refresh());
  EXPECT_TRUE(state->checkup.computer.get()->vpn);
}

TEST(RootAddress, HostOfTheDeveloperServices) {
  // Path and query are cut back to a single slash while scheme, host and an explicit port such as
  // 8443 stay. Text that is no address gives an empty string.
  EXPECT_EQ(root_address("https://developerservices2.example.com/services"),
            "https://developerservices2.example.com/");
  EXPECT_EQ(root_address("https://127.0.0.1:8443/x/y"), "https://127.0.0.1:8443/");
  EXPECT_EQ(root_address("not a url"), "");
}

// ---- the passes ----

TEST_F(CheckupTest, NudgesWakeOnceAndKeepPassesActive) {
  int wakes = 0;
  // Twenty calls 1.5 s apart span 28.5 s from first to last, so each falls within 45 s of the one
  // before. Consuming the wake each time round lets a second one be counted.
  for (int i = 0; i < 20; ++i) {
    nudge_doctor(*state);
    if (state->checkup.nudge.try_consume()) ++wakes;
    clock.advance(1500ms);
  }
  EXPECT_EQ(wakes, 1) << "calls closer than 45 s wake the task once";
  // Active until 45 s after the last call; the next call after that wakes.
  const auto last_call = clock.steady_now() - 1500ms;
  EXPECT_EQ(state->checkup.active_until.get(), last_call + 45s);
  // Adding 43.5 s to the 1.5 s already gone puts the clock exactly 45 s after the last call. The
  // active period is over at that very moment, so the next call wakes the task again.
  clock.advance(45s - 1500ms);
  nudge_doctor(*state);
  EXPECT_TRUE(state->checkup.nudge.try_consume());
}

ConnectedDevice trusted_phone(std::string udid) {
  ConnectedDevice d;
  d.udid = std::move(udid);
  d.name = "iPhone";
  d.connection = "usb";
  d.trusted = true;
  return d;
}

class PassTest : public CheckupTest {
 protected:
  PassTest() {
    state->hooks.with([this](state::StateHooks& h) {
      // Replaces the reading of the phone list: it counts the reads and returns a copy of the
      // fixture's list, which is empty unless a test fills it.
      h.refresh_devices =
          [this](state::AppState&) -> asio::awaitable<Result<std::vector<ConnectedDevice>>> {
        ++reads;
        co_return phones;
      };
    });
  }
  bool pass() { return fakes::co_run(io, doctor_pass(*state)); }

  std::vector<ConnectedDevice> phones;
  std::atomic<int> reads{0};
};

TEST_F(PassTest, IdlePassesReadThePhoneListAtMostEveryFiveMinutes) {
  // Runs 201 passes, 3 s apart, with both ends included, so the passes at 300 s and 600 s fall
  // exactly on the five-minute marks.
  for (int t = 0; t <= 600; t += 3) {
    pass();
    clock.advance(3s);
  }
  // At 0, 300 and 600 s; the list read at 0 serves the passes of the next
  // 10 s, and nothing reads it in between.
  EXPECT_EQ(reads.load(), 3);

  // During the ten minutes after an install on a phone: every minute.
  reads = 0;
  // The list of phones is still empty, so the faster pace comes from this hold alone and not from
  // a phone being present.
  state::hold_phone_details(*state, "00008030-AAAA");
  for (int t = 0; t < 300; t += 3) {
    pass();
    clock.advance(3s);
  }
  // 300 s at one read a minute is about five. The range allows one either way, since the first
  // read depends on how old the list from the earlier loop is.
  EXPECT_GE(reads.load(), 4);
  EXPECT_LE(reads.load(), 6);
}

TEST_F(PassTest, ABusyInstallStopsThePhoneWorkAndTheCrashRequestIsTaken) {
  phones = {trusted_phone("00008030-AAAA")};
  // The lock is held by this local until the test ends, so the pass finds an install under way.
  // The list is still read once, but the work on the phone itself is left out.
  auto gate = state->install_gate.try_lock();
  ASSERT_TRUE(gate);
  request_crash_reports(*state);
  EXPECT_FALSE(pass());
  EXPECT_EQ(reads.load(), 1);
  EXPECT_FALSE(state->checkup.crash_reports_requested.load()) << "consumed by the pass";
  EXPECT_FALSE(state::phone_details_for(*state, "00008030-AAAA")) << "no phone was read";
}

// ---- the current problem ----

state::InstallRecord record(std::string udid, std::string signed_id, std::string name) {
  state::InstallRecord r;
  r.udid = std::move(udid);
  // The id is copied here and moved on the next line. Swapping the two would leave the bundle id
  // with a moved-from string.
  r.bundleId = signed_id;
  r.signedBundleId = std::move(signed_id);
  r.appName = std::move(name);
  return r;
}

PhoneDetails missing(const std::string& id) {
  PhoneDetails d;
  // An explicit false says the app was looked for and not found, which is what counts as removed.
  d.onPhone[id] = false;
  return d;
}

// Builds the order from the bottom up: missing app, multiplexer, failed sign-in, renewal, updater.
// Earlier problems are left in place at each step, so every new one has to win over those below it
// and not merely be present.
TEST_F(CheckupTest, ProblemsInTheirOrder) {
  EXPECT_EQ(devices::current_problem(*state), std::nullopt) << "nothing wrong anywhere";

  // A missing own app, named by its record (blanks trimmed, none: "Your app").
  state->installs.set({record("00008030-AAAA", "one.tolvo.x.App", "  Notes  ")});
  // The details are keyed by the udid in lower case without its dash, so "00008030-AAAA" in the
  // install record has to be looked up as "00008030aaaa".
  state->checkup.details.with([](auto& m) { m["00008030aaaa"] = missing("one.tolvo.x.App"); });
  auto p = devices::current_problem(*state);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sentence, "Notes isn't on your iPhone anymore, so press Install to put it back.");
  EXPECT_EQ(p->code, "appRemoved");
  EXPECT_EQ(p->device, "iphone");
  state->installs.set({record("00008030-AAAA", "one.tolvo.x.App", "   ")});
  EXPECT_EQ(devices::current_problem(*state)->sentence,
            "Your app isn't on your iPhone anymore, so press Install to put it back.");

  // The multiplexer's sentence comes before it.
  mux_supervisor_state().set_problem("netmuxd is missing next to Zovazedez");
  p = devices::current_problem(*state);
  EXPECT_EQ(p->code, "windowsDriver");
  EXPECT_EQ(p->device, std::nullopt);

  // A failed sign-in without a message does not count; with one it wins.
  state::set_sign_in_status(*state, state::new_sign_in_status("failed", "a@b.c", std::nullopt));
  // The sign-in has failed but carries no sentence to show, so the check passes over it and the
  // multiplexer's problem stands.
  EXPECT_EQ(devices::current_problem(*state)->code, "windowsDriver");
  struct Row {
    std::string_view message;
    std::string_view topic;
    const char* code;
  };
  const Row rows[] = {
      {state::sentence::kAppleTermsUpdated, state::help_topic::kAppleTerms, "appleTerms"},
      {state::sentence::kWrongEmailOrPassword, state::help_topic::kAppleSignIn,
       "appleSignInFailed"},
      {state::sentence::kPhoneLocked, state::help_topic::kPhone, "appleSignInFailed"},
  };
  for (const auto& row : rows) {
    // Checks the row's own assumption first: if a sentence moved to another help topic, the test
    // stops here and not at a puzzling code mismatch.
    ASSERT_EQ(state::help_topic_for(row.message), row.topic) << row.message;
    state::set_sign_in_status(
        *state, state::new_sign_in_status("failed", "a@b.c", std::string(row.message)));
    p = devices::current_problem(*state);
    EXPECT_EQ(p->code, row.code) << row.message;
    EXPECT_EQ(p->sentence, row.message);
  }

  // The updater's renewal problem: the code of the sentence after ". ", the
  // whole text shown; without ". " the code is unknown.
  const std::string renewal =
      "Zovazedez couldn't renew Notes. " + std::string(state::sentence::kPhoneLocked);
  state->updater.with([&](service::UpdaterStatus& u) { u.renewalProblem = renewal; });
  p = devices::current_problem(*state);
  EXPECT_EQ(p->sentence, renewal);
  EXPECT_EQ(p->code, std::string(state::problem_code_for(state::sentence::kPhoneLocked)));
  // Overwrites the renewal text with one that has no ". ", so there is no sentence to look up. The
  // problem is still reported, with the code "unknown", instead of falling back to the sign-in
  // below it.
  state->updater.with([&](service::UpdaterStatus& u) { u.renewalProblem = "No full stop here"; });
  EXPECT_EQ(devices::current_problem(*state)->code, "unknown");

  // The updater's own problem comes first of all.
  state->updater.with([](service::UpdaterStatus& u) {
    // The renewal problem is still set, so this shows the updater's two fields ranked against each
    // other as well as against the rest.
    u.problem = std::string(state::sentence::kDownloadStalled);
  });
  p = devices::current_problem(*state);
  EXPECT_EQ(p->sentence, state::sentence::kDownloadStalled);
  EXPECT_EQ(p->code, "downloadStalled");
}

}  // namespace
}  // namespace zovazizor::devices::doctor_tests
