// Reaching a paired phone end to end on networks of the test's own: the
// stand-alone phone and the probes as processes on the namespace's loopback,
// and a phone announcing itself over mDNS from the far end of a veth pair.
// A phone's lockdown port is fixed, so none of this runs outside a namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/async_test_util.hpp"
#include "base/base64.hpp"
#include "device/lockdown.hpp"
#include "devices/devices.hpp"
#include "fakes/child.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "fakes/netns.hpp"
#include "network/candidates.hpp"
#include "network/mdns.hpp"
#include "network/reach.hpp"
#include "network/wifi.hpp"
#include "network_fixture.hpp"
#include "state/wireless.hpp"

namespace zovazizor::network {
namespace {

namespace ip = boost::asio::ip;
using zovazizor::testing::bin_dir;
using zovazizor::testing::Child;
using zovazizor::testing::read_until;

// The first phone of the stand-alone fake.
constexpr const char* kFakeUdid = "00008030-001A2B3C4D5E6F70";

using zovazizor::testing::poll_until;

TEST(NetProbeReach, FindsThePairedPhoneAtItsWifiAddress) {
  ZV_RUN_IN_NETNS();
  Child phone(
      {(bin_dir() / "fake-phone").string(), "--devmode", "on", "--wifi-address", "127.0.0.5"}, {});
  const std::string first = read_until(
      phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  ASSERT_NE(first.find('\n'), std::string::npos);
  const std::string env = "USBMUXD_SOCKET_ADDRESS=" + first.substr(0, first.find('\n'));
  const auto net = (bin_dir() / "net-probe").string();
  const auto reach = [&](const char* candidates) {
    return Child({net, "reach", kFakeUdid, "--candidates", candidates}, {env}).finish();
  };

  // The multiplexer holds no pair record yet: nothing to prove the phone with.
  auto unpaired = reach("127.0.0.5");
  EXPECT_EQ(unpaired.status, 1);
  EXPECT_THAT(unpaired.err,
              ::testing::HasSubstr(wifi_reach_message(WifiReachFailure::NotOnThisWifi)));

  auto paired = Child({(bin_dir() / "phone-probe").string(), "pair", kFakeUdid}, {env}).finish();
  ASSERT_EQ(paired.status, 0) << paired.err;

  // 127.0.0.6 refuses the connection; the phone answers on 127.0.0.5.
  auto found = reach("127.0.0.6,127.0.0.5");
  ASSERT_EQ(found.status, 0) << found.err;
  const auto line = nlohmann::json::parse(found.out);
  EXPECT_EQ(line["udid"], kFakeUdid);
  EXPECT_EQ(line["connection"], "network");
  // The phone tells its name only inside a session; the record reads it without one.
  EXPECT_EQ(line["name"], "iPhone");
  EXPECT_EQ(line["iosVersion"], "17.2");

  auto elsewhere = reach("127.0.0.6");
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_THAT(elsewhere.err,
              ::testing::HasSubstr(wifi_reach_message(WifiReachFailure::NotOnThisWifi)));
}

constexpr const char* kHostId = "5A1E4B6C-2F3D-4E5F-8A9B-0C1D2E3F4A5B";
constexpr const char* kBuid = "00112233-4455-6677-8899-AABBCCDDEEFF";

// The phone sits on the far side of a veth pair, serves lockdown on its
// address and announces itself as a phone with a private Wi-Fi address
// does: under a MAC other than the pair record's, so only the auth tag
// derived from this computer's HostID ties the announcement to it. The
// computer side browses with its own embedded responder and reaches the
// phone without ARP and without a remembered address.
TEST_F(NetworkTest, AnAnnouncedPhoneIsReachedThroughItsSighting) {
  ZV_RUN_IN_NETNS();
  fakes::NetnsThread peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(fakes::sh("ip link add zv0 type veth peer name zv1"), 0);
  ASSERT_EQ(fakes::sh("ip addr add 10.77.0.1/24 dev zv0 && ip link set zv0 up"), 0);
  ASSERT_EQ(fakes::sh("ip link set zv1 netns " + std::to_string(peer.tid())), 0);
  ASSERT_EQ(peer.run([] {
    return fakes::sh("ip link set lo up && ip addr add 10.77.0.2/24 dev zv1 && ip link set zv1 up");
  }),
            0);
  const auto phone_at = ip::make_address("10.77.0.2");

  fakes::FakeMux mux;
  fakes::FakePhone phone{mux, kPhoneUdid};
  const auto pairing = phone.make_trusted_pairing(kHostId, kBuid);
  ASSERT_EQ(peer.run([&] {
    boost::system::error_code ec;
    return phone.serve_direct(phone_at, device::kLockdownPort, ec);
  }),
            device::kLockdownPort);

  const std::string identifier = "3C1A0F2E-77D4-4B1C-9E0A-5F6B7C8D9E0F";
  const auto tag = sighting_auth_tag(kHostId, identifier);
  MdnsService announcement{.type = kPhoneServiceType,
                           .instance = "02:5e:11:22:33:44@fe80::5e:11ff:fe22:3344",
                           .host = "",
                           .port = device::kLockdownPort,
                           .txt = {{"identifier", identifier}, {"authTag", base64_encode(tag)}}};
  auto announcer = peer.run([] { return make_embedded_avahi_daemon("zv-phone"); });
  ASSERT_TRUE(announcer) << announcer.error().one_line();
  ASSERT_TRUE((*announcer)->register_service(announcement));

  set_mdns_factory(make_embedded_avahi_daemon);
  auto state = load();
  state::enable_wifi_device(*state, kPhoneUdid, "Ann's iPhone");
  browse_wifi_phones(*state);
  ASSERT_TRUE(poll_until(
      [&] {
        return state->wifi_sightings->with([&](SightingMap& m) {
          for (const auto& [name, s] : m)
            if (std::ranges::find(s.addresses, phone_at) != s.addresses.end()) return true;
          return false;
        });
      },
      std::chrono::seconds(30)))
      << "the announcement was never resolved";

  ReachSources sources;
  sources.pair_record = [&](std::string) -> asio::awaitable<Result<device::PairingFile>> {
    co_return pairing;
  };
  sources.read_record = [](std::string udid, std::shared_ptr<device::DeviceProvider> p,
                           ip::address a) -> asio::awaitable<Result<devices::ConnectedDevice>> {
    co_return co_await devices::read_device(udid, "network", *p, a, true);
  };
  sources.enable_wifi =
      [](std::shared_ptr<device::DeviceProvider> p) -> asio::awaitable<Result<bool>> {
    co_return co_await enable_wifi_debugging(*p, kSwitchRefreshLimit);
  };
  sources.networks = [] { return std::vector<LocalNetwork>{}; };
  sources.arp = [] { return std::vector<ArpNeighbour>{}; };
  sources.clock = &default_clock();
  auto found = fakes::co_run(io, reach_phone_on_wifi(*state, kPhoneUdid, false, sources));
  ASSERT_TRUE(found) << static_cast<int>(found.error());
  EXPECT_EQ(found->udid, kPhoneUdid);
  EXPECT_EQ(found->connection, "network");
  EXPECT_EQ(found->wifi_address, phone_at);
  const auto last_ip = state->wireless.with([](state::Wireless& w) -> std::optional<std::string> {
    for (auto& d : w.devices)
      if (d.udid == kPhoneUdid) return d.lastIp;
    return std::nullopt;
  });
  EXPECT_EQ(last_ip, "10.77.0.2");
  EXPECT_TRUE(phone.violations().empty());
  set_mdns_factory({});
}

}  // namespace
}  // namespace zovazizor::network
