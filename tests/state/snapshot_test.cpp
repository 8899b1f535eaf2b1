/*
 * Checks the JSON snapshot that is built from the application's shared state. A test fills the
 * state's holders and hooks, queues the answer the fake reader gives for the phone list, then runs
 * the state_snapshot coroutine on the fixture's io context and compares the result. Parts such as
 * install, job, Apple and phone-app statuses are also tested through the functions that build
 * them. Time comes from the fixture's clock, so ages and timeouts move when a test advances it.
 * The phone-list answer has to be queued before the snapshot that reads it.
 */
#include "state/snapshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>

#include "fake_device_reader.hpp"
#include "state/deep_links.hpp"
#include "state/jobs.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"
#include "state/wireless.hpp"
#include "state_fixture.hpp"

namespace zovazizor::state {
namespace {

using namespace std::chrono_literals;
using test_support::FakeDeviceReader;
using test_support::phone;

// The fixture's clock starts at 2027-01-15T08:00:00Z.
const UtcTime kNow = UtcTime{} + std::chrono::seconds(1'800'000'000);

// True when every object at every depth lists its keys in ascending byte
// order in the written text.
bool keys_sorted(const nlohmann::json& j) {
  // An array has no keys of its own, but objects inside it still have to be checked.
  if (j.is_array())
    return std::all_of(j.begin(), j.end(), [](const auto& v) { return keys_sorted(v); });
  if (!j.is_object()) return true;
  std::string prev;
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The comparison is strict, so a repeated key fails as well. The first flag is needed because
    // an empty key is not greater than the empty starting value of prev and would be refused even
    // at the front.
    if (!first && !(prev < it.key())) return false;
    prev = it.key();
    first = false;
    if (!keys_sorted(*it)) return false;
  }
  return true;
}

class SnapshotTest : public StateTest {
 protected:
  SnapshotTest() : state(load()), reader(*state, clock) {
    // The install job is replaced by a coroutine that returns at once, so start_job installs
    // nothing and the tests set phases, progress and results themselves.
    state->hooks.with([](StateHooks& h) {
      h.run_install_job = [](std::string, std::shared_ptr<AppState>,
                             install::InstallRequest) -> asio::awaitable<void> { co_return; };
    });
  }

  // Runs the coroutine to its end in one go and returns its result. It works when nothing has to
  // wait for the clock: poll runs the handlers that are ready and does not block, so a suspended
  // coroutine leaves out empty and fails the expectation.
  StateSnapshot snapshot() {
    std::optional<StateSnapshot> out;
    boost::asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await state_snapshot(*state); },
        boost::asio::detached);
    // An io_context that ran out of work stays stopped, and poll would then return without running
    // anything. The restart lets a test take several snapshots.
    io.restart();
    io.poll();
    EXPECT_TRUE(out) << "the snapshot waited";
    // Falls back to an empty snapshot so that the failed expectation above is reported, where
    // value() would throw.
    return out.value_or(StateSnapshot{});
  }

  // Builds a record installed one day before kNow. The signed id is the bundle id plus
  // .TEAM123456, and that longer form is the one the phone details below use, so the two must stay
  // in step.
  InstallRecord record(std::string udid, std::string bundle, UtcTime expires,
                       std::filesystem::path ipa = {}) {
    return InstallRecord{.bundleId = bundle,
                         .signedBundleId = bundle + ".TEAM123456",
                         .appName = "App " + bundle,
                         .udid = std::move(udid),
                         .deviceName = "Phone",
                         .installedAt = kNow - 24h,
                         .expiresAt = expires,
                         .ipaUrl = "https://tolvo.one/a.ipa",
                         .ipaPath = std::move(ipa),
                         .absentAt = std::nullopt};
  }

  // Must stay declared before reader, whose constructor uses *state. Members are initialized in
  // the order of declaration, whatever order the initializer list has.
  std::shared_ptr<AppState> state;
  FakeDeviceReader reader;
};

TEST_F(SnapshotTest, AtStartEveryKeyHasItsFallback) {
  reader.then(FakeDeviceReader::Devices{});
  const auto s = snapshot();
  // The adjacent raw literals join into one line, as dump() without an indent adds no white space.
  // Unknown values are written as null instead of being left out, while autoUpdate and
  // startWithComputer already show their default of true.
  EXPECT_EQ(
      s.dump(),
      R"({"apiError":null,"apiPort":47821,"apple":{"appIdsLeft":null,"appIdsMax":null,)"
      R"("certificateOk":null,"nextAppIdAt":null,"reason":null,"state":"signedOut","team":null},)"
      R"("computer":{"apple":null,"internet":null,"localNetwork":null,"subnets":[],)"
      R"("tolvo":null,"usb":{"appleDevice":false,"appleDriver":false,"muxInterface":false},)"
      R"("vpn":false},"computerName":null,"connect":{"code":null,"message":null,"state":"idle"},)"
      R"("devices":[],"installs":[],"job":null,"jobs":[],)"
      R"("lan":{"error":null,"launcherPaired":false,"port":null},)"
      R"("library":{"apps":null,"making":null,"updates":[]},"opening":null,)"
      R"("pairedDevices":[],"platform":"windows","problem":null,"rememberedAppleId":null,)"
      R"("restartingDevices":[],"setUpDevices":[],)"
      R"("signIn":{"codeSentBySms":false,"email":null,"message":null,"phoneNumbers":[],)"
      R"("state":"signedOut"},"supportInstall":{"message":"","state":"idle"},)"
      R"("tolvo":{"account":null,"autoUpdate":true,"problem":null,"startWithComputer":true,)"
      R"("updater":{"lastCheckedAt":null,"lastDone":null,"problem":null,)"
      R"("renewalProblem":null,"waiting":[]}},)"
      R"("usb":{"appleDevice":false,"appleDeviceSeconds":0,"appleDriver":false,)"
      R"("eventHeld":false,"helperError":null,"muxInterface":false,"path":"none",)"
      R"("starting":true,"supportInstalled":false},"usbDriver":"ok","version":"0.1.11",)"
      R"("wifiName":null})");
}

// A rich state: phones in every trust and Developer Mode word, installs near
// and past expiry, a running and a failed job, every producer filled.
TEST_F(SnapshotTest, RichStateGolden) {
  // The two arrays run in parallel, indexed by phone number: phone 2, for example, has trust "no"
  // and Developer Mode "unknown".
  const char* trust[] = {"yes", "lost", "no", "asking", "denied", "lockedBeforeTrust"};
  const char* devmode[] = {"on", "off", "unknown", "notNeeded", "on", "off"};
  FakeDeviceReader::Devices phones;
  for (int i = 0; i < 6; ++i) {
    auto p = phone("0000811" + std::to_string(i) + "-00AA", "Phone " + std::to_string(i), i == 0);
    p.trust = trust[i];
    p.trustLost = i == 1;
    p.developerModeState = devmode[i];
    p.developerModeRequired = i != 3;
    // The std::string makes this compare text, since two char pointers would be compared by
    // address. Phone 0 gives true, phone 1 false, phone 2 no value, and phone 3 with "notNeeded"
    // gives false.
    p.developerModeEnabled =
        i == 2 ? std::nullopt : std::optional<bool>(devmode[i] == std::string("on"));
    p.developerMode = p.developerModeEnabled;
    p.connection = i == 5 ? "network" : "usb";
    p.tolvoApp = i == 0;
    phones.push_back(p);
  }
  reader.then(phones);

  const std::filesystem::path ipa = dir / "ipas" / "one.tolvo.demo.ipa";
  std::filesystem::create_directories(ipa.parent_path());
  zovazizor::testing::spit(ipa, "PK");
  // The records differ in expiry and in what ipaPath points to: an existing file with 36 hours
  // left, a folder with the expiry 10 seconds past, and no path with six days left. The first udid
  // matches phone 0 except for letter case, and OTHER belongs to no phone in the list.
  state->installs.set({record("00008110-00aa", "one.tolvo.demo", kNow + 36h, ipa),
                       record("00008110-00AA", "com.example.gone", kNow - 10s, dir / "ipas"),
                       record("OTHER", "one.tolvo.other", kNow + 6 * 24h)});

  devices::PhoneDetails details;
  details.freeStorageMb = 2048;
  details.readAt = clock.steady_now();
  // P1 is valid and belongs to the recorded demo app, P2 expired a day ago and has no install
  // record, and P3 carries an identifier outside one.tolvo.
  details.profiles = {{.uuid = "P1",
                       .applicationIdentifier = "TEAM123456.one.tolvo.demo.TEAM123456",
                       .teamIdentifier = "TEAM123456",
                       .creationDate = kNow - 24h,
                       .expirationDate = kNow + 6 * 24h},
                      {.uuid = "P2",
                       .applicationIdentifier = "TEAM123456.one.tolvo.extra.TEAM123456",
                       .teamIdentifier = "TEAM123456",
                       .creationDate = kNow - 8 * 24h,
                       .expirationDate = kNow - 24h},
                      {.uuid = "P3",
                       .applicationIdentifier = "TEAM123456.com.other.thing",
                       .teamIdentifier = "TEAM123456",
                       .creationDate = kNow - 24h,
                       .expirationDate = kNow + 24h}};
  details.ownApps = {{.bundleId = "one.tolvo.demo.TEAM123456", .version = "42"}};
  details.crashes = {{"one.tolvo.demo.TEAM123456", kNow - 1h + 250ms}};
  details.seenApps = {"one.tolvo.extra.TEAM123456"};
  // Two ids are reported as not on the phone, each with a different trace of an earlier install:
  // com.example.gone has an install record, and one.tolvo.extra is listed in seenApps.
  details.onPhone = {{"one.tolvo.demo.TEAM123456", true},
                     {"com.example.gone.TEAM123456", false},
                     {"one.tolvo.extra.TEAM123456", false}};
  state->checkup.details.with([&](auto& m) { m["00008110-00AA"] = details; });
  state->checkup.apple.set(
      {.app_ids =
           devices::AppIdUsage{
               .left = 0, .max = 10, .identifiers = {}, .next_expiry = kNow + 3 * 24h},
       .checked_at = clock.steady_now(),
       .tier = signin::AccountTier::Free,
       .certificate_ok = true});

  set_sign_in_status(*state, new_sign_in_status("failed", "anna@example.com",
                                                std::string(sentence::kWrongEmailOrPassword)));
  state->updater.set({.waiting = {{.appName = "Demo",
                                   .deviceName = "Phone 0",
                                   .wifiName = std::nullopt,
                                   .since = kNow - 5min}},
                      .lastDone = "Demo is up to date",
                      .problem = std::nullopt,
                      .renewalProblem = std::nullopt,
                      .lastCheckedAt = kNow - 1min});
  state->library.set({.apps = std::vector<service::LibraryApp>{{.id = "a1",
                                                                .name = "Demo",
                                                                .bundleId = "one.tolvo.demo",
                                                                .built = true,
                                                                .updatedAt = std::nullopt}},
                      .updates = {{.appId = "a1",
                                   .appName = "Demo",
                                   .udid = "00008110-00AA",
                                   .bundleId = "one.tolvo.demo",
                                   .updateAvailable = true}},
                      .making = service::Making{.appId = "a2",
                                                .appName = "New",
                                                .bundleId = "one.tolvo.new",
                                                .udid = "00008110-00AA",
                                                .startedAt = kNow - 30s,
                                                .failed = std::nullopt}});
  change_wireless(*state, [&](Wireless& w) {
    auto& a = w.find_or_add("00008110-00AA", "Phone 0");
    a.setUpAt = kNow - 48h;
    a.wifiEnabledAt = kNow - 47h;
    a.launcherSecret = std::string(64, 'a');
    // This entry has a set-up time but no Wi-Fi time and no launcher secret, and its udid is not
    // among the phones the reader returns.
    w.find_or_add("LEGACY", "Old phone").setUpAt = kNow - 100h;
  });
  state->lan.port.set(47822);
  state->connect.set({.state = "waiting", .code = "ABCD-EFGH", .message = std::nullopt});
  state->support_install.set({.state = "running", .message = "Installing iPhone support"});
  set_api_error(*state,
                "Another program is using port 47821, so quit any other copy of Tolvo "
                "Zovazedez and open it again.");
  ASSERT_TRUE(update_settings(dir.path(), [](Settings& s) {
    s.tolvoAccount = "anna@tolvo.one";
    s.autoUpdate = false;
  }));
  // Fixed answers stand in for USB detection, network status and the Wi-Fi name, so the golden
  // text does not depend on the computer running the test. muxInterface is true in the USB report
  // and false in the computer status, which keeps the two sources distinguishable.
  state->hooks.with([&](StateHooks& h) {
    h.detect_usb = [] {
      return devices::UsbReport{.appleDevice = true,
                                .appleDriver = true,
                                .muxInterface = true,
                                .appleDeviceSeconds = 12,
                                .path = "builtIn",
                                .eventHeld = false,
                                .helperError = std::nullopt,
                                .starting = false,
                                .supportInstalled = true};
    };
    h.computer_status = [] {
      return network::ComputerStatus{.internet = true,
                                     .apple = false,
                                     .tolvo = std::nullopt,
                                     .vpn = true,
                                     .localNetwork = "ok",
                                     .appleDevice = true,
                                     .appleDriver = true,
                                     .muxInterface = false,
                                     .subnets = {"a1b2", "c3d4"}};
    };
    h.cached_wifi_name = [] { return std::optional<std::string>("Home"); };
    // The first device is phone 2 of the list with its udid in other letter case, the second
    // matches no listed phone.
    h.collect_restarting_devices = [](AppState&) {
      return std::vector<devices::RestartingDevice>{{.udid = "00008112-00aa", .name = "Phone 2"},
                                                    {.udid = "GONE", .name = "Restarting phone"}};
    };
    h.current_problem = [](AppState&) {
      return std::optional<Problem>(Problem{.sentence = "App one.tolvo.demo isn't on your iPhone "
                                                        "anymore, so press Install to put it back.",
                                            .code = "appRemoved",
                                            .device = "iphone"});
    };
  });

  const std::string running =
      start_job(state, install::InstallRequest{.ipa_url = "",
                                               .app_name = "Demo",
                                               .source = install::LocalSource{ipa},
                                               .bundle_id = "one.tolvo.demo",
                                               .udid = "00008110-00AA",
                                               .app_id = "a1"});
  set_job_phase(*state, running, JobState::installing, "Installing on your iPhone");
  set_job_progress(*state, running, 0.25f);
  // Gives the second job a later start than the first, so which one is newer does not rest on a
  // tie.
  clock.advance(1500us);
  const std::string failed =
      start_job(state, install::InstallRequest{.ipa_url = "",
                                               .app_name = "Other",
                                               .source = install::LocalSource{ipa},
                                               .bundle_id = std::nullopt,
                                               .udid = std::nullopt,
                                               .app_id = std::nullopt});
  set_job_code(*state, failed, "phoneLocked");
  finish_job(*state, failed, JobState::failed, std::string(sentence::kPhoneLocked));
  // Fixed ids, so the golden text does not depend on the random ones.
  state->jobs.with([&](auto& jobs) {
    // A key inside a map is const, so the node is taken out, changed and put back without copying
    // the job. The key and the job's own id are set together because they must agree. From here on
    // the strings running and failed no longer find these jobs.
    auto a = jobs.extract(running);
    a.key() = a.mapped().id = "11111111-1111-4111-8111-111111111111";
    jobs.insert(std::move(a));
    auto b = jobs.extract(failed);
    b.key() = b.mapped().id = "22222222-2222-4222-8222-222222222222";
    jobs.insert(std::move(b));
  });
  handle_deep_links(state.get(),
                    std::vector<std::string>{"tolvo-companion://open?app=a1&name=Demo"}, {});
  // Half of the sixty seconds an open request may wait. The ages of the jobs and of the phone
  // details grow by the same amount.
  clock.advance(30s);

  const auto s = snapshot();
  EXPECT_TRUE(keys_sorted(s));
  // With an indent each value has its own line, so a mismatch with the golden file shows up as a
  // difference of lines.
  const std::string text = s.dump(2);
  const std::filesystem::path golden =
      std::filesystem::path(ZV_SOURCE_DIR) / "tests/state/golden/snapshot_rich.json";
  // With this variable set, the golden file is rewritten before it is compared, so that run's
  // comparison passes whatever the snapshot holds. Look through the changed file before keeping
  // it.
  if (std::getenv("ZV_UPDATE_GOLDEN")) {
    // The stream is a temporary that closes at the end of the statement, so the comparison below
    // reads a complete file. Binary mode keeps line breaks as they are.
    std::ofstream(golden, std::ios::binary) << text;
  }
  // The .ipa path lives in a temporary folder and is not part of the snapshot.
  EXPECT_EQ(text, zovazizor::testing::slurp(golden));
  // The open request is 30 seconds old: written and still pending.
  EXPECT_TRUE(state->opening.get());
}

TEST_F(SnapshotTest, ExpiryFiguresOfInstallRecords) {
  struct Case {
    Clock::Duration left;
    std::int64_t days;
    bool expired;
  };
  // The time left is cut to whole seconds and then rounded up to days: 86400 s is 1 day, 86401 s
  // is 2, and 999 ms is 0 seconds and so 0 days. Expiry is judged on the uncut time: 1 ns left is
  // not expired, while exactly 0 s is.
  const Case cases[] = {
      {36h, 2, false}, {1s, 1, false}, {86400s, 1, false}, {86401s, 2, false},
      {1ns, 0, false}, {0s, 0, true},  {-10s, 0, true},    {999ms, 0, false},
  };
  for (const auto& c : cases) {
    // set replaces the whole list, so each round sees one record and can read index 0.
    state->installs.set({record("U", "one.tolvo.demo", kNow + c.left)});
    const auto list = install_statuses(*state);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["expiresInDays"], c.days) << c.left.count();
    EXPECT_EQ(list[0]["expired"], c.expired) << c.left.count();
  }
}

TEST_F(SnapshotTest, InstallsSortSoonestFirstKeepingStoredOrderOnTies) {
  // a is stored second but expires first. b and c tie at two hours and keep their stored order,
  // which a sort that is not stable would not promise.
  state->installs.set(
      {record("U", "b", kNow + 2h), record("U", "a", kNow + 1h), record("U", "c", kNow + 2h)});
  const auto list = install_statuses(*state);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["bundleId"], "a");
  EXPECT_EQ(list[1]["bundleId"], "b");
  EXPECT_EQ(list[2]["bundleId"], "c");
}

TEST_F(SnapshotTest, CurrentJobFollowsTheNewestRunningJobThenARecentFinishedOne) {
  EXPECT_FALSE(current_job(*state));
  const auto req = [] {
    return install::InstallRequest{
        .ipa_url = "", .app_name = "x", .source = install::LocalSource{"x.ipa"}};
  };
  const std::string done = start_job(state, req());
  finish_job(*state, done, JobState::done, "ok");
  set_job_progress(*state, done, 0.04f);
  // A finished job still counts at 599 seconds and is gone at exactly 600, so the limit itself is
  // outside.
  clock.advance(599s);
  EXPECT_EQ(current_job(*state)->id, done);
  EXPECT_EQ(current_job(*state)->progress, 0.0);
  clock.advance(1s);
  EXPECT_FALSE(current_job(*state));

  const std::string running = start_job(state, req());
  set_job_progress(*state, running, 0.25f);
  const auto summary = current_job(*state);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->id, running);
  // Progress is given in tenths with halves going up, so 0.25 is written as 0.3. The state is
  // still "connecting" because no phase was set after start_job. Comparing the dumped text also
  // fixes the order of the keys, which is not alphabetical here, unlike in the snapshot.
  EXPECT_EQ(serialize_job_summary(*summary).dump(),
            R"({"id":")" + running +
                R"(","appId":null,"state":"connecting","progress":0.3,"code":null})");
  // JSON has no way to write NaN. The check is made on the value and not on dumped text, so the
  // null has to be put in when the summary is serialized.
  set_job_progress(*state, running, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(serialize_job_summary(*current_job(*state))["progress"], nullptr);
}

TEST_F(SnapshotTest, JobsListsTheFiveNewestAndJobIsNullWithoutJobs) {
  reader.then(FakeDeviceReader::Devices{});
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) {
    ids.push_back(
        start_job(state, install::InstallRequest{.ipa_url = "",
                                                 .app_name = std::to_string(i),
                                                 .source = install::LocalSource{"x.ipa"}}));
    // One second between starts gives each job its own place in the order from newest to oldest.
    clock.advance(1s);
  }
  const auto s = snapshot();
  ASSERT_EQ(s["jobs"].size(), 5u);
  // Seven jobs named 0 to 6 leave the five newest, so index 0 is app 6 and index 4 is app 2.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s["jobs"][i]["appName"], std::to_string(6 - i));
}

TEST_F(SnapshotTest, AppleStatusTable) {
  struct Case {
    SignInStatus sign_in;
    devices::AppleAccountCheck check;
    std::string want;
  };
  const UtcTime next = kNow + 24h;
  // A failed sign-in without a message has the reason "other", while a message on a signed-in
  // status gives no reason at all. The date for the next app id appears when none are left: with 2
  // left it is null although next_expiry is known, with 0 or -2 it is one day after kNow. An unset
  // certificate_ok stays null and is not taken as false.
  const Case cases[] = {
      {new_sign_in_status("failed", std::nullopt, std::nullopt),
       {},
       R"({"state":"failed","reason":"other","team":null,"appIdsLeft":null,"appIdsMax":null,"nextAppIdAt":null,"certificateOk":null})"},
      {new_sign_in_status("signedIn", "a@b.c", std::string(sentence::kAppleUnreachable)),
       {.app_ids =
            devices::AppIdUsage{.left = 2, .max = 10, .identifiers = {}, .next_expiry = next},
        .tier = signin::AccountTier::Free},
       R"({"state":"signedIn","reason":null,"team":"free","appIdsLeft":2,"appIdsMax":10,"nextAppIdAt":null,"certificateOk":null})"},
      {new_sign_in_status("signedIn", "a@b.c", std::nullopt),
       {.app_ids =
            devices::AppIdUsage{.left = 0, .max = 10, .identifiers = {}, .next_expiry = next},
        .tier = signin::AccountTier::Free,
        .certificate_ok = false},
       R"({"state":"signedIn","reason":null,"team":"free","appIdsLeft":0,"appIdsMax":10,"nextAppIdAt":"2027-01-16T08:00:00Z","certificateOk":false})"},
      // Apple can count past zero; the wait is given then too.
      {new_sign_in_status("signedIn", "a@b.c", std::nullopt),
       {.app_ids =
            devices::AppIdUsage{.left = -2, .max = 10, .identifiers = {}, .next_expiry = next},
        .tier = signin::AccountTier::Free},
       R"({"state":"signedIn","reason":null,"team":"free","appIdsLeft":-2,"appIdsMax":10,"nextAppIdAt":"2027-01-16T08:00:00Z","certificateOk":null})"},
      {new_sign_in_status("signedIn", "a@b.c", std::nullopt),
       {.tier = signin::AccountTier::Paid, .certificate_ok = true},
       R"({"state":"signedIn","reason":null,"team":"paid","appIdsLeft":null,"appIdsMax":null,"nextAppIdAt":null,"certificateOk":true})"},
  };
  for (const auto& c : cases) {
    set_sign_in_status(*state, c.sign_in);
    state->checkup.apple.set(c.check);
    // The text is compared, so the order of the keys is part of what each row expects.
    EXPECT_EQ(serialize_apple_status(apple_status(*state)).dump(), c.want);
  }
}

TEST_F(SnapshotTest, ProblemWritesAndTolvoProblemRepeatsTheSentence) {
  struct Case {
    std::optional<Problem> problem;
    std::string want;
  };
  // An unset device is left out of the written problem, while a missing problem as a whole is
  // written as null.
  const Case cases[] = {
      {std::nullopt, "null"},
      {Problem{.sentence = "S1", .code = "unknown"}, R"({"code":"unknown","sentence":"S1"})"},
      {Problem{.sentence = "S2", .code = "appRemoved", .device = "iphone"},
       R"({"code":"appRemoved","device":"iphone","sentence":"S2"})"},
  };
  for (const auto& c : cases) {
    reader.then(FakeDeviceReader::Devices{});
    clock.advance(2s);
    // The hook is replaced in each round. It refers to the current entry of cases, which lives
    // longer than the snapshots taken here.
    state->hooks.with(
        [&](StateHooks& h) { h.current_problem = [&](AppState&) { return c.problem; }; });
    const auto s = snapshot();
    EXPECT_EQ(s["problem"].dump(), c.want);
    // A default-constructed json is null, so without a problem the key is still expected to be
    // there with null as its value.
    EXPECT_EQ(s["tolvo"]["problem"],
              c.problem ? nlohmann::json(c.problem->sentence) : nlohmann::json());
  }
}

TEST_F(SnapshotTest, AnOpenRequestIsDroppedAtSixtySeconds) {
  reader.then(FakeDeviceReader::Devices{});
  reader.then(FakeDeviceReader::Devices{});
  reader.then(FakeDeviceReader::Devices{});
  handle_deep_links(state.get(), std::vector<std::string>{"tolvo-companion://open?app=a1"}, {});
  // The limit is tested to the millisecond: at 59999 ms the request is written, one millisecond
  // later it is gone.
  clock.advance(59999ms);
  // The link names no app name, which gives an empty string and not null.
  EXPECT_EQ(snapshot()["opening"].dump(), R"({"appId":"a1","name":""})");
  clock.advance(1ms);
  EXPECT_EQ(snapshot()["opening"], nullptr);
  // The request is removed from the state itself, not merely left out of the JSON, so later
  // snapshots cannot bring it back.
  EXPECT_FALSE(state->opening.get());
  clock.advance(2s);
  EXPECT_EQ(snapshot()["opening"], nullptr);
}

TEST_F(SnapshotTest, UsbDriverAfterATimedOutAndAFailedRead) {
  // This read gets no answer, so the snapshot can finish only through its timeout. The snapshot()
  // helper does not fit because it expects the coroutine to end within one poll.
  reader.then(FakeDeviceReader::Never{});
  std::optional<StateSnapshot> out;
  boost::asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await state_snapshot(*state); },
      boost::asio::detached);
  io.restart();
  // Runs the coroutine up to the point where it waits for the phone list. The clock must be
  // advanced after this, since the wait has to exist before it can time out.
  io.poll();
  clock.advance(30s);
  io.restart();
  io.poll();
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["devices"].size(), 0u);
  // A read that timed out leaves the driver at "ok", while the read that fails further down turns
  // it to "missing". Both give an empty device list.
  EXPECT_EQ((*out)["usbDriver"], "ok");
  clock.advance(2s);
  reader.then(FakeDeviceReader::Fail{"gone"});
  const auto s = snapshot();
  EXPECT_EQ(s["devices"].size(), 0u);
  EXPECT_EQ(s["usbDriver"], "missing");
}

TEST_F(SnapshotTest, PhoneStorageWithoutARead) {
  devices::PhoneDetails d;
  // Without its team prefix, the application identifier T.one.tolvo.a is one.tolvo.a, the one app
  // counted as used below. readAt is left unset on purpose.
  d.profiles = {{.uuid = "P",
                 .applicationIdentifier = "T.one.tolvo.a",
                 .teamIdentifier = "T",
                 .creationDate = kNow - 1h,
                 .expirationDate = kNow + 1h}};
  state->checkup.details.with([&](auto& m) { m["U"] = d; });
  // No read, no own apps: apps null; profiles give the free-app figure.
  auto st = device_app_statuses(*state, "U", {}, kNow);
  EXPECT_FALSE(st.apps);
  ASSERT_TRUE(st.freeApps);
  EXPECT_EQ(st.freeApps->used, 1u);
  // A paid account shows no free-app figure.
  state->checkup.apple.set({.tier = signin::AccountTier::Paid});
  EXPECT_FALSE(device_app_statuses(*state, "U", {}, kNow).freeApps);
  // A read with nothing of ours: an empty list, not null.
  d.readAt = clock.steady_now();
  d.profiles.clear();
  // The map holds its own copy of d, so the changes count only after it is stored again.
  state->checkup.details.with([&](auto& m) { m["U"] = d; });
  st = device_app_statuses(*state, "U", {}, kNow);
  ASSERT_TRUE(st.apps);
  EXPECT_TRUE(st.apps->empty());
  // No details at all.
  st = device_app_statuses(*state, "NONE", {}, kNow);
  // A udid without stored details leaves all three figures without a value instead of giving
  // zeros.
  EXPECT_FALSE(st.apps || st.freeApps || st.freeStorageMb);
}

TEST_F(SnapshotTest, AtMostTwentyAppsPerPhone) {
  std::vector<InstallRecord> records;
  for (int i = 0; i < 25; ++i)
    records.push_back(record("U", "one.tolvo.a" + std::to_string(i), kNow));
  devices::PhoneDetails d;
  // With a read time set, apps holds a list even when it is empty, so it can be dereferenced
  // below.
  d.readAt = clock.steady_now();
  state->checkup.details.with([&](auto& m) { m["U"] = d; });
  // 25 records meet a limit of twenty, which has to hold both for the list of ids and for the
  // statuses built from it.
  EXPECT_EQ(device_install_bundle_ids(records, "U", {}).size(), 20u);
  EXPECT_EQ(device_app_statuses(*state, "U", records, kNow).apps->size(), 20u);
}

// Counts the processor time of the calling thread alone, so other threads or a busy machine do not
// use up the limits it is compared with.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A phone may list tens of thousands of profiles. Comparing each with every
// earlier one took seconds per call at this size; a walk that stops at
// twenty apps takes milliseconds, so the CPU bounds below are generous.
TEST_F(SnapshotTest, ThousandsOfProfilesCostOneWalk) {
  devices::PhoneDetails d;
  d.readAt = clock.steady_now();
  for (int i = 0; i < 60'000; ++i) {
    // The ids run from 100000 to 159999. With equal lengths and a long common start, comparing two
    // of them cannot stop early, which makes the cost of comparing all pairs plain to see.
    const std::string n = std::to_string(100'000 + i);  // all of one length
    d.profiles.push_back(
        {.uuid = "P" + n, .applicationIdentifier = "T.one.tolvo.app" + n, .teamIdentifier = "T"});
  }
  state->checkup.details.with([&](auto& m) { m["U"] = d; });
  // Repeated records of one app name it once.
  const std::vector<InstallRecord> records(3, record("U", "one.tolvo.kept", kNow));

  // Taken after the profiles are built, so their setup is not counted. The later 4-second bound
  // uses this same start and therefore covers both calls.
  const auto start = thread_cpu_time();
  const auto ids = device_install_bundle_ids(records, "U", d.profiles);
  ASSERT_LT(thread_cpu_time() - start, 2s);
  ASSERT_EQ(ids.size(), kMaxDeviceApps);
  EXPECT_EQ(ids[0], "one.tolvo.kept.TEAM123456");
  EXPECT_EQ(ids[1], "one.tolvo.app100000");
  // Ids from records come first, then profiles in their listed order. The three equal records give
  // one id, leaving 19 places, which are filled by 100000 up to 100018.
  EXPECT_EQ(ids[19], "one.tolvo.app100018");

  const auto apps = device_app_statuses(*state, "U", records, kNow).apps;
  EXPECT_LT(thread_cpu_time() - start, 4s);
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), kMaxDeviceApps);
  // The status shows the bundle id from the record, without the team suffix that ids[0] carries.
  EXPECT_EQ((*apps)[0].bundleId, "one.tolvo.kept");
  // The second app comes from a profile and has no install record, so its profile must be attached
  // to the status.
  EXPECT_TRUE((*apps)[1].profile);
}

TEST_F(SnapshotTest, MissingAppsNeedAnEarlierSightingOrARecord) {
  devices::PhoneDetails d;
  d.profiles = {{.uuid = "P", .applicationIdentifier = "T.one.tolvo.seen", .teamIdentifier = "T"},
                {.uuid = "Q", .applicationIdentifier = "T.one.tolvo.never", .teamIdentifier = "T"},
                {.uuid = "R", .applicationIdentifier = "T.one.tolvo.here", .teamIdentifier = "T"}};
  d.seenApps = {"one.tolvo.seen"};
  d.onPhone = {{"one.tolvo.seen", false}, {"one.tolvo.never", false}, {"one.tolvo.here", true}};
  // The set holds apps reported as absent. one.tolvo.never is absent too but was not seen before
  // and has no record, and one.tolvo.here is still on the phone, so neither is listed.
  EXPECT_EQ(device_install_set({}, "U", d), std::vector<std::string>{"one.tolvo.seen"});
  // A record alone is not enough: onPhone has no entry for its signed id yet, so nothing says the
  // app is absent.
  EXPECT_EQ(device_install_set({record("u", "one.tolvo.x", kNow)}, "U", d),
            std::vector<std::string>{"one.tolvo.seen"});
  // Now the phone reports the recorded app as absent, and the record replaces the earlier
  // sighting. It is matched by its signed id, and the record's udid "u" matches "U" in spite of
  // the letter case. Its id comes before the one from a profile.
  d.onPhone["one.tolvo.x.TEAM123456"] = false;
  EXPECT_EQ(device_install_set({record("u", "one.tolvo.x", kNow)}, "U", d),
            (std::vector<std::string>{"one.tolvo.x.TEAM123456", "one.tolvo.seen"}));
}

TEST(ProfileSuffix, BundleIdPartOfTheApplicationIdentifier) {
  struct Case {
    std::optional<std::string> app, team, want;
  };
  // The part after the first dot is the bundle id. When a team is given, the part before the dot
  // must equal it: XY99 against AB12 gives nothing. Without a team any prefix is accepted, and an
  // identifier with no dot gives nothing.
  const Case cases[] = {
      {"AB12.one.tolvo.demo", "AB12", "one.tolvo.demo"},
      {"XY99.one.tolvo.demo", "AB12", std::nullopt},
      {"AB12.one.tolvo.demo", std::nullopt, "one.tolvo.demo"},
      {"nodot", std::nullopt, std::nullopt},
      {std::nullopt, "AB12", std::nullopt},
  };
  for (const auto& c : cases) {
    devices::PhoneProfile p{.uuid = "x", .applicationIdentifier = c.app, .teamIdentifier = c.team};
    // The dash marks a case without an application identifier in the failure message.
    EXPECT_EQ(install::bundle_id_suffix(p), c.want) << c.app.value_or("-");
  }
}

TEST_F(SnapshotTest, BuildingASnapshotWritesNothing) {
  // This change and the settings update below come before the first listing, so that there are
  // files a snapshot could alter.
  change_wireless(*state, [](Wireless& w) { w.find_or_add("U", "Phone").wifiEnabledAt = kNow; });
  ASSERT_TRUE(update_settings(dir.path(), [](Settings& s) { s.autoUpdate = true; }));
  // Maps file names to contents, so a file that was added, removed or rewritten with other text
  // makes the two maps differ. The order in which the folder is walked does not matter.
  std::map<std::string, std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    before[e.path().filename().string()] = zovazizor::testing::slurp(e.path());
  // A phone that is already stamped, so the phone-list read has nothing to record.
  auto p = phone("U", "Phone", false);
  reader.then(FakeDeviceReader::Devices{p});
  // The returned JSON is not needed, but the helper still checks that the snapshot finished, so
  // unchanged files cannot come from a coroutine that stopped halfway.
  snapshot();
  std::map<std::string, std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    after[e.path().filename().string()] = zovazizor::testing::slurp(e.path());
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace zovazizor::state
