// What the embedded mDNS responder keeps from the LAN, on a LAN of the
// test's own (a veth pair, the far end in a namespace of its own).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <avahi-common/malloc.h>

#include "fakes/eventually.hpp"
#include "fakes/mdns_flood.hpp"
#include "fakes/netns.hpp"
#include "network/mdns.hpp"
#include "network/wifi.hpp"

namespace zovazizor::network::embedded_mdns_tests {
namespace {

using zovazizor::testing::eventually;

// Every byte Avahi holds, counted through its own allocator hook: the
// responders' heap, whatever the process's other threads do.
struct AvahiHeap {
  static inline std::atomic<long long> now{0};
  static inline std::atomic<long long> peak{0};
  static void note(long long change) {
    const long long v = now += change;
    long long p = peak;
    while (v > p && !peak.compare_exchange_weak(p, v)) {
    }
  }
  static void* take(size_t n) {
    void* p = ::malloc(n);
    if (p) note(static_cast<long long>(::malloc_usable_size(p)));
    return p;
  }
  static void give(void* p) {
    if (p) note(-static_cast<long long>(::malloc_usable_size(p)));
    ::free(p);
  }
  static void* change(void* p, size_t n) {
    const long long before = p ? static_cast<long long>(::malloc_usable_size(p)) : 0;
    void* q = ::realloc(p, n);
    if (q) note(static_cast<long long>(::malloc_usable_size(q)) - before);
    return q;
  }
  static void* zeroed(size_t count, size_t n) {
    void* p = ::calloc(count, n);
    if (p) note(static_cast<long long>(::malloc_usable_size(p)));
    return p;
  }
  // Before any Avahi allocation, for the (namespace child) process's life.
  static void count() {
    static const AvahiAllocator counting{take, give, change, zeroed};
    avahi_set_allocator(&counting);
  }
};

// A LAN of two: this namespace on 10.76.0.1, `peer`'s on 10.76.0.2, IPv4
// only (the records reach each responder once).
void make_lan(fakes::NetnsThread& peer) {
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(fakes::sh("ip link add zv0 type veth peer name zv1"), 0);
  ASSERT_EQ(fakes::sh("ip link set zv0 addrgenmode none"), 0);
  ASSERT_EQ(fakes::sh("ip addr add 10.76.0.1/24 dev zv0 && ip link set zv0 up"), 0);
  ASSERT_EQ(fakes::sh("ip link set zv1 netns " + std::to_string(peer.tid())), 0);
  ASSERT_EQ(peer.run([] {
    return fakes::sh(
        "ip link set lo up && ip link set zv1 addrgenmode none && ip addr add 10.76.0.2/24 dev zv1 "
        "&& ip link set zv1 up");
  }),
            0);
}

// The computer's responder on 10.76.0.1 announces itself and browses for
// phones, as the program does; a neighbour on 10.76.0.2 floods it with
// unsolicited records (TXT records of 1-byte strings in 64 KB datagrams,
// thousands of address records), then a phone there announces itself and
// browses for the computer. Avahi's heap stays small through the flood, the
// phone is found and the computer's announcement is too.
TEST(EmbeddedMdns, AFloodOfUnaskedRecordsIsNotKeptAndAPhoneAnnouncedAfterIsFound) {
  ZV_RUN_IN_NETNS();
  AvahiHeap::count();
  fakes::NetnsThread peer;
  ASSERT_NO_FATAL_FAILURE(make_lan(peer));

  auto computer = make_embedded_avahi_daemon("tolvo-companion-1a2b3c4d");
  ASSERT_TRUE(computer) << computer.error().one_line();
  const MdnsService own{.type = "_tolvo-zovazizor._tcp",
                        .instance = "Tolvo Zovazedez 1a2b3c4d",
                        .host = "tolvo-companion-1a2b3c4d.local.",
                        .port = 40001,
                        .txt = {{"id", "1a2b3c4d-0000"}, {"v", "1"}}};
  ASSERT_TRUE((*computer)->register_service(own));
  std::mutex m;
  std::map<std::string, BrowseEvent> phones;
  ASSERT_TRUE((*computer)->browse(kPhoneServiceType, [&](const BrowseEvent& e) {
    std::lock_guard lock(m);
    if (e.kind == BrowseEvent::Kind::Resolved && e.protocol == 4) phones[e.instance] = e;
  }));
  const long long before = AvahiHeap::now;

  // Unread by anything of the program's: 40 TXT records of 32,700 1-byte
  // strings (1.5 MB of Avahi's heap each when kept) and 6,000 address
  // records, more than the default cache's 4,096 entries.
  std::vector<std::string> flood;
  for (int n = 0; n < 40; ++n) flood.push_back(fakes::mdns_txt_of_tiny_strings(n, 65'000));
  for (int n = 0; n < 12; ++n) flood.push_back(fakes::mdns_many_addresses(n, 500));
  auto flooder = peer.run([] { return std::make_unique<fakes::MdnsFlooder>("10.76.0.2"); });
  ASSERT_TRUE(flooder->ok());
  EXPECT_EQ(flooder->send(flood), flood.size());

  const MdnsService phone{.type = kPhoneServiceType,
                          .instance = "02:5e:11:22:33:44@fe80::5e:11ff:fe22:3344",
                          .host = "",
                          .port = 62078,
                          .txt = {{"identifier", "3C1A0F2E-77D4-4B1C-9E0A-5F6B7C8D9E0F"}}};
  auto announcer = peer.run([] { return make_embedded_avahi_daemon("zv-phone"); });
  ASSERT_TRUE(announcer) << announcer.error().one_line();
  ASSERT_TRUE((*announcer)->register_service(phone));
  std::vector<BrowseEvent> computers;
  ASSERT_TRUE((*announcer)->browse("_tolvo-zovazizor._tcp", [&](const BrowseEvent& e) {
    std::lock_guard lock(m);
    if (e.kind == BrowseEvent::Kind::Resolved && e.protocol == 4) computers.push_back(e);
  }));

  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(m);
        return phones.contains(phone.instance) && !computers.empty();
      },
      std::chrono::seconds(40)))
      << "phone found: " << phones.contains(phone.instance)
      << ", computer found: " << !computers.empty();
  {
    std::lock_guard lock(m);
    if (phones.contains(phone.instance)) {
      EXPECT_EQ(phones[phone.instance].address, boost::asio::ip::make_address("10.76.0.2"));
      EXPECT_EQ(phones[phone.instance].txt, phone.txt);
    }
    if (!computers.empty()) {
      EXPECT_EQ(computers.front().instance, own.instance);
      EXPECT_EQ(computers.front().address, boost::asio::ip::make_address("10.76.0.1"));
    }
  }
  // Kept, the flood holds some 36 MB (and fills the cache: the phone is not found).
  EXPECT_LT(AvahiHeap::peak - before, 8LL * 1024 * 1024)
      << "peak " << AvahiHeap::peak << ", before the flood " << before;
}

// A neighbour answers the browse for phones with 2,000 phones of its own,
// and with TXT records of 1-byte strings under the phones' type: the cache
// keeps some of the phones (it is not closed to what was asked for) but no
// more than its bound, and none of the oversized TXT records.
TEST(EmbeddedMdns, AnsweredBrowsesAreKeptWithinTheCachesBound) {
  ZV_RUN_IN_NETNS();
  AvahiHeap::count();
  fakes::NetnsThread peer;
  ASSERT_NO_FATAL_FAILURE(make_lan(peer));
  auto computer = make_embedded_avahi_daemon("tolvo-companion-1a2b3c4d");
  ASSERT_TRUE(computer) << computer.error().one_line();
  std::mutex m;
  std::set<std::string> phones;
  ASSERT_TRUE((*computer)->browse(kPhoneServiceType, [&](const BrowseEvent& e) {
    std::lock_guard lock(m);
    if (e.kind == BrowseEvent::Kind::Resolved) phones.insert(e.instance);
  }));
  const long long before = AvahiHeap::now;

  std::vector<std::string> flood;
  for (int n = 0; n < 50; ++n) flood.push_back(fakes::mdns_fake_phones(n, 40, kPhoneServiceType));
  for (int n = 0; n < 10; ++n)
    flood.push_back(fakes::mdns_txt_of_tiny_strings(n, 65'000, "_apple-mobdev2"));
  auto flooder = peer.run([] { return std::make_unique<fakes::MdnsFlooder>("10.76.0.2"); });
  ASSERT_TRUE(flooder->ok());
  EXPECT_EQ(flooder->send(flood), flood.size());

  // The resolutions come from what the cache holds, without a query: they
  // are all in once the count stays the same for half a second.
  std::size_t seen = 0;
  for (int look = 0; look < 60; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard lock(m);
    if (seen > 0 && phones.size() == seen) break;
    seen = phones.size();
  }
  std::lock_guard lock(m);
  EXPECT_GT(phones.size(), 0u);
  // Each phone is four records; the cache keeps 512 per interface and protocol.
  EXPECT_LE(phones.size(), 128u);
  // Kept, the flood holds some 13 MB, and 1,023 phones are reported.
  EXPECT_LT(AvahiHeap::peak - before, 4LL * 1024 * 1024)
      << "peak " << AvahiHeap::peak << ", before the flood " << before;
}

}  // namespace
}  // namespace zovazizor::network::embedded_mdns_tests
