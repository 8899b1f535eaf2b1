/*
 * Table tests for the rules that decide which IPv4 networks of a computer count as local. Two
 * platform predicates judge link state and link type, a name check picks out virtual interfaces,
 * and local_ipv4_networks applies such rules to an in-memory interface list with an optional
 * primary address. Nothing is read from the machine running the tests, and result vectors are
 * compared in order.
 */
#include <gtest/gtest.h>

#include "network/network.hpp"
#include "platform/network_interfaces.hpp"

namespace zovazizor::network::local_networks_tests {
namespace {

namespace ip = boost::asio::ip;
using platform::InterfaceAddress;

// One address of one interface, so an interface with two addresses takes two entries of the same
// name. The defaults describe a usable link, which leaves each test to spell out only what
// disqualifies an entry. The prefix is narrowed to 8 bits, and a malformed address literal throws.
InterfaceAddress entry(std::string name, const char* address, int prefix, bool up = true,
                       bool p2p = false) {
  return {std::move(name), ip::make_address(address), static_cast<std::uint8_t>(prefix), up, p2p};
}

LocalNetwork net(const char* address, int prefix) {
  return {ip::make_address_v4(address), static_cast<std::uint8_t>(prefix)};
}

TEST(InterfaceRules, UpAndPointToPoint) {
  // The second argument counts only when the state is "unknown". A plain "up" passes without it,
  // and "down" or "dormant" fail in spite of it.
  EXPECT_TRUE(platform::interface_is_up("up", false));
  EXPECT_TRUE(platform::interface_is_up("unknown", true));
  EXPECT_FALSE(platform::interface_is_up("unknown", false));
  EXPECT_FALSE(platform::interface_is_up("down", true));
  EXPECT_FALSE(platform::interface_is_up("dormant", true));
  // With the flag false, the link type alone decides.
  for (int type : {512, 768, 769, 776, 778, 823, 65534})
    EXPECT_TRUE(platform::interface_is_point_to_point(false, type)) << type;
  for (int type : {1, 772, 801})  // Ethernet, loopback, 802.11
    EXPECT_FALSE(platform::interface_is_point_to_point(false, type)) << type;
  // A true flag wins over the type: type 1 was refused just above without it.
  EXPECT_TRUE(platform::interface_is_point_to_point(true, 1));
}

// Matching goes beyond prefixes, since "my-vpn" carries its mark at the end, and surrounding
// spaces are ignored.
TEST(VirtualInterfaces, ByNameIgnoringCaseAndSpaces) {
  for (const char* name : {"utun3",
                           "tun0",
                           "TAP1",
                           "wg0",
                           "zt7",
                           "ppp0",
                           "ipsec0",
                           "bridge0",
                           "awdl0",
                           "llw0",
                           "anpi1",
                           "vboxnet0",
                           "vmnet8",
                           "veth12ab",
                           "docker0",
                           "br-5f2",
                           "virbr0",
                           "vEthernet (WSL)",
                           "  Bluetooth Network Connection ",
                           "BLUETOOTH network connection",
                           "Tailscale",
                           "my-vpn",
                           "ZeroTier One",
                           "NordLynx",
                           "OpenVPN TAP",
                           "Npcap Loopback Adapter",
                           "Teredo Tunneling",
                           "isatap.home",
                           "Parallels Ethernet",
                           "VMware Network Adapter",
                           "Hyper-V Virtual Ethernet",
                           "wireguard1"})
    EXPECT_TRUE(is_virtual_interface(name)) << name;
  // "Ethernet" has to pass although "vEthernet (WSL)" and "Parallels Ethernet" are virtual. "lo"
  // passes too, so loopback has to be dropped by something other than its name.
  for (const char* name : {"eth0", "enp3s0", "wlan0", "wlp2s0", "Ethernet", "Wi-Fi", "en0", "lo"})
    EXPECT_FALSE(is_virtual_interface(name)) << name;
}

// The bridges and guest ends that container and virtual-machine managers
// make on Linux carry private addresses too; none of them reaches a phone.
TEST(VirtualInterfaces, LinuxContainerAndTunnelDevices) {
  for (const char* name :
       {"lxcbr0",      "lxdbr0",    "incusbr0",        "virbr1",         "podman0",      "cni0",
        "cni-podman0", "flannel.1", "cilium_host",     "cali12ab34",     "vxlan.calico", "weave",
        "kube-bridge", "vnet3",     "macvtap0",        "macvlan1",       "ipvlan0",      "dummy0",
        "gre0",        "gretap0",   "ip6tnl0",         "sit0",           "veth9f3a1c2",  "tun1",
        "tap0",        "wg-home",   "docker_gwbridge", "br-0a1b2c3d4e5f"})
    EXPECT_TRUE(is_virtual_interface(name)) << name;
  // Ordinary adapter names that a widened pattern must not swallow.
  for (const char* name : {"eno1", "ens33", "enx00e04c680001", "wwan0", "bond0", "usb0", "wlo1"})
    EXPECT_FALSE(is_virtual_interface(name)) << name;
}

// Apart from the two expected networks, each entry is there to be refused: loopback, virtual name,
// IPv6, prefixes 31 and 32 (too narrow) and 7 (too wide), link down, point-to-point, link-local
// and public address. The /12 shows that a wide private network is still kept.
TEST(LocalNetworks, RealPrivateNetworksOnly) {
  platform::MemoryNetworkInterfaces ifs;
  ifs.primary = ip::make_address("192.168.1.20");
  ifs.entries = {
      entry("lo", "127.0.0.1", 8),
      entry("vEthernet (WSL)", "172.20.0.1", 20),
      entry("wlan0", "192.168.1.20", 24),
      entry("wlan0", "fe80::1", 64),
      entry("eth1", "10.0.0.5", 31),
      entry("eth2", "10.0.1.5", 32),
      entry("eth3", "10.0.2.5", 7),
      entry("eth4", "10.0.3.5", 16, /*up=*/false),
      entry("eth5", "10.0.4.5", 16, true, /*p2p=*/true),
      entry("eth6", "169.254.3.4", 16),
      entry("eth7", "8.8.4.4", 24),
      entry("eth8", "172.16.5.5", 12),
  };
  EXPECT_EQ(local_ipv4_networks(ifs),
            (std::vector<LocalNetwork>{net("192.168.1.20", 24), net("172.16.5.5", 12)}));
}

// The primary's network moves to the front although it is listed third. That leaves the three eth0
// entries side by side, and they collapse into one. Dropping neighbours before the move would
// leave two, because eth1 still stood between them.
TEST(LocalNetworks, PrimaryFirstAndNeighbouringDuplicatesDropped) {
  platform::MemoryNetworkInterfaces ifs;
  ifs.primary = ip::make_address("10.1.0.9");
  ifs.entries = {entry("eth0", "192.168.0.2", 24), entry("eth0", "192.168.0.2", 24),
                 entry("eth1", "10.1.0.9", 16), entry("eth0", "192.168.0.2", 24)};
  EXPECT_EQ(local_ipv4_networks(ifs),
            (std::vector<LocalNetwork>{net("10.1.0.9", 16), net("192.168.0.2", 24)}));
}

TEST(LocalNetworks, FallsBackToThePrimaryAddress) {
  platform::MemoryNetworkInterfaces ifs;
  // The only route leads through a VPN with a private address.
  ifs.primary = ip::make_address("10.8.0.2");
  // The sole entry is refused by name and as point-to-point, so no network is left and the primary
  // address is used in its place.
  ifs.entries = {entry("tun0", "10.8.0.2", 24, true, true)};
  EXPECT_EQ(local_ipv4_networks(ifs), std::vector<LocalNetwork>{net("10.8.0.2", 24)});
  ifs.primary = ip::make_address("169.254.7.7");
  ifs.entries = {};
  // A link-local address is refused as an entry but accepted as the fallback. With no entry to
  // supply a prefix, 24 is assumed.
  EXPECT_EQ(local_ipv4_networks(ifs), std::vector<LocalNetwork>{net("169.254.7.7", 24)});
  ifs.primary = ip::make_address("100.70.1.1");
  EXPECT_TRUE(local_ipv4_networks(ifs).empty());
  // Without a primary address there is nothing to fall back to, and the result is empty, not an
  // error.
  ifs.primary.reset();
  EXPECT_TRUE(local_ipv4_networks(ifs).empty());
}

}  // namespace
}  // namespace zovazizor::network::local_networks_tests
