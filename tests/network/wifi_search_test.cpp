/*
 * Checks how mDNS browse events become the table of Wi-Fi sightings, and when browsing starts and
 * stops. The first tests push hand-made events through a BrowseQueue into collect_wifi_sightings
 * and read the table; the queue must be closed for that call to return. The later ones call
 * browse_wifi_phones on a loaded state with a fake daemon installed through the mDNS factory, and
 * follow the collector thread until the state stops or releases it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_mdns.hpp"
#include "network/mdns.hpp"
#include "network/wifi.hpp"
#include "network_fixture.hpp"
#include "state/wireless.hpp"

namespace zovazizor::network {
namespace {

namespace ip = boost::asio::ip;

// Leaves kind at its default, which stands for a resolved result. The address may carry a scope,
// as in fe80::1%2.
BrowseEvent resolved(std::string instance, int interface, int protocol, const char* address,
                     std::vector<std::pair<std::string, std::string>> txt = {}) {
  BrowseEvent e;
  e.instance = std::move(instance);
  e.interface = interface;
  e.protocol = protocol;
  e.address = ip::make_address(address);
  e.txt = std::move(txt);
  return e;
}

// Carries no address: instance, interface and protocol together pick the result that goes away.
BrowseEvent removed(std::string instance, int interface, int protocol) {
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::Removed;
  e.instance = std::move(instance);
  e.interface = interface;
  e.protocol = protocol;
  return e;
}

class CollectorTest : public ::testing::Test {
 protected:
  // Feeds the events through a collector thread and waits for it to drain.
  void feed(std::vector<BrowseEvent> events) {
    // The events are all queued and the queue closed before the collector runs, so the call
    // returns once it has drained them. Each feed() starts a new collection, while the table
    // carries over.
    BrowseQueue queue;
    for (auto& e : events) queue.push(std::move(e));
    queue.close();
    collect_wifi_sightings(queue, table, clock);
  }
  SightingMap snapshot() { return table->get(); }

  std::shared_ptr<Locked<SightingMap>> table = std::make_shared<Locked<SightingMap>>();
  // Moves only on advance(), so seen_at can be compared for equality.
  ManualClock clock;
};

// The table's key is the instance name followed by the service type and domain.
const std::string kName = "a4:83:e7:00:11:22@fe80::1._apple-mobdev2._tcp.local.";

// The two results differ in protocol, 4 and 6, so both stay live and give two addresses under one
// entry.
TEST_F(CollectorTest, EntryHoldsTheLatestAddressOfEachLiveResult) {
  feed({resolved("a4:83:e7:00:11:22@fe80::1", 2, 4, "192.168.1.9",
                 {{"identifier", "first"},
                  {"authTag", "AAAAAAAAAAA="},
                  {"identifier", "last"},
                  {"other", "x"},
                  {"authTag", ""}}),
        resolved("a4:83:e7:00:11:22@fe80::1", 2, 6, "fe80::1%2", {{"authTag", "BBBBBBBBBBB="}})});
  auto map = snapshot();
  ASSERT_EQ(map.size(), 1u);
  const auto& s = map.at(kName);
  EXPECT_EQ(s.instance_name, "a4:83:e7:00:11:22@fe80::1");
  EXPECT_EQ(s.addresses.size(), 2u);
  // Addresses are kept without their interface scope.
  EXPECT_NE(std::find(s.addresses.begin(), s.addresses.end(), ip::make_address("fe80::1")),
            s.addresses.end());
  // The newest TXT decides.
  EXPECT_EQ(s.auth_tags, std::vector<std::string>{"BBBBBBBBBBB="});
  // The first event's identifier is not carried over, because the newer TXT has none.
  EXPECT_EQ(s.identifier, std::nullopt);
  EXPECT_EQ(s.seen_at, clock.steady_now());
}

// Both events share instance, interface and protocol, so the second takes the place of the first:
// its address, its identifier and its lack of an auth tag.
TEST_F(CollectorTest, ResolutionReplacesTheEntryWhole) {
  BrowseQueue queue;
  std::thread collector([&] { collect_wifi_sightings(queue, table, clock); });
  queue.push(resolved("p", 2, 4, "192.168.1.9", {{"identifier", "one"}, {"authTag", "x"}}));
  // The second event is pushed after the clock moves, so its stamp is the later time whenever the
  // collector handles the first.
  clock.advance(std::chrono::seconds(5));
  queue.push(resolved("p", 2, 4, "192.168.1.10", {{"identifier", "two"}}));
  queue.close();
  collector.join();
  const auto s = snapshot().at("p._apple-mobdev2._tcp.local.");
  EXPECT_EQ(s.addresses, std::vector<ip::address>{ip::make_address("192.168.1.10")});
  EXPECT_EQ(s.identifier, "two");
  EXPECT_TRUE(s.auth_tags.empty());
  EXPECT_EQ(s.seen_at, clock.steady_now());
}

TEST_F(CollectorTest, EntryGoesWithItsLastResult) {
  // Interfaces 2 and 3 each hold a result for p. Removing an unknown instance changes nothing, and
  // removing the result on interface 2 leaves only 10.0.0.9.
  feed({resolved("p", 2, 4, "192.168.1.9"), resolved("p", 3, 4, "10.0.0.9"),
        removed("never-seen", 2, 4), removed("p", 2, 4)});
  auto map = snapshot();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.addresses, std::vector<ip::address>{ip::make_address("10.0.0.9")});
  feed({removed("p", 3, 4)});
  // A fresh collector knows nothing of the old results; the entry stays.
  EXPECT_EQ(snapshot().size(), 1u);
}

// Every trailing dot goes from the stored name: "plain.." becomes "plain".
TEST(InstanceNames, SuffixAndTrailingDots) {
  auto table = std::make_shared<Locked<SightingMap>>();
  ManualClock clock;
  BrowseQueue queue;
  queue.push(resolved("plain..", 1, 4, "10.0.0.1"));
  queue.close();
  collect_wifi_sightings(queue, table, clock);
  EXPECT_EQ(table->get().begin()->second.instance_name, "plain");
}

class BrowseTest : public NetworkTest {
 protected:
  void SetUp() override {
    // Looks at mdns on each call, so a test can drop the fake after SetUp and get a failure. The
    // count rises first and so includes failed attempts.
    set_mdns_factory([this](const std::string&) -> Result<std::shared_ptr<MdnsDaemon>> {
      ++made;
      if (!mdns) return fail_msg("no daemon");
      return std::shared_ptr<MdnsDaemon>(mdns);
    });
    state = load();
  }
  // The factory outlives the test and its lambda captures this fixture, so it has to be cleared
  // before the fixture goes.
  void TearDown() override { set_mdns_factory({}); }

  std::shared_ptr<fakes::FakeMdns> mdns = std::make_shared<fakes::FakeMdns>();
  int made = 0;
  std::shared_ptr<state::AppState> state;
};

TEST_F(BrowseTest, StartsOnceAPhoneUsesTheWifi) {
  browse_wifi_phones(*state);
  EXPECT_EQ(made, 0) << "no daemon is made while no phone uses the Wi-Fi";
  EXPECT_TRUE(mdns->browsed.empty());
  state::enable_wifi_device(*state, kPhoneUdid, "Ann's iPhone");
  browse_wifi_phones(*state);
  // A second call while browsing must not browse again; the daemon has seen the service type once.
  browse_wifi_phones(*state);
  EXPECT_EQ(mdns->browsed, std::vector<std::string>{"_apple-mobdev2._tcp"});
  // The collector fills the state's table from the daemon's thread.
  mdns->emit(resolved("a4:83:e7:00:11:22@fe80::1", 2, 4, "192.168.1.9"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The collector runs on its own thread, so the entry may appear some time after emit(); the wait
  // is bounded at ten seconds.
  while (state->wifi_sightings->get().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(state->wifi_sightings->get().count(kName), 1u);
}

// The daemon may outlive the state and hand over results after it; the
// collector reads the state's clock, so the state's end stops and joins it.
TEST_F(BrowseTest, TheCollectorEndsWithTheState) {
  // Declared before the state, which reads it, so the clock also outlives the state if an
  // assertion ends the test early.
  auto own_clock = std::make_unique<ManualClock>();
  auto own = state::load_state(dir.path(), io.get_executor(), secrets, *own_clock);
  state::enable_wifi_device(*own, kPhoneUdid, "");
  browse_wifi_phones(*own);
  ASSERT_TRUE(own->wifi_browsing.get());
  auto table = own->wifi_sightings;
  std::weak_ptr<state::AppState> weak = own;
  own.reset();
  // Expiry shows that neither the daemon's callback nor the collector keeps the state alive.
  ASSERT_TRUE(weak.expired());
  // The thread let go of its copy of the table: it has ended.
  EXPECT_EQ(table.use_count(), 1);
  own_clock.reset();
  // State and clock are both gone here, so a late result must touch neither and must not reach the
  // table.
  mdns->emit(resolved("a4:83:e7:00:11:22@fe80::1", 2, 4, "192.168.1.9"));
  EXPECT_TRUE(table->get().empty());
}

// Quit stops the collector before the runtime and the state go, and no
// browse starts after that.
TEST_F(BrowseTest, AStoppedCollectorHasEndedAndNoneStartsAgain) {
  state::enable_wifi_device(*state, kPhoneUdid, "");
  browse_wifi_phones(*state);
  ASSERT_EQ(mdns->browsed.size(), 1u);
  state::stop_wifi_collector(*state);
  // Only the state's own pointer is left, so the thread has dropped its copy.
  EXPECT_EQ(state->wifi_sightings.use_count(), 1) << "the thread still holds the table";
  mdns->emit(resolved("a4:83:e7:00:11:22@fe80::1", 2, 4, "192.168.1.9"));
  EXPECT_TRUE(state->wifi_sightings->get().empty());
  // The phone is still enabled for Wi-Fi, so only the earlier stop can hold this browse back.
  browse_wifi_phones(*state);
  EXPECT_EQ(mdns->browsed.size(), 1u);
  // Stopping twice, or with no collector, is harmless.
  state::stop_wifi_collector(*state);
}

// A refusal leaves wifi_browsing false, which lets the next call try again with the same daemon.
TEST_F(BrowseTest, RefusedBrowseIsTriedAgainLater) {
  state::enable_wifi_device(*state, kPhoneUdid, "");
  mdns->refuse_browse = true;
  browse_wifi_phones(*state);
  EXPECT_FALSE(state->wifi_browsing.get());
  mdns->refuse_browse = false;
  browse_wifi_phones(*state);
  EXPECT_TRUE(state->wifi_browsing.get());
  EXPECT_EQ(mdns->browsed.size(), 1u);
}

TEST_F(BrowseTest, WithoutADaemonNothingStarts) {
  // Makes the factory fail. Unlike a refused browse, this is not retried: the second call leaves
  // made at 1.
  mdns.reset();
  state::enable_wifi_device(*state, kPhoneUdid, "");
  browse_wifi_phones(*state);
  browse_wifi_phones(*state);
  EXPECT_EQ(made, 1) << "creation is tried once per run";
  EXPECT_FALSE(state->wifi_browsing.get());
}

}  // namespace
}  // namespace zovazizor::network
