// The multiplexer route, its address, and reaching phones through it.
#include "devices/mux.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/ip/tcp.hpp>

#include "base/log.hpp"
#include "devices/sim.hpp"
#include "fakes/ports.hpp"
#include "state/sentences.hpp"

namespace zovazizor::devices::mux_tests {
namespace {

using device::MuxAddress;
using K = device::MobrixError::Kind;
using testing::DevicesTest;

// A loopback port nobody listens on, and nobody takes while the test runs.
std::uint16_t free_port() {
  // Being static, one reservation serves every call and lasts until the process ends, so repeated
  // calls return the same port.
  static const zovazizor::testing::ReservedPort port;
  return port.port();
}

TEST(MuxRoute, LogsOnlyRealChangesAndAlwaysEndsThePendingPhase) {
  // The route is process-wide and may be left over from another test; setting it before the
  // capture fixes the "was Apple" of the first line.
  set_mux_route({MuxRoute::Kind::Apple});
  log::Capture capture;
  // Six sets are captured and three are logged: the repeated Apple, the repeated 27116 and the
  // second Custom change nothing.
  set_mux_route({MuxRoute::Kind::Apple});
  set_mux_route({MuxRoute::Kind::BuiltIn, 27115});
  set_mux_route({MuxRoute::Kind::BuiltIn, 27116});
  set_mux_route({MuxRoute::Kind::BuiltIn, 27116});
  // Only BuiltIn carries a port: another port of Custom is no change.
  set_mux_route({MuxRoute::Kind::Custom, 1});
  set_mux_route({MuxRoute::Kind::Custom, 2});
  std::vector<std::string> lines;
  for (const auto& l : capture.lines())
    if (l.find("iPhone connection:") != std::string::npos)
      lines.push_back(l.substr(l.find("devices")));
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "devices: iPhone connection: BuiltIn(27115) (was Apple)",
                         "devices: iPhone connection: BuiltIn(27116) (was BuiltIn(27115))",
                         "devices: iPhone connection: Custom (was BuiltIn(27116))"));
  EXPECT_EQ(current_mux_route(), (MuxRoute{MuxRoute::Kind::Custom, 1}));
  EXPECT_FALSE(mux_route_pending());
  EXPECT_EQ(debug_string({MuxRoute::Kind::Unavailable, 9}), "Unavailable");
  EXPECT_EQ(mux_route_word(MuxRoute::Kind::Unavailable), "none");
}

TEST(MuxRoute, AddressOfEachRoute) {
  zovazizor::testing::TempDir dir;
  const auto missing = (dir / "none").string();
  const auto present = (dir / "mux").string();
  // An ordinary file is enough: the addresses are built and compared, never connected to.
  std::ofstream(present).put('x');
  // The system multiplexer is its socket, there or not; never a TCP port.
  const auto system_socket = MuxAddress::unix_socket(missing);

  // One route with the environment text and system socket in force, and the address they must
  // give. The variable is also set for a System and a BuiltIn row, to show that those routes
  // ignore it.
  struct Case {
    MuxRoute route;
    const char* env;  // USBMUXD_SOCKET_ADDRESS, nullptr: unset
    std::string system_socket;
    MuxAddress want;
  };
  const Case cases[] = {
      {{MuxRoute::Kind::Apple}, nullptr, missing, system_socket},
      {{MuxRoute::Kind::System}, "127.0.0.1:1", missing, system_socket},
      {{MuxRoute::Kind::Unavailable}, nullptr, missing, system_socket},
      {{MuxRoute::Kind::Apple}, nullptr, present, MuxAddress::unix_socket(present)},
      {{MuxRoute::Kind::BuiltIn, 27115},
       "127.0.0.1:1",
       present,
       MuxAddress::tcp(asio::ip::address_v4::loopback(), 27115)},
      {{MuxRoute::Kind::Custom},
       "[::1]:27015",
       missing,
       MuxAddress::tcp(asio::ip::address_v6::loopback(), 27015)},
      {{MuxRoute::Kind::Custom},
       "127.0.0.2:4000",
       missing,
       MuxAddress::tcp(asio::ip::make_address("127.0.0.2"), 4000)},
      {{MuxRoute::Kind::Custom},
       "UNIX:/tmp/other-mux",
       missing,
       MuxAddress::unix_socket("/tmp/other-mux")},
      // Never a name lookup; unusable text means the system's socket.
      {{MuxRoute::Kind::Custom}, "localhost:27015", missing, system_socket},
      {{MuxRoute::Kind::Custom}, "\xff\xfe:1", missing, system_socket},
      {{MuxRoute::Kind::Custom}, "UNIX:/\xff", missing, system_socket},
      {{MuxRoute::Kind::Custom}, "", missing, system_socket},
      {{MuxRoute::Kind::Custom}, nullptr, missing, system_socket},
  };
  for (const auto& c : cases) {
    set_mux_route(c.route);
    // Both this path and the variable are process-wide, so each row sets or clears them before
    // mux_address() reads them; nothing carries over from the row before.
    device::set_system_mux_socket_path(c.system_socket);
    if (c.env) {
      ::setenv("USBMUXD_SOCKET_ADDRESS", c.env, 1);
    } else {
      ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    }
    EXPECT_EQ(mux_address(), c.want) << debug_string(c.route) << " " << (c.env ? c.env : "unset");
  }
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST_F(DevicesTest, ConnectingWhereNothingListensIsASocketError) {
  // The port is reserved without a listener, so it is connecting itself that fails.
  set_mux_route({MuxRoute::Kind::BuiltIn, free_port()});
  auto connection = run(connect_mux(clock));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(device::find_mobrix(connection.error())->kind, K::Socket);
  // The same failure seen by a lookup becomes kMuxUnreachable; the tests below get
  // kPhoneDisconnected when the connection works and the answer is what fails.
  auto found = run(find_usb_phone("A", clock));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), state::sentence::kMuxUnreachable);
}

TEST_F(DevicesTest, SilentMultiplexerMeansDisconnectedAtTenSeconds) {
  add_phone("A");
  mux->set_silent(true);
  // An io_context that has run out of work stays stopped until restart(), and run_for() would then
  // return without running the lookup.
  io.restart();
  // Spawned rather than passed to run(), because the clock has to move while the lookup is still
  // waiting.
  auto future = asio::co_spawn(io, optional_of(find_usb_phone("A", clock)), asio::use_future);
  // Waits up to 400 × 5 ms = 2 s of real time for the request to arrive, so the fake clock moves
  // only once the lookup is waiting for its reply.
  for (int i = 0; i < 400 && mux->requests().empty(); ++i) io.run_for(std::chrono::milliseconds(5));
  ASSERT_EQ(mux->requests().size(), 1u);
  // 9 s is one short of the limit; the 50 ms of real running below gives an early timeout the
  // chance to show itself.
  clock.advance(std::chrono::seconds(9));
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_NE(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  clock.advance(std::chrono::seconds(1));
  for (int i = 0; i < 400 && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
       ++i)
    io.run_for(std::chrono::milliseconds(5));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(future.get()->error(), state::sentence::kPhoneDisconnected);
}

TEST_F(DevicesTest, FindsTheFirstEntryWithExactlyThatUdid) {
  // Two entries share the udid, a Network one with id 7 ahead of one with id 8. Getting 7 shows
  // that list order decides and a Network entry is not passed over.
  mux->add_phone({.udid = "00008030-ABC",
                  .device_id = 7,
                  .connection_type = "Network",
                  .network_address = fakes::FakeMux::sockaddr_in_bytes(
                      asio::ip::make_address_v4("192.168.1.20"))});
  mux->add_phone({.udid = "00008030-ABC", .device_id = 8});
  auto found = run(find_usb_phone("00008030-ABC", clock));
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->device_id(), 7u);
  EXPECT_EQ(found->tag(), 7u);
  EXPECT_EQ(found->udid(), "00008030-ABC");
  EXPECT_EQ(found->label(), "tolvo-companion");
  EXPECT_EQ(found->addr(), mux->address());
  // The multiplexer connection of the lookup was tagged 0.
  EXPECT_EQ(mux->requests().back().tag, 0u);

  // Another case, a dropped dash and a mere prefix each miss: the comparison is of the exact text.
  for (const char* other : {"00008030-abc", "00008030ABC", "00008030-AB"}) {
    auto missing = run(find_usb_phone(other, clock));
    ASSERT_FALSE(missing.has_value()) << other;
    EXPECT_EQ(missing.error(), state::sentence::kPhoneDisconnected);
  }
}

TEST_F(DevicesTest, AFailedListIsTheDisconnectedSentence) {
  add_phone("A");
  // The connection opens and the list request gets no reply, so this counts as a missing phone,
  // not an unreachable multiplexer.
  mux->inject_fault(fakes::FakeMux::Fault::CloseWithoutReply);
  auto found = run(find_usb_phone("A", clock));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), state::sentence::kPhoneDisconnected);
}

TEST_F(DevicesTest, PhoneProviderForwardsToTheHeldProvider) {
  auto& sim = add_phone("00008030-0001");
  // pairing_file() below needs a record for this phone, so the pairing comes first.
  pair(sim);
  auto found = run(find_usb_phone(sim.udid, clock));
  ASSERT_TRUE(found.has_value());
  const PhoneProvider provider(*found);
  EXPECT_EQ(provider.debug_text(), "Mux(" + found->debug_text() + ")");
  EXPECT_EQ(provider.label(), "tolvo-companion");
  auto record = run(provider.pairing_file());
  ASSERT_TRUE(record.has_value()) << record.error().full_text();
  EXPECT_EQ(record->host_id, testing::kHostId);
}

}  // namespace
}  // namespace zovazizor::devices::mux_tests
