/*
 * Runs reach_phone_on_wifi against fake phones that serve lockdown on loopback addresses, and
 * checks which device it returns, which failure it reports and what it leaves in the state and the
 * log. The fixture fills a ReachSources with hooks onto its own members, so a test sets the
 * neighbour list, the pair record switch or the probe first and then calls reach(). The last two
 * tests leave the fixture aside and check probe codes, local networks and ARP rows on a veth pair
 * inside a network namespace.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "base/log.hpp"
#include "device/pairing_file.hpp"
#include "devices/devices.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "fakes/netns.hpp"
#include "network/reach.hpp"
#include "network/wifi.hpp"
#include "network_fixture.hpp"
#include "state/wireless.hpp"

namespace zovazizor::network::reach_tests {
namespace {

namespace ip = boost::asio::ip;
constexpr const char* kHostId = "5A1E4B6C-2F3D-4E5F-8A9B-0C1D2E3F4A5B";
constexpr const char* kBuid = "00112233-4455-6677-8899-AABBCCDDEEFF";
const ip::address kPhoneAt = ip::make_address("127.0.0.5");
const ip::address kImpostorAt = ip::make_address("127.0.0.6");
const ip::address kNobodyAt = ip::make_address("127.0.0.7");

// Counts the lines that contain the text, not its occurrences: a line holding it twice still adds
// 1.
int count_lines(const std::vector<std::string>& lines, std::string_view text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// A paired phone serving lockdown directly on 127.0.0.5, an impostor with
// the same keys on 127.0.0.6 that shows another UDID, nothing on 127.0.0.7.
class ReachTest : public NetworkTest {
 protected:
  void SetUp() override {
    state = load();
    pairing = phone.make_trusted_pairing(kHostId, kBuid);
    // Trusting the same pairing lets the impostor pass as a paired phone, so only the UDID it
    // reports can give it away.
    impostor.trust(pairing);
    impostor.set_value("", "UniqueDeviceID", plist::Value("SOMEONE-ELSE"));
    // ReachSources carries one port for all candidates, so the port the impostor gets here must
    // also be free on the phone's address; the next line asserts that.
    port = impostor.serve_direct(kImpostorAt);
    ASSERT_EQ(phone.serve_direct(kPhoneAt, port), port);
    sources.pair_record = [this](std::string) -> asio::awaitable<Result<device::PairingFile>> {
      ++pair_reads;
      if (!has_pair_record) co_return fail_msg("no pair record");
      co_return pairing;
    };
    sources.read_record = [this](
                              std::string udid, std::shared_ptr<device::DeviceProvider> p,
                              ip::address a) -> asio::awaitable<Result<devices::ConnectedDevice>> {
      co_return co_await devices::read_device(udid, "network", *p, a, true);
    };
    sources.enable_wifi =
        [this](std::shared_ptr<device::DeviceProvider> p) -> asio::awaitable<Result<bool>> {
      // Counted before the call, so a refresh that the phone refuses counts as well.
      ++switches;
      co_return co_await enable_wifi_debugging(*p, kSwitchRefreshLimit);
    };
    // With no local networks, the candidates in these tests come from the remembered address and
    // the ARP rows alone.
    sources.networks = [] { return std::vector<LocalNetwork>{}; };
    // Reads the member at call time, so a test may fill arp after SetUp.
    sources.arp = [this] { return arp; };
    sources.port = port;
    sources.clock = &default_clock();
  }

  std::expected<devices::ConnectedDevice, WifiReachFailure> reach(bool use_arp = true) {
    return fakes::co_run(io, reach_phone_on_wifi(*state, kPhoneUdid, use_arp, sources));
  }
  void remember(const ip::address& a) { state::note_device_ip(*state, kPhoneUdid, a); }
  // Gives nullopt both when the phone has no entry and when its entry holds no address.
  std::optional<std::string> last_ip() {
    return state->wireless.with([](state::Wireless& w) -> std::optional<std::string> {
      for (auto& d : w.devices)
        if (d.udid == kPhoneUdid) return d.lastIp;
      return std::nullopt;
    });
  }
  static ArpNeighbour neighbour(const ip::address& a, const char* mac = "02:00:00:00:00:01") {
    return {a.to_v4(), mac};
  }

  // The phones are built from the mux, so it is declared before them and destroyed after them.
  fakes::FakeMux mux;
  fakes::FakePhone phone{mux, kPhoneUdid};
  fakes::FakePhone impostor{mux, kPhoneUdid};
  device::PairingFile pairing;
  std::uint16_t port = 0;
  std::shared_ptr<state::AppState> state;
  ReachSources sources;
  std::vector<ArpNeighbour> arp;
  bool has_pair_record = true;
  int pair_reads = 0;
  int switches = 0;
};

// The phone's address is remembered, so there is a candidate to probe; zero probes therefore shows
// that the missing record ends the search first.
TEST_F(ReachTest, NoPairRecordMeansNotOnThisWifiWithoutTraffic) {
  has_pair_record = false;
  int probes = 0;
  sources.probe = [&](ip::address) -> asio::awaitable<std::uint8_t> {
    ++probes;
    co_return 0;
  };
  remember(kPhoneAt);
  EXPECT_EQ(reach(), std::unexpected(WifiReachFailure::NotOnThisWifi));
  EXPECT_EQ(probes, 0);
}

// The ARP row points at the real phone, but use_arp is false and nothing is remembered, so the
// phone must see no request at all.
TEST_F(ReachTest, NothingToTryWithoutArpIsNotOnThisWifi) {
  arp = {neighbour(kPhoneAt)};
  EXPECT_EQ(reach(false), std::unexpected(WifiReachFailure::NotOnThisWifi));
  EXPECT_EQ(phone.requests().size(), 0u);
}

TEST_F(ReachTest, AnImpostorAtTheOldAddressDoesNotStopTheSearch) {
  log::Capture capture;
  remember(kImpostorAt);
  arp = {neighbour(kNobodyAt), neighbour(kPhoneAt)};
  auto found = reach();
  ASSERT_TRUE(found) << int(found.error());
  EXPECT_EQ(found->udid, kPhoneUdid);
  EXPECT_EQ(found->connection, "network");
  EXPECT_EQ(last_ip(), "127.0.0.5");
  EXPECT_EQ(count_lines(capture.lines(), "found the iPhone on the Wi-Fi at a new address"), 1);
  // 127.0.0.7 refused the connection: the local network answers.
  EXPECT_EQ(read_reach_state(*state), "ok");
  EXPECT_EQ(count_lines(capture.lines(), "the local network reads as ok"), 1);
}

TEST_F(ReachTest, AtTheRememberedAddressNothingIsSavedOrLogged) {
  remember(kPhoneAt);
  // Read after remember(), so whatever that call saves is in both copies and a difference can come
  // only from reach().
  std::ifstream before_file(dir / "wireless.json");
  const std::string before((std::istreambuf_iterator<char>(before_file)), {});
  log::Capture capture;
  ASSERT_TRUE(reach(false));
  std::ifstream after_file(dir / "wireless.json");
  const std::string after((std::istreambuf_iterator<char>(after_file)), {});
  EXPECT_EQ(before, after);
  EXPECT_EQ(count_lines(capture.lines(), "new address"), 0);
}

TEST_F(ReachTest, SwitchRefreshRunsOnTheFirstReachOfARunOnly) {
  remember(kPhoneAt);
  // The refused SetValue makes the refresh fail. Both reaches must still succeed, and the second
  // must not try the refresh again.
  phone.refuse("SetValue", "EnableWifiConnections", "UserDeniedPairing");
  log::Capture capture;
  ASSERT_TRUE(reach(false));
  ASSERT_TRUE(reach(false));
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(count_lines(capture.lines(), "could not refresh Wi-Fi settings over the Wi-Fi"), 1);
}

TEST_F(ReachTest, ForgottenComputerOutranksNoAnswer) {
  fakes::FakePhone forgetful{mux, kPhoneUdid};
  const ip::address forgetful_at = ip::make_address("127.0.0.8");
  ASSERT_EQ(forgetful.serve_direct(forgetful_at, port), port);
  phone.set_silent(true);
  remember(kPhoneAt);
  arp = {neighbour(forgetful_at)};
  EXPECT_EQ(reach(), std::unexpected(WifiReachFailure::ForgotComputer));
}

TEST_F(ReachTest, ProbesRunInGroupsOfSixtyFour) {
  std::vector<ArpNeighbour> many;
  for (int i = 1; i <= 70; ++i)
    many.push_back(neighbour(ip::make_address("10.1.0." + std::to_string(i))));
  arp = many;
  std::mutex m;
  int running = 0, finished = 0;
  // Stays -1 if the 65th probe never starts, which the check for 64 then catches.
  int finished_before_65th = -1;
  sources.probe = [&](ip::address a) -> asio::awaitable<std::uint8_t> {
    {
      // The inner block ends before the co_await, so the mutex is not held while the probe is
      // suspended.
      std::lock_guard lock(m);
      if (a == ip::make_address("10.1.0.65")) finished_before_65th = finished;
      ++running;
    }
    // The wait keeps the probes of a group overlapping. If each finished at once, 64 would be done
    // before the 65th even without groups.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
    std::lock_guard lock(m);
    --running;
    ++finished;
    co_return 3;
  };
  EXPECT_EQ(reach(), std::unexpected(WifiReachFailure::NotOnThisWifi));
  EXPECT_EQ(finished, 70);
  EXPECT_EQ(finished_before_65th, 64);
  // Probes that all end in code 3 say nothing about the local network, so no state is recorded.
  EXPECT_EQ(read_reach_state(*state), std::nullopt);
}

// Codes 2 and 3 need a network that does not answer: inside a namespace an
// unreachable route, and a neighbour that never answers ARP.
TEST(ProbeCodes, UnreachableAndSilentInANamespace) {
  ZV_RUN_IN_NETNS();
  ASSERT_EQ(fakes::sh("ip link add zv0 type veth peer name zv1 && ip addr add 10.77.0.1/24 dev zv0 "
                      "&& ip link set zv0 up && ip link set zv1 up"),
            0);
  ASSERT_EQ(fakes::sh("ip route add unreachable 10.99.0.0/24"), 0);
  boost::asio::io_context io;
  auto code = [&](const char* a) {
    return fakes::co_run(io, probe_lockdown_port(ip::make_address(a), 62078, default_clock()));
  };
  EXPECT_EQ(code("10.99.0.5"), 2);
  EXPECT_EQ(code("10.77.0.9"), 3);  // no such neighbour: no answer within 600 ms
  // Nothing listens on this port in the namespace, so loopback refuses the connection: code 1.
  EXPECT_EQ(code("127.0.0.1"), 1);
}

// The local networks and the neighbour table of a namespace with a veth pair.
TEST(LocalNetworksInANamespace, VethAddressesAndArpRows) {
  ZV_RUN_IN_NETNS();
  // A sysfs mount shows the network devices of the namespace it was mounted in, so without a new
  // mount /sys would still list the outer interfaces.
  ASSERT_EQ(fakes::sh("mount -t sysfs sysfs /sys"), 0);
  fakes::NetnsThread peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(fakes::sh("ip link add lan0 type veth peer name lan1 && ip addr add 10.77.0.1/24 dev "
                      "lan0 && ip link set lan0 up"),
            0);
  // The peer thread has a network namespace of its own, which its thread id names. The address is
  // set from inside afterwards, because moving an interface drops its addresses.
  ASSERT_EQ(fakes::sh("ip link set lan1 netns " + std::to_string(peer.tid())), 0);
  ASSERT_EQ(peer.run([] {
    return fakes::sh(
        "ip link set lo up && ip addr add 10.77.0.2/24 dev lan1 && ip link set lan1 up");
  }),
            0);
  const auto networks = local_ipv4_networks();
  // Only lan0 counts: loopback is left out and lan1 now belongs to the peer.
  ASSERT_EQ(networks.size(), 1u);
  EXPECT_EQ(networks[0].address, ip::make_address_v4("10.77.0.1"));
  EXPECT_EQ(networks[0].prefix_length, 24);
  boost::asio::io_context io;
  // A refused connection still resolves the neighbour.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Starting at 3 makes the loop probe at least once; it repeats while the link comes up, until
  // the peer refuses or ten seconds pass.
  std::uint8_t c = 3;
  while (c != 1 && std::chrono::steady_clock::now() < deadline)
    c = fakes::co_run(io,
                      probe_lockdown_port(ip::make_address("10.77.0.2"), 62078, default_clock()));
  EXPECT_EQ(c, 1);
  const auto rows = read_arp_table();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ip, ip::make_address_v4("10.77.0.2"));
}

}  // namespace
}  // namespace zovazizor::network::reach_tests
