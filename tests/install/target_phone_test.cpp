// Choosing the target phone from a fresh phone list, with the phones on the
// Wi-Fi as the fallback, under the FindPhone limit.
#include "install/target_phone.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"

namespace zovazizor::install {
namespace {

using namespace std::chrono_literals;
using devices::ConnectedDevice;
namespace sentence = state::sentence;

// Runs find_target_iphone against a made-up phone list and a made-up Wi-Fi reach, and checks which
// phone or which sentence comes back. The two services answer from the fixture's fields, which a
// test sets before it calls find(), and they note their calls in `reads` and `reached`. wifi_on()
// puts phones into the state's wireless records, where the fallback looks. find() runs the
// coroutine and moves the manual clock along, so a 90-second limit passes without real waiting.
ConnectedDevice phone(std::string udid, std::string connection = "usb") {
  ConnectedDevice d;
  d.udid = std::move(udid);
  d.name = "iPhone " + d.udid;
  d.connection = std::move(connection);
  return d;
}

class TargetPhoneTest : public ::testing::Test {
 protected:
  TargetPhoneTest() : state(state::load_state(dir.path(), io.get_executor(), secrets, clock)) {
    services.refresh_devices =
        [this](state::AppState&) -> asio::awaitable<Result<std::vector<ConnectedDevice>>> {
      ++reads;
      // Without a delay the clock isn't touched at all, which lets a test check that an answer
      // took no time.
      if (list_delay > 0s) co_await clock.sleep_for(list_delay);
      if (!listed) co_return fail_msg("the multiplexer did not answer");
      co_return *listed;
    };
    services.reach_phone_over_wifi =
        [this](StatePtr, std::string udid) -> asio::awaitable<SentenceResult<ConnectedDevice>> {
      // Noted before the delay and the failure, so an attempt that hangs or fails counts as well.
      reached.push_back(udid);
      if (reach_delay > 0s) co_await clock.sleep_for(reach_delay);
      if (reach_failure) co_return std::unexpected(*reach_failure);
      co_return phone(udid, "network");
    };
  }

  // Adds to the records without clearing them, so a test that loops over rows has to empty the
  // list first.
  void wifi_on(std::vector<std::string> udids) {
    state->wireless.with([&](state::Wireless& w) {
      for (auto& u : udids)
        w.devices.push_back({.udid = u, .name = "", .wifiEnabledAt = clock.system_now()});
    });
  }

  SentenceResult<ConnectedDevice> find(std::optional<std::string> udid) {
    std::optional<SentenceResult<ConnectedDevice>> out;
    io.restart();
    asio::co_spawn(io, find_target_iphone(services, state, std::move(udid), 90s),
                   [&](std::exception_ptr e, SentenceResult<ConnectedDevice> r) {
                     // Thrown inside a handler, the exception leaves through io.poll() and reaches
                     // the test.
                     if (e) std::rethrow_exception(e);
                     out = std::move(r);
                   });
    // Time moves only when no handler was ready and something is sleeping, and then by one second.
    // Ready work therefore finishes before the next timer fires, and a limit of 90 s ends at 90 s
    // on the clock. The bound of 10,000 rounds turns a coroutine that never answers into a failed
    // test instead of a hang.
    for (int i = 0; i < 10'000 && !out; ++i) {
      // An io_context that has run out of work counts as stopped, and poll() would then run
      // nothing until it is restarted.
      io.restart();
      if (io.poll() == 0 && clock.sleeper_count() > 0) clock.advance(1s);
    }
    if (!out) ADD_FAILURE() << "no answer";
    return out.value_or(std::unexpected(std::string("no answer")));
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  ManualClock clock;
  std::shared_ptr<state::AppState> state;
  InstallServices services;

  // An empty list means that no phone is connected; no value at all means that the list couldn't
  // be read.
  std::optional<std::vector<ConnectedDevice>> listed = std::vector<ConnectedDevice>{};
  std::optional<std::string> reach_failure;
  std::chrono::seconds list_delay{0};
  std::chrono::seconds reach_delay{0};
  int reads = 0;
  std::vector<std::string> reached;
};

TEST_F(TargetPhoneTest, TheNamedPhoneOrTheOnlyOne) {
  struct Row {
    std::string what;
    std::vector<ConnectedDevice> list;
    std::vector<std::string> wifi;
    std::optional<std::string> target;
    std::string answer;  // a udid, or a sentence
    std::vector<std::string> reached;
  };
  const std::string a = "00008110-000A", b = "00008110-000B";
  // A udid has to match exactly: "00008110000a" is `a` in lower case without its dash, and it
  // doesn't find the listed phone. A listed phone also goes before one on the Wi-Fi: with `a`
  // listed and `b` on the Wi-Fi, the answer is `a` and nothing is reached. Two phones on the Wi-Fi
  // give kNoPhone, while two listed ones give kSeveralPhones.
  const Row rows[] = {
      {"named among two", {phone(a), phone(b)}, {}, b, b, {}},
      {"the first of a udid listed twice", {phone(a, "network"), phone(a)}, {}, a, a, {}},
      {"named, other spelling, not on the Wi-Fi",
       {phone(a)},
       {},
       "00008110000a",
       std::string(sentence::kPhoneNotConnected),
       {}},
      {"named, other spelling, on the Wi-Fi list in that spelling",
       {phone(a)},
       {"00008110000a"},
       "00008110000a",
       "00008110000a",
       {"00008110000a"}},
      {"named, only on the Wi-Fi", {}, {b}, b, b, {b}},
      {"none named, one phone", {phone(a, "network")}, {b}, std::nullopt, a, {}},
      {"none named, two phones",
       {phone(a), phone(b)},
       {},
       std::nullopt,
       std::string(sentence::kSeveralPhones),
       {}},
      {"none named, none listed, one on the Wi-Fi", {}, {b}, std::nullopt, b, {b}},
      {"none named, none listed, two on the Wi-Fi",
       {},
       {a, b},
       std::nullopt,
       std::string(sentence::kNoPhone),
       {}},
      {"none named, none at all", {}, {}, std::nullopt, std::string(sentence::kNoPhone), {}},
  };
  for (const auto& row : rows) {
    // The rows share one state, so phones left from the row before would change the choice.
    state->wireless.with([](state::Wireless& w) { w.devices.clear(); });
    wifi_on(row.wifi);
    listed = row.list;
    reached.clear();
    auto got = find(row.target);
    const std::string answer = got ? got->udid : got.error();
    EXPECT_EQ(answer, row.answer) << row.what;
    EXPECT_EQ(reached, row.reached) << row.what;
  }
}

TEST_F(TargetPhoneTest, ReadsAFreshListEveryTime) {
  listed = std::vector<ConnectedDevice>{phone("A")};
  ASSERT_TRUE(find(std::nullopt));
  ASSERT_TRUE(find(std::nullopt));
  // Two searches on the same state make two reads: the second doesn't reuse the first one's list.
  EXPECT_EQ(reads, 2);
}

// A phone set up for the Wi-Fi needs no multiplexer: an unreadable list
// still tries it the way an empty list would; only where no such phone
// applies is the answer the multiplexer's sentence (and not a time-out).
TEST_F(TargetPhoneTest, AnUnreadableListStillTriesTheWifiPhone) {
  struct Row {
    std::string what;
    std::vector<std::string> wifi;
    std::optional<std::string> target;
    std::optional<std::string> reach_fails;
    std::string answer;  // a udid, or a sentence
    std::vector<std::string> reached;
  };
  const std::string unreachable(sentence::kMuxUnreachable);
  const std::string not_here = "Zovazedez can't find your iPhone on this Wi-Fi";
  // Once a reach was tried, its own sentence is the answer, not the multiplexer's. A named phone
  // is never swapped for another: with "A" on the Wi-Fi and "B" asked for, nothing is reached.
  const Row rows[] = {
      {"named, on the Wi-Fi", {"A"}, "A", {}, "A", {"A"}},
      {"none named, one on the Wi-Fi", {"A"}, std::nullopt, {}, "A", {"A"}},
      {"named, on the Wi-Fi, not found there", {"A"}, "A", not_here, not_here, {"A"}},
      {"named, not on the Wi-Fi", {"A"}, "B", {}, unreachable, {}},
      {"none named, two on the Wi-Fi", {"A", "B"}, std::nullopt, {}, unreachable, {}},
      {"none named, none on the Wi-Fi", {}, std::nullopt, {}, unreachable, {}},
  };
  listed.reset();
  for (const auto& row : rows) {
    state->wireless.with([](state::Wireless& w) { w.devices.clear(); });
    wifi_on(row.wifi);
    // Set for each row, which also clears the failure of the row before.
    reach_failure = row.reach_fails;
    reached.clear();
    const auto start = clock.steady_now();
    auto got = find(row.target);
    EXPECT_EQ(got ? got->udid : got.error(), row.answer) << row.what;
    EXPECT_EQ(reached, row.reached) << row.what;
    // The clock stands still, so no answer came from waiting for the limit, which would have moved
    // it by 90 s.
    EXPECT_EQ(clock.steady_now(), start) << row.what;
  }
}

TEST_F(TargetPhoneTest, AWifiReachFailureGivesItsSentence) {
  // The phone list stays empty, as the fixture sets it, so the only way left is the one phone on
  // the Wi-Fi.
  wifi_on({"A"});
  reach_failure = "Zovazedez can't find your iPhone on this Wi-Fi";
  auto got = find(std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), *reach_failure);
}

TEST_F(TargetPhoneTest, AReachThatHangsRunsOutOfTheFindPhoneStep) {
  log::Capture logs;
  wifi_on({"A"});
  list_delay = 30s;
  reach_delay = 61s;  // 30 + 61 > 90: the limit covers the whole choice
  const auto start = clock.steady_now();
  auto got = find("A");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), sentence::kFindPhoneTookTooLong);
  // Neither delay passes 90 s alone. A limit counted afresh for the reach would let it finish at
  // 91 s with a phone.
  EXPECT_EQ(clock.steady_now() - start, 90s);
  bool logged = false;
  for (const auto& line : logs.lines())
    logged |= line.ends_with("install step FindPhone ran out of time after 90 s");
  EXPECT_TRUE(logged);
}

TEST_F(TargetPhoneTest, WithoutItsOwnReaderTheStatesReaderIsUsed) {
  // With no reader among the services, the list comes from the hook in the state.
  services.refresh_devices = nullptr;
  state->hooks.with([](state::StateHooks& h) {
    h.refresh_devices =
        [](state::AppState&) -> asio::awaitable<Result<std::vector<ConnectedDevice>>> {
      co_return std::vector<ConnectedDevice>{phone("from-the-state")};
    };
  });
  auto got = find(std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->udid, "from-the-state");

  // With neither reader there is no list, and no phone is on the Wi-Fi, so the answer is the one
  // for an unreadable list.
  state->hooks.with([](state::StateHooks& h) { h.refresh_devices = nullptr; });
  got = find(std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), sentence::kMuxUnreachable);
}

}  // namespace
}  // namespace zovazizor::install
