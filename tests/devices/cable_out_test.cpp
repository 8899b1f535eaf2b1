// The system multiplexer that comes and goes with the cable: installed and
// without its socket it means "no phone on the cable", not a missing driver;
// and a phone set up for the Wi-Fi is still opened while it is away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "devices/session.hpp"
#include "devices/sim.hpp"
#include "fakes/files.hpp"
#include "state/phones.hpp"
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
       state::sentence::kPhoneDisconnected},
      {"installed, no socket, no route yet",
       true,
       false,
       {MuxRoute::Kind::Unavailable},
       true,
       state::sentence::kPhoneDisconnected},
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
