#include "device/provider.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "device/mobrix_error.hpp"
#include "device/run_coro.hpp"
#include "device/sample_pairing.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/ports.hpp"
#include "fakes/under_ci.hpp"

namespace zovazizor::device {
namespace {

using fakes::FakeMux;
using testing::run_coro;
using K = MobrixError::Kind;

// A loopback port nobody listens on, and nobody takes while the test runs.
std::uint16_t free_port() {
  static const zovazizor::testing::ReservedPort port;
  return port.port();
}

TEST(UsbmuxdProvider, ConnectReachesThePhonePortWithTheProvidersLabel) {
  FakeMux mux;
  mux.add_phone({.udid = "A", .device_id = 9});
  mux.serve_port("A", 62078, FakeMux::echo_handler());
  auto provider = std::make_unique<UsbmuxdProvider>(mux.address(), 9, "A", 9, "tolvo-companion");
  auto pending = provider->connect(62078);
  provider.reset();  // the pending connect holds its own copies
  // The connection's socket belongs to run_coro's io_context: look at it there.
  auto label = run_coro([&]() -> asio::awaitable<Result<std::string>> {
    auto dc = co_await std::move(pending);
    if (!dc) co_return fail(std::move(dc).error());
    co_return dc->label;
  }());
  ASSERT_TRUE(label.has_value()) << label.error().full_text();
  EXPECT_EQ(*label, "tolvo-companion");
  const auto requests = mux.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].tag, 9u);
  EXPECT_EQ(requests[0].body.get_int("PortNumber"), 32498);
  EXPECT_TRUE(mux.violations().empty());
}

TEST(UsbmuxdProvider, MultiplexerNotRunningIsASocketError) {
  UsbmuxdProvider provider(MuxAddress::tcp(asio::ip::address_v4::loopback(), free_port()), 0, "A",
                           1, "l");
  auto r = run_coro(provider.connect(62078));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find<MobrixError>()->kind, K::Socket);
  auto p = run_coro(provider.pairing_file());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().find<MobrixError>()->kind, K::Socket);
}

TEST(UsbmuxdProvider, EveryPairingFileCallOpensItsOwnConnection) {
  FakeMux mux;
  mux.add_phone({.udid = "A", .device_id = 1});
  const auto record = testing::sample_pairing_file();
  mux.set_pair_record("A", *pairing_file_to_bytes(record));
  UsbmuxdProvider provider(mux.address(), 0, "A", 1, "l");
  for (int i = 0; i < 2; ++i) {
    auto r = run_coro(provider.pairing_file());
    ASSERT_TRUE(r.has_value()) << r.error().full_text();
    EXPECT_EQ(*r, record);
  }
  EXPECT_EQ(mux.connections_accepted(), 2u);
  const auto missing = run_coro(UsbmuxdProvider(mux.address(), 0, "B", 2, "l").pairing_file());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(to_string(*missing.error().find<MobrixError>()),
            "unexpected response from device: missing PairRecordData in pair record response");
}

TEST(UsbmuxdProvider, DebugText) {
  UsbmuxdProvider provider(MuxAddress::tcp(asio::ip::address_v4::loopback(), 27015), 3, "A", 4,
                           "tolvo-companion");
  EXPECT_EQ(provider.debug_text(),
            "UsbmuxdProvider { addr: TcpSocket(127.0.0.1:27015), tag: 3, udid: \"A\", "
            "device_id: 4, label: \"tolvo-companion\" }");
  EXPECT_EQ(provider.label(), "tolvo-companion");
}

TEST(TcpProvider, ConnectsDirectlyAndIgnoresScopeForIpv4) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  bool accepted = false;
  auto server = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    accepted = true;
    const char hi[] = {'h', 'i'};
    co_await asio::async_write(socket, asio::buffer(hi), asio::use_awaitable);
  };
  asio::co_spawn(io, server(), asio::detached);
  TcpProvider provider(asio::ip::address_v4::loopback(), 7, testing::sample_pairing_file(), "lbl");
  Result<std::vector<std::uint8_t>> got = fail_msg("not run");
  auto client = [&]() -> asio::awaitable<void> {
    auto dc = co_await provider.connect(port);
    if (!dc) {
      got = fail(std::move(dc).error());
      co_return;
    }
    EXPECT_EQ(dc->label, "lbl");
    got = co_await read_raw(*dc, 2);
    auto empty = co_await read_raw(*dc, 0);
    EXPECT_TRUE(empty.has_value() && empty->empty());
  };
  asio::co_spawn(io, client(), asio::detached);
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(accepted);
  ASSERT_TRUE(got.has_value()) << got.error().full_text();
  EXPECT_EQ(*got, (std::vector<std::uint8_t>{'h', 'i'}));
}

TEST(TcpProvider, Ipv6LoopbackWithScopeIdConnects) {
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v6(), ec);
  if (!ec) acceptor.bind({asio::ip::address_v6::loopback(), 0}, ec);
  if (ec) ZV_SKIP_MISSING("no IPv6 loopback here");
  acceptor.listen();
  const auto port = acceptor.local_endpoint().port();
  auto server = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    // The peer sees the client from ::1.
    EXPECT_TRUE(socket.remote_endpoint().address().is_v6());
  };
  asio::co_spawn(io, server(), asio::detached);
  TcpProvider provider(asio::ip::address_v6::loopback(), 1, testing::sample_pairing_file(), "l");
  Result<DeviceConnection> dc = fail_msg("not run");
  auto client = [&]() -> asio::awaitable<void> { dc = co_await provider.connect(port); };
  asio::co_spawn(io, client(), asio::detached);
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(dc.has_value()) << dc.error().full_text();
}

TEST(TcpProvider, NothingListeningIsASocketError) {
  TcpProvider provider(asio::ip::address_v4::loopback(), std::nullopt,
                       testing::sample_pairing_file(), "l");
  auto r = run_coro(provider.connect(free_port()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find<MobrixError>()->kind, K::Socket);
}

TEST(TcpProvider, PairingFileIsAnIndependentCopy) {
  TcpProvider provider(asio::ip::make_address("192.168.1.20"), std::nullopt,
                       testing::sample_pairing_file(), "l");
  auto first = run_coro(provider.pairing_file());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, testing::sample_pairing_file());
  first->host_id = "changed";
  auto second = run_coro(provider.pairing_file());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->host_id, testing::sample_pairing_file().host_id);
}

TEST(TcpProvider, DebugTextHidesPrivateKeys) {
  TcpProvider provider(asio::ip::make_address("fe80::1"), 3, testing::sample_pairing_file(), "lbl");
  const auto text = provider.debug_text();
  EXPECT_TRUE(
      text.starts_with("TcpProvider { addr: fe80::1, scope_id: Some(3), pairing_file: "
                       "PairingFile { "))
      << text;
  EXPECT_TRUE(text.ends_with(", label: \"lbl\" }")) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST(DeviceConnection, ReadRawWithoutAStreamOrPastTheEnd) {
  DeviceConnection none{std::nullopt, "l", std::nullopt};
  auto r = run_coro(read_raw(none, 4));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find<MobrixError>()->kind, K::NoEstablishedConnection);

  // A phone port that sends two bytes and closes: asking for four ends early.
  FakeMux mux;
  mux.add_phone({.udid = "A", .device_id = 1});
  mux.serve_port("A", 1000, [](PlainStream s) -> asio::awaitable<void> {
    const char two[] = {'o', 'k'};
    co_await asio::async_write(s, asio::buffer(two), asio::use_awaitable);
    s.close();
  });
  UsbmuxdProvider provider(mux.address(), 0, "A", 1, "l");
  auto short_read = run_coro([&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    auto dc = co_await provider.connect(1000);
    if (!dc) co_return fail(std::move(dc).error());
    co_return co_await read_raw(*dc, 4);
  }());
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().find<MobrixError>()->kind, K::Socket);
  EXPECT_NE(short_read.error().full_text().find("early eof"), std::string::npos);
}

}  // namespace
}  // namespace zovazizor::device
