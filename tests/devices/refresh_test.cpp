// The phone list against simulated phones: what each record says, which
// phones are left out, and the side tasks a refresh runs on the way.
#include "devices/devices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "devices/devmode.hpp"
#include "devices/sim.hpp"
#include "state/jobs.hpp"
#include "state/json_files.hpp"
#include "state/phones.hpp"
#include "state/snapshot.hpp"
#include "state/wireless.hpp"

namespace zovazizor::devices {
namespace {

using namespace std::chrono_literals;
using testing::DevicesTest;
using testing::SimPhone;

// Counts how often the phone was asked to start one service. Both keys are checked for null before
// they are compared, so a request without a text Request or Service is passed over. A count of 0
// lets a test prove that a side task never reached the phone.
std::size_t started(const SimPhone& p, std::string_view service) {
  std::size_t n = 0;
  for (const auto& r : p.phone.requests()) {
    const auto* req = r.get_string("Request");
    const auto* name = r.get_string("Service");
    if (req && *req == "StartService" && name && *name == service) ++n;
  }
  return n;
}

// Plain substring search that keeps order and repeats, so size() tells how many times a message
// was logged. The lines are copied, which lets callers pass the temporary that capture.lines() may
// return.
std::vector<std::string> matching(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

// The multiplexer is running here but has nothing to list. That is a success with an empty vector,
// unlike the next test, where nobody answers at all.
TEST_F(DevicesTest, NoPhoneIsAnEmptyList) {
  auto list = refresh();
  ASSERT_TRUE(list.has_value()) << list.error().full_text();
  EXPECT_TRUE(list->empty());
}

TEST_F(DevicesTest, AnUnreachableMultiplexerFailsTheRefresh) {
  // Ends the simulated multiplexer while USBMUXD_SOCKET_ADDRESS still names its socket, so the
  // refresh has nothing to connect to. The fixture's destructor resets the same pointer again,
  // which does nothing on an empty one.
  mux.reset();
  auto list = refresh();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(device::find_mobrix(list.error())->kind, device::MobrixError::Kind::Socket);
}

TEST_F(DevicesTest, APhoneOnTheCableAndTheNetworkIsOneUsbRecord) {
  // The network entry comes first in the multiplexer's order.
  mux->add_phone({.udid = "00008030-0001",
                  .device_id = 50,
                  .connection_type = "Network",
                  .network_address = fakes::FakeMux::sockaddr_in_bytes(
                      asio::ip::make_address_v4("192.168.1.20"))});
  // Same udid as the entry above but a second listing: add_phone gives it device id 1 and type
  // USB. With the network entry first, code that simply kept the first entry per udid would report
  // "network" and fail below.
  auto& sim = add_phone("00008030-0001");
  pair(sim);
  sim.set_devmode(true);
  auto list = refresh();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const auto& d = (*list)[0];
  EXPECT_EQ(d.connection, "usb");
  EXPECT_TRUE(d.trusted);
  EXPECT_EQ(d.trust, "yes");
  EXPECT_EQ(d.iosVersion, "17.2");
  EXPECT_EQ(d.productType, "iPhone15,2");
  EXPECT_EQ(d.developerModeState, "on");
  EXPECT_EQ(d.developerModeEnabled, true);
  EXPECT_EQ(d.developerMode, true);
  EXPECT_TRUE(d.developerModeRequired);
  EXPECT_FALSE(d.wifi_address.has_value());
  EXPECT_TRUE(mux->violations().empty());
  EXPECT_TRUE(sim.phone.violations().empty());
}

TEST_F(DevicesTest, APhoneListedOnlyOnTheNetworkGetsNoSideTasks) {
  auto& sim = add_phone("00008030-0002", "17.2", "Network");
  // Paired, with Developer Mode off, so that neither missing trust nor a switch already on can
  // explain why the side tasks are skipped. The connection type is the only reason left.
  pair(sim);
  sim.set_devmode(false);
  std::atomic<int> switches = 0;
  state->hooks.with([&](state::StateHooks& h) {
    // The hook refers to a local of this test while the state belongs to the fixture and outlives
    // the test body, so it must only run inside the refresh below.
    h.enable_wifi_debugging = [&](const device::DeviceProvider&) -> asio::awaitable<Result<bool>> {
      ++switches;
      co_return true;
    };
  });
  auto list = refresh();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].connection, "network");
  EXPECT_EQ((*list)[0].developerModeState, "off");
  // The three checks cover one side task each: the Wi-Fi switch, showing the Developer Mode switch
  // through AMFI, and the app lookup through the installation proxy.
  EXPECT_EQ(switches, 0);
  EXPECT_EQ(sim.amfi.reveals(), 0u);
  EXPECT_EQ(started(sim, "com.apple.mobile.installation_proxy"), 0u);
}

TEST_F(DevicesTest, VersionsAndDeveloperModeStatuses) {
  struct Case {
    std::string udid;
    std::optional<std::string> version;  // none: not a text
    bool paired;
    std::optional<plist::Value> status;  // DeveloperModeStatus; none: absent
    std::string_view devmode_word, trust_word;
    std::optional<bool> enabled;
    bool required;
  };
  // On 15.8, or with no readable version, Developer Mode counts as not needed: enabled is true and
  // required false, although the status says false. On 17.2 only a real boolean decides; an absent
  // or text status gives "unknown" and no enabled value. The unpaired phone holds status true, yet
  // its record still says "unknown".
  const Case cases[] = {
      {"v-15", "15.8", true, plist::Value(false), "notNeeded", "yes", true, false},
      {"v-none", std::nullopt, true, plist::Value(false), "notNeeded", "yes", true, false},
      {"v-off", "17.2", true, plist::Value(false), "off", "yes", false, true},
      {"v-on", "17.2", true, plist::Value(true), "on", "yes", true, true},
      {"v-absent", "17.2", true, std::nullopt, "unknown", "yes", std::nullopt, true},
      {"v-text", "17.2", true, plist::Value("yes"), "unknown", "yes", std::nullopt, true},
      {"v-unpaired", "17.2", false, plist::Value(true), "unknown", "no", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto& sim = add_phone(c.udid, c.version.value_or("17.2"));
    // Replaces the version text that add_phone just set with the integer 17, so the key is present
    // but has the wrong type. The "17.2" from value_or is only a filler for this row.
    if (!c.version) sim.phone.set_value("", "ProductVersion", plist::Value(std::int64_t{17}));
    if (c.paired) pair(sim);
    if (c.status)
      sim.phone.set_value("com.apple.security.mac.amfi", "DeveloperModeStatus", *c.status);
  }
  auto list = refresh();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), std::size(cases));
  // Records are matched to rows by index, which relies on the refresh keeping the order in which
  // the phones were added. The udid check comes first so that a changed order shows up as such.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& d = (*list)[i];
    EXPECT_EQ(d.udid, c.udid);
    EXPECT_EQ(d.developerModeState, c.devmode_word) << c.udid;
    EXPECT_EQ(d.trust, c.trust_word) << c.udid;
    EXPECT_EQ(d.developerModeEnabled, c.enabled) << c.udid;
    EXPECT_EQ(d.developerMode, c.enabled) << c.udid;
    EXPECT_EQ(d.developerModeRequired, c.required) << c.udid;
    EXPECT_EQ(d.trusted, c.paired) << c.udid;
    if (!c.version) {
      EXPECT_EQ(d.iosVersion, "") << c.udid;
    }
  }
}

TEST_F(DevicesTest, APhoneThatForgotThisComputerShowsTrustLost) {
  auto& sim = add_phone("00008030-0003");
  pair(sim);
  sim.set_devmode(false);
  // Must come after pair(): the multiplexer keeps its pair record while the phone no longer
  // accepts it. That mismatch is what separates "lost" from the plain "no" of a phone that has no
  // record.
  sim.phone.forget_hosts();
  log::Capture capture;
  auto list = refresh();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const auto& d = (*list)[0];
  EXPECT_FALSE(d.trusted);
  EXPECT_TRUE(d.trustLost);
  EXPECT_EQ(d.trust, "lost");
  EXPECT_EQ(d.developerModeState, "unknown");
  EXPECT_EQ(matching(capture.lines(), "refused this computer's pair record").size(), 1u);
  // Not trusted: never asked to show its switch.
  EXPECT_EQ(sim.amfi.reveals(), 0u);
}

TEST_F(DevicesTest, APendingTrustQuestionShowsAsAskingFor180Seconds) {
  auto& sim = add_phone("00008030-0004");
  // The prompt is stamped from the manual clock, the same one the shared state was loaded with, so
  // advancing it below ages the question without real waiting.
  set_trust_prompt(sim.udid, TrustPrompt::Asking, clock);
  auto first = refresh();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)[0].trust, "asking");
  EXPECT_FALSE((*first)[0].trusted);
  // Exactly the limit, not one second past it: at an age of 180 s the question has already expired
  // and the word falls back to "no".
  clock.advance(180s);
  auto later = refresh();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ((*later)[0].trust, "no");
}

TEST_F(DevicesTest, TheWirelessRecordNamesAPhoneCalledIphone) {
  // Without a session this phone tells no name: the record says "iPhone".
  auto& named = add_phone("00008030-0005");
  add_phone("00008030-0006");
  // Only the first phone gets a record, under its own udid. The second is the control: with no
  // record to take a name from, it keeps the generic one.
  state::change_wireless(*state,
                         [&](state::Wireless& w) { w.find_or_add(named.udid, "Anna's iPhone"); });
  auto list = refresh();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Anna's iPhone");
  EXPECT_EQ((*list)[1].name, "iPhone");
}

TEST_F(DevicesTest, APhoneThatCannotBeReadIsLeftOutAndNotTriedOverWifi) {
  auto& silent = add_phone("00008030-0007");
  silent.phone.set_silent(true);
  auto& fine = add_phone("00008030-0008");
  // Makes the silent phone a candidate for the Wi-Fi search too. It must still not be tried there,
  // because the multiplexer does list it, even though its read failed.
  state::enable_wifi_device(*state, silent.udid, "Silent");
  std::atomic<int> reaches = 0;
  state->hooks.with([&](state::StateHooks& h) {
    h.reach_phone_on_wifi =
        [&](std::string, state::AppState&,
            bool) -> asio::awaitable<std::expected<ConnectedDevice, network::WifiReachFailure>> {
      ++reaches;
      co_return std::unexpected(network::WifiReachFailure::NoAnswer);
    };
  });
  log::Capture capture;
  // The silent phone's read is given up at 8 s.
  auto list = run_advancing(refresh_devices(*state), 8s, 1,
                            [&] { return !silent.phone.requests().empty(); });
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].udid, fine.udid);
  EXPECT_EQ(reaches, 0);
  // ElementsAre with one matcher demands exactly one such line, and EndsWith that nothing follows
  // the error text.
  EXPECT_THAT(matching(capture.lines(), "could not read a connected device"),
              ::testing::ElementsAre(
                  ::testing::EndsWith("could not read a connected device: Operation Timeout")));
}

TEST_F(DevicesTest, WifiPhonesNotOnTheListAreReachedWithoutTheArpTable) {
  auto& usb = add_phone("00008030-0009");
  state::enable_wifi_device(*state, usb.udid, "On cable");
  state::enable_wifi_device(*state, "wifi-only", "Away");
  state::enable_wifi_device(*state, "wifi-gone", "Gone");
  std::vector<std::pair<std::string, bool>> asked;
  state->hooks.with([&](state::StateHooks& h) {
    // The third argument tells whether the ARP table may be used. It is recorded with the udid
    // because the refresh and the single-phone call further down must pass different values.
    h.reach_phone_on_wifi = [&](std::string udid, state::AppState&, bool arp)
        -> asio::awaitable<std::expected<ConnectedDevice, network::WifiReachFailure>> {
      asked.emplace_back(udid, arp);
      if (udid == "wifi-gone") co_return std::unexpected(network::WifiReachFailure::NotOnThisWifi);
      ConnectedDevice d;
      d.udid = udid;
      // The hook answers with the generic name on purpose: the list must show "Away" from the
      // Wi-Fi record instead.
      d.name = "iPhone";
      d.connection = "network";
      d.trusted = true;
      d.wifi_address = asio::ip::make_address("192.168.1.30");
      co_return d;
    };
  });
  auto list = refresh();
  ASSERT_TRUE(list.has_value());
  // The cable phone comes first and was never asked for over Wi-Fi; "wifi-gone" was asked for,
  // failed and is simply left out without failing the refresh.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].udid, "wifi-only");
  EXPECT_EQ((*list)[1].name, "Away");
  EXPECT_TRUE((*list)[1].wifiUpdates);
  EXPECT_THAT(asked, ::testing::ElementsAre(std::pair<std::string, bool>{"wifi-only", false},
                                            std::pair<std::string, bool>{"wifi-gone", false}));

  // Asking for one phone by udid does allow the ARP table, so the last recorded call carries true.
  // Here the failure is returned as a sentence, where the refresh dropped it.
  auto over_wifi = run(reach_phone_over_wifi(*state, "wifi-gone"));
  ASSERT_FALSE(over_wifi.has_value());
  EXPECT_EQ(over_wifi.error(), state::sentence::kNotOnThisWifi);
  EXPECT_EQ(asked.back(), (std::pair<std::string, bool>{"wifi-gone", true}));
}

TEST_F(DevicesTest, TheWifiSwitchRunsOncePerRunAndARefusalShowsAsUnavailable) {
  auto& on = add_phone("00008030-0010");
  auto& off = add_phone("00008030-0011");
  auto& failing = add_phone("00008030-0012");
  auto& untrusted = add_phone("00008030-0013");
  for (auto* p : {&on, &off, &failing}) pair(*p);
  std::map<std::string, int> calls;
  state->hooks.with([&](state::StateHooks& h) {
    h.enable_wifi_debugging =
        [&](const device::DeviceProvider& provider) -> asio::awaitable<Result<bool>> {
      // A reference cast throws std::bad_cast for any other provider type, so this also requires
      // that the switch is sent through the multiplexer.
      const auto& mux_provider = dynamic_cast<const device::UsbmuxdProvider&>(provider);
      const std::string udid = mux_provider.udid();
      ++calls[udid];
      if (udid == failing.udid)
        co_return device::mobrix_fail(device::MobrixError::of(device::MobrixError::Kind::Timeout));
      // Gives three outcomes in all: true for `on`, false for `off` as a refusal, and the timeout
      // error above for `failing`.
      co_return udid == on.udid;
    };
  });
  log::Capture capture;
  auto first = refresh();
  ASSERT_TRUE(first.has_value());
  auto second = refresh();
  ASSERT_TRUE(second.has_value());

  // Two refreshes, yet one call per paired phone. The failed one is not repeated either, so the
  // mark does not depend on the outcome.
  EXPECT_EQ(calls, (std::map<std::string, int>{{on.udid, 1}, {off.udid, 1}, {failing.udid, 1}}));
  EXPECT_EQ(calls.count(untrusted.udid), 0u);
  EXPECT_EQ(matching(capture.lines(), "could not turn on Wi-Fi connections over the cable").size(),
            1u);
  // The second list must match the first although no hook ran for it, so the outcome is
  // remembered. A refusal sets wifiUnavailable; an error sets neither flag, since it does not tell
  // whether the phone supports the switch.
  for (const auto* list : {&*first, &*second}) {
    ASSERT_EQ(list->size(), 4u);
    EXPECT_TRUE((*list)[0].wifiUpdates);
    EXPECT_FALSE((*list)[0].wifiUnavailable);
    EXPECT_FALSE((*list)[1].wifiUpdates);
    EXPECT_TRUE((*list)[1].wifiUnavailable);
    EXPECT_FALSE((*list)[2].wifiUpdates);
    EXPECT_FALSE((*list)[2].wifiUnavailable);
  }
  EXPECT_EQ(state::wifi_enabled_udids(*state), std::vector<std::string>{on.udid});
}

// Saving the Wi-Fi list hands a launcher secret to the keyring, which may wait
// on an unlock prompt nobody answers: the io thread answers meanwhile.
// The Wi-Fi list's save asks the keyring nothing, not even for a secret that
// only the memory holds: a keyring waiting on its unlock prompt holds neither
// the refresh nor the io thread.
TEST_F(DevicesTest, TheWifiListIsSavedWithoutWaitingOnTheKeyring) {
  auto& sim = add_phone("00008030-0021");
  pair(sim);
  state->wireless.with([&](state::Wireless& w) {
    w.find_or_add(sim.udid, "Phone").launcherSecret = std::string(64, 'd');
  });
  state->hooks.with([&](state::StateHooks& h) {
    h.enable_wifi_debugging = [&](const device::DeviceProvider&) -> asio::awaitable<Result<bool>> {
      co_return true;
    };
  });
  secrets->hold_every_call();
  // The refresh gets its own thread, which also runs the io context, so that this thread stays
  // free to time it and to release the keyring.
  auto refreshing = std::async(std::launch::async, [&] { return refresh(); });
  const bool ended = refreshing.wait_for(20s) == std::future_status::ready;
  // Has to come before get(): if the refresh were stuck on a held call, get() would block for
  // good. For the same reason the check on `ended` is an EXPECT, which lets the test go on and
  // collect the result.
  secrets->release_reads();
  EXPECT_TRUE(ended) << "the refresh waited on the keyring";
  auto list = refreshing.get();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(state::wifi_enabled_udids(*state), std::vector<std::string>{sim.udid});
  // Reads the file back from the data folder, since the check above only sees the list in memory.
  // The saved entry must have the enabled time but not the launcher secret.
  const auto saved = state::load_record<state::Wireless>(dir.path(), state::kWirelessFile,
                                                         state::wireless_from_json);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->devices.size(), 1u);
  EXPECT_TRUE(saved->devices[0].wifiEnabledAt);
  EXPECT_FALSE(saved->devices[0].launcherSecret);
}

TEST_F(DevicesTest, ThePhoneLeavingBeforeTheWifiSwitchIsSkippedSilently) {
  auto& sim = add_phone("00008030-0014");
  pair(sim);
  int calls = 0;
  state->hooks.with([&](state::StateHooks& h) {
    h.enable_wifi_debugging = [&](const device::DeviceProvider&) -> asio::awaitable<Result<bool>> {
      ++calls;
      co_return true;
    };
  });
  // The phone is in the list this refresh reads and is gone right after, which places its
  // departure between the listing and the Wi-Fi switch.
  mux->remove_after_next_list(sim.device_id);
  log::Capture capture;
  auto list = refresh();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(matching(capture.lines(), "WARN").empty());
  // The mark was taken: the switch is not tried again in this run.
  mux->add_phone({.udid = sim.udid, .device_id = sim.device_id});
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(calls, 0);
}

TEST_F(DevicesTest, TheTolvoAppIsLookedUpAmongUserAppsAtMostEvery300Seconds) {
  auto& with_app = add_phone("00008030-0015");
  auto& system_only = add_phone("00008030-0016");
  auto& unpaired = add_phone("00008030-0017");
  pair(with_app);
  pair(system_only);
  with_app.proxy.add_app("one.tolvo.ios.share", plist::Dict{{"ApplicationType", "User"}});
  // Installed, but as a System app, so it must not count; the first phone's User entry does.
  system_only.proxy.add_app("one.tolvo.ios", plist::Dict{{"ApplicationType", "System"}});

  auto first = refresh();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE((*first)[0].tolvoApp);
  EXPECT_FALSE((*first)[1].tolvoApp);
  EXPECT_FALSE((*first)[2].tolvoApp);
  EXPECT_EQ(started(unpaired, "com.apple.mobile.installation_proxy"), 0u);

  // Looked up at 0 s, the status is reused at 299 s and looked up again at exactly 300 s, so the
  // count of service starts goes from 1 to 2.
  clock.advance(299s);
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(started(with_app, "com.apple.mobile.installation_proxy"), 1u);
  clock.advance(1s);
  auto later = refresh();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(started(with_app, "com.apple.mobile.installation_proxy"), 2u);
  EXPECT_TRUE((*later)[0].tolvoApp);
}

// A failed look keeps the old status and rests the phone for 60 s: the list
// is read every few seconds while the window is open.
TEST_F(DevicesTest, AFailedAppLookupKeepsTheOldStatusAndWaitsAMinute) {
  auto& sim = add_phone("00008030-0018");
  pair(sim);
  state::set_tolvo_app_status(*state, sim.udid, true);
  // The stored status is now 301 s old, past the 300 s for which it is reused, so the next refresh
  // has to look again.
  clock.advance(301s);
  sim.phone.set_locked(true);  // no service starts
  log::Capture capture;
  const auto warnings = [&] {
    return matching(capture.lines(), "could not look for the Tolvo app on the iPhone").size();
  };
  auto list = refresh();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE((*list)[0].tolvoApp);
  EXPECT_EQ(warnings(), 1u);

  // The failure at 0 s holds off new attempts at 0 s and 59 s; the one at 60 s is allowed, fails
  // too and logs the second warning.
  ASSERT_TRUE(refresh().has_value());
  clock.advance(59s);
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(warnings(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(warnings(), 2u);

  // Unlocked, the next look after the rest finds no app.
  sim.phone.set_locked(false);
  // The second failure began a rest of its own, so another full 60 s must pass before the phone is
  // asked again.
  clock.advance(60s);
  auto found = refresh();
  ASSERT_TRUE(found.has_value());
  // No app was ever added to this phone's proxy. A lookup that succeeds replaces the old true,
  // while a failed one left it alone.
  EXPECT_FALSE((*found)[0].tolvoApp);
  EXPECT_EQ(warnings(), 2u);
}

TEST_F(DevicesTest, TheStateSnapshotListsTheSimulatedPhones) {
  auto& sim = add_phone("00008030-0019", "17.2");
  pair(sim);
  sim.set_devmode(true);
  // No refresh() is run beforehand: the snapshot has to gather the phones itself.
  const auto json = run(state::state_snapshot(*state));
  ASSERT_EQ(json["devices"].size(), 1u);
  EXPECT_EQ(json["devices"][0]["udid"], sim.udid);
  EXPECT_EQ(json["devices"][0]["trust"], "yes");
  EXPECT_EQ(json["devices"][0]["connection"], "usb");
  // An address that is not set is left out of the JSON altogether, not written as null.
  EXPECT_FALSE(json["devices"][0].contains("wifi_address"));
}

}  // namespace
}  // namespace zovazizor::devices
