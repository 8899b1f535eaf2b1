/*
 * Tests the presence record, the reading of heartbeat answers and the loop that reports presence.
 * The record tests build a snapshot from shared state and hooks and check its JSON in the full and
 * short forms. The loop tests run the coroutine on a second thread against a simulated web
 * service, while the test thread moves a manual clock. Each clock step has to wait until the loop
 * sleeps, which tick() and parked() take care of.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_tolvo.hpp"
#include "network/presence.hpp"
#include "network_fixture.hpp"
#include "service/api_client.hpp"
#include "state/jobs.hpp"
#include "state/phones.hpp"
#include "state/sign_in_status.hpp"
#include "state/wireless.hpp"

namespace zovazizor::network::presence_tests {
namespace {

using nlohmann::json;
// The simulated service accepts this token and load_token hands it out. One test also searches the
// log for it.
const std::string kToken(64, 'a');

// A phone in the best state: on USB, trusted, developer mode on. Tests change only the fields they
// are about. The text and the flag for trust are separate fields, so keep them in agreement.
devices::ConnectedDevice phone(std::string udid, std::string name = "iPhone") {
  devices::ConnectedDevice d;
  d.udid = std::move(udid);
  d.name = std::move(name);
  d.iosVersion = "17.2";
  d.productType = "iPhone15,2";
  d.connection = "usb";
  d.trust = "yes";
  d.developerModeState = "on";
  d.trusted = true;
  return d;
}

// Polls in real time, since the loop runs on another thread and the manual clock stands still
// meanwhile. The condition is called many times, so it must be cheap to repeat. One last call
// after the limit catches a result that arrived during the final sleep.
template <class F>
bool eventually(F ready, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

// No thread runs the io context here: snapshots are built by direct calls on the test thread.
class PresenceRecordTest : public NetworkTest {
 protected:
  void SetUp() override { state = load(); }
  std::shared_ptr<state::AppState> state;
};

// The fixture has already stored a launcher secret for one phone, yet the list is empty: a record
// that holds only a secret is not reported as a device. "problem" is present as null, while
// "closing" is absent altogether.
TEST_F(PresenceRecordTest, EmptyStateHasNoDevices) {
  const auto body = json::parse(presence_body(presence_snapshot(*state, std::nullopt), false));
  EXPECT_EQ(body["devices"], json::array());
  EXPECT_EQ(body["problem"], nullptr);
  EXPECT_EQ(body["os"], "windows");
  EXPECT_FALSE(body.contains("closing"));
}

// A phone on the list, restarting phones and Wi-Fi records: each phone once,
// the list's values first, ten at most.
TEST_F(PresenceRecordTest, DeviceEntriesAreDeduplicatedAndCut) {
  state::PhoneList list;
  auto first = phone("AAAA-1", std::string(90, 'n'));
  first.productType = "";
  first.connection = "network";
  first.wifiUpdates = true;
  list.devices.push_back(first);
  for (int i = 0; i < 4; ++i) list.devices.push_back(phone("LIST-" + std::to_string(i)));
  // The old state is let go before load() opens the same folder again; a plain assignment would
  // build the new one while the old still exists.
  state.reset();
  state = load();
  // "aaaa1" is the listed "AAAA-1" without hyphen and capitals, so it must not produce a second
  // entry.
  state->hooks.with([](state::StateHooks& h) {
    h.collect_restarting_devices = [](state::AppState&) {
      std::vector<devices::RestartingDevice> out = {{"aaaa1", "same phone", {}},
                                                    {"RESTART-1", "restarting", {}}};
      return out;
    };
  });
  // RESTART-1 is both restarting and a Wi-Fi record: it gets one entry, marked as both.
  state::enable_wifi_device(*state, "RESTART-1", "r");
  for (int i = 0; i < 6; ++i) state::enable_wifi_device(*state, "WIFI-" + std::to_string(i), "w");
  state::set_tolvo_app_status(*state, "LIST-0", true);

  const auto p = presence_snapshot(*state, list);
  // Twelve distinct phones compete: five from the list at 0 to 4, RESTART-1 at 5, then six Wi-Fi
  // records from 6 on. The cut at ten drops the last two, WIFI-4 and WIFI-5.
  ASSERT_EQ(p.devices.size(), 10u);
  EXPECT_EQ(p.devices[0].udid, "AAAA-1");
  EXPECT_EQ(p.devices[0].name, std::string(80, 'n'));
  // An empty product type counts as unknown and becomes null in the JSON below.
  EXPECT_EQ(p.devices[0].productType, std::nullopt);
  EXPECT_EQ(p.devices[0].connection, "wifi");
  // Index 1 is LIST-0, whose app status was set; its neighbour LIST-1 must stay unaffected.
  EXPECT_TRUE(p.devices[1].tolvoApp);
  EXPECT_FALSE(p.devices[2].tolvoApp);
  EXPECT_EQ(p.devices[5].udid, "RESTART-1");
  EXPECT_TRUE(p.devices[5].restarting);
  EXPECT_TRUE(p.devices[5].wifi);
  EXPECT_EQ(p.devices[5].developerMode, "off");
  EXPECT_EQ(p.devices[6].udid, "WIFI-0");
  // Index 9 is WIFI-3, known only from its record: its developer mode is unknown, whereas the
  // restarting phone above reports "off".
  EXPECT_EQ(p.devices[9].developerMode, "unknown");
  EXPECT_FALSE(p.devices[9].nearby);
  const auto body = json::parse(presence_body(p, false));
  EXPECT_EQ(body["devices"][0]["productType"], nullptr);
  EXPECT_EQ(body["devices"][9]["freeApps"], nullptr);
}

TEST_F(PresenceRecordTest, CutsAndBothForms) {
  state->hooks.with([](state::StateHooks& h) {
    // Both texts are longer than their limits: 250 characters are cut to 200 for the sentence, and
    // 70 to 64 for the Wi-Fi name.
    h.current_problem = [](state::AppState&) {
      return std::optional<state::Problem>(
          state::Problem{std::string(250, 's'), "phoneLocked", std::nullopt});
    };
    h.cached_wifi_name = [] { return std::optional<std::string>(std::string(70, 'w')); };
  });
  auto p = presence_snapshot(*state, std::nullopt);
  const auto full = presence_body(p, false);
  const auto short_form = presence_body(p, true);
  const auto f = nlohmann::ordered_json::parse(full);
  EXPECT_EQ(f["problem"]["sentence"], std::string(200, 's'));
  EXPECT_EQ(f["problem"]["code"], "phoneLocked");
  // A problem without a device leaves the key out, unlike the null used for unknown device values.
  EXPECT_FALSE(f["problem"].contains("device"));
  EXPECT_EQ(f["wifiName"], std::string(64, 'w'));
  std::vector<std::string> keys;
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked as well. Since the full form starts with "version" and the
  // short one with "apple", the loop tests tell the forms apart by the first key.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "os", "appleSignedIn", "devices", "problem",
                                            "wifiName", "computer", "apple", "job"}));
  const auto s = nlohmann::ordered_json::parse(short_form);
  // The short form carries the bare sentence where the full form has an object.
  EXPECT_EQ(s["problem"], std::string(200, 's'));
  keys.clear();
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Only the closing heartbeat has the key.
  p.closing = true;
  EXPECT_EQ(json::parse(presence_body(p, false))["closing"], true);
}

TEST(HeartbeatAnswers, EveryMsTable) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> every;
    bool readable;
  };
  // A missing or null everyMs is a readable answer without an interval. A negative, fractional,
  // quoted or repeated value makes the whole answer unreadable, as does a body that is not an
  // object.
  const Case cases[] = {
      {"{}", std::nullopt, true},
      {R"({"everyMs":null})", std::nullopt, true},
      {R"({"everyMs":30000,"other":1})", 30000, true},
      {R"({"everyMs":-1})", std::nullopt, false},
      {R"({"everyMs":1.5})", std::nullopt, false},
      {R"({"everyMs":"30000"})", std::nullopt, false},
      {R"({"everyMs":1,"everyMs":2})", std::nullopt, false},
      {"not json", std::nullopt, false},
      {"[1]", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto a = read_heartbeat_answer(c.body);
    EXPECT_EQ(a.has_value(), c.readable) << c.body;
    if (a) {
      EXPECT_EQ(a->everyMs, c.every) << c.body;
    }
  }
  struct Interval {
    std::optional<std::uint64_t> every;
    std::int64_t ms;
    bool nudge;
  };
  // No value means 60 s. Others are clamped to 15 s to 600 s, so 0 gives 15,000 and 10,000,000
  // gives 600,000. The nudge flag is set up to and including 15,000: 14,999 is raised and sets it,
  // 15,001 is kept and does not.
  const Interval intervals[] = {
      {std::nullopt, 60'000, false}, {0, 15'000, true},       {14'999, 15'000, true},
      {15'000, 15'000, true},        {15'001, 15'001, false}, {600'000, 600'000, false},
      {10'000'000, 600'000, false},
  };
  for (const auto& i : intervals) {
    const auto choice = interval_for(HeartbeatAnswer{i.every});
    EXPECT_EQ(choice.interval.count(), i.ms);
    EXPECT_EQ(choice.nudge, i.nudge);
  }
}

// The loop against the simulated web service under a manual clock.
class PresenceLoopTest : public NetworkTest {
 protected:
  // State, hooks and options are all set before the thread starts, so that part of the setup needs
  // no lock.
  void SetUp() override {
    tolvo.accept_token(kToken);
    state = load();
    state->hooks.with([this](state::StateHooks& h) {
      h.api_base = [base = tolvo.base()] { return base; };
      h.http_client = [this] {
        return service::http_client(io.get_executor(), tolvo.ca().root_pem);
      };
    });
    // Runs on the loop's thread while tests change the token from theirs, hence the mutex. There
    // is no suspension point while it is held.
    options.load_token = [this]() -> asio::awaitable<std::optional<std::string>> {
      std::lock_guard lock(m);
      co_return token;
    };
    // Called as the loop enters a wait; parked() watches this count.
    options.waiting = [this] { ++waits; };
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // The signal is emitted through a post because a cancellation signal is not thread-safe and
    // the loop runs on the io thread. Only after the loop has ended is the context stopped and the
    // thread joined; the work guard would otherwise keep run() from returning.
    if (loop) {
      // Cancel the loop and let it unwind, so nothing of it outlives the test.
      boost::asio::post(io, [this] { stop.emit(boost::asio::cancellation_type::terminal); });
      EXPECT_EQ(loop->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    io.stop();
    runner.join();
  }
  // The future shows when the loop has ended, and the bound slot lets TearDown cancel it. Tests
  // that replace an option do so before this call.
  void start() {
    loop = boost::asio::co_spawn(
        io, report_presence(state, options),
        boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
  }
  // Counts received bodies, and a refused full form is among them. Tests that inject a fault count
  // requests with tolvo.count instead.
  int beats() { return static_cast<int>(tolvo.heartbeats().size()); }
  // The exit hook's call, awaited from the test thread.
  void closing() {
    auto done = boost::asio::co_spawn(io, tell_closing(state, options), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Rethrows anything the coroutine threw, so that a failure there shows up in the test.
    done.get();
  }
  // Moves the clock on in 2-second steps, each taken only once the loop has
  // finished its cycle and sleeps in its wait (never while a heartbeat is
  // on its way, whose own limit runs on the same clock).
  void tick(int seconds) {
    // An odd number of seconds is rounded up: 5 would move the clock by 6. The function returns
    // right after the last step without waiting for the cycle it wakes, so checks for a new
    // heartbeat have to poll.
    for (int t = 0; t < seconds; t += 2) {
      parked();
      clock.advance(std::chrono::seconds(2));
    }
  }
  // Until the loop sleeps in a wait it has not been moved out of yet.
  void parked() {
    // Both conditions are needed. The count rises before the sleep is registered, and a clock step
    // in between would be missed; a sleeper alone could be the wait already dealt with. Calling
    // this twice in a row needs something in between that wakes the loop, such as a clock step or
    // the change signal.
    ASSERT_TRUE(eventually([&] { return waits.load() > seen && clock.sleeper_count() > 0; }));
    seen = waits.load();
  }

  fakes::FakeTolvo tolvo{{.user_agent = service::user_agent()}};
  // Keeps run() going while no coroutine is pending, as before start().
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  std::shared_ptr<state::AppState> state;
  PresenceOptions options;
  std::atomic<int> waits{0};
  // The last wait the test has already used. Only the test thread touches it, while waits is
  // shared and therefore atomic.
  int seen = 0;
  boost::asio::cancellation_signal stop;
  std::optional<std::future<void>> loop;
  // Guards token, which both threads use.
  std::mutex m;
  std::optional<std::string> token = kToken;
};

TEST_F(PresenceLoopTest, FirstCycleSendsAtOnceThenOnlyWhenDue) {
  tolvo.set_heartbeat_reply(R"({"everyMs":20000})");
  start();
  ASSERT_TRUE(eventually([&] { return beats() == 1; }));
  // Nine steps reach 18 s, short of the 20 s interval; the next two pass it and end at 22 s.
  tick(18);
  EXPECT_EQ(beats(), 1) << "an unchanged record waits for the interval";
  tick(4);
  EXPECT_TRUE(eventually([&] { return beats() == 2; }));
}

// A failure leaves the interval as the last answer set it; the sent record
// counts as the last one anyway; the phones are read afresh only for an
// unchanged record that fell due.
TEST_F(PresenceLoopTest, FailureKeepsTheIntervalAndOnlyADueRecordReadsThePhones) {
  std::atomic<int> reads{0};
  state->hooks.with([&](state::StateHooks& h) {
    h.refresh_devices = [&](state::AppState&)
        -> boost::asio::awaitable<Result<std::vector<devices::ConnectedDevice>>> {
      ++reads;
      co_return std::vector<devices::ConnectedDevice>{};
    };
  });
  tolvo.set_heartbeat_reply(R"({"everyMs":20000})");
  start();
  ASSERT_TRUE(eventually([&] { return beats() == 1; }));
  EXPECT_EQ(reads.load(), 0) << "a new record is sent as built";
  // The fault applies to one request, so the attempt after it succeeds.
  tolvo.fault(fakes::FakeTolvo::kHeartbeat, fakes::HttpReply::with_status(503), 1);
  // At 20 s the unchanged record falls due: the phones are read once and the request fails. At 38
  // s nothing more has gone out, and at 40 s the next attempt succeeds, a full interval after the
  // failure.
  tick(20);
  ASSERT_TRUE(eventually([&] { return tolvo.count(fakes::FakeTolvo::kHeartbeat) == 2; }));
  EXPECT_EQ(reads.load(), 1);
  tick(18);
  EXPECT_EQ(tolvo.count(fakes::FakeTolvo::kHeartbeat), 2) << "not re-sent before the interval";
  tick(2);
  EXPECT_TRUE(eventually([&] { return beats() == 2; })) << "still 20 s after the failure";
}

// A running job's progress changes every second: one heartbeat per 10 s,
// each with the progress of that moment.
TEST_F(PresenceLoopTest, ChangingProgressIsSentEveryTenSeconds) {
  // The job has to exist before the loop starts, because the hook below updates it by its id.
  state->jobs.with([&](auto& jobs) {
    state::Job job;
    job.id = "J1";
    job.startedAt = clock.system_now();
    jobs.emplace(job.id, job);
  });
  float progress = 0;
  // This replaces the fixture's hook, so it has to count waits itself or parked() would time out.
  // Counting comes last, which means the new progress is stored by the time the test sees the
  // wait.
  options.waiting = [&] {
    // Runs in the loop's task, between its cycles.
    progress += 0.02f;
    state::set_job_progress(*state, "J1", progress);
    ++waits;
  };
  start();
  ASSERT_TRUE(eventually([&] { return beats() == 1; }));
  // Heartbeats go out at 0, 10, 20 and 30 s although the progress changes at every 2-second step.
  // The 8 s after that stay within the next gap.
  tick(30);
  ASSERT_TRUE(eventually([&] { return beats() == 4; }));
  tick(8);
  EXPECT_EQ(beats(), 4);
  std::vector<double> sent;
  for (const auto& body : tolvo.heartbeats()) sent.push_back(json::parse(body)["job"]["progress"]);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  // Being sorted would also hold for four equal values, so a real rise is checked as well.
  EXPECT_LT(sent.front(), sent.back());
}

TEST_F(PresenceLoopTest, WithoutALinkNothingIsSentUntilTheChangeSignal) {
  {
    std::lock_guard lock(m);
    token.reset();
  }
  const auto start_time = clock.steady_now();
  start();
  tick(6);
  EXPECT_EQ(tolvo.count(fakes::FakeTolvo::kHeartbeat), 0);
  {
    std::lock_guard lock(m);
    token = kToken;
  }
  // The loop must be asleep before the signal is raised, so that the signal, and not an ordinary
  // new cycle, is what makes it read the token again.
  parked();
  state->changed.raise();
  EXPECT_TRUE(eventually([&] { return beats() == 1; }));
  // The clock stands exactly where tick(6) left it, which proves that the signal ended the hold.
  EXPECT_EQ(clock.steady_now() - start_time, std::chrono::seconds(6)) << "before the 10 s hold";
}

// A phone's name is any bytes the phone gave: it goes out as U+FFFD, and the
// loop lives on to send the next change.
TEST_F(PresenceLoopTest, NamesThatAreNotUtf8GoOutReplacedAndTheLoopGoesOn) {
  // Neither 0xE9 before a space nor 0xFF is valid UTF-8, so each becomes its own replacement
  // character.
  state::enable_wifi_device(*state, "BAD-NAME", "Caf\xe9 \xff");
  start();
  ASSERT_TRUE(eventually([&] { return beats() == 1; }));
  EXPECT_EQ(json::parse(tolvo.heartbeats()[0])["devices"][0]["name"],
            "Caf\xEF\xBF\xBD \xEF\xBF\xBD");
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. Only the first is replaced,
  // and the "(" survives.
  state::enable_wifi_device(*state, "NEXT", "\xc3\x28");
  tick(10);
  ASSERT_TRUE(eventually([&] { return beats() == 2; }));
  EXPECT_EQ(json::parse(tolvo.heartbeats()[1])["devices"][1]["name"], "\xEF\xBF\xBD(");
}

TEST_F(PresenceLoopTest, NotFoundHoldsForFifteenMinutes) {
  tolvo.fault(fakes::FakeTolvo::kHeartbeat, fakes::HttpReply::with_status(404));
  start();
  ASSERT_TRUE(eventually([&] { return tolvo.count(fakes::FakeTolvo::kHeartbeat) == 1; }));
  // From here on the service would answer normally, so only the loop's own hold keeps it quiet.
  tolvo.clear_fault(fakes::FakeTolvo::kHeartbeat);
  state::enable_wifi_device(*state, "NEW-PHONE", "n");  // the record changes
  parked();
  // A changed record and the signal must not cut this hold short, unlike the wait without a link.
  // The loop also has to go back to sleep afterwards, since tick() waits for a new sleep. The hold
  // is 900 s: nothing is sent by 898, and a heartbeat follows by 902.
  state->changed.raise();
  tick(898);
  EXPECT_EQ(tolvo.count(fakes::FakeTolvo::kHeartbeat), 1);
  tick(4);
  EXPECT_TRUE(eventually([&] { return beats() == 1; }));
}

TEST_F(PresenceLoopTest, FullFormRefusedSwitchesToTheShortFormForAnHour) {
  log::Capture capture;
  tolvo.refuse_full_heartbeats(true);
  start();
  // No clock step is needed: the short form follows the refused full one at once, and both bodies
  // are recorded.
  ASSERT_TRUE(eventually([&] { return beats() == 2; }));
  const auto sent = tolvo.heartbeats();
  EXPECT_EQ(nlohmann::ordered_json::parse(sent[0]).begin().key(), "version");
  EXPECT_EQ(nlohmann::ordered_json::parse(sent[1]).begin().key(), "apple");
  // The next heartbeats stay short for the hour.
  tick(62);
  ASSERT_TRUE(eventually([&] { return beats() == 3; }));
  EXPECT_EQ(nlohmann::ordered_json::parse(tolvo.heartbeats()[2]).begin().key(), "apple");
  tick(3600);
  ASSERT_TRUE(eventually([&] { return beats() >= 4; }));
  // After the hour the full form is tried again (and refused again).
  bool full_again = false;
  for (const auto& b : tolvo.heartbeats())
    full_again = full_again || nlohmann::ordered_json::parse(b).begin().key() == "version";
  EXPECT_TRUE(full_again);
  // The token must stay out of the log, even across refusals and a change of form.
  for (const auto& l : capture.lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

// The loop is never started here, so the closing call has to build and send its record on its own.
TEST_F(PresenceLoopTest, ClosingHeartbeatIsTheOnlyOneWithClosing) {
  log::Capture capture;
  closing();
  ASSERT_EQ(beats(), 1);
  EXPECT_EQ(json::parse(tolvo.heartbeats()[0])["closing"], true);
  bool logged = false;
  for (const auto& l : capture.lines())
    logged = logged || l.find("told Tolvo Zovazedez is closing") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(PresenceLoopTest, ClosingGivesUpAfterTwoSeconds) {
  log::Capture capture;
  // The request reaches the service but gets no answer, so only the call's own time limit can end
  // it. The closing() helper would block here, as the clock has to move while the call is pending.
  tolvo.fault(fakes::FakeTolvo::kHeartbeat, fakes::HttpReply::stall());
  auto done = boost::asio::co_spawn(io, tell_closing(state, options), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return tolvo.count(fakes::FakeTolvo::kHeartbeat) == 1; }));
  // The limit must be registered as a sleeper before the clock moves, or the 2 s would pass
  // unnoticed.
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() > 0; }));
  clock.advance(std::chrono::seconds(2));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  bool logged = false;
  for (const auto& l : capture.lines())
    logged = logged || l.find("could not tell Tolvo Zovazedez is closing") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(PresenceLoopTest, ClosingGivesUpAfterTwoSecondsOnAKeyringThatDoesNotAnswer) {
  // The keyring waits on an unlock prompt nobody answers.
  auto prompt = std::make_shared<Signal>();
  // The coroutine shares ownership of the signal, so the signal lives as long as the function that
  // waits on it. The time limit has to cover reading the token as well as the request.
  options.load_token = [prompt]() -> asio::awaitable<std::optional<std::string>> {
    co_await prompt->wait();
    co_return std::nullopt;
  };
  log::Capture capture;
  auto done = boost::asio::co_spawn(io, tell_closing(state, options), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() > 0; }));
  clock.advance(std::chrono::seconds(2));
  // The outcome is stored before the prompt is released, so a call that did wait for the keyring
  // still counts as a failure. Raising the signal ahead of the assertion frees the waiting
  // coroutine in either case.
  const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  prompt->raise();
  ASSERT_TRUE(ended) << "the exit waited for the keyring";
  EXPECT_EQ(beats(), 0);
  bool logged = false;
  for (const auto& l : capture.lines())
    logged = logged || l.find("could not tell Tolvo Zovazedez is closing") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Having no link is a normal state and not a failure: no request is made, and neither the success
// nor the failure line is logged.
TEST_F(PresenceLoopTest, ClosingWithoutALinkIsSilent) {
  log::Capture capture;
  {
    std::lock_guard lock(m);
    token.reset();
  }
  closing();
  EXPECT_EQ(tolvo.count(fakes::FakeTolvo::kHeartbeat), 0);
  for (const auto& l : capture.lines()) EXPECT_EQ(l.find("closing"), std::string::npos) << l;
}

}  // namespace
}  // namespace zovazizor::network::presence_tests
