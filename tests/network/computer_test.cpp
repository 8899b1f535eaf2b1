/*
 * Checks what the program finds out about the computer's own network: the Wi-Fi name, the hashed
 * subnets, whether a VPN carries the traffic, whether a server answers, and the status built from
 * stored probe results. The Wi-Fi tests put a shell script named nmcli first on PATH and move a
 * manual clock, so cache ages and the tool's time limit need no real waiting. Subnet and VPN rules
 * run on interface lists held in memory, and one test repeats the VPN case on real interfaces in a
 * network namespace. PATH and the probe record belong to the whole process, so the tests that
 * change them put them back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/crypto.hpp"
#include "devices/probe_results.hpp"
#include "fakes/child.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_tolvo.hpp"
#include "fakes/netns.hpp"
#include "fakes/temp_dir.hpp"
#include "network/computer.hpp"
#include "network/lan.hpp"
#include "network/network.hpp"
#include "network_fixture.hpp"

namespace zovazizor::network {
namespace {

namespace ip = boost::asio::ip;
using platform::InterfaceAddress;

// Entries are not point-to-point unless asked, so that a VPN verdict on a plain entry can come
// only from its name.
InterfaceAddress entry(std::string name, const char* address, int prefix, bool p2p = false) {
  return {std::move(name), ip::make_address(address), static_cast<std::uint8_t>(prefix), true, p2p};
}

std::string sha_hex(const std::string& text) {
  return to_hex(crypto::sha256(crypto::bytes_of(text)));
}

// Only rows marked with * count, and one whose name is empty or a placeholder gives way to the
// next such row. Backslash escapes are undone, outer spaces trimmed and tabs removed.
TEST(WifiName, ValueRulesAsNmcliOutput) {
  struct Case {
    const char* output;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"*:Home\n", "Home"},
      {" :Other\n*:Home\n", "Home"},
      {"*:\n*:Second\n", "Second"},
      {"*:<hidden>\n*:Next\n", "Next"},
      {"*:<REDACTED>\n", std::nullopt},
      {"*:a\\:b\n", "a:b"},
      {"*:back\\\\slash\r\n", "back\\slash"},
      {"*:  spaced  \n", "spaced"},
      {"*:tab\there\n", "tabhere"},
      {" :NotInUse\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_nmcli_wifi_name(c.output), c.name) << c.output;
  // Names are cut at 64 characters.
  EXPECT_EQ(parse_nmcli_wifi_name("*:" + std::string(70, 'x') + "\n"), std::string(64, 'x'));
  // Characters, not bytes: 70 two-byte letters keep 64 of them.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xc3\xa9";
  // Each letter here takes two bytes, so 64 letters are 128 bytes; a cut by bytes would leave 32.
  EXPECT_EQ(parse_nmcli_wifi_name("*:" + wide), wide.substr(0, 128));
  // The byte ff cannot occur in UTF-8 and is replaced by U+FFFD, which is encoded as ef bf bd.
  EXPECT_EQ(parse_nmcli_wifi_name("*:ok\xff"), "ok\xef\xbf\xbd");
}

// A fake nmcli on PATH: its output, a hang, an exit code.
class WifiNameTest : public ::testing::Test {
 protected:
  // The old PATH stays behind the test's directory, because the scripts still need tools such as
  // sleep from it.
  void SetUp() override {
    // Copied before setenv, which may invalidate the pointer getenv returned. An unset PATH gives
    // a null pointer, which must not reach the string.
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path.c_str(), 1); }
  // Replaces the tool's body, so a test can change what the next run does.
  void script(const std::string& body) {
    const auto path = bin / "nmcli";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // Scripts append one line per run. Before the first run the file does not exist and the count is
  // 0.
  int calls() {
    std::ifstream in(bin / "count");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  std::optional<std::string> read() { return fakes::co_run(io, read_wifi_name(clock, cache)); }

  testing::TempDir bin;
  std::string old_path;
  boost::asio::io_context io;
  ManualClock clock;
  WifiNameCache cache;
};

// The script checks its exact arguments and prints no name when they differ. At 10 seconds the
// cached name is served; at exactly 30 the entry has expired and the tool runs again.
TEST_F(WifiNameTest, CachedForThirtySeconds) {
  script(
      "echo x >> '" + (bin / "count").string() +
      "'\n[ \"$*\" = '-t -f IN-USE,SSID device wifi list --rescan no' ] || exit 3\necho '*:Home'");
  EXPECT_EQ(read(), "Home");
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(read(), "Home");
  EXPECT_EQ(calls(), 1);
  clock.advance(std::chrono::seconds(20));
  EXPECT_EQ(read(), "Home");
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(cached_wifi_name(cache), "Home");
}

TEST_F(WifiNameTest, HangingToolIsKilledAtFiveSeconds) {
  // A tool that hangs in a child of its own (as a tool waiting on a helper
  // does), and records both process ids before it counts its call.
  const auto pids = bin / "pids";
  // The count is written after both process ids, so a count of 1 means the ids can be read. A
  // "late" line would appear only if the shell outlived its wait, and would make the count 2.
  script("echo $$ > '" + pids.string() + "'\nsleep 600 &\necho $! >> '" + pids.string() +
         "'\necho x >> '" + (bin / "count").string() + "'\nwait\necho late >> '" +
         (bin / "count").string() + "'");
  // The limit runs on the manual clock: move it on once the tool runs and
  // the read waits on its limit, however long a busy machine takes to start it.
  std::thread mover([&] {
    // Real time bounds this loop, so a tool that never starts cannot keep the thread here for
    // good.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((calls() == 0 || clock.sleeper_count() == 0) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // These are EXPECTs so that the thread goes on to advance the clock even after a failure; the
    // read below may be waiting for it.
    EXPECT_EQ(calls(), 1) << "the tool never ran";
    EXPECT_GT(clock.sleeper_count(), 0u) << "the read never waited on its limit";
    clock.advance(std::chrono::seconds(5));
  });
  EXPECT_EQ(read(), std::nullopt);
  mover.join();
  // Killed, not waited for: the tool and what it started are gone (the tool
  // reaped by the read, its child once the kill reaches it).
  EXPECT_EQ(calls(), 1);
  std::ifstream recorded(pids);
  pid_t tool = 0, helper = 0;
  // Both ids must have been read before going on: kill with process id 0 would signal the test's
  // own process group.
  ASSERT_TRUE(recorded >> tool >> helper);
  EXPECT_TRUE(testing::process_gone(tool)) << "the tool still runs";
  const bool helper_gone = testing::wait_gone(helper);
  // Ends a surviving sleep, so that a failed test does not leave it running for ten minutes.
  if (!helper_gone) ::kill(helper, SIGKILL);
  EXPECT_TRUE(helper_gone) << "the tool's child still runs";
  // None is served from the cache for the next 30 seconds.
  script("echo '*:Home'");
  EXPECT_EQ(read(), std::nullopt);
}

// Thirty seconds expire the cached "Home", so the second read has to look for the tool. Not
// finding it gives none and does not bring the old name back.
TEST_F(WifiNameTest, FailingOrMissingToolGivesNone) {
  script("echo '*:Home'; exit 8");
  EXPECT_EQ(read(), "Home") << "the exit status is not looked at";
  clock.advance(std::chrono::seconds(30));
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(read(), std::nullopt);
}

TEST(HashedSubnets, NetworksHashedInOrderNeighbouringDuplicatesDropped) {
  platform::MemoryNetworkInterfaces ifs;
  ifs.primary = ip::make_address("192.168.1.20");
  ifs.entries = {entry("eth0", "10.0.0.5", 16), entry("wlan0", "192.168.1.20", 24),
                 entry("wlan1", "192.168.1.77", 24), entry("eth1", "10.0.9.9", 16)};
  EXPECT_EQ(hashed_subnets(ifs),
            (std::vector<std::string>{sha_hex("192.168.1.0/24"), sha_hex("10.0.0.0/16"),
                                      sha_hex("192.168.1.0/24"), sha_hex("10.0.0.0/16")}));
  ifs.entries = {entry("eth0", "10.0.0.5", 16), entry("eth1", "10.0.9.9", 16)};
  ifs.primary.reset();
  EXPECT_EQ(hashed_subnets(ifs), std::vector<std::string>{sha_hex("10.0.0.0/16")});
  ifs.entries.clear();
  for (int i = 0; i < 10; ++i)
    ifs.entries.push_back(
        entry("eth" + std::to_string(i), ("10." + std::to_string(i) + ".0.1").c_str(), 16));
  // Ten different networks are cut to eight.
  EXPECT_EQ(hashed_subnets(ifs).size(), 8u);
}

// Either the name or the point-to-point flag is enough, but only on the interface that holds the
// outgoing address.
TEST(Vpn, OnlyTheInterfaceCarryingTheOutgoingAddress) {
  platform::MemoryNetworkInterfaces ifs;
  ifs.primary = ip::make_address("100.101.1.2");
  ifs.entries = {entry("eth0", "192.168.1.20", 24), entry("Tailscale", "100.101.1.2", 32)};
  EXPECT_TRUE(vpn_active(ifs));
  ifs.primary = ip::make_address("192.168.1.20");
  EXPECT_FALSE(vpn_active(ifs)) << "a VPN adapter without the outgoing address";
  ifs.entries = {entry("eth0", "192.168.1.20", 24, /*p2p=*/true)};
  EXPECT_TRUE(vpn_active(ifs));
  for (const char* name : {"utun4", "GlobalProtect", "Cisco AnyConnect", "wg0"}) {
    ifs.entries = {entry(name, "192.168.1.20", 24)};
    EXPECT_TRUE(vpn_active(ifs)) << name;
  }
  // The entry left from the loop is still wg0, so it is the missing address alone that makes this
  // false.
  ifs.primary.reset();
  EXPECT_FALSE(vpn_active(ifs)) << "no network: no outgoing address";
}

TEST(Vpn, TailscaleVethInANamespace) {
  ZV_RUN_IN_NETNS();
  // A sysfs mount shows the network devices of the namespace it was mounted from, so /sys is
  // mounted again here.
  ASSERT_EQ(fakes::sh("mount -t sysfs sysfs /sys"), 0);
  ASSERT_EQ(fakes::sh("ip link add tailscale0 type veth peer name tsp && ip addr add "
                      "100.101.1.2/24 dev tailscale0 && ip link set tailscale0 up && ip link set "
                      "tsp up && ip route add default dev tailscale0"),
            0);
  EXPECT_TRUE(vpn_active());
  EXPECT_TRUE(hashed_subnets().empty());
}

// A 503 is still an answer. A server that accepts and stays silent, and a port that refuses, are
// not.
TEST(ProbeUrl, AnyAnswerCountsWithinSixSeconds) {
  fakes::FakeTolvo tolvo{{.user_agent = ""}};
  boost::asio::io_context io;
  // The fake server's certificate comes from its own authority; unless the client trusts it, the
  // TLS handshake would fail before any answer.
  auto client = http::Client::create(io.get_executor(), {.extra_ca_pem = tolvo.ca().root_pem});
  ASSERT_TRUE(client);
  tolvo.fault(fakes::FakeTolvo::kHealth, fakes::HttpReply::with_status(503));
  EXPECT_TRUE(fakes::co_run(io, probe_url(*client, tolvo.base() + "/api/health")));
  tolvo.fault(fakes::FakeTolvo::kHealth, fakes::HttpReply::stall());
  EXPECT_FALSE(fakes::co_run(io, probe_url(*client, tolvo.base() + "/api/health")));
  EXPECT_FALSE(fakes::co_run(io, probe_url(*client, "https://127.0.0.1:1/")));
}

class ComputerTest : public NetworkTest {};

// An empty record must give nulls, not false. A probe made at the clock's zero does count as made,
// so its false for apple is reported as false.
TEST_F(ComputerTest, NullsBeforeTheFirstProbeAndTheLocalNetworkWord) {
  auto state = load();
  // The record is shared by the whole process, so it is emptied here and again at the end.
  devices::probe_results_record().set({});
  auto s = computer_status(*state);
  EXPECT_EQ(s.internet, std::nullopt);
  EXPECT_EQ(s.apple, std::nullopt);
  EXPECT_EQ(s.localNetwork, std::nullopt);
  // However old the probe, its answers are reported.
  devices::probe_results_record().set(
      {.checked_at = MonoTime{}, .internet = true, .apple = false, .tolvo = true});
  clock.advance(std::chrono::hours(1));
  state->reach_state.set("ok");
  s = computer_status(*state);
  EXPECT_EQ(s.internet, true);
  EXPECT_EQ(s.apple, false);
  EXPECT_EQ(s.tolvo, true);
  EXPECT_EQ(s.localNetwork, "ok");
  devices::probe_results_record().set({});
}

}  // namespace
}  // namespace zovazizor::network
