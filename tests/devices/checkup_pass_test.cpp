// The check-up's phone work against a simulated phone: which work each phone
// gets (a full read, a light refresh or none), and how a missing own app
// moves the install records' absentAt marks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "devices/doctor.hpp"
#include "devices/nudge.hpp"
#include "devices/sim.hpp"
#include "fakes/fake_misagent.hpp"
#include "state/phones.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::devices {
namespace {

using namespace std::chrono_literals;
using testing::DevicesTest;

// Counts the saves of "installs.json" in a folder: each is one rename onto
// that name.
class SaveCounter {
 public:
  // The watch is set when the object is made, so only renames after that count. Non-blocking reads
  // let count() return at once when no event is waiting. If inotify cannot be opened, fd_ is
  // negative and the count stays 0.
  explicit SaveCounter(const std::filesystem::path& dir)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~SaveCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Drains the waiting events and returns the total since construction, not since the last call.
  // After one save it gives 1 however often it is asked, and a second save makes it 2.
  int count() {
    // The events are read in place through a cast, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buffer[4096];
    for (int i = 0; i < 100; ++i) {
      const auto n = ::read(fd_, buffer, sizeof buffer);
      // Ends on an empty queue, which a non-blocking read reports as an error, and on a real
      // failure alike.
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        // An event without a name has len 0. A name may be padded with zero bytes, which building
        // the view from a C string leaves out.
        if (e->len && std::string_view(e->name) == "installs.json") ++saves_;
        // Events vary in size: the next one starts after the fixed header and this one's padded
        // name.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return saves_;
  }

 private:
  int fd_;
  int saves_ = 0;
};

// One paired phone whose simulated services answer a check-up. Tests put records into the state,
// call pass(), then look at the returned ids, the changed flag and the stored details.
class CheckupPassTest : public DevicesTest {
 protected:
  CheckupPassTest() : sim(add_phone("00008030-0401")) {
    pair(sim);
    sim.phone.serve_service("com.apple.misagent", misagent.handler(), true);
    // 2 << 30 bytes is 2147483648, or 2048 MB, the figure a full read is expected to store.
    sim.phone.set_value("com.apple.disk_usage", "AmountDataAvailable",
                        plist::Value(std::int64_t{2} << 30));
    // An hour on the clock leaves room for the times the rows set in the past, at most 300 s back.
    clock.advance(3600s);
  }

  // One pass; an active one is nudged first and finds the phone list that
  // the window's look has just read.
  std::vector<std::string> pass(bool active) {
    if (active) {
      nudge_doctor(*state);
      run(state::read_phones(*state));
    } else {
      // Tests make several passes over one state, so whatever an earlier active pass left here has
      // to go before a pass can count as idle.
      state->checkup.active_until.set(std::nullopt);
      state->phone_cache.set(std::nullopt);
      state->checkup.last_background_read.set(std::nullopt);
    }
    std::vector<std::string> worked;
    // The ids of the phones worked on come back through the pointer. The result goes to a member
    // that the next pass overwrites, so check it before passing again.
    changed = run(doctor_pass(*state, &worked));
    return worked;
  }

  void own_app_record(std::string id) {
    state::InstallRecord r;
    r.udid = sim.udid;
    r.bundleId = id;
    // The id is moved only here, after bundleId has taken its copy; swapping the two lines would
    // leave bundleId without it.
    r.signedBundleId = std::move(id);
    r.appName = "Notes";
    state->installs.with([&](auto& list) { list.push_back(std::move(r)); });
  }

  std::optional<PhoneDetails> details() { return state::phone_details_for(*state, sim.udid); }

  testing::SimPhone& sim;
  fakes::FakeMisagent misagent;
  bool changed = false;
};

TEST_F(CheckupPassTest, EachPhoneGetsTheWorkOfItsRow) {
  enum class Work { None, Full, Light };
  struct Row {
    const char* what;
    bool active;
    bool crashes;
    bool install_record;
    std::optional<Clock::Duration> read_ago;  // prev.readAt; none: no stored record
    // Used only when read_ago is set too, since without that no record is stored at all.
    std::optional<Clock::Duration> apps_checked_ago;
    bool seen_before;
    bool held;  // installed to in the last ten minutes
    Work work;
  };
  const auto h = std::nullopt;
  // The pairs 59 s and 60 s, and 299 s and 300 s, pin each limit from both sides. The idle 300 s
  // row has a read only 10 s old, which shows that the age of the app lookup decides there.
  const Row rows[] = {
      // No own apps: read only when due.
      {"no apps, active, never read", true, false, false, h, h, false, false, Work::Full},
      {"no apps, active, read 59 s ago", true, false, false, 59s, 59s, true, false, Work::None},
      {"no apps, active, read 60 s ago", true, false, false, 60s, 60s, true, false, Work::Full},
      {"no apps, idle", false, false, false, h, h, false, false, Work::None},
      {"no apps, idle, crash reports asked", false, true, false, 10s, 10s, true, false, Work::Full},
      // Own apps never looked up: a light refresh unless due.
      {"apps, never looked up, idle", false, false, true, h, h, true, false, Work::Light},
      {"apps, never looked up, active and due", true, false, true, h, h, true, false, Work::Full},
      {"apps, looked up, active, read 30 s ago", true, false, true, 30s, 30s, true, false,
       Work::None},
      // A phone plugged in again since the last pass: a light refresh.
      {"apps, newly seen, idle", false, false, true, 10s, 10s, false, false, Work::Light},
      {"apps, newly seen, active, read 10 s ago", true, false, true, 10s, 10s, false, false,
       Work::Light},
      // Seen before: a full read once the lookup is a period old.
      {"apps, seen, idle, 299 s", false, false, true, 299s, 299s, true, false, Work::None},
      {"apps, seen, idle, 300 s", false, false, true, 10s, 300s, true, false, Work::Full},
      {"apps, seen, idle, held, 59 s", false, false, true, 59s, 59s, true, true, Work::None},
      {"apps, seen, idle, held, 60 s", false, false, true, 60s, 60s, true, true, Work::Full},
      {"apps, seen, idle, crash reports asked", false, true, true, 1s, 1s, true, false, Work::Full},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows share one state, so records, details, recent installs and seen phones are all set
    // afresh before each.
    state->installs.set({});
    if (row.install_record) own_app_record("one.tolvo.notes");
    state->checkup.details.with([](auto& m) { m.clear(); });
    state->checkup.recent_installs.with([](auto& m) { m.clear(); });
    state->checkup.seen_phones.set(row.seen_before ? std::unordered_set<std::string>{sim.udid}
                                                   : std::unordered_set<std::string>{});
    const MonoTime now = clock.steady_now();
    PhoneDetails prev;
    if (row.read_ago) {
      prev.readAt = now - *row.read_ago;
      if (row.apps_checked_ago) prev.appsCheckedAt = now - *row.apps_checked_ago;
      // Differs from the phone's 2048, so the stored figure tells whether storage was read again.
      prev.freeStorageMb = 1;
      state::store_phone_details(*state, sim.udid, prev);
    }
    if (row.held) state::hold_phone_details(*state, sim.udid);
    // Nothing here withdraws the request. The row after the first such one expects a light
    // refresh, so the pass has to use the request up.
    if (row.crashes) request_crash_reports(*state);

    const auto worked = pass(row.active);
    const auto after = details();
    switch (row.work) {
      case Work::None:
        EXPECT_TRUE(worked.empty());
        // A skipped phone keeps the record it had, and gets no empty one if it had none.
        EXPECT_EQ(after.has_value(), row.read_ago.has_value());
        if (after) {
          EXPECT_EQ(after->readAt, prev.readAt);
        }
        break;
      case Work::Full:
        EXPECT_EQ(worked, std::vector<std::string>{sim.udid});
        ASSERT_TRUE(after);
        EXPECT_EQ(after->readAt, now) << "a full read";
        EXPECT_EQ(after->freeStorageMb, 2048u);
        break;
      case Work::Light:
        EXPECT_EQ(worked, std::vector<std::string>{sim.udid});
        ASSERT_TRUE(after);
        EXPECT_EQ(after->appsCheckedAt, now) << "the own apps looked up";
        EXPECT_EQ(after->readAt, prev.readAt) << "nothing else read";
        EXPECT_EQ(after->freeStorageMb, prev.freeStorageMb);
        // The simulated phone was never given this app, so the lookup records it as false.
        EXPECT_EQ(after->onPhone, (std::map<std::string, bool>{{"one.tolvo.notes", false}}));
        break;
    }
    // The pass remembers the phone: it is no longer newly seen.
    EXPECT_TRUE(state->checkup.seen_phones.get().contains(sim.udid));
    // Gives the next row a different now, so a time left from this row cannot match it.
    clock.advance(1s);
  }
}

TEST_F(CheckupPassTest, AMissingAppIsMarkedAndClearedWithOneSaveAndOneLine) {
  own_app_record("one.tolvo.notes");
  own_app_record("one.tolvo.maps");
  sim.proxy.add_app("one.tolvo.maps", plist::Dict{{"CFBundleVersion", plist::Value("3")}});
  // Made after the records are added and before the first pass, so only saves from here on count.
  SaveCounter saves(dir.path());
  log::Capture capture;
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : capture.lines())
      if (l.find("Tolvo apps no longer on the iPhone: ") != std::string::npos) out.push_back(l);
    return out;
  };
  // Gives no value both for a record without the mark and for an id with no record.
  auto absent = [&](const std::string& id) {
    for (const auto& r : state->installs.get())
      if (r.signedBundleId == id) return r.absentAt;
    return std::optional<UtcTime>{};
  };
  auto saved_absent = [&](const std::string& id) {
    std::ifstream in(dir.path() / "installs.json");
    const auto j = nlohmann::json::parse(in, nullptr, false);
    // A missing or unreadable file parses to a discarded value instead of throwing; it is no
    // array, so the loop runs over an empty one and the answer is false. A mark that is null or
    // left out counts as not set.
    for (const auto& r : j.is_array() ? j : nlohmann::json::array())
      if (r.value("signedBundleId", "") == id)
        return !r.value("absentAt", nlohmann::json()).is_null();
    return false;
  };

  pass(true);
  EXPECT_TRUE(changed);
  EXPECT_EQ(absent("one.tolvo.notes"), clock.system_now());
  EXPECT_EQ(absent("one.tolvo.maps"), std::nullopt);
  EXPECT_EQ(saves.count(), 1);
  EXPECT_TRUE(saved_absent("one.tolvo.notes"));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0],
              ::testing::HasSubstr("Tolvo apps no longer on the iPhone: [\"one.tolvo.notes\"]"));

  // Still missing a minute later: nothing more written or said.
  clock.advance(60s);
  // At 60 s an active pass reads the phone in full again, so the app is really looked up and found
  // missing a second time, not skipped.
  pass(true);
  EXPECT_EQ(saves.count(), 1);
  EXPECT_EQ(lines().size(), 1u);

  // Back on the phone: the mark goes, with one save and one line.
  sim.proxy.add_app("one.tolvo.notes", plist::Dict{{"CFBundleVersion", plist::Value("7")}});
  clock.advance(60s);
  pass(true);
  EXPECT_TRUE(changed);
  EXPECT_EQ(absent("one.tolvo.notes"), std::nullopt);
  EXPECT_EQ(saves.count(), 2);
  EXPECT_FALSE(saved_absent("one.tolvo.notes"));
  ASSERT_EQ(lines().size(), 2u);
  // The line names the apps still missing, so an empty list reports the return.
  EXPECT_THAT(lines()[1], ::testing::HasSubstr("Tolvo apps no longer on the iPhone: []"));
}

TEST_F(CheckupPassTest, AFailedSaveKeepsTheMarksInMemory) {
  own_app_record("one.tolvo.notes");
  // A folder where the list's file goes: the rename onto it fails.
  std::filesystem::create_directories(dir.path() / "installs.json" / "in-the-way");
  log::Capture capture;
  pass(true);
  // The mark carries the pass's own time although the save failed: it is not rolled back.
  EXPECT_EQ(state->installs.get()[0].absentAt, clock.system_now());
  EXPECT_THAT(capture.lines(),
              ::testing::Contains(::testing::HasSubstr("could not save the install list: ")));
}

}  // namespace
}  // namespace zovazizor::devices
