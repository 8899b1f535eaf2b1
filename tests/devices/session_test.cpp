// Opening a listed phone, and the Wi-Fi heartbeat against scripted phones.
#include "devices/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "device/lockdown.hpp"
#include "devices/sim.hpp"
#include "fakes/fake_heartbeat.hpp"
#include "fakes/netns.hpp"
#include "fakes/plist_wire.hpp"
#include "state/sentences.hpp"

namespace zovazizor::devices {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHeartbeat;
using testing::DevicesTest;

std::vector<std::string> heartbeat_lines(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& l : capture.lines()) {
    const auto at = l.find("the iPhone's heartbeat ended: ");
    if (at != std::string::npos) out.push_back(l.substr(at));
  }
  return out;
}

// A heartbeat service connection to a scripted phone: the phone side runs
// the fake on a loopback socket pair.
class HeartbeatTest : public DevicesTest {
 protected:
  struct Outcome {
    std::vector<std::string> lines;
    std::size_t polos = 0;
    std::vector<std::string> violations;
    // How many of the waits had passed when the task ended.
    std::size_t waits_used = 0;
  };

  // Runs keep_heartbeat against the script; once every message was
  // answered, advances the clock by each entry of `waits` while the task
  // waits for the phone.
  Outcome run_script(std::vector<plist::Dict> messages, std::vector<std::chrono::seconds> waits,
                     std::size_t answers) {
    FakeHeartbeat phone(std::move(messages), FakeHeartbeat::End::Hang);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto served = acceptor.accept();
    asio::co_spawn(io,
                   phone.handler()(device::DeviceStream(device::PlainStream(std::move(served)))),
                   asio::detached);
    device::DeviceConnection connection{
        device::DeviceStream(device::PlainStream(std::move(client))), "tolvo-companion", {}};
    log::Capture capture;
    bool ended = false;
    auto task = [&]() -> asio::awaitable<int> {
      co_await keep_heartbeat(std::move(connection), clock);
      ended = true;
      co_return 0;
    };
    io.restart();
    auto future = asio::co_spawn(io, task(), asio::use_future);
    std::size_t next = 0;
    for (int i = 0; i < 2000 && !ended; ++i) {
      io.run_for(std::chrono::milliseconds(5));
      // The task's only timer is the wait for the phone's next message
      // (at least 16 s), not the 15 s limit of a reply the phone has read
      // while the task has yet to see it sent.
      if (next < waits.size() && clock.sleeper_count() == 1 && !clock.has_sleeper_for(15s) &&
          phone.polos() == answers) {
        clock.advance(waits[next++]);
      }
    }
    EXPECT_TRUE(ended);
    return {heartbeat_lines(capture), phone.polos(), phone.violations(), next};
  }
};

TEST_F(HeartbeatTest, TheWaitFollowsThePhonesInterval) {
  // Interval 10: the next message is awaited 25 s; 24 s is not enough.
  auto outcome = run_script({FakeHeartbeat::marco(10)}, {24s, 1s}, 1);
  EXPECT_EQ(outcome.polos, 1u);
  EXPECT_EQ(outcome.waits_used, 2u);
  EXPECT_THAT(outcome.lines,
              ::testing::ElementsAre("the iPhone's heartbeat ended: heartbeat timeout"));
  EXPECT_TRUE(outcome.violations.empty());
}

TEST_F(HeartbeatTest, EndingsOfTheHeartbeat) {
  struct Case {
    std::vector<plist::Dict> messages;
    std::vector<std::chrono::seconds> waits;
    std::string line;
    std::size_t polos;
  };
  const Case cases[] = {
      {{}, {30s}, "the iPhone's heartbeat ended: heartbeat timeout", 0},
      // Interval 0 counts as 1: the next wait is 16 s.
      {{FakeHeartbeat::marco(0)}, {15s, 1s}, "the iPhone's heartbeat ended: heartbeat timeout", 1},
      {{plist::Dict{{"Command", plist::Value("SleepyTime")}}},
       {},
       "the iPhone's heartbeat ended: device went to sleep",
       0},
      {{plist::Dict{{"Interval", plist::Value(std::int64_t{-1})}}},
       {},
       "the iPhone's heartbeat ended: unexpected response from device: heartbeat Interval is not "
       "a valid unsigned integer",
       0},
      {{plist::Dict{{"Interval", plist::Value("10")}, {"Command", plist::Value("Marco")}}},
       {},
       "the iPhone's heartbeat ended: unexpected response from device: unexpected heartbeat "
       "Command: Marco",
       0},
      {{plist::Dict{{"Other", plist::Value(true)}}},
       {},
       "the iPhone's heartbeat ended: unexpected response from device: heartbeat response "
       "missing both Interval and Command",
       0},
  };
  for (const auto& c : cases) {
    auto outcome = run_script(c.messages, c.waits, c.polos);
    EXPECT_THAT(outcome.lines, ::testing::ElementsAre(c.line));
    EXPECT_EQ(outcome.polos, c.polos);
    EXPECT_EQ(outcome.waits_used, c.waits.size());
  }
}

// A peer that sends its heartbeat but never reads: the reply cannot go out
// once the socket's buffers are full, and the task ends after the reply's
// time limit instead of holding the phone's heartbeat slot.
TEST_F(HeartbeatTest, AReplyThePhoneNeverReadsEndsTheTask) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto served = acceptor.accept();
  client.set_option(asio::socket_base::send_buffer_size(4096));
  served.set_option(asio::socket_base::receive_buffer_size(4096));
  // Fill both buffers so the next write from this side has to wait.
  client.non_blocking(true);
  const std::vector<std::uint8_t> junk(4096, 0);
  boost::system::error_code ec;
  for (int i = 0; i < 100000 && !ec; ++i) client.write_some(asio::buffer(junk), ec);
  ASSERT_EQ(ec, asio::error::would_block);
  client.non_blocking(false);

  device::DeviceStream phone_side(device::PlainStream(std::move(served)));
  bool sent = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        sent = co_await fakes::send_message(phone_side, FakeHeartbeat::marco(10));
      },
      asio::detached);
  device::DeviceConnection connection{
      device::DeviceStream(device::PlainStream(std::move(client))), "tolvo-companion", {}};
  log::Capture capture;
  bool ended = false;
  auto task = [&]() -> asio::awaitable<int> {
    co_await keep_heartbeat(std::move(connection), clock);
    ended = true;
    co_return 0;
  };
  io.restart();
  auto future = asio::co_spawn(io, task(), asio::use_future);
  // One step of 15 s, once the task has read the phone's message and waits
  // on its reply's limit (15 s from now; the wait for the message is 30 s),
  // however long a busy machine takes to get there. A timer the task does
  // not have is never advanced.
  int steps = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ended && std::chrono::steady_clock::now() < give_up) {
    io.run_for(std::chrono::milliseconds(5));
    if (sent && clock.sleeper_count() == 1 && clock.has_sleeper_for(15s) && steps < 1) {
      clock.advance(15s);
      ++steps;
    }
  }
  EXPECT_TRUE(sent);
  EXPECT_TRUE(ended);
  // Not the wait for the phone's next message: the reply's limit ended it.
  EXPECT_THAT(heartbeat_lines(capture), ::testing::IsEmpty());
}

TEST_F(DevicesTest, OpeningAListedPhone) {
  auto& usb = add_phone("00008030-0301");
  pair(usb);
  auto mux_provider = run(open_phone_by_udid(ConnectedDevice{.udid = usb.udid}, clock));
  ASSERT_TRUE(mux_provider.has_value()) << mux_provider.error();
  EXPECT_TRUE(mux_provider->is_mux());

  ConnectedDevice wifi{.udid = usb.udid};
  wifi.wifi_address = asio::ip::make_address("127.0.0.1");
  const auto before = usb.phone.requests().size();
  auto direct = run(open_phone_by_udid(wifi, clock));
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_FALSE(direct->is_mux());
  EXPECT_EQ(direct->label(), "tolvo-companion");
  EXPECT_THAT(direct->debug_text(), ::testing::StartsWith("Direct(TcpProvider { addr: 127.0.0.1"));
  EXPECT_EQ(usb.phone.requests().size(), before);

  log::Capture capture;
  ConnectedDevice lost{.udid = "00008030-NONE"};
  lost.wifi_address = asio::ip::make_address("127.0.0.1");
  auto missing = run(open_phone_by_udid(lost, clock));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), state::sentence::kLostSightOfPhone);
  auto unlisted = run(open_phone_by_udid(ConnectedDevice{.udid = "00008030-NONE"}, clock));
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error(), state::sentence::kPhoneDisconnected);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(DevicesTest, AUsbPhoneNeedsNoHeartbeat) {
  auto& usb = add_phone("00008030-0302");
  pair(usb);
  auto provider = run(open_phone_by_udid(ConnectedDevice{.udid = usb.udid}, clock));
  ASSERT_TRUE(provider.has_value());
  const auto mux_before = mux->requests().size();
  const auto phone_before = usb.phone.requests().size();
  run([&]() -> asio::awaitable<int> {
    co_await start_wifi_heartbeat(*provider, clock);
    co_return 0;
  }());
  EXPECT_EQ(mux->requests().size(), mux_before);
  EXPECT_EQ(usb.phone.requests().size(), phone_before);
}

TEST_F(DevicesTest, AHeartbeatThatCannotStartOnlyWarns) {
  auto& sim = add_phone("00008030-0303");
  pair(sim);
  ConnectedDevice wifi{.udid = sim.udid};
  // Nothing listens for lockdown there: the connection is refused at once.
  wifi.wifi_address = asio::ip::make_address("127.83.41.7");
  auto provider = run(open_phone_by_udid(wifi, clock));
  ASSERT_TRUE(provider.has_value()) << provider.error();
  log::Capture capture;
  run([&]() -> asio::awaitable<int> {
    co_await start_wifi_heartbeat(*provider, clock);
    co_return 0;
  }());
  std::size_t warnings = 0;
  for (const auto& l : capture.lines()) {
    warnings +=
        l.find("could not start the iPhone's heartbeat over the Wi-Fi: ") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

// A phone reached over the Wi-Fi, served straight on its address (lockdown
// on its fixed port, so inside a namespace of the test's own). However often
// the phone is opened, one heartbeat task answers it; once that task ended,
// the next start opens the service again.
TEST_F(DevicesTest, OneHeartbeatPerPhoneStartedAgainWhenItEnds) {
  ZV_RUN_IN_NETNS();
  auto& sim = add_phone("00008030-0304");
  pair(sim);
  FakeHeartbeat heartbeat({FakeHeartbeat::marco(10)}, FakeHeartbeat::End::Hang);
  sim.phone.serve_service("com.apple.mobile.heartbeat", heartbeat.handler(), true);
  const auto address = asio::ip::make_address("127.0.0.5");
  boost::system::error_code ec;
  ASSERT_EQ(sim.phone.serve_direct(address, device::kLockdownPort, ec), device::kLockdownPort)
      << ec.message();

  ConnectedDevice wifi{.udid = sim.udid};
  wifi.wifi_address = address;
  auto provider = run(open_phone_by_udid(wifi, clock));
  ASSERT_TRUE(provider.has_value()) << provider.error();
  ASSERT_FALSE(provider->is_mux());
  EXPECT_EQ(provider->udid(), sim.udid);

  log::Capture capture;
  const auto start = [&](std::size_t answered) {
    // The clock moves only for the pause after the task answered the phone,
    // and only once the task waits for the phone's next message (Interval +
    // 15 s from now): moved sooner, while the answer's own time limit is
    // still counted, that wait would start a second late.
    run_advancing(
        [&]() -> asio::awaitable<int> {
          co_await start_wifi_heartbeat(*provider, clock);
          co_return 0;
        }(),
        std::chrono::seconds(1), 1,
        [&] { return heartbeat.polos() == answered && clock.has_sleeper_for(25s); });
  };
  const auto start_while_running = [&] {
    run([&]() -> asio::awaitable<int> {
      co_await start_wifi_heartbeat(*provider, clock);
      co_return 0;
    }());
  };
  // Waits up to `rounds` x 5 ms for n lines; a loaded machine may need the
  // longer bound, while a check that nothing comes only needs a short look.
  const auto wait_for_lines = [&](std::size_t n, int rounds = 4000) {
    for (int i = 0; i < rounds && heartbeat_lines(capture).size() < n; ++i)
      io.run_for(std::chrono::milliseconds(5));
  };

  start(1);
  EXPECT_EQ(sim.phone.tls_handshakes(), 2u);  // the session and the service
  // Opened again while its task runs: no traffic, no second task.
  start_while_running();
  start_while_running();
  EXPECT_EQ(sim.phone.tls_handshakes(), 2u);
  EXPECT_EQ(heartbeat.polos(), 1u);
  EXPECT_EQ(clock.sleeper_count(), 1u);

  // The task answered at 0 s and waits Interval + 15 s; the clock is at 1 s.
  io.restart();
  clock.advance(23s);  // 24 s
  wait_for_lines(1, 400);
  EXPECT_TRUE(heartbeat_lines(capture).empty());
  clock.advance(1s);
  wait_for_lines(1);
  EXPECT_THAT(heartbeat_lines(capture),
              ::testing::ElementsAre("the iPhone's heartbeat ended: heartbeat timeout"));

  // Its end freed the phone's place: the next start opens the service anew.
  start(2);
  EXPECT_EQ(sim.phone.tls_handshakes(), 4u);
  io.restart();
  clock.advance(24s);
  wait_for_lines(2);
  EXPECT_EQ(heartbeat_lines(capture).size(), 2u);
  EXPECT_TRUE(heartbeat.violations().empty());
  EXPECT_TRUE(sim.phone.violations().empty());
}

}  // namespace
}  // namespace zovazizor::devices
