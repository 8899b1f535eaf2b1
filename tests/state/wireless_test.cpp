/*
 * Checks the saved list of wireless devices and the launcher secrets that belong to them. Each
 * test loads a state over a fresh folder, changes it through free functions, then compares what
 * the state returns, what wireless.json holds and, for secrets, what the in-memory credential
 * store holds. A second load() over the same folder stands for a restart. The calls that touch the
 * credential store are coroutines, run to their end by fakes::run_now, except in the retry test,
 * which drives io and the manual clock itself.
 */
#include "fakes/co_run.hpp"
#include "state/wireless.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <regex>

#include "state/json_files.hpp"
#include "state_fixture.hpp"

namespace zovazizor::state {
namespace {

using testing::slurp;
using testing::spit;

class WirelessTest : public StateTest {};

TEST_F(WirelessTest, IdentifierIsMadeOnceAndSaved) {
  auto state = load();
  const std::string id = zovazizor_id(*state);
  // The pattern is 32 hex digits without dashes (12+1+3+1+15). The fixed 4 and the 8, 9, a or b
  // are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
  EXPECT_EQ(slurp(dir / "wireless.json"),
            "{\n  \"zovazizorId\": \"" + id + "\",\n  \"devices\": []\n}");
  EXPECT_EQ(zovazizor_id(*state), id);
  // A new state has only the file to go by, so an equal id shows it was read back and not made
  // again.
  EXPECT_EQ(zovazizor_id(*load()), id);
}

TEST_F(WirelessTest, APhoneNameThatIsNotUtf8IsSavedAsReplacementCharacters) {
  auto state = load();
  // A lone \xe9 byte followed by s is not valid UTF-8. It comes back as \xEF\xBF\xBD, the encoding
  // of U+FFFD, with the text around it kept.
  enable_wifi_device(*state, "UDID-1", "Ann\xe9s iPhone");
  const auto read = load()->wireless.get();
  ASSERT_EQ(read.devices.size(), 1u);
  EXPECT_EQ(read.devices[0].name, "Ann\xEF\xBF\xBDs iPhone");
  EXPECT_TRUE(read.devices[0].wifiEnabledAt);
}

TEST_F(WirelessTest, FileHoldsEveryKeyInOrderWithNullsAndNoSecret) {
  auto state = load();
  enable_wifi_device(*state, "UDID-1", "Ann's iPhone");
  fakes::run_now(ensure_launcher_secret(*state, "UDID-1", "", [] { return std::string(64, 'a'); }));
  note_device_ip(*state, "UDID-1", boost::asio::ip::make_address("fe80::1:2"));
  // The id is empty because nothing here asked for one. The enabling time is the fixture clock's
  // 1,800,000,000 seconds after the epoch, and launcherSecret is null although a secret was just
  // made, since that went to the store.
  EXPECT_EQ(slurp(dir / "wireless.json"),
            "{\n"
            "  \"zovazizorId\": \"\",\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"udid\": \"UDID-1\",\n"
            "      \"name\": \"Ann's iPhone\",\n"
            "      \"wifiEnabledAt\": \"2027-01-15T08:00:00Z\",\n"
            "      \"launcherSecret\": null,\n"
            "      \"wifiRefusedAt\": null,\n"
            "      \"lastIp\": \"fe80::1:2\",\n"
            "      \"setUpAt\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  auto stored = secrets->get_text(kLauncherSecretService, "UDID-1");
  // The result has two layers, and both must hold a value before ** may read the text, so this is
  // an ASSERT that ends the test.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, std::string(64, 'a'));
  // A new start reads the secret back from the credential store, when it
  // settles the secrets (the load itself asks the store nothing).
  auto again = load();
  EXPECT_FALSE(launcher_paired(*again));
  EXPECT_TRUE(fakes::run_now(settle_launcher_secrets(*again)));
  EXPECT_EQ(launcher_secret(*again, "UDID-1"), std::string(64, 'a'));
  EXPECT_TRUE(launcher_paired(*again));
}

constexpr const char* kOldFileSecret =
    "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";

TEST_F(WirelessTest, SecretFromAnOlderFileMovesToTheStoreWhenTheSecretsSettle) {
  spit(dir / "wireless.json",
       std::string(
           R"({"zovazizorId": "abc", "devices": [{"udid": "U", "name": "n", "launcherSecret": ")") +
           kOldFileSecret + R"("}]})");
  auto state = load();
  // A secret found in the file counts as soon as the state is loaded. One held by the store is
  // known only after settling.
  EXPECT_EQ(launcher_secret(*state, "U"), kOldFileSecret);
  EXPECT_TRUE(launcher_paired(*state));
  // A change of the list asks the store nothing: the file keeps the secret.
  note_wifi_device(*state, "U", "");
  EXPECT_NE(slurp(dir / "wireless.json").find(kOldFileSecret), std::string::npos);
  EXPECT_FALSE(secrets->contains(kLauncherSecretService, "U"));

  // Settling moves the secret: it leaves the file, enters the store and stays readable from the
  // state throughout.
  EXPECT_TRUE(fakes::run_now(settle_launcher_secrets(*state)));
  EXPECT_EQ(slurp(dir / "wireless.json").find(kOldFileSecret), std::string::npos);
  EXPECT_EQ(**secrets->get_text(kLauncherSecretService, "U"), kOldFileSecret);
  EXPECT_EQ(launcher_secret(*state, "U"), kOldFileSecret);
}

TEST_F(WirelessTest, AnOlderFilesSecretTheStoreRefusesStaysInTheFileWithTheOtherChanges) {
  spit(dir / "wireless.json",
       std::string(
           R"({"zovazizorId": "abc", "devices": [{"udid": "U", "name": "n", "launcherSecret": ")") +
           kOldFileSecret + R"("}]})");
  auto state = load();
  secrets->fail_all("locked");
  // While the store refuses, the file has the only saved copy, so a failed settle must leave it
  // there.
  EXPECT_FALSE(fakes::run_now(settle_launcher_secrets(*state)));
  note_wifi_device(*state, "U", "renamed");
  const auto file = slurp(dir / "wireless.json");
  // Searching for the key together with the value shows that the secret is still in its own field
  // after the rename rewrote the file.
  EXPECT_NE(file.find(std::string("\"launcherSecret\": \"") + kOldFileSecret + "\""),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("renamed"), std::string::npos) << file;
  EXPECT_EQ(launcher_secret(*state, "U"), kOldFileSecret);

  // Once the store takes it, the file no longer holds it.
  secrets->fail_all(std::nullopt);
  EXPECT_TRUE(fakes::run_now(settle_launcher_secrets(*state)));
  EXPECT_EQ(slurp(dir / "wireless.json").find(kOldFileSecret), std::string::npos);
  EXPECT_NE(slurp(dir / "wireless.json").find("renamed"), std::string::npos);
  EXPECT_EQ(**secrets->get_text(kLauncherSecretService, "U"), kOldFileSecret);
}

// A keyring still locked at login: the secret it holds is not "no secret".
TEST_F(WirelessTest, ASecretTheStoreCouldNotAnswerIsReadAgainAndNotReplaced) {
  spit(dir / "wireless.json", R"({"zovazizorId": "abc", "devices": [{"udid": "U", "name": "n"}]})");
  const std::string kept(64, 'd');
  ASSERT_TRUE(secrets->set_text(kLauncherSecretService, "U", kept));
  secrets->fail_all("locked");
  auto state = load();
  EXPECT_FALSE(fakes::run_now(settle_launcher_secrets(*state)));
  // Not paired here means only that no secret could be read yet; the store does hold one for U.
  EXPECT_FALSE(launcher_paired(*state));
  secrets->fail_all(std::nullopt);
  // Giving the phone a secret reads the one it has rather than making one.
  EXPECT_EQ(fakes::run_now(ensure_launcher_secret(*state, "U", "", [] { return std::string(64, 'e'); })), kept);
  // This would be 64 times e if the generator's secret had been written over the stored one.
  EXPECT_EQ(**secrets->get_text(kLauncherSecretService, "U"), kept);
  EXPECT_TRUE(launcher_paired(*state));
}

// With F for kSecretRetryFirst, the passes come at 0, F and 3F: the first two find the store
// locked and wait F and then 2F, and the third reads the secret and ends the loop.
TEST_F(WirelessTest, TheSecretsAreReadAgainUntilTheStoreAnswers) {
  spit(dir / "wireless.json", R"({"zovazizorId": "abc", "devices": [{"udid": "U", "name": "n"}]})");
  ASSERT_TRUE(secrets->set_text(kLauncherSecretService, "U", std::string(64, 'd')));
  secrets->fail_all("locked");
  auto state = load();
  std::atomic<int> paired = 0;
  bool ended = false;
  boost::asio::co_spawn(io, keep_reading_launcher_secrets(state, [&] { ++paired; }),
                        [&](std::exception_ptr) { ended = true; });
  // Polls in real time, up to 4000 rounds of 5 ms or about 20 seconds, so a pass that never comes
  // fails the test instead of hanging it. The manual clock does not move meanwhile.
  const auto run_until = [&](auto done) {
    for (int i = 0; i < 4000 && !done(); ++i) io.run_for(std::chrono::milliseconds(5));
    return done();
  };
  // Each pass asks the store (in the keyring's lane) before it sleeps.
  const size_t before = secrets->calls();
  // The call count shows that the pass asked the store, and the sleeper that it has gone on to
  // wait. Both must hold before the clock is advanced, so that the advance meets a wait already
  // begun.
  ASSERT_TRUE(
      run_until([&] { return secrets->calls() >= before + 1 && clock.sleeper_count() == 1; }));
  EXPECT_EQ(paired, 0);
  EXPECT_FALSE(launcher_paired(*state));

  // Still locked at the next pass; the wait after it is twice as long.
  clock.advance(kSecretRetryFirst);
  ASSERT_TRUE(
      run_until([&] { return secrets->calls() >= before + 2 && clock.sleeper_count() == 1; }));
  EXPECT_EQ(paired, 0);
  secrets->fail_all(std::nullopt);
  clock.advance(kSecretRetryFirst);
  // The store answers again, but only F of the 2F wait has passed. The 50 ms of real time give a
  // pass that came too early the chance to show itself.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(paired, 0);
  EXPECT_EQ(clock.sleeper_count(), 1u);

  clock.advance(kSecretRetryFirst);
  ASSERT_TRUE(run_until([&] { return ended; }));
  // The callback runs once, for the pass that got the secret, and not for the failed ones.
  EXPECT_EQ(paired, 1);
  EXPECT_EQ(launcher_secret(*state, "U"), std::string(64, 'd'));
}

TEST_F(WirelessTest, ARefusedNewSecretIsDroppedAndTheOtherChangesAreSaved) {
  auto state = load();
  secrets->fail_all("locked");
  const std::string id = zovazizor_id(*state);
  enable_wifi_device(*state, "U", "Phone");
  EXPECT_EQ(fakes::run_now(ensure_launcher_secret(*state, "U", "", [] { return std::string(64, 'b'); })),
            std::nullopt);
  EXPECT_EQ(launcher_secret(*state, "U"), std::nullopt);
  EXPECT_FALSE(launcher_paired(*state));

  const auto file = slurp(dir / "wireless.json");
  // Unlike a secret that came from an older file, a new one the store refuses is not written to
  // the file as a fallback.
  EXPECT_EQ(file.find(std::string(64, 'b')), std::string::npos);
  auto again = load();
  EXPECT_EQ(zovazizor_id(*again), id);
  EXPECT_EQ(wifi_enabled_udids(*again), std::vector<std::string>{"U"});

  // With the store back, the next attempt makes and keeps one.
  secrets->fail_all(std::nullopt);
  // The generator now gives c, so the result shows that the refused b secret was not kept for a
  // later try.
  EXPECT_EQ(fakes::run_now(ensure_launcher_secret(*state, "U", "", [] { return std::string(64, 'c'); })),
            std::string(64, 'c'));
  EXPECT_EQ(**secrets->get_text(kLauncherSecretService, "U"), std::string(64, 'c'));
}

TEST_F(WirelessTest, ASecretReadFromTheStoreIsNotWrittenAgainNorPutInTheFile) {
  auto state = load();
  fakes::run_now(ensure_launcher_secret(*state, "U", "Phone", [] { return std::string(64, 'a'); }));
  auto again = load();
  EXPECT_TRUE(fakes::run_now(settle_launcher_secrets(*again)));
  // Locking the store after the secret was read shows that renaming the phone and looking up its
  // secret need nothing more from the store.
  secrets->fail_all("locked");
  note_wifi_device(*again, "U", "renamed");
  EXPECT_EQ(launcher_secret(*again, "U"), std::string(64, 'a'));
  const auto file = slurp(dir / "wireless.json");
  EXPECT_EQ(file.find(std::string(64, 'a')), std::string::npos);
  EXPECT_NE(file.find("renamed"), std::string::npos);
}

TEST_F(WirelessTest, RefusalIsNotedOnlyWhileWifiWasNeverEnabled) {
  auto state = load();
  note_wifi_device(*state, "A", "first");
  auto w = state->wireless.get();
  ASSERT_EQ(w.devices.size(), 1u);
  EXPECT_TRUE(w.devices[0].wifiRefusedAt);
  EXPECT_FALSE(w.devices[0].wifiEnabledAt);

  enable_wifi_device(*state, "A", "");
  w = state->wireless.get();
  EXPECT_TRUE(w.devices[0].wifiEnabledAt);
  // Enabling sets one time and clears the other. From then on a note can still change the name but
  // brings no refusal time back.
  EXPECT_FALSE(w.devices[0].wifiRefusedAt);
  EXPECT_EQ(w.devices[0].name, "first");  // an empty name never replaces one

  clock.advance(std::chrono::seconds(5));
  note_wifi_device(*state, "A", "second");
  w = state->wireless.get();
  EXPECT_FALSE(w.devices[0].wifiRefusedAt);
  EXPECT_EQ(w.devices[0].name, "second");
  EXPECT_EQ(wifi_enabled_udids(*state), std::vector<std::string>{"A"});
  EXPECT_EQ(wifi_devices(*state),
            (std::vector<std::pair<std::string, std::string>>{{"A", "second"}}));
}

TEST_F(WirelessTest, EnablingStartsTheWifiBrowse) {
  auto state = load();
  int browses = 0;
  state->hooks.with([&](StateHooks& h) { h.browse_wifi_phones = [&] { ++browses; }; });
  enable_wifi_device(*state, "A", "a");
  // io is not run in this test, so the hook has to be called before enable_wifi_device returns.
  EXPECT_EQ(browses, 1);
}

TEST_F(WirelessTest, UdidsMatchByExactText) {
  auto state = load();
  note_wifi_device(*state, "abc-def", "x");
  note_wifi_device(*state, "ABCDEF", "y");
  // The two would be one device if case and hyphens were ignored.
  EXPECT_EQ(state->wireless.get().devices.size(), 2u);
  EXPECT_FALSE(launcher_secret(*state, "ABC-DEF"));
}

TEST_F(WirelessTest, SameAddressDoesNotRewriteTheFile) {
  auto state = load();
  note_device_ip(*state, "P", boost::asio::ip::make_address("192.168.1.20"));
  auto w = state->wireless.get();
  ASSERT_EQ(w.devices.size(), 1u);
  EXPECT_EQ(w.devices[0].name, "");
  EXPECT_EQ(w.devices[0].lastIp, "192.168.1.20");
  // With the file gone, its existence tells whether a call saved. The state still has the address
  // in memory to compare with.
  std::filesystem::remove(dir / "wireless.json");
  note_device_ip(*state, "P", boost::asio::ip::make_address("192.168.1.20"));
  EXPECT_FALSE(std::filesystem::exists(dir / "wireless.json"));
  note_device_ip(*state, "P", boost::asio::ip::make_address("192.168.1.21"));
  EXPECT_TRUE(std::filesystem::exists(dir / "wireless.json"));
}

TEST_F(WirelessTest, AnIpv6AddressIsKeptWithoutItsScope) {
  auto state = load();
  // The address is saved in its shortest form, so fe80::0:1 becomes fe80::1. Boost would print the
  // scope after a % sign, which is why the file is searched for one.
  auto scoped = boost::asio::ip::make_address_v6("fe80::0:1");
  scoped.scope_id(2);
  note_device_ip(*state, "P", scoped);
  EXPECT_EQ(state->wireless.get().devices.at(0).lastIp, "fe80::1");
  EXPECT_EQ(slurp(dir / "wireless.json").find('%'), std::string::npos);
  // The same address seen on another interface is no change.
  std::filesystem::remove(dir / "wireless.json");
  scoped.scope_id(3);
  note_device_ip(*state, "P", scoped);
  EXPECT_FALSE(std::filesystem::exists(dir / "wireless.json"));
}

TEST_F(WirelessTest, UsbHandledIsTrueOnlyTheFirstTime) {
  auto state = load();
  EXPECT_TRUE(note_usb_phone(*state, "X"));
  EXPECT_FALSE(note_usb_phone(*state, "X"));
  EXPECT_TRUE(note_usb_phone(*state, "network:X"));
  // The phones already handled are remembered per state and not saved, so after a new load X
  // counts as new again. The "network:" key above is likewise separate from plain X.
  EXPECT_TRUE(note_usb_phone(*load(), "X"));
}

TEST_F(WirelessTest, UnreadableFilesReadAsDefaults) {
  // One bad value rejects the whole file: a missing name, a wrong type, a time that does not parse
  // or a repeated key also loses the valid id "abc".
  for (
      const char* text : {
          R"({"zovazizorId": "abc", "devices": [{"udid": "U"}]})",  // no name
          R"({"zovazizorId": 5})",
          R"({"zovazizorId": "abc", "devices": [{"udid": "U", "name": "n", "lastIp": 3}]})",
          R"({"zovazizorId": "abc", "devices": [{"udid": "U", "name": "n", "setUpAt": "yesterday"}]})",
          R"({"zovazizorId": "a", "zovazizorId": "b"})",
      }) {
    spit(dir / "wireless.json", text);
    auto state = load();
    EXPECT_EQ(state->wireless.get(), Wireless{}) << text;
    // The unparsable file is left untouched until the next save.
    EXPECT_EQ(slurp(dir / "wireless.json"), text);
  }
}

TEST_F(WirelessTest, MissingKeysAndOffsetTimesAreRead) {
  spit(
      dir / "wireless.json",
      R"({"devices": [{"udid": "U", "name": "n", "wifiEnabledAt": "2027-01-15T10:00:00.5+02:00", "other": 1}]})");
  // Unlike a missing name, a missing id or an unknown key such as "other" does not reject the
  // file.
  auto w = load()->wireless.get();
  EXPECT_EQ(w.zovazizorId, "");
  ASSERT_EQ(w.devices.size(), 1u);
  auto state = load();
  enable_wifi_device(*state, "V", "v");  // rewrite to see the time normalised to UTC
  // 10:00:00.5 at +02:00 is 08:00:00.500 in UTC. V is enabled at a whole second, which is written
  // without a fraction, so this match can only be U's time.
  EXPECT_NE(slurp(dir / "wireless.json").find("\"2027-01-15T08:00:00.500Z\""), std::string::npos);
}

}  // namespace
}  // namespace zovazizor::state
