// The Developer Mode reveal over refreshes, and phones taken to be restarting.
#include "devices/devmode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "devices/devices.hpp"
#include "devices/sim.hpp"

namespace zovazizor::devices::devmode_tests {
namespace {

using namespace std::chrono_literals;
using testing::DevicesTest;

// Joins udid and name as "udid/name", so one string comparison checks both. The list is collected
// anew on each call, so the answer follows the test's manual clock.
std::vector<std::string> restarting_udids(state::AppState& state) {
  std::vector<std::string> out;
  for (const auto& r : devices::collect_restarting_devices(state))
    out.push_back(r.udid + "/" + r.name);
  return out;
}

// Counts matching lines, not occurrences: each comparison adds 0 or 1, so a line holding the text
// twice still counts once.
std::size_t count_lines(const log::Capture& capture, std::string_view part) {
  std::size_t n = 0;
  for (const auto& l : capture.lines()) n += l.find(part) != std::string::npos;
  return n;
}

TEST_F(DevicesTest, APhoneWithDeveloperModeOffIsAskedOncePerStayOnTheCable) {
  auto& sim = add_phone("00008030-0101");
  pair(sim);
  sim.set_devmode(false);

  log::Capture capture;
  for (int pass = 0; pass < 3; ++pass) {
    auto list = refresh();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    // The flag has to hold on all three passes although one request is sent, so passes 1 and 2
    // must take it from what pass 0 remembered.
    EXPECT_TRUE((*list)[0].developerModeRevealed) << pass;
    EXPECT_EQ((*list)[0].developerModeState, "off");
  }
  EXPECT_EQ(sim.amfi.reveals(), 1u);
  EXPECT_EQ(count_lines(capture, "asked the iPhone to show its Developer Mode switch"), 1u);
  EXPECT_TRUE(restarting_udids(*state).empty());

  // Unplugged after the confirmed request: restarting, under 150 s.
  mux->remove_phone(sim.device_id);
  // The phone becomes restarting in the refresh that finds it missing. The clock has not moved
  // since, so the 149 s and 1 s steps below land exactly on 150 s, where the entry is already
  // gone.
  auto gone = refresh();
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->empty());
  EXPECT_THAT(restarting_udids(*state), ::testing::ElementsAre(sim.udid + "/iPhone"));
  clock.advance(149s);
  EXPECT_EQ(restarting_udids(*state).size(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(restarting_udids(*state).empty());

  // Back on the cable, still off: a new stay, so it is asked again.
  mux->add_phone({.udid = sim.udid, .device_id = sim.device_id});
  // The phone returns with the same udid and device id. What makes this a new stay is the refresh
  // above that saw it absent.
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(sim.amfi.reveals(), 2u);
}

TEST_F(DevicesTest, ARestartingPhoneBackOnTheCableLeavesTheList) {
  auto& sim = add_phone("00008030-0102");
  pair(sim);
  sim.set_devmode(false);
  ASSERT_TRUE(refresh().has_value());
  mux->remove_phone(sim.device_id);
  // This refresh without the phone is needed: it puts the phone on the restarting list that the
  // rest of the test empties.
  ASSERT_TRUE(refresh().has_value());
  ASSERT_EQ(restarting_udids(*state).size(), 1u);
  // 60 s is well inside the 150 s limit, so the empty list at the end comes from the phone's
  // return and not from expiry.
  clock.advance(60s);
  sim.set_devmode(true);
  mux->add_phone({.udid = sim.udid, .device_id = sim.device_id});
  auto back = refresh();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[0].developerModeState, "on");
  // The flag belongs to the stay: the request confirmed before the unplugging does not carry over
  // to a phone that comes back with the mode on.
  EXPECT_FALSE((*back)[0].developerModeRevealed);
  EXPECT_TRUE(restarting_udids(*state).empty());
  EXPECT_EQ(sim.amfi.reveals(), 1u);
}

// Each phone misses a different condition: 15.8 predates Developer Mode, which came with iOS 16,
// one has no mode set, one has it on, one is not paired, and "x17.2" is no proper version number.
TEST_F(DevicesTest, PhonesThatMustNotBeAskedAreNot) {
  auto& old = add_phone("00008030-0103", "15.8");
  auto& unknown = add_phone("00008030-0104", "17.2");
  auto& on = add_phone("00008030-0105", "17.2");
  auto& unpaired = add_phone("00008030-0106", "17.2");
  auto& odd_version = add_phone("00008030-0107", "x17.2");
  // The unpaired phone is left out on purpose. It is otherwise a 17.2 phone with the mode off, so
  // the missing pairing is what must hold the request back.
  for (auto* p : {&old, &unknown, &on, &odd_version}) pair(*p);
  old.set_devmode(false);
  on.set_devmode(true);
  unpaired.set_devmode(false);
  odd_version.set_devmode(false);
  auto list = refresh();
  ASSERT_TRUE(list.has_value());
  for (auto* p : {&old, &unknown, &on, &unpaired, &odd_version}) {
    EXPECT_EQ(p->amfi.reveals(), 0u) << p->udid;
  }
  for (const auto& d : *list) EXPECT_FALSE(d.developerModeRevealed) << d.udid;
  // Nothing was attempted, so leaving the cable makes nobody restarting.
  for (auto* p : {&old, &unknown, &on, &unpaired, &odd_version}) mux->remove_phone(p->device_id);
  // This refresh sees all five phones gone at once; a list that took in each departed phone would
  // now hold five entries.
  ASSERT_TRUE(refresh().has_value());
  EXPECT_TRUE(restarting_udids(*state).empty());
}

TEST_F(DevicesTest, FailedRevealsCountAsTheStaysAttempt) {
  auto& refused = add_phone("00008030-0108");
  auto& silent = add_phone("00008030-0109");
  for (auto* p : {&refused, &silent}) {
    pair(*p);
    p->set_devmode(false);
  }
  // The two ways to fail: a refusal is answered at once without the success key, while silence
  // ends in the timeout. Each leaves its own text in the log, counted separately below.
  refused.amfi.set_reveal(fakes::FakeAmfi::Reveal::Refuse);
  silent.amfi.set_reveal(fakes::FakeAmfi::Reveal::Silent);
  log::Capture capture;
  // The silent phone's reveal is given up at 8 s.
  auto list =
      run_advancing(refresh_devices(*state), 8s, 1, [&] { return silent.amfi.reveals() == 1; });
  ASSERT_TRUE(list.has_value());
  // Both entries are expected to be false, so the check does not depend on the order in which the
  // phones are listed.
  EXPECT_FALSE((*list)[0].developerModeRevealed);
  EXPECT_FALSE((*list)[1].developerModeRevealed);
  EXPECT_EQ(count_lines(capture,
                        "the iPhone did not show its Developer Mode switch: unexpected response "
                        "from device: missing success key in reveal developer mode response"),
            1u);
  EXPECT_EQ(
      count_lines(capture, "the iPhone did not show its Developer Mode switch: Operation Timeout"),
      1u);

  // A second refresh in the same stay must not retry. Both counters stay at 1, so a failed attempt
  // uses up the stay just as a confirmed one does.
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(refused.amfi.reveals(), 1u);
  EXPECT_EQ(silent.amfi.reveals(), 1u);
  // Unconfirmed attempts make nobody restarting.
  mux->remove_phone(refused.device_id);
  mux->remove_phone(silent.device_id);
  ASSERT_TRUE(refresh().has_value());
  EXPECT_TRUE(restarting_udids(*state).empty());
}

TEST_F(DevicesTest, APhoneGoneBeforeTheRevealIsRecordedWithoutALog) {
  auto& sim = add_phone("00008030-0110");
  pair(sim);
  sim.set_devmode(false);
  // The phone is described by hand, as a list read just before the unplugging would show it.
  // Cable, 17.2, trusted and mode off together meet the conditions for asking, so the call gets as
  // far as trying to reach the phone.
  ConnectedDevice d;
  d.udid = sim.udid;
  d.name = "iPhone";
  d.connection = "usb";
  d.iosVersion = "17.2";
  d.trusted = true;
  d.developerModeEnabled = false;
  mux->remove_phone(sim.device_id);
  log::Capture capture;
  // The coroutine uses the lambda's captures, which live in the lambda object and not in the
  // coroutine frame. Running it within the same full expression keeps that temporary alive until
  // the coroutine ends.
  run([&]() -> asio::awaitable<int> {
    co_await reveal_developer_mode_if_needed(*state, d);
    co_return 0;
  }());
  EXPECT_EQ(count_lines(capture, "Developer Mode switch"), 0u);
  // An attempt on record is not a confirmed reveal, so this stays false although the phone will
  // not be asked again.
  EXPECT_FALSE(developer_mode_revealed(*state, sim.udid));
  // Recorded: the phone is not asked again during this stay.
  mux->add_phone({.udid = sim.udid, .device_id = sim.device_id});
  // No refresh ran while the phone was away, so its absence was never noticed and the stay
  // continues.
  run([&]() -> asio::awaitable<int> {
    co_await reveal_developer_mode_if_needed(*state, d);
    co_return 0;
  }());
  EXPECT_EQ(sim.amfi.reveals(), 0u);
}

TEST_F(DevicesTest, StatusReadOfEachKindOfPhone) {
  auto& paired = add_phone("00008030-0111");
  auto& stranger = add_phone("00008030-0112");
  auto& silent_value = add_phone("00008030-0113");
  pair(paired);
  paired.set_devmode(true);
  pair(silent_value);
  // The status is stored as the integer 1 instead of a boolean. The read must not take it for
  // "on", so Unknown is expected below.
  silent_value.phone.set_value("com.apple.security.mac.amfi", "DeveloperModeStatus",
                               plist::Value(std::int64_t{1}));
  // A record the phone never saw: the session is refused.
  auto foreign =
      stranger.phone.make_trusted_pairing("0F0F0F0F-0000-4000-8000-000000000000", testing::kBuid);
  // The pairing is made first and then forgotten by the phone, so the multiplexer hands out a
  // well-formed record that the phone no longer accepts.
  stranger.phone.forget_hosts();
  mux->set_pair_record(stranger.udid, *device::pairing_file_to_bytes(foreign));

  auto read = [&](testing::SimPhone& p) {
    const auto provider =
        usb_phone_provider({.udid = p.udid, .device_id = p.device_id}, mux->address());
    return run(read_developer_mode_status(provider));
  };
  EXPECT_EQ(read(paired), DevModeRead::On);
  EXPECT_EQ(read(stranger), DevModeRead::PairRecordRefused);
  EXPECT_EQ(read(silent_value), DevModeRead::Unknown);
  auto& no_record = add_phone("00008030-0114");
  // With no pair record at all the answer is Unreadable, kept apart from PairRecordRefused, where
  // a record exists but the phone turns it down.
  EXPECT_EQ(read(no_record), DevModeRead::Unreadable);
}

}  // namespace
}  // namespace zovazizor::devices::devmode_tests
