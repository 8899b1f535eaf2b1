// The trust flow against a simulated phone, told on a manual clock.
#include "devices/trust.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"
#include "devices/devices.hpp"
#include "devices/sim.hpp"
#include "state/jobs.hpp"
#include "state/sentences.hpp"

namespace zovazizor::devices {
namespace {

using namespace std::chrono_literals;
using fakes::FakeMux;
using fakes::FakePhone;
using testing::DevicesTest;
namespace sentence = state::sentence;

std::size_t mux_requests(const FakeMux& mux, std::string_view type) {
  std::size_t n = 0;
  for (const auto& r : mux.requests()) n += r.message_type == type;
  return n;
}

std::size_t count_lines(const log::Capture& capture, std::string_view part) {
  std::size_t n = 0;
  for (const auto& l : capture.lines()) n += l.find(part) != std::string::npos;
  return n;
}

class TrustTest : public DevicesTest {
 protected:
  // Runs the flow, moving the clock on by `step` only while it waits out a
  // pause (Pair's own retry, the pause between two tries): a sleeper due
  // within the longest pause. Every time limit of the flow is longer than
  // that and none nears its end while a pause runs, so however long the
  // phone takes to answer, the clock never moves under a request on its way.
  // `on_wait` sees each such moment before the clock moves.
  TrustOutcome trust(asio::awaitable<TrustOutcome> flow, const fakes::FakePhone&,
                     std::function<void()> on_wait = {}, std::chrono::seconds step = 1s,
                     int steps = 400) {
    return run_advancing(std::move(flow), step, steps, [&] {
      if (waits_on_timer) {
        if (!waits_on_timer()) return false;
      } else {
        if (hold_clock && hold_clock()) return false;
        bool pausing = false;
        for (auto left = step; left <= kTrustRetryPause && !pausing; left += step)
          pausing = clock.has_sleeper_for(left);
        if (!pausing) return false;
      }
      if (on_wait) on_wait();
      return true;
    });
  }
  MonoTime start = clock.steady_now();
  // When set and true, the clock stays where it is even during a pause (the
  // deadline is then within a pause of the clock).
  std::function<bool()> hold_clock;
  // When set, it alone says when the flow waits on a timer: the clock moves
  // then and only then, however long the machine takes between requests.
  std::function<bool()> waits_on_timer;
};

TEST_F(TrustTest, ARecordThePhoneStillAcceptsNeedsNoQuestion) {
  auto& sim = add_phone("00008030-0201");
  pair(sim);
  sim.set_devmode(true);
  auto outcome = trust(pair_device(sim.udid, clock), sim.phone);
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(sim.phone.pair_requests(), 0u);
  EXPECT_EQ(trust_prompt_of(sim.udid, clock), std::nullopt);
}

TEST_F(TrustTest, PendingThenAcceptedSavesTheRecord) {
  auto& sim = add_phone("00008030-0202");
  sim.phone.script_trust({FakePhone::TrustAnswer::Pending, FakePhone::TrustAnswer::Pending,
                          FakePhone::TrustAnswer::Accept});
  auto outcome = trust(pair_device(sim.udid, clock), sim.phone);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(sim.phone.pair_requests(), 3u);
  // Accepted: the prompt is gone and the multiplexer keeps the record, for this udid.
  EXPECT_EQ(trust_prompt_of(sim.udid, clock), std::nullopt);
  const auto stored = mux->pair_record(sim.udid);
  ASSERT_TRUE(stored.has_value());
  auto record = device::pairing_file_from_bytes(*stored);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->udid, sim.udid);
  EXPECT_TRUE(sim.phone.trusts(record->host_id));
  // The HostID is an upper-case hyphenated version-4 UUID.
  EXPECT_THAT(record->host_id,
              ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                      "[0-9A-F]{12}"));
  // The refresh sees it trusted.
  auto list = refresh();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0].trust, "yes");
}

TEST_F(TrustTest, DeniedSetsDeniedAndFailsWithItsSentence) {
  auto& sim = add_phone("00008030-0203");
  sim.phone.script_trust({FakePhone::TrustAnswer::Deny});
  auto outcome = trust(pair_device(sim.udid, clock), sim.phone);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), sentence::kTrustDenied);
  EXPECT_EQ(trust_prompt_of(sim.udid, clock), TrustPrompt::Denied);
  EXPECT_FALSE(mux->pair_record(sim.udid).has_value());
}

TEST_F(TrustTest, APhoneLockedUntilSecond170IsAskedAgainEveryTwoSeconds) {
  auto& sim = add_phone("00008030-0204");
  sim.phone.lock_until(clock, start + 170s);
  auto outcome = trust(pair_device(sim.udid, clock), sim.phone);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // One request at 0 s, then about one after each 2 s pause until 170 s.
  EXPECT_GE(sim.phone.pair_requests(), 75u);
  EXPECT_LE(sim.phone.pair_requests(), 86u);
  EXPECT_GE(clock.steady_now() - start, 170s);
  EXPECT_EQ(trust_prompt_of(sim.udid, clock), std::nullopt);
}

TEST_F(TrustTest, APhoneLockedPastTheDeadlineGivesTheLockedSentence) {
  auto& sim = add_phone("00008030-0205");
  sim.phone.lock_until(clock, start + 1000s);
  // Time stands still while a Trust request waits for the phone's answer.
  hold_clock = [&] { return trust_prompt_of(sim.udid, clock) == TrustPrompt::Asking; };
  auto outcome = trust(pair_device(sim.udid, clock), sim.phone);
  ASSERT_FALSE(outcome.has_value());
  // The last answer came before the deadline and the pause ended after it.
  EXPECT_EQ(outcome.error(), sentence::kTrustTookTooLong);
  EXPECT_EQ(trust_prompt_of(sim.udid, clock), TrustPrompt::LockedBeforeTrust);
}

TEST_F(TrustTest, AnUnansweredQuestionTimesOutAndKeepsAsking) {
  auto& sim = add_phone("00008030-0206");
  sim.phone.set_trust_pending(true);
  // The question went out at second 0; its word shows until second 180.
  // Time moves only while the question is out and Pair waits out its pause
  // between two requests (a second sleeper beside the deadline), never while
  // a request is on its way.
  waits_on_timer = [&] {
    return trust_prompt_of(sim.udid, clock).has_value() && clock.sleeper_count() >= 2;
  };
  std::optional<TrustPrompt> at_179;
  auto outcome = trust(pair_device(sim.udid, clock), sim.phone, [&] {
    if (clock.steady_now() - start == 179s) at_179 = trust_prompt_of(sim.udid, clock);
  });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), sentence::kTrustTookTooLong);
  EXPECT_EQ(at_179, TrustPrompt::Asking);
  EXPECT_EQ(clock.steady_now() - start, 180s);
  // Pair itself repeated the request once a second: at second 0 and after
  // each pause (the last one may still go out as the deadline comes).
  EXPECT_GE(sim.phone.pair_requests(), 180u);
  EXPECT_LE(sim.phone.pair_requests(), 181u);
  EXPECT_EQ(trust_prompt_of(sim.udid, clock), std::nullopt);
}

TEST_F(TrustTest, ARefusedRecordIsDeletedAndAskedForAgain) {
  auto& sim = add_phone("00008030-0207");
  pair(sim);
  sim.phone.forget_hosts();
  // Right after the deletion the phone is missing from one list.
  mux->hide_after_delete(sim.udid);
  state->jobs.with([](auto& jobs) { jobs["job-1"] = state::Job{.id = "job-1"}; });
  log::Capture capture;
  ConnectedDevice device;
  device.udid = sim.udid;
  device.connection = "usb";
  auto outcome = trust(pair_for_install(*state, "job-1", device), sim.phone);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(count_lines(capture, "deleting it and asking for Trust again"), 1u);
  ASSERT_EQ(mux_requests(*mux, "DeletePairRecord"), 1u);
  for (const auto& r : mux->requests()) {
    if (r.message_type != "DeletePairRecord") continue;
    EXPECT_EQ(r.body.size(), 2u);
    EXPECT_EQ(*r.body.get_string("PairRecordID"), sim.udid);
  }
  EXPECT_EQ(sim.phone.pair_requests(), 1u);
  EXPECT_EQ(state->jobs.with([](auto& jobs) { return jobs["job-1"].message; }),
            sentence::kPhoneForgotComputer);
  EXPECT_TRUE(mux->violations().empty());
}

TEST_F(TrustTest, ARecordCheckThatCannotRunIsNotTrust) {
  // The phone cannot be found for the check.
  auto& gone = add_phone("00008030-0209");
  pair(gone);
  mux->remove_after_next_list(gone.device_id);
  // read_pair_record does not list; the check's lookup is the first list.
  mux->remove_phone(gone.device_id);
  auto missing = run(pair_device(gone.udid, clock));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), sentence::kPhoneDisconnected);

  // The phone does not answer the check within 8 s.
  auto& silent = add_phone("00008030-0210");
  pair(silent);
  silent.phone.set_silent(true);
  auto slow = run_advancing(pair_device(silent.udid, clock), 8s, 1,
                            [&] { return !silent.phone.requests().empty(); });
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(), sentence::kPhoneTooSlow);
  EXPECT_EQ(silent.phone.pair_requests(), 0u);
}

TEST_F(TrustTest, ASaveTheMultiplexerRefusesGivesTheSaveSentence) {
  auto& sim = add_phone("00008030-0211");
  mux->script_reply_for("SavePairRecord", plist::Dict{{"MessageType", plist::Value("Result")},
                                                      {"Number", plist::Value(std::int64_t{1})}});
  auto outcome = trust(pair_device(sim.udid, clock), sim.phone);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), sentence::kTrustNotSaved);
  // The phone trusts this computer all the same.
  EXPECT_EQ(sim.phone.pair_requests(), 1u);
}

TEST_F(TrustTest, APhoneOverTheNetworkIsJudgedByItsRecord) {
  struct Case {
    bool trusted, lost;
    std::optional<std::string_view> failure;
  };
  const Case cases[] = {
      {true, false, std::nullopt},
      {false, true, sentence::kPhoneForgotComputer},
      {false, false, sentence::kPlugInOnce},
  };
  for (const auto& c : cases) {
    ConnectedDevice d;
    d.udid = "net";
    d.connection = "network";
    d.trusted = c.trusted;
    d.trustLost = c.lost;
    auto outcome = run(pair_for_install(*state, "job", d));
    if (c.failure) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), *c.failure);
    } else {
      EXPECT_TRUE(outcome.has_value());
    }
  }
  EXPECT_TRUE(mux->requests().empty());
}

}  // namespace
}  // namespace zovazizor::devices
