/*
 * Drives read_phones, cached_phones and same_id against a fake device reader and a clock the tests
 * move by hand. Each test queues the reader's answers in order, starts one or more calls on the
 * io_context, moves the clock and looks at the returned list, the number of reads and the change
 * signal. Nothing waits in real time: a call gets ahead only when the context is drained, so every
 * clock step and every release of a held answer needs a drain after it. Later tests follow a read
 * on to the wireless entries it stamps and saves.
 */
#include "state/phones.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "fake_device_reader.hpp"
#include "state_fixture.hpp"

namespace zovazizor::state {
namespace {

using namespace std::chrono_literals;
using test_support::FakeDeviceReader;
using test_support::phone;
using Devices = FakeDeviceReader::Devices;

class PhonesTest : public StateTest {
 protected:
  // The reader is built on the loaded state and the fixture's clock, so both must exist first.
  PhonesTest() : state(load()), reader(*state, clock) {}

  // A read_phones call running on the test's io_context.
  struct Call {
    // Empty until the coroutine finishes, which is how a test tells a waiting call from one that
    // returned an empty list.
    std::optional<PhoneList> result;
  };
  // Starts a call and runs it as far as it gets without the clock moving. The coroutine shares
  // ownership of the Call, so its result has somewhere to go even if the test lets go of it.
  std::shared_ptr<Call> start() {
    auto call = std::make_shared<Call>();
    boost::asio::co_spawn(
        io,
        [this, call]() -> boost::asio::awaitable<void> {
          call->result = co_await read_phones(*state);
        },
        boost::asio::detached);
    drain();
    return call;
  }
  // For calls that must finish at once, from the cache or from an answer that is ready. If one
  // does not, the expectation fails and an empty list stands in, so no empty optional is
  // dereferenced.
  PhoneList read() {
    auto call = start();
    EXPECT_TRUE(call->result) << "read_phones did not finish without waiting";
    return call->result.value_or(PhoneList{});
  }
  void drain() {
    // An io_context that has run out of work stays stopped, and poll() would then return without
    // running anything; restart() clears that before each round.
    io.restart();
    io.poll();
  }
  void advance(Clock::Duration d) {
    clock.advance(d);
    drain();
  }

  // Declared before the reader, because members are built in this order and the reader's
  // constructor takes *state.
  std::shared_ptr<AppState> state;
  FakeDeviceReader reader;
};

TEST_F(PhonesTest, SameIdIgnoresHyphensAndAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // An empty first id matches nothing, not even another empty one, while "-" against "" does match
  // because both normalise to empty text.
  const Case cases[] = {
      {"00008110-001A2B3C4D5E801E", "00008110001a2b3c4d5e801e", true},
      {"abc-def", "ABCDEF", true},
      {"--a-", "A", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"", "", false},
      {"", "abc", false},
      {"-", "", true},                  // not empty before the hyphen is dropped
      {"\xC3\xA9", "\xC3\x89", false},  // é and É: not an ASCII letter
  };
  for (const auto& c : cases) EXPECT_EQ(same_id(c.a, c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_EQ(normalize_id("-a-b--c-"), "abc");
}

TEST_F(PhonesTest, ReusesAListYoungerThanTwoSecondsAndReadsAgainAtTwo) {
  reader.then(Devices{phone("A")});
  reader.then(Devices{phone("B")});
  EXPECT_EQ(read().devices, Devices{phone("A")});
  // The list is 1900 ms old here and is reused; the next 100 ms bring it to exactly 2000 ms, which
  // already counts as too old.
  advance(1900ms);
  EXPECT_EQ(read().devices, Devices{phone("A")});
  EXPECT_EQ(reader.reads(), 1);
  advance(100ms);
  EXPECT_EQ(read().devices, Devices{phone("B")});
  EXPECT_EQ(reader.reads(), 2);
}

TEST_F(PhonesTest, TwoCallersAtOnceShareOneRead) {
  // Only one answer is queued and it is held back, so the second caller has to join the first
  // one's read.
  reader.then(FakeDeviceReader::Held{{phone("A")}});
  auto first = start();
  auto second = start();
  EXPECT_FALSE(first->result);
  EXPECT_FALSE(second->result);
  reader.release();
  drain();
  ASSERT_TRUE(first->result);
  ASSERT_TRUE(second->result);
  EXPECT_EQ(first->result->devices, Devices{phone("A")});
  EXPECT_EQ(second->result->devices, Devices{phone("A")});
  EXPECT_EQ(reader.reads(), 1);
}

TEST_F(PhonesTest, ABusyReaderHandsOutTheOldListWhateverItsAge) {
  reader.then(Devices{phone("A")});
  reader.then(FakeDeviceReader::Held{{phone("B")}});
  // Puts A in the cache. That is the difference from the test above: with a list to hand out, the
  // second caller need not wait for the slow read, even when the list is an hour old.
  read();
  advance(1h);
  auto slow = start();
  EXPECT_FALSE(slow->result);
  EXPECT_EQ(read().devices, Devices{phone("A")});
  reader.release();
  drain();
  EXPECT_EQ(slow->result->devices, Devices{phone("B")});
}

TEST_F(PhonesTest, AHungDeviceLayerReleasesBothWaitersAtThirtySeconds) {
  log::Capture log;
  reader.then(FakeDeviceReader::Never{});
  auto first = start();
  auto second = start();
  advance(29999ms);
  EXPECT_FALSE(first->result);
  EXPECT_FALSE(second->result);
  advance(1ms);
  ASSERT_TRUE(first->result);
  ASSERT_TRUE(second->result);
  EXPECT_EQ(*first->result, PhoneList{});
  EXPECT_EQ(*second->result, PhoneList{});
  // Both callers waited on one read, so one cancellation ends it, and one warning is logged for
  // the pair.
  EXPECT_EQ(reader.cancelled(), 1);
  int warnings = 0;
  for (const auto& line : log.lines())
    if (line.find("WARN") != std::string::npos &&
        line.find("reading the phone list ran out of time") != std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 1);
  // The empty list was cached: the next 2 seconds read nothing.
  EXPECT_EQ(read(), PhoneList{});
  EXPECT_EQ(reader.reads(), 1);
}

TEST_F(PhonesTest, ATimedOutReadKeepsTheOldListAndRaisesNoChange) {
  reader.then(Devices{phone("A")});
  reader.then(FakeDeviceReader::Never{});
  read();
  // Takes the change raised by the first read, so that the check after the timeout sees only what
  // the timeout did.
  ASSERT_TRUE(state->changed.try_consume());
  // Timeline: A is read at 0 s and is stale at 5 s, the hung read runs from 5 s to 35 s, and the
  // last read at 36 s finds a list cached one second ago. That makes two reads in all.
  advance(5s);
  auto call = start();
  advance(30s);
  ASSERT_TRUE(call->result);
  EXPECT_EQ(call->result->devices, Devices{phone("A")});
  EXPECT_FALSE(state->changed.try_consume());
  // Cached anew at the end of the bound.
  advance(1s);
  EXPECT_EQ(read().devices, Devices{phone("A")});
  EXPECT_EQ(reader.reads(), 2);
}

// Unlike a timeout, a failure replaces the old list. Losing the driver and getting it back each
// raise a change.
TEST_F(PhonesTest, AFailedReadGivesAnEmptyListWithTheDriverFlagDownAndIsCached) {
  reader.then(Devices{phone("A")});
  reader.then(FakeDeviceReader::Fail{"the multiplexer is gone"});
  reader.then(Devices{phone("A")});
  EXPECT_TRUE(read().usbDriverOk);
  ASSERT_TRUE(state->changed.try_consume());
  advance(2s);
  const PhoneList failed = read();
  EXPECT_TRUE(failed.devices.empty());
  EXPECT_FALSE(failed.usbDriverOk);
  EXPECT_TRUE(state->changed.try_consume());
  EXPECT_EQ(cached_phones(*state, kAnyAge), failed);
  advance(2s);
  EXPECT_TRUE(read().usbDriverOk);
  EXPECT_TRUE(state->changed.try_consume());
}

TEST_F(PhonesTest, TheSameListReadTwiceRaisesNoChange) {
  reader.then(Devices{phone("A"), phone("B")});
  reader.then(Devices{phone("A"), phone("B")});
  auto renamed = phone("B");
  renamed.wifiUpdates = true;  // every field counts
  reader.then(Devices{phone("A"), renamed});
  read();
  EXPECT_TRUE(state->changed.try_consume());
  advance(2s);
  read();
  EXPECT_FALSE(state->changed.try_consume());
  advance(2s);
  read();
  EXPECT_TRUE(state->changed.try_consume());
}

TEST_F(PhonesTest, AnEmptyFirstListStillCountsAsAChange) {
  reader.then(Devices{});
  read();
  EXPECT_TRUE(state->changed.try_consume());
}

TEST_F(PhonesTest, WhileTheRouteIsPendingTheListIsEmptyAndNothingIsRead) {
  bool pending = true;
  state->hooks.with([&](StateHooks& h) { h.mux_route_pending = [&] { return pending; }; });
  reader.then(Devices{phone("A")});
  EXPECT_EQ(read(), PhoneList{});
  EXPECT_EQ(reader.reads(), 0);
  // The empty answer is not cached, so the first call after the route settles reads at once, with
  // no two seconds to sit out.
  EXPECT_FALSE(cached_phones(*state, kAnyAge));
  pending = false;
  EXPECT_EQ(read().devices, Devices{phone("A")});
}

TEST_F(PhonesTest, WithoutADeviceReaderTheReadFails) {
  state->hooks.with([](StateHooks& h) { h.refresh_devices = nullptr; });
  EXPECT_FALSE(read().usbDriverOk);
}

TEST_F(PhonesTest, CachedPhonesHonoursTheMaximumAgeStrictly) {
  EXPECT_FALSE(cached_phones(*state, kAnyAge));
  reader.then(Devices{phone("A")});
  read();
  advance(10s);
  // At an age of exactly 10 s a limit of 10 s refuses the list; one millisecond more lets it
  // through.
  EXPECT_FALSE(cached_phones(*state, 10s));
  EXPECT_TRUE(cached_phones(*state, 10001ms));
  EXPECT_TRUE(cached_phones(*state, kAnyAge));
}

TEST_F(PhonesTest, ATrustedPhoneGetsItsSetUpStampOnceDeveloperModeIsOn) {
  auto waiting = phone("00008110-AAAA", "Anna's iPhone");
  // An unset value means developer mode is not known to be on, so this phone has to wait for its
  // stamp.
  waiting.developerModeEnabled.reset();
  auto ready = waiting;
  ready.developerModeEnabled = true;
  auto old = phone("OLD", "Old phone");
  // A phone that does not require developer mode is stamped although its value is unset.
  old.developerModeRequired = false;
  old.developerModeEnabled.reset();
  reader.then(Devices{waiting, phone("UNTRUSTED", "x", false)});
  reader.then(Devices{ready, old});
  reader.then(Devices{ready, old});

  read();
  EXPECT_TRUE(state->wireless.get().devices.empty());

  advance(2s);
  // Taken after the clock moved and before the read, so it is the very time the read will stamp.
  const UtcTime first_stamp = clock.system_now();
  read();
  auto w = state->wireless.get();
  ASSERT_EQ(w.devices.size(), 2u);
  EXPECT_EQ(w.devices[0].udid, "00008110-AAAA");
  EXPECT_EQ(w.devices[0].name, "Anna's iPhone");
  EXPECT_EQ(w.devices[0].setUpAt, first_stamp);
  EXPECT_EQ(w.devices[1].udid, "OLD");
  // Saved to the file as well.
  EXPECT_NE(zovazizor::testing::slurp(dir / "wireless.json").find("\"setUpAt\": \""),
            std::string::npos);

  // Past the two seconds, so this is a real third read, and it must leave the first stamp alone.
  advance(2s);
  read();
  EXPECT_EQ(state->wireless.get().devices[0].setUpAt, first_stamp);
}

TEST_F(PhonesTest, AnExistingWifiEntryKeepsItsNameWhenThePhoneHasNone) {
  // The entry is there before any read, without a stamp; the read adds the stamp but does not put
  // the phone's empty name over the stored one.
  change_wireless(*state, [](Wireless& w) { w.find_or_add("A", "Kept name"); });
  reader.then(Devices{phone("A", "")});
  read();
  auto w = state->wireless.get();
  ASSERT_EQ(w.devices.size(), 1u);
  EXPECT_EQ(w.devices[0].name, "Kept name");
  EXPECT_TRUE(w.devices[0].setUpAt);
}

}  // namespace
}  // namespace zovazizor::state
