// The phone queries and the details reader against a simulated phone, and
// the profile and crash-name readers on their own.
#include "devices/phone.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "base/log.hpp"
#include "base/time.hpp"
#include "device/services.hpp"
#include "devices/session.hpp"
#include "devices/sim.hpp"
#include "fakes/dev_pki.hpp"
#include "fakes/fake_afc.hpp"
#include "fakes/fake_misagent.hpp"
#include "state/sentences.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::devices::phone_tests {
namespace {

using namespace std::chrono_literals;
using namespace std::chrono;
using testing::DevicesTest;

// Serves as both the profiles' team and the prefix of their application identifiers, so
// "one.tolvo.a" becomes "TEAM123456.one.tolvo.a".
constexpr const char* kTeam = "TEAM123456";

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

UtcTime utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s);
}

// A profile's XML property list, as the developer service writes it.
std::string profile_xml(std::optional<std::string> uuid, const std::string& bundle_id,
                        UtcTime created, UtcTime expires) {
  plist::Dict d;
  // Left out altogether when there is none, which gives a well-formed list that still must not
  // count as a profile.
  if (uuid) d.set("UUID", plist::Value(*uuid));
  d.set("Entitlements",
        plist::Value(plist::Dict{
            {"application-identifier", plist::Value(std::string(kTeam) + "." + bundle_id)}}));
  d.set("TeamIdentifier", plist::Value(plist::Array{plist::Value(kTeam)}));
  d.set("CreationDate", plist::Value(plist::Date{created}));
  d.set("ExpirationDate", plist::Value(plist::Date{expires}));
  auto xml = plist::to_xml(plist::Value(std::move(d)));
  // ASSERT_TRUE returns void and cannot be used in a function that returns a string, so a failure
  // is recorded here and the empty text goes on.
  EXPECT_TRUE(xml.has_value());
  return xml.value_or("");
}

// Signed by the test authority, as a phone stores it.
plist::Data signed_profile(std::optional<std::string> uuid, const std::string& bundle_id,
                           UtcTime created = utc(2024, 5, 1, 9),
                           UtcTime expires = utc(2024, 5, 8, 9)) {
  // The list ends up embedded in the signature's binary envelope, so a reader has to find the XML
  // among other bytes. The default dates give a profile valid for 7 days.
  return fakes::DevPki::shared().sign_profile(
      bytes(profile_xml(uuid, bundle_id, created, expires)));
}

TEST(ProfileReading, FindsThePropertyListInsideTheSignedBytes) {
  const auto good = signed_profile("UUID-1", "one.tolvo.a");
  auto profile = parse_profile(good);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->uuid, "UUID-1");
  EXPECT_EQ(profile->applicationIdentifier, std::string(kTeam) + ".one.tolvo.a");
  EXPECT_EQ(profile->teamIdentifier, kTeam);
  EXPECT_EQ(profile->creationDate, utc(2024, 5, 1, 9));
  EXPECT_EQ(profile->expirationDate, utc(2024, 5, 8, 9));

  const std::string xml = profile_xml("U", "one.tolvo.a", utc(2024, 1, 1), utc(2024, 1, 2));
  // Two rows cut this text: up to `end` it loses its closing tag, and from character 5 it loses
  // the "<?xml" it starts with.
  const auto end = xml.find("</plist>");
  struct Case {
    const char* name;
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {"plain XML", xml, true},
      {"bytes around it", "\x30\x82junk" + xml + "\x00\x01trailer", true},
      {"end only before the start", "</plist>" + xml.substr(0, end), false},
      {"no start", xml.substr(5), false},
      {"not a dictionary", "<?xml version=\"1.0\"?><plist><array/></plist>", false},
      {"broken XML", "<?xml version=\"1.0\"?><plist><dict><key>a</key></plist>", false},
  };
  for (const auto& c : cases) {
    // The last two rows have both markers and still fail, so finding them is not enough: the text
    // between must parse, and as a dictionary.
    EXPECT_EQ(profile_plist_xml(bytes(c.text)).has_value(), c.found) << c.name;
  }
  // No UUID: no profile, though the list is well formed.
  EXPECT_EQ(parse_profile(
                bytes(profile_xml(std::nullopt, "one.tolvo.a", utc(2024, 1, 1), utc(2024, 1, 2)))),
            std::nullopt);
}

TEST(ProfileReading, FindBytes) {
  const auto hay = bytes("abcabc");
  // Positions count from 0: "cab" starts at index 2 of "abcabc". An empty needle matches at 0, and
  // a needle longer than the hay is no match.
  EXPECT_EQ(find_bytes(hay, bytes("cab")), 2u);
  EXPECT_EQ(find_bytes(hay, bytes("")), 0u);
  EXPECT_EQ(find_bytes(hay, bytes("abd")), std::nullopt);
  EXPECT_EQ(find_bytes(bytes("ab"), bytes("abc")), std::nullopt);
}

TEST(ProfileReading, ExpiryOfAnAppFolder) {
  zovazizor::testing::TempDir dir;
  EXPECT_EQ(read_profile_expiry(dir.path()), std::nullopt);
  {
    const auto profile = signed_profile("U", "one.tolvo.a");
    std::ofstream(dir.path() / "embedded.mobileprovision", std::ios::binary)
        .write(reinterpret_cast<const char*>(profile.data()), std::streamsize(profile.size()));
  }
  EXPECT_EQ(read_profile_expiry(dir.path()), utc(2024, 5, 8, 9));
  // A file far larger than any profile is not read.
  {
    std::ofstream out(dir.path() / "embedded.mobileprovision", std::ios::binary | std::ios::app);
    const std::string filler(1 << 20, 'x');
    // Five times 1 MiB goes after the valid profile, which stays readable at the front, so it is
    // the size that turns the file away.
    for (int i = 0; i < 5; ++i) out << filler;
  }
  EXPECT_EQ(read_profile_expiry(dir.path()), std::nullopt);
}

TEST(CrashNames, TimeFromName) {
  // The name must be the app's own name, a dash, then the date and six time digits, with the
  // ending optional: "MyApp-2024-05-02-101500" reads as 10:15:00. A longer name with the same
  // beginning, such as MyAppHelper, belongs to another app.
  struct Case {
    const char* name;
    std::optional<UtcTime> time;
  };
  const Case cases[] = {
      {"MyApp-2024-05-01-093015.ips", utc(2024, 5, 1, 9, 30, 15)},
      {"MyApp-2024-05-02-101500", utc(2024, 5, 2, 10, 15)},
      {"MyAppHelper-2024-05-03-101500.ips", std::nullopt},
      {"MyApp-2024-5-1.ips", std::nullopt},
      {"MyApp-2024-05-01-0930", std::nullopt},
      {"MyApp-2024-13-01-093015.ips", std::nullopt},
      {"myapp-2024-05-01-093015.ips", std::nullopt},
      {"MyApp_2024-05-01-093015.ips", std::nullopt},
      // Outside the window of times read, the clock's own ends among them.
      {"MyApp-1600-01-01-000000.ips", std::nullopt},
      {"MyApp-9999-12-31-235959.ips", std::nullopt},
      {"MyApp-1677-09-21-001245.ips", std::nullopt},
      {"MyApp-2262-04-11-234715.ips", std::nullopt},
      {"MyApp-1969-12-31-235959.ips", std::nullopt},
      {"MyApp-2200-01-01-000001.ips", std::nullopt},
  };
  // A signed 64-bit count of nanoseconds from 1970 reaches from 1677 to 2262, so the years 1600
  // and 9999 would overflow one. The rows for 1677 and 2262 lie just inside that reach and are
  // still refused, which leaves 1970 to the start of 2200 as the window.
  for (const auto& c : cases) EXPECT_EQ(crash_time_from_name("MyApp", c.name), c.time) << c.name;
  // The window's first and last seconds are read, and shown as named.
  const std::pair<const char*, const char*> edges[] = {
      {"MyApp-1970-01-01-000000.ips", "1970-01-01T00:00:00Z"},
      {"MyApp-2200-01-01-000000.ips", "2200-01-01T00:00:00Z"},
  };
  for (const auto& [name, shown] : edges) {
    const auto t = crash_time_from_name("MyApp", name);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(format_time(*t), shown);
  }
}

TEST(OwnProfiles, DaysOfAnOwnAppsProfile) {
  PhoneProfile own{.uuid = "U",
                   .applicationIdentifier = std::string(kTeam) + ".one.tolvo.demo",
                   .teamIdentifier = kTeam,
                   .creationDate = utc(2024, 5, 1, 9),
                   .expirationDate = utc(2024, 5, 8, 9)};
  // From 9:00 on 1 May to 9:00 on 8 May is 7 days, the profile's whole length; no current time
  // goes in.
  EXPECT_EQ(own_profile_days(own), 7);
  PhoneProfile other = own;
  other.applicationIdentifier = std::string(kTeam) + ".com.example.demo";
  EXPECT_EQ(own_profile_days(other), std::nullopt);
  PhoneProfile undated = own;
  undated.expirationDate.reset();
  EXPECT_EQ(own_profile_days(undated), std::nullopt);
}

TEST(OwnApps, FoldingALookup) {
  PhoneDetails d;
  d.ownApps = {{.bundleId = "A", .version = "1"}, {.bundleId = "B"}, {.bundleId = "C"}};
  d.onPhone = {{"C", true}};
  // All three are the phone's install records, which the fold never drops.
  const std::vector<std::string> recorded{"A", "B", "C"};
  const MonoTime now{100s};
  // A and B are asked for and only A is found. A turns true, B turns false and loses its old
  // entry, and C, not asked for, keeps both its entries.
  record_own_app_lookup(d,
                        {.asked = {"A", "B"},
                         .found = {{.bundleId = "A", .version = "2", .executable = "AppA"}},
                         .recorded = recorded},
                        now);
  EXPECT_EQ(d.onPhone, (std::map<std::string, bool>{{"A", true}, {"B", false}, {"C", true}}));
  ASSERT_EQ(d.ownApps.size(), 2u);
  // C comes first because the asked entries are taken out and the found ones added at the end; A's
  // version 1 gives way to 2.
  EXPECT_EQ(d.ownApps[0].bundleId, "C");
  EXPECT_EQ(d.ownApps[1], (InstalledApp{.bundleId = "A", .version = "2", .executable = "AppA"}));
  // Only what a lookup found is added, so C is absent although onPhone has it.
  EXPECT_EQ(d.seenApps, (std::set<std::string>{"A"}));
  EXPECT_EQ(d.appsCheckedAt, now);

  const PhoneDetails before = d;
  // A lookup that asked for nothing still counts as a check: the time moves on, the rest stays.
  record_own_app_lookup(d, {.recorded = recorded}, MonoTime{200s});
  EXPECT_EQ(d.ownApps, before.ownApps);
  EXPECT_EQ(d.onPhone, before.onPhone);
  EXPECT_EQ(d.appsCheckedAt, MonoTime{200s});
}

TEST_F(DevicesTest, StoringDetailsCountsOnlyRealChanges) {
  // Free space counts as changed when its whole number of 50 MiB steps does: 1049 and 1000 both
  // give 20, while 1050 gives 21 and 1049 gives 20.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> before, after;
    bool changed;
  };
  const Case cases[] = {
      {"same 50 MiB step", 1049, 1000, false},
      {"next step", 1050, 1049, true},
      {"none to a number", std::nullopt, 5, true},
      {"number to none", 5, std::nullopt, true},
      {"none both times", std::nullopt, std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A udid of its own for each row, so the first store creates the record and the second is
    // compared with that row's `before`.
    const std::string udid = "phone-" + std::to_string(n++);
    PhoneDetails d;
    d.freeStorageMb = c.before;
    EXPECT_TRUE(state::store_phone_details(*state, udid, d)) << "a first record is a change";
    d.freeStorageMb = c.after;
    // The read time and seenApps differ in each row as well, and the expected results show that
    // they alone are no change.
    d.readAt = MonoTime{5s};
    d.seenApps.insert("x");
    EXPECT_EQ(state::store_phone_details(*state, udid, d), c.changed) << c.name;
  }
  PhoneDetails d;
  d.onPhone["A"] = true;
  EXPECT_TRUE(state::store_phone_details(*state, "phone-0", d));

  // Two spellings of one phone's udid end in one record, under its first key.
  const auto count = state->checkup.details.with([](const auto& m) { return m.size(); });
  // Matching ignores case and the dash here, unlike find_usb_phone, which wants the exact text.
  PhoneDetails other;
  other.freeStorageMb = 7;
  EXPECT_TRUE(state::store_phone_details(*state, "PHONE0", other));
  EXPECT_EQ(state->checkup.details.with([](const auto& m) { return m.size(); }), count);
  EXPECT_EQ(state::phone_details_for(*state, "phone-0")->freeStorageMb, 7u);
  EXPECT_EQ(state->checkup.details.with([](const auto& m) { return m.count("PHONE0"); }), 0u);
}

// A paired phone with the services the reader asks.
class PhoneTest : public DevicesTest {
 protected:
  // add_phone() comes from the base class, which is built before any member, so the reference can
  // be bound here.
  PhoneTest() : sim(add_phone("00008030-0401")), afc(crash_dir.path()) {
    pair(sim);
    sim.phone.serve_service("com.apple.misagent", misagent.handler(), true);
    sim.phone.serve_service("com.apple.crashreportcopymobile", afc.handler(), false);
    device.udid = sim.udid;
    device.connection = "usb";
  }

  void set_storage(std::optional<plist::Value> v) {
    if (v) sim.phone.set_value("com.apple.disk_usage", "AmountDataAvailable", *v);
  }

  std::expected<PhoneProvider, std::string> provider() {
    return run(open_phone_by_udid(device, clock));
  }

  // The text is the same for each report; the times the tests expect come from the names.
  void add_crash(const std::string& name) { std::ofstream(crash_dir.path() / name) << "report"; }

  testing::SimPhone& sim;
  fakes::FakeMisagent misagent;
  // Has to stay above afc: members are built in the order they are declared, and afc takes this
  // folder's path in its constructor.
  zovazizor::testing::TempDir crash_dir;
  fakes::FakeAfc afc;
  ConnectedDevice device;
};

TEST_F(PhoneTest, FreeStorageInWholeMebibytes) {
  // Bytes are divided by 1,048,576 and rounded down: 1,048,575 gives 0, and 5.0e9 gives 4768
  // (4768.37 before rounding). A real too big for 64 bits is held at the largest value, which
  // shifted by 20 is 2^44 - 1. What cannot be a size is a successful read without a number.
  struct Case {
    const char* name;
    plist::Value value;
    std::optional<std::uint64_t> mib;
  };
  const Case cases[] = {
      {"one byte short", plist::Value(std::int64_t{1'048'575}), 0},
      {"one MiB", plist::Value(std::int64_t{1'048'576}), 1},
      {"a real", plist::Value(5.0e9), 4768},
      {"a real past 64 bits", plist::Value(1e30), std::numeric_limits<std::uint64_t>::max() >> 20},
      {"negative", plist::Value(std::int64_t{-5}), std::nullopt},
      {"a negative real", plist::Value(-1.0), std::nullopt},
      {"not finite", plist::Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {"text", plist::Value("12345678"), std::nullopt},
  };
  auto p = provider();
  ASSERT_TRUE(p.has_value()) << p.error();
  for (const auto& c : cases) {
    set_storage(c.value);
    auto r = run(read_free_storage(*p, 10s, clock));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().one_line();
    EXPECT_EQ(*r, c.mib) << c.name;
  }
}

TEST_F(PhoneTest, MissingStorageIsNoNumberAndASilentPhoneTimesOut) {
  auto p = provider();
  ASSERT_TRUE(p.has_value()) << p.error();
  auto none = run(read_free_storage(*p, 10s, clock));
  ASSERT_TRUE(none.has_value()) << none.error().one_line();
  EXPECT_EQ(*none, std::nullopt);

  sim.phone.set_silent(true);
  auto slow = run_advancing(read_free_storage(*p, 10s, clock), 10s, 1,
                            [&] { return !sim.phone.requests().empty(); });
  ASSERT_FALSE(slow.has_value());
  const auto* m = device::find_mobrix(slow.error());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, device::MobrixError::Kind::Timeout);
}

TEST_F(PhoneTest, ProfilesInThePhonesOrderWithoutTheBrokenOnes) {
  auto p = provider();
  ASSERT_TRUE(p.has_value()) << p.error();
  auto empty = run(list_phone_profiles(*p, 10s, clock));
  ASSERT_TRUE(empty.has_value()) << empty.error().one_line();
  EXPECT_TRUE(empty->empty());

  misagent.add_profile(signed_profile("UUID-B", "one.tolvo.b"));
  misagent.add_profile(signed_profile(std::nullopt, "one.tolvo.c"));
  // Both markers are there, but in the wrong order, so no list can be cut out of it; this one and
  // the one without a UUID are skipped and do not fail the read.
  misagent.add_profile(bytes("</plist> then <?xml but no end"));
  misagent.add_profile(signed_profile("UUID-A", "one.tolvo.a"));
  auto listed = run(list_phone_profiles(*p, 10s, clock));
  ASSERT_TRUE(listed.has_value()) << listed.error().one_line();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].uuid, "UUID-B");
  EXPECT_EQ((*listed)[1].uuid, "UUID-A");
  EXPECT_TRUE(misagent.violations().empty());
}

TEST_F(PhoneTest, LookingUpApps) {
  sim.proxy.add_app("a", plist::Dict{{"CFBundleIdentifier", plist::Value("a")},
                                     {"CFBundleVersion", plist::Value("7")},
                                     {"CFBundleExecutable", plist::Value("AppA")}});
  // No identifier in the reply, and a version that is a number: the app still counts as found
  // under the id asked for, with its version left empty.
  sim.proxy.add_app("b", plist::Dict{{"CFBundleVersion", plist::Value(std::int64_t{3})}});
  sim.proxy.add_app("c", plist::Dict{{"CFBundleIdentifier", plist::Value("C")}});
  auto p = provider();
  ASSERT_TRUE(p.has_value()) << p.error();
  // The lambda is called within the same full expression as run(), so the closure and its
  // by-reference captures live until the coroutine has finished.
  auto found = run([&]() -> asio::awaitable<Result<std::vector<InstalledApp>>> {
    auto connection = co_await device::connect_installation_proxy(*p);
    if (!connection) co_return fail(std::move(connection).error());
    // Only empty ids, which leaves nothing to ask; the single entry in lookups() below confirms
    // that no request went out.
    std::vector<std::string> empty_ids(2, std::string());
    auto none = co_await lookup_installed_apps(*connection, std::move(empty_ids));
    if (!none || !none->empty()) co_return fail_msg("an empty list asked the phone");
    std::vector<std::string> ids{"a", "", "a", "b", "c"};
    co_return co_await lookup_installed_apps(*connection, std::move(ids));
  }());
  ASSERT_TRUE(found.has_value()) << found.error().one_line();
  // Asked once, for each id once; "c" answers as "C" and is not it.
  EXPECT_THAT(sim.proxy.lookups(), ::testing::ElementsAre(std::vector<std::string>{"a", "b", "c"}));
  EXPECT_THAT(*found, ::testing::ElementsAre(
                          InstalledApp{.bundleId = "a", .version = "7", .executable = "AppA"},
                          InstalledApp{.bundleId = "b"}));
}

TEST_F(PhoneTest, AFullRead) {
  set_storage(plist::Value(std::int64_t{3} << 30));
  misagent.add_profile(signed_profile("UUID-A", "one.tolvo.a"));
  misagent.add_profile(signed_profile("UUID-B", "one.tolvo.b"));
  sim.proxy.add_app("one.tolvo.a", plist::Dict{{"CFBundleVersion", plist::Value("5")},
                                               {"CFBundleExecutable", plist::Value("MyApp")}});
  add_crash("MyApp-2024-05-01-093015.ips");
  add_crash("MyApp-2024-05-02-101500.ips");
  // The latest date of the three, but from another executable. The expected crash time stays 2 May
  // 10:15, the newer of MyApp's two, filed under one.tolvo.a because that app's executable is
  // MyApp.
  add_crash("MyAppHelper-2024-05-03-101500.ips");
  PhoneDetails stored;
  // b was installed at an earlier read and is now gone from the phone, though its profile remains.
  // It turns false in onPhone, leaves ownApps and stays in seenApps.
  stored.ownApps = {{.bundleId = "one.tolvo.b", .version = "1"}};
  stored.seenApps = {"one.tolvo.b"};
  state::store_phone_details(*state, sim.udid, stored);

  auto read = run(read_phone_details(*state, device, true));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->freeStorageMb, 3072u);
  ASSERT_EQ(read->profiles.size(), 2u);
  // The fake clock stands still during the read, so the time can be compared exactly.
  EXPECT_EQ(read->readAt, clock.steady_now());
  EXPECT_EQ(read->onPhone,
            (std::map<std::string, bool>{{"one.tolvo.a", true}, {"one.tolvo.b", false}}));
  EXPECT_THAT(read->ownApps,
              ::testing::ElementsAre(
                  InstalledApp{.bundleId = "one.tolvo.a", .version = "5", .executable = "MyApp"}));
  EXPECT_EQ(read->seenApps, (std::set<std::string>{"one.tolvo.a", "one.tolvo.b"}));
  EXPECT_EQ(read->crashes,
            (std::map<std::string, UtcTime>{{"one.tolvo.a", utc(2024, 5, 2, 10, 15)}}));
  // The reader stores nothing.
  EXPECT_EQ(state::phone_details_for(*state, sim.udid)->ownApps, stored.ownApps);

  // Without crash reports asked, the stored times stay; a crash read that
  // finds no report left drops the entry.
  state::store_phone_details(*state, sim.udid, *read);
  std::filesystem::remove_all(crash_dir.path());
  // Made anew, so the crash read finds an empty folder and not a failing one, which would keep the
  // old times.
  std::filesystem::create_directories(crash_dir.path());
  auto kept = run(read_phone_details(*state, device, false));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->crashes, read->crashes);
  auto dropped = run(read_phone_details(*state, device, true));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(dropped->crashes.empty());
}

// A phone that lists another profile at each read: the record keeps what
// the latest reads name, and every answer stays as those reads give it.
TEST_F(PhoneTest, APhoneWhoseProfilesChangeAtEachReadKeepsABoundedRecord) {
  // This app has an install record and neither a profile nor a place on the phone, so it is looked
  // up because of the record alone.
  state::InstallRecord rec;
  rec.udid = sim.udid;
  rec.bundleId = rec.signedBundleId = "one.tolvo.rec";
  const std::vector<state::InstallRecord> records{rec};
  state->installs.set(records);
  sim.proxy.add_app("one.tolvo.keep", plist::Dict{{"CFBundleVersion", plist::Value("4")},
                                                  {"CFBundleExecutable", plist::Value("Keep")}});
  sim.proxy.add_app("one.tolvo.gone", plist::Dict{});
  const int reads = 12;
  std::string fresh;
  for (int i = 0; i < reads; ++i) {
    fresh = "one.tolvo.n" + std::to_string(i);
    misagent.remove_profiles();
    misagent.add_profile(signed_profile("UUID-keep", "one.tolvo.keep"));
    misagent.add_profile(signed_profile("UUID-gone", "one.tolvo.gone"));
    misagent.add_profile(signed_profile("UUID-" + fresh, fresh));
    // Never removed again, so the earlier n0 to n10 are still installed at the end. They leave the
    // record because no profile names them any more.
    sim.proxy.add_app(fresh, plist::Dict{});
    // Deleted after one read; its profile stays on the phone.
    if (i == 1) sim.proxy.remove_app("one.tolvo.gone");
    auto read = run(read_phone_details(*state, device, false));
    ASSERT_TRUE(read.has_value()) << read.error();
    state::store_phone_details(*state, sim.udid, *read);
  }

  const auto d = state::phone_details_for(*state, sim.udid);
  ASSERT_TRUE(d.has_value());
  // Four entries after 12 reads, not 15: the two lasting profiles, the last fresh one and the
  // recorded app.
  EXPECT_EQ(d->onPhone, (std::map<std::string, bool>{{"one.tolvo.gone", false},
                                                     {"one.tolvo.keep", true},
                                                     {fresh, true},
                                                     {"one.tolvo.rec", false}}));
  // one.tolvo.gone is here because the first read still found it; one.tolvo.rec is not, since no
  // read ever did.
  EXPECT_EQ(d->seenApps, (std::set<std::string>{"one.tolvo.gone", "one.tolvo.keep", fresh}));
  EXPECT_THAT(d->ownApps,
              ::testing::UnorderedElementsAre(
                  InstalledApp{.bundleId = "one.tolvo.keep", .version = "4", .executable = "Keep"},
                  InstalledApp{.bundleId = fresh}));

  // What the phone's view shows: the app deleted while its profile stayed
  // is removed, as the recorded one the phone never held.
  struct Shown {
    std::string id;
    std::optional<bool> installed;
    bool removed;
    std::optional<std::string> build;
    bool operator==(const Shown&) const = default;
  };
  std::vector<Shown> shown;
  const auto storage = state::device_app_statuses(*state, sim.udid, records, utc(2024, 5, 2));
  ASSERT_TRUE(storage.apps.has_value());
  for (const auto& a : *storage.apps)
    shown.push_back({a.bundleId, a.installed, a.removed, a.build});
  // Order matters in this comparison: the recorded app comes first, then the profiles in the
  // phone's order. The empty version of the fresh app is shown as no build.
  EXPECT_EQ(shown, (std::vector<Shown>{{"one.tolvo.rec", false, true, std::nullopt},
                                       {"one.tolvo.keep", true, false, "4"},
                                       {"one.tolvo.gone", false, true, std::nullopt},
                                       {fresh, true, false, std::nullopt}}));
}

TEST_F(PhoneTest, EachFailingStepLeavesTheOthers) {
  misagent.add_profile(signed_profile("UUID-A", "one.tolvo.a"));
  sim.proxy.add_app("one.tolvo.a", plist::Dict{{"CFBundleExecutable", plist::Value("MyApp")}});
  // The old values differ from anything this phone would report, so a failed step can be told from
  // one that read and replaced them.
  PhoneDetails stored;
  stored.freeStorageMb = 900;
  stored.profiles = {PhoneProfile{.uuid = "OLD"}};
  stored.ownApps = {{.bundleId = "one.tolvo.z"}};
  stored.onPhone = {{"one.tolvo.z", true}};
  stored.crashes = {{"one.tolvo.z", utc(2024, 1, 1)}};
  stored.appsCheckedAt = MonoTime{1s};
  state::store_phone_details(*state, sim.udid, stored);

  // The phone refuses every service but lockdown: storage still reads.
  set_storage(plist::Value(std::int64_t{1} << 30));
  sim.phone.set_locked(true);
  log::Capture capture;
  auto read = run(read_phone_details(*state, device, true));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->freeStorageMb, 1024u);
  EXPECT_EQ(read->profiles, stored.profiles);
  EXPECT_EQ(read->ownApps, stored.ownApps);
  EXPECT_EQ(read->onPhone, stored.onPhone);
  // Still 1 s: a lookup that failed does not count as a check, while readAt below is set although
  // three steps failed.
  EXPECT_EQ(read->appsCheckedAt, stored.appsCheckedAt);
  EXPECT_EQ(read->crashes, stored.crashes);
  EXPECT_TRUE(read->readAt.has_value());
  std::vector<std::string> infos;
  for (const auto& l : capture.lines())
    if (l.find("could not") != std::string::npos) infos.push_back(l);
  ASSERT_EQ(infos.size(), 3u) << ::testing::PrintToString(infos);
  // The lines come in the order of the steps, profiles, apps, crash reports, so each failure left
  // the next step to run.
  EXPECT_THAT(infos[0], ::testing::HasSubstr("could not read the iPhone's profiles: "));
  EXPECT_THAT(infos[1], ::testing::HasSubstr("could not look up the Tolvo apps on the iPhone: "));
  EXPECT_THAT(infos[2], ::testing::HasSubstr("could not read the iPhone's crash reports: "));

  // A phone that left: its sentence, nothing read.
  mux->remove_phone(sim.device_id);
  // Finding no phone at all is an error for the whole read, where a refused service is not.
  auto gone = run(read_phone_details(*state, device, true));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), state::sentence::kPhoneDisconnected);
}

// The phone's error text can run to megabytes, its control characters
// longer once escaped; the check-up logs it up to four times a minute.
TEST_F(PhoneTest, ThePhonesErrorTextIsCutInTheLogLine) {
  // Growing by eight characters at a time, the text ends at exactly 1,000,000 with 125,000 line
  // breaks.
  std::string error;
  while (error.size() < 1'000'000) error += "Refused\n";
  sim.phone.refuse("StartService", "com.apple.misagent", error);
  log::Capture capture;
  auto read = run(read_phone_details(*state, device, false));
  ASSERT_TRUE(read.has_value()) << read.error();
  std::vector<std::string> lines;
  for (const auto& l : capture.lines())
    if (l.find("could not read the iPhone's profiles: ") != std::string::npos) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u);
  // The line breaks are escaped as a backslash and an n, so the phone's text cannot split the log
  // entry into several lines.
  EXPECT_THAT(lines[0], ::testing::HasSubstr("Refused\\nRefused"));
  // 300 characters, some escaped, and the line's own words.
  EXPECT_LT(lines[0].size(), 1000u);
}

}  // namespace
}  // namespace zovazizor::devices::phone_tests
