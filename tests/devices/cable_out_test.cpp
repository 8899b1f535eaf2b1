// The system multiplexer that comes and goes with the cable: installed and
// without its socket it means "no phone on the cable", not a missing driver;
// and a phone set up for the Wi-Fi is still opened while it is away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "devices/mux_sidecar.hpp"
#include "devices/session.hpp"
#include "devices/sim.hpp"
#include "devices/trust.hpp"
#include "fakes/files.hpp"
#include "fakes/netns.hpp"
#include "state/phones.hpp"
#include "state/problem_codes.hpp"
#include "state/sentences.hpp"
#include "state/snapshot.hpp"
#include "state/wireless.hpp"

namespace zovazizor::devices {
namespace {

namespace fs = std::filesystem;
using testing::DevicesTest;

// The system's multiplexer at a socket path and a program path of the
// test's own; the route is the one the supervisor sets for it.
class CableTest : public DevicesTest {
 protected:
  CableTest() {
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    device::set_system_mux_socket_path(socket.string());
    device::set_system_mux_programs({program.string()});
    set_mux_route({MuxRoute::Kind::Apple});
  }
  ~CableTest() override {
    system_mux.reset();
    device::set_system_mux_programs({"/usr/sbin/usbmuxd", "/sbin/usbmuxd", "/usr/bin/usbmuxd"});
    set_pair_record_folder({});
  }

  void install() { std::ofstream(program) << "#!/bin/sh\n"; }
  // The phone on the cable: the system starts its multiplexer, whose socket
  // appears (and goes again on unplug).
  void plug() {
    system_mux = std::make_unique<fakes::FakeMux>(fakes::FakeMux::Options{.unix_path = socket});
  }

  // What the snapshot says of the support after a fresh read.
  std::string usb_driver() {
    clock.advance(std::chrono::seconds(3));  // past the list's reuse age
    const auto list = run(state::read_phones(*state));
    return list.usbDriverOk ? "ok" : "missing";
  }

  fs::path socket = dir / "run" / "usbmuxd";
  fs::path program = dir / "usbmuxd";
  std::unique_ptr<fakes::FakeMux> system_mux;
};

TEST_F(CableTest, AnAbsentSocketIsNoPhoneOnlyWhenTheSystemMultiplexerIsInstalled) {
  fs::create_directories(socket.parent_path());
  state::enable_wifi_device(*state, "wifi-phone", "Away");
  std::vector<std::string> reached;
  state->hooks.with([&](state::StateHooks& h) {
    h.reach_phone_on_wifi =
        [&](std::string udid, state::AppState&,
            bool) -> asio::awaitable<std::expected<ConnectedDevice, network::WifiReachFailure>> {
      reached.push_back(udid);
      co_return ConnectedDevice{.udid = udid, .name = "Away", .connection = "network"};
    };
  });
  struct Row {
    std::string what;
    bool installed;
    bool refusing_socket;  // a plain file where the socket goes
    MuxRoute route;
    bool listed;  // the refresh succeeds (and the Wi-Fi phone is looked for)
    std::string_view usb_sentence;
  };
  const Row rows[] = {
      {"installed, no socket",
       true,
       false,
       {MuxRoute::Kind::Apple},
       true,
       state::sentence::kPhoneNotConnected},
      {"installed, no socket, no route yet",
       true,
       false,
       {MuxRoute::Kind::Unavailable},
       true,
       state::sentence::kPhoneNotConnected},
      {"not installed",
       false,
       false,
       {MuxRoute::Kind::Apple},
       false,
       state::sentence::kMuxUnreachable},
      {"installed, a socket that refuses",
       true,
       true,
       {MuxRoute::Kind::Apple},
       false,
       state::sentence::kMuxUnreachable},
      // A multiplexer the person named is theirs: its absence is no cable.
      {"installed, no socket, a named address",
       true,
       false,
       {MuxRoute::Kind::Custom},
       false,
       state::sentence::kMuxUnreachable},
  };
  for (const auto& row : rows) {
    fs::remove(program);
    fs::remove(socket);
    if (row.installed) install();
    if (row.refusing_socket) std::ofstream(socket) << "";
    if (row.route.kind == MuxRoute::Kind::Custom)
      ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "gone").string()).c_str(), 1);
    set_mux_route(row.route);
    reached.clear();

    auto list = refresh();
    EXPECT_EQ(list.has_value(), row.listed) << row.what;
    if (list) {
      ASSERT_EQ(list->size(), 1u) << row.what;
      EXPECT_EQ((*list)[0].connection, "network") << row.what;
      EXPECT_THAT(reached, ::testing::ElementsAre("wifi-phone")) << row.what;
    } else {
      EXPECT_TRUE(reached.empty()) << row.what;
    }
    EXPECT_EQ(usb_driver(), row.listed ? "ok" : "missing") << row.what;
    auto found = run(find_usb_phone("00008030-0001", clock));
    ASSERT_FALSE(found.has_value()) << row.what;
    EXPECT_EQ(found.error(), row.usb_sentence) << row.what;
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  }
}

TEST_F(CableTest, ThePhoneIsListedWhileTheSocketIsThereAndGoesWithIt) {
  install();
  fs::create_directories(socket.parent_path());
  EXPECT_EQ(usb_driver(), "ok");
  plug();
  system_mux->add_phone({.udid = "00008030-0001", .device_id = 1});
  fakes::FakePhone phone(*system_mux, "00008030-0001");
  auto list = refresh();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].connection, "usb");
  system_mux.reset();  // unplugged: the socket is removed with it
  ASSERT_FALSE(fs::exists(socket));
  list = refresh();
  ASSERT_TRUE(list.has_value()) << list.error().full_text();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(usb_driver(), "ok");
}

// Any user of this computer may listen on 127.0.0.1:27015: with the system
// multiplexer's socket absent (no phone on the cable), nothing is asked
// there, whatever the route, and the supervisor does not take it for the
// system's. Run in a network namespace of its own, so that the port is free.
TEST_F(CableTest, ALoopbackListenerIsNeverTakenForTheSystemMultiplexer) {
  ZV_RUN_IN_NETNS();
  install();
  fs::create_directories(socket.parent_path());
  fakes::FakeMux stranger(fakes::FakeMux::Options{.tcp_port = 27015});
  stranger.add_phone({.udid = "00008030-0009", .device_id = 9});
  fakes::FakePhone stranger_phone(stranger, "00008030-0009");

  EXPECT_FALSE(system_supervisor_pieces().probe_system_mux());
  struct Row {
    MuxRoute route;
    const char* env;  // USBMUXD_SOCKET_ADDRESS, nullptr: unset
  };
  const Row rows[] = {
      {{MuxRoute::Kind::Apple}, nullptr},
      {{MuxRoute::Kind::System}, nullptr},
      {{MuxRoute::Kind::Unavailable}, nullptr},
      {{MuxRoute::Kind::Custom}, "not an address"},
  };
  for (const auto& row : rows) {
    const std::string what = debug_string(row.route);
    if (row.env) ::setenv("USBMUXD_SOCKET_ADDRESS", row.env, 1);
    set_mux_route(row.route);
    EXPECT_EQ(device::debug_string(mux_address()),
              device::debug_string(device::MuxAddress::unix_socket(socket.string())))
        << what;
    auto list = refresh();
    ASSERT_TRUE(list.has_value()) << what << ": " << list.error().full_text();
    EXPECT_TRUE(list->empty()) << what;
    auto found = run(find_usb_phone("00008030-0009", clock));
    ASSERT_FALSE(found.has_value()) << what;
    EXPECT_EQ(found.error(), state::sentence::kPhoneNotConnected) << what;
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  }
  EXPECT_EQ(stranger.connections_accepted(), 0u);

  // Named in USBMUXD_SOCKET_ADDRESS, the same address is the person's choice.
  ::setenv("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:27015", 1);
  set_mux_route({MuxRoute::Kind::Custom});
  auto found = run(find_usb_phone("00008030-0009", clock));
  EXPECT_TRUE(found.has_value());
  EXPECT_GT(stranger.connections_accepted(), 0u);
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

// With the support installed and no phone on the cable, the Trust command
// says what the phone list shows: the phone is not connected. Only a
// multiplexer that is missing or broken sends the person to add support.
// An install's phone was listed on the cable a moment ago: opening it once
// the system multiplexer has gone with the cable says it was unplugged, the
// sentence of a copy that lost its phone, whatever the window would say of
// a phone never plugged in.
TEST_F(CableTest, APhoneUnpluggedSinceItWasListedWasDisconnected) {
  install();
  const auto opened =
      run(open_phone_by_udid(ConnectedDevice{.udid = "00008030-0001", .connection = "usb"}, clock));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), state::sentence::kPhoneDisconnected);
  EXPECT_EQ(state::problem_code_for(opened.error()), "copyDropped");
}

TEST_F(CableTest, TheTrustCommandWithTheCableOutSaysToPlugThePhoneIn) {
  fs::create_directories(socket.parent_path());
  struct Row {
    std::string what;
    bool installed;
    MuxRoute route;
    const char* env;
    std::string_view sentence;
  };
  const Row rows[] = {
      {"installed", true, {MuxRoute::Kind::Apple}, nullptr, state::sentence::kPhoneNotConnected},
      {"installed, no route yet",
       true,
       {MuxRoute::Kind::Unavailable},
       nullptr,
       state::sentence::kPhoneNotConnected},
      {"installed, an unusable address named",
       true,
       {MuxRoute::Kind::Custom},
       "garbage",
       state::sentence::kPhoneNotConnected},
      {"not installed", false, {MuxRoute::Kind::Apple}, nullptr, state::sentence::kMuxUnreachable},
  };
  for (const auto& row : rows) {
    fs::remove(program);
    if (row.installed) install();
    if (row.env) ::setenv("USBMUXD_SOCKET_ADDRESS", row.env, 1);
    set_mux_route(row.route);
    auto outcome = run(pair_device("00008030-0001", clock));
    ASSERT_FALSE(outcome.has_value()) << row.what;
    EXPECT_EQ(outcome.error(), row.sentence) << row.what;
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  }
}

// The phone is unplugged while the Trust flow talks to the multiplexer: the
// system ends its multiplexer with the last phone, and the flow says to
// plug the phone in, not to add support.
TEST_F(CableTest, UnpluggedDuringTrustSaysToPlugThePhoneIn) {
  install();
  fs::create_directories(socket.parent_path());
  plug();
  system_mux->add_phone({.udid = "00008030-0001", .device_id = 1});
  fakes::FakePhone phone(*system_mux, "00008030-0001");
  system_mux->inject_fault_for("ReadBUID", fakes::FakeMux::Fault::Silent);
  bool unplugged = false;
  auto outcome = run_advancing(pair_device("00008030-0001", clock), kMuxLimit, 1, [&] {
    if (!unplugged) {
      for (const auto& r : system_mux->requests()) unplugged |= r.message_type == "ReadBUID";
      if (unplugged) system_mux->stop_listening();
    }
    return unplugged;
  });
  ASSERT_TRUE(unplugged);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), state::sentence::kPhoneNotConnected);
}

// The record that lets this computer in is kept while the phone is on the
// cable (trusted, set up for the Wi-Fi), and stands in for the system
// multiplexer once the cable is out; a multiplexer that answers is believed.
TEST_F(CableTest, AWifiPhonesPairRecordIsKeptForTheCableOut) {
  install();
  fs::create_directories(socket.parent_path());
  plug();
  const fs::path kept = dir / "lockdown" / "00008030-0001.plist";
  const fs::path other = dir / "lockdown" / "00008030-0002.plist";
  system_mux->add_phone({.udid = "00008030-0001", .device_id = 1});
  system_mux->add_phone({.udid = "00008030-0002", .device_id = 2});
  fakes::FakePhone wifi_phone(*system_mux, "00008030-0001");
  fakes::FakePhone cable_phone(*system_mux, "00008030-0002");
  const auto record = wifi_phone.make_trusted_pairing(testing::kHostId, testing::kBuid);
  system_mux->set_pair_record("00008030-0001", *device::pairing_file_to_bytes(record));
  system_mux->set_pair_record(
      "00008030-0002", *device::pairing_file_to_bytes(
                           cable_phone.make_trusted_pairing(testing::kHostId, testing::kBuid)));
  state::enable_wifi_device(*state, "00008030-0001", "Ann's iPhone");

  ASSERT_TRUE(refresh().has_value());
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(other)) << "a phone not set up for the Wi-Fi";
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(kept.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(kept_pair_record("00008030-0001"), record);

  // A copy that others could read (an older version's, a restored backup)
  // is made owner-only again though its content is the same; a link in its
  // place is replaced, and what it pointed at is left alone.
  using P = fs::perms;
  const auto kept_bytes = zovazizor::testing::slurp(kept);
  fs::permissions(kept, P::owner_read | P::owner_write | P::group_read | P::others_read);
  fs::permissions(kept.parent_path(),
                  P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(fs::status(kept).permissions() & P::all, P::owner_read | P::owner_write);
  EXPECT_EQ(fs::status(kept.parent_path()).permissions() & P::all, P::owner_all);
  EXPECT_EQ(zovazizor::testing::slurp(kept), kept_bytes);
  const fs::path elsewhere = dir / "elsewhere.plist";
  zovazizor::testing::spit(elsewhere, kept_bytes);
  fs::permissions(elsewhere, P::owner_read | P::owner_write | P::others_read);
  fs::remove(kept);
  fs::create_symlink(elsewhere, kept);
  ASSERT_TRUE(refresh().has_value());
  EXPECT_FALSE(fs::is_symlink(kept));
  EXPECT_EQ(fs::status(kept).permissions() & P::all, P::owner_read | P::owner_write);
  EXPECT_EQ(fs::status(elsewhere).permissions() & P::all,
            P::owner_read | P::owner_write | P::others_read);

  // A multiplexer that answers without a record is believed.
  auto deleted = run([]() -> asio::awaitable<Status> {
    auto connection = co_await connect_mux();
    if (!connection) co_return fail(std::move(connection).error());
    co_return co_await device::mux_delete_pair_record(*connection, "00008030-0001");
  }());
  ASSERT_TRUE(deleted.has_value());
  const ConnectedDevice on_wifi{.udid = "00008030-0001",
                                .connection = "network",
                                .wifi_address = asio::ip::make_address("192.0.2.7")};
  auto refused = run(open_phone_by_udid(on_wifi, clock));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), state::sentence::kLostSightOfPhone);

  system_mux.reset();  // the cable out
  auto opened = run(open_phone_by_udid(on_wifi, clock));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_FALSE(opened->is_mux());
  EXPECT_EQ(run(opened->pairing_file()), record);
  auto mine = run(wifi_pair_record("00008030-0001", clock));
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(*mine, record);

  // Nothing is kept for an id that is no plain file name, and nothing
  // outside the folder is read for one.
  EXPECT_FALSE(keep_pair_record("../escape", record).has_value());
  EXPECT_FALSE(kept_pair_record("../lockdown/00008030-0001").has_value());
}

}  // namespace
}  // namespace zovazizor::devices
