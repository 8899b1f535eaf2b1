/*
 * Checks how addresses to try for a phone are gathered and ordered. The first tests feed text and
 * small networks to the MAC and ARP parsers and to the sweep, whose results collect_candidates
 * then merges behind the addresses already known. The tag test recomputes a sighting's auth tag
 * with the openssl tool, so the expected value does not come from the program's own crypto. The
 * fixture tests after it share one locked sighting table, a pairing file and a fixed time: each
 * fills the pairing file, puts sightings in the table and then looks the phone up.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/locked.hpp"
#include "network/candidates.hpp"
#include "network/lan.hpp"

namespace zovazizor::network {
namespace {

namespace ip = boost::asio::ip;

// Throws on text that is not an address, so a mistyped literal fails the test instead of being
// compared.
ip::address addr(const char* a) {
  return ip::make_address(a);
}
// The cast is needed because an int does not narrow to a byte inside braces.
LocalNetwork net(const char* address, int prefix) {
  return {ip::make_address_v4(address), static_cast<std::uint8_t>(prefix)};
}

// Gives a shell command's standard output without trailing newlines and spaces. The exit status is
// dropped and a failed start gives an empty string, so callers must check the length of what they
// get.
std::string run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Six groups of one or two hex digits are wanted. Separators may be mixed, outer spaces are
// trimmed and short groups are padded: " a4-83-e7-0-1-2 " becomes "a4:83:e7:00:01:02". A group
// that is empty or has three digits spoils the whole address.
TEST(ParseMac, NormalForm) {
  struct Case {
    const char* text;
    std::optional<std::string> mac;
  };
  const Case cases[] = {
      {"A4:83:E7:00:11:22", "a4:83:e7:00:11:22"},
      {" a4-83-e7-0-1-2 ", "a4:83:e7:00:01:02"},
      {"a4:83-e7:00-11:22", "a4:83:e7:00:11:22"},
      {"a4:83:e7:00:11", std::nullopt},
      {"a4:83:e7:00:11:22:33", std::nullopt},
      {"a4:83:e7:00:11:222", std::nullopt},
      {"a4:83:e7:00::22", std::nullopt},
      {"g4:83:e7:00:11:22", std::nullopt},
      {"<incomplete>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mac(c.text), c.mac) << c.text;
}

TEST(ArpTable, LinesOfEitherForm) {
  struct Case {
    const char* line;
    std::optional<ArpNeighbour> neighbour;
  };
  const ArpNeighbour n{ip::make_address_v4("192.168.1.7"), "a4:83:e7:00:01:02"};
  const Case cases[] = {
      {"? (192.168.1.7) at a4:83:e7:0:1:2 [ether] on wlan0", n},
      {"  192.168.1.7     a4-83-e7-00-01-02     dynamic", n},
      {"192.168.1.7 0x1 0x2 a4:83:e7:00:01:02 * wlan0", n},
      {"192.168.1.7 192.168.1.8 a4:83:e7:00:01:02", n},
      {"192.168.1.255 ff:ff:ff:ff:ff:ff", std::nullopt},
      {"224.0.0.251 01:00:5e:00:00:fb", std::nullopt},
      {"239.255.255.250 01:00:5e:7f:ff:fa", std::nullopt},
      {"255.255.255.255 aa:bb:cc:dd:ee:ff", std::nullopt},
      {"Interface: 192.168.1.20 --- 0x5", std::nullopt},
      {"192.168.1.7", std::nullopt},
      {"192.168.1 a4:83:e7:00:01:02", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_arp_line(c.line), c.neighbour) << c.line;

  // The kernel's table: incomplete rows (no 0x2 flag) are skipped.
  const std::string proc =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x2         aa:bb:cc:dd:ee:01     *        wlan0\n"
      "192.168.1.9      0x1         0x0         00:00:00:00:00:00     *        wlan0\n"
      "192.168.1.7      0x1         0x6         a4:83:e7:00:01:02     *        wlan0\n"
      "192.168.1.1      0x1         0x2         aa:bb:cc:dd:ee:01     *        eth0\n";
  // Flags 0x6 contain the 0x2 bit, so the .7 row is kept while the 0x0 row goes. The router's row
  // appears twice because repeats across devices are left in at this stage.
  EXPECT_EQ(parse_proc_net_arp(proc),
            (std::vector<ArpNeighbour>{{ip::make_address_v4("192.168.1.1"), "aa:bb:cc:dd:ee:01"},
                                       n,
                                       {ip::make_address_v4("192.168.1.1"), "aa:bb:cc:dd:ee:01"}}));
  // A table that cannot be opened counts as an empty one, not as an error.
  EXPECT_TRUE(read_arp_table("/nonexistent/arp").empty());
}

TEST(Sweep, CountsAndOrder) {
  auto hosts = sweep_hosts({net("192.168.1.20", 24)});
  // A /24 has 256 addresses; without the network address, the broadcast address and the computer's
  // own, 253 remain.
  EXPECT_EQ(hosts.size(), 253u);
  EXPECT_EQ(hosts.front(), ip::make_address_v4("192.168.1.1"));
  EXPECT_EQ(hosts.back(), ip::make_address_v4("192.168.1.254"));

  // A /16 is swept as the /22 around the address, its own /24 first.
  hosts = sweep_hosts({net("10.1.6.9", 16)});
  EXPECT_EQ(hosts.size(), 1021u);
  EXPECT_EQ(hosts.front(), ip::make_address_v4("10.1.6.0"));
  // The computer's own /24 gives 256 hosts less itself, which fill indexes 0 to 254. Index 255
  // then starts the rest of the /22 after its network address, 10.1.4.0.
  EXPECT_EQ(hosts[254], ip::make_address_v4("10.1.6.255"));
  EXPECT_EQ(hosts[255], ip::make_address_v4("10.1.4.1"));
  EXPECT_EQ(hosts.back(), ip::make_address_v4("10.1.7.254"));
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), ip::make_address_v4("10.1.6.9")), 0);

  // The budget counts generated hosts, not taken ones.
  hosts = sweep_hosts(
      {net("10.0.0.5", 22), net("10.1.0.5", 22), net("10.2.0.5", 22), net("10.3.0.5", 22)});
  // The total stops at 2048: two full networks take 2042, the third gets the last 6 and the fourth
  // none.
  EXPECT_EQ(hosts.size(), 1021u + 1021u + 6u);
  EXPECT_EQ(sweep_hosts({net("10.0.0.5", 30)}).size(), 1u);
}

// The two addresses passed in come first and are not held against the local networks: fd00::5
// stays although the only network is IPv4. The neighbour with the phone's MAC follows, ahead of
// .30, which stands earlier in the table.
TEST(Candidates, OrderAdmissionAndNoDuplicates) {
  const std::vector<ArpNeighbour> arp = {
      {ip::make_address_v4("192.168.1.30"), "00:00:00:00:00:30"},
      {ip::make_address_v4("10.9.9.9"), "00:00:00:00:00:99"},      // not a local network
      {ip::make_address_v4("192.168.1.20"), "00:00:00:00:00:20"},  // the computer itself
      {ip::make_address_v4("192.168.1.40"), "a4:83:e7:00:11:22"},  // the phone's MAC
      {ip::make_address_v4("192.168.1.7"), "00:00:00:00:00:07"},   // remembered already
  };
  const std::vector<LocalNetwork> networks = {net("192.168.1.20", 24)};
  auto c = collect_candidates(addr("192.168.1.7"), addr("fd00::5"), arp, "a4:83:e7:00:11:22",
                              networks, false);
  EXPECT_EQ(c, (std::vector<ip::address>{addr("192.168.1.7"), addr("fd00::5"), addr("192.168.1.40"),
                                         addr("192.168.1.30")}));
  // Without local networks every neighbour is admitted.
  c = collect_candidates(std::nullopt, std::nullopt, arp, std::nullopt, {}, true);
  EXPECT_EQ(c.size(), 5u);
  // Sweeping appends the networks' hosts after the neighbours.
  c = collect_candidates(std::nullopt, std::nullopt, {}, std::nullopt, networks, true);
  EXPECT_EQ(c.size(), 253u);
  EXPECT_TRUE(
      collect_candidates(std::nullopt, std::nullopt, {}, std::nullopt, networks, false).empty());
}

// The tag's key: HKDF-SHA512 of the HostID with no salt and no info, as
// openssl derives it; then the first 8 bytes of HMAC-SHA256 over the
// identifier.
TEST(SightingTag, MatchesOpenssl) {
  // Both values go unquoted into shell commands, so they may hold only characters the shell leaves
  // alone.
  const std::string host_id = "5A1E4B6C-2F3D-4E5F-8A9B-0C1D2E3F4A5B";
  const std::string identifier = "00008110-001A2B3C4D5E6F70";
  std::string key = run("openssl kdf -keylen 32 -kdfopt digest:SHA512 -kdfopt key:" + host_id +
                        " HKDF 2>/dev/null");
  // openssl prints the key as upper-case hex pairs with colons. Stripped and lowered, it serves
  // both as the hexkey argument and for comparison with to_hex.
  std::erase(key, ':');
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A missing or failing openssl shows up here as empty output; 32 bytes must give 64 digits.
  ASSERT_EQ(key.size(), 64u) << "openssl kdf gave no key";
  auto ours = crypto::hkdf_sha512(crypto::bytes_of(host_id), {}, {}, 32);
  ASSERT_TRUE(ours);
  EXPECT_EQ(to_hex(*ours), key);
  const std::string mac = run("printf %s " + identifier +
                              " | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + key + " -r");
  // With -r the digest comes first on the line, and its first 8 bytes are 16 hex digits.
  ASSERT_GE(mac.size(), 16u);
  EXPECT_EQ(to_hex(sighting_auth_tag(host_id, identifier)), mac.substr(0, 16));
}

class SightingTest : public ::testing::Test {
 protected:
  // Stores a sighting under its full service name, so a second put with the same name replaces the
  // first. A seen_at left at its default means "not given" and becomes the current time.
  void put(std::string name, WifiSighting s) {
    s.instance_name = name;
    if (s.seen_at == MonoTime{}) s.seen_at = now;
    table.with([&](SightingMap& m) { m[name + "._apple-mobdev2._tcp.local."] = s; });
  }
  std::optional<ip::address> find() { return find_phone_sighting(table, pair, now); }
  // Uses the host id as it is at the time of the call, so pair.host_id must be set first.
  std::string tag_text() {
    const auto tag = sighting_auth_tag(pair.host_id, "ident-1");
    return base64_encode(tag);
  }

  Locked<SightingMap> table;
  device::PairingFile pair;
  // Ten hours from the clock's zero, so that subtracting some minutes never lands on the default
  // value that put replaces.
  MonoTime now = MonoTime{} + std::chrono::hours(10);
};

// Letter case and the spaces around the pairing file's MAC do not matter, and whatever follows the
// @ is ignored.
TEST_F(SightingTest, MatchesByMacBeforeTheAtSign) {
  pair.wifi_mac_address = " a4:83:e7:00:11:22 ";
  put("A4:83:E7:00:11:22@fe80::a683:e7ff:fe00:1122",
      {.addresses = {addr("fe80::1"), addr("192.168.1.9")}});
  EXPECT_EQ(find(), addr("192.168.1.9"));
  // Without this the first sighting would still match and hide that the second, one digit off,
  // does not.
  table.with([](SightingMap& m) { m.clear(); });
  put("a4:83:e7:00:11:23@x", {.addresses = {addr("192.168.1.9")}});
  EXPECT_EQ(find(), std::nullopt);
}

// Each sighting lists "junk" before the tag under test, so an unreadable tag must not end the
// search. Surrounding white space is allowed, missing padding is not.
TEST_F(SightingTest, MatchesByAuthTagOnlyInCanonicalBase64OfEightBytes) {
  pair.host_id = "HOST-ID-1";
  const std::string tag = tag_text();
  struct Case {
    std::string tag;
    bool matches;
  };
  std::string unpadded = tag;
  std::erase(unpadded, '=');
  auto sixteen = sighting_auth_tag(pair.host_id, "ident-1");
  std::vector<std::uint8_t> longer(sixteen.begin(), sixteen.end());
  // The right eight bytes stay in front of eight zeros, so a comparison of the beginning alone
  // would wrongly accept this tag.
  longer.resize(16, 0);
  const std::vector<Case> cases = {
      {tag, true},
      {" \t" + tag + "\r\n", true},
      {unpadded, false},
      {base64_encode(longer), false},
      {base64_encode(std::vector<std::uint8_t>(8, 0)), false},
  };
  for (const auto& c : cases) {
    table.with([](SightingMap& m) { m.clear(); });
    put("phone", {.addresses = {addr("192.168.1.9")},
                  .auth_tags = {"junk", c.tag},
                  .identifier = "ident-1"});
    EXPECT_EQ(find().has_value(), c.matches) << c.tag;
  }
  // Without an identifier there is no tag to compare.
  table.with([](SightingMap& m) { m.clear(); });
  put("phone", {.addresses = {addr("192.168.1.9")}, .auth_tags = {tag}});
  EXPECT_EQ(find(), std::nullopt);
}

// An age of 599 seconds is fresh and 600 is not. The second put replaces the first, so no fresh
// entry is left to match.
TEST_F(SightingTest, FreshForLessThanSixHundredSeconds) {
  pair.wifi_mac_address = "a4:83:e7:00:11:22";
  put("a4:83:e7:00:11:22",
      {.addresses = {addr("192.168.1.9")}, .seen_at = now - std::chrono::seconds(599)});
  EXPECT_EQ(find(), addr("192.168.1.9"));
  put("a4:83:e7:00:11:22",
      {.addresses = {addr("192.168.1.9")}, .seen_at = now - std::chrono::seconds(600)});
  EXPECT_EQ(find(), std::nullopt);
}

// A link-local address is passed over for fd00::7, and when it is all the phone's sighting has,
// the result is none. The address of a sighting that does not match is not used instead.
TEST_F(SightingTest, AddressPreferenceAndFirstMatchEnds) {
  pair.wifi_mac_address = "a4:83:e7:00:11:22";
  put("a4:83:e7:00:11:22", {.addresses = {addr("fe80::1"), addr("fd00::7")}});
  EXPECT_EQ(find(), addr("fd00::7"));
  put("a4:83:e7:00:11:22", {.addresses = {addr("fe80::1")}});
  put("someone-else", {.addresses = {addr("192.168.1.50")}});
  EXPECT_EQ(find(), std::nullopt);
}

}  // namespace
}  // namespace zovazizor::network
