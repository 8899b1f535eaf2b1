/*
 * Checks how USB device nodes turn into the report of whether an Apple phone, its driver and its
 * multiplexer interface are present. The tests build up in layers: id parsing, then facts from
 * hand-written scans, then whole reports on a manual clock, from a sysfs tree and through the
 * state's hook. The caller owns the AppleDeviceSince that carries the time of the first sighting
 * from one report to the next. The hook test works through setters that take no state object, so
 * it puts the supervisor's problem and the program list back before it ends.
 */
#include "devices/usb_report.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "devices/mux_supervisor.hpp"
#include "devices/sim.hpp"
#include "fakes/fake_sysfs.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::devices {
namespace {

using namespace std::chrono_literals;
using platform::UsbNode;
using platform::UsbScan;
using zovazizor::devices::testing::DevicesTest;

TEST(UsbReport, InstanceIdParsing) {
  struct Case {
    const char* id;
    bool usb;
    std::optional<std::uint16_t> vendor, product;
    std::optional<std::uint8_t> mi;
  };
  // A bad value empties only its own field: ZZZZ is no hex, "VID_" has no digits, and 105AC and
  // 100 are too large for 16 and 8 bits. A leading plus is accepted, so +5AC reads as 0x05AC. Of
  // two vendors the last one counts, here 0x1234, but a VID_ after the second backslash is not
  // read. Only a prefix other than USB gives no result at all.
  const Case cases[] = {
      {"USB\\VID_05AC&PID_12A8\\serial", true, 0x05AC, 0x12A8, std::nullopt},
      {"usb\\vid_05ac&pid_12a8&mi_01\\x", true, 0x05AC, 0x12A8, 0x01},
      {"USB\\VID_+5AC&PID_12A8", true, 0x05AC, 0x12A8, std::nullopt},
      {"USB\\VID_05AC&VID_1234&PID_ZZZZ", true, 0x1234, std::nullopt, std::nullopt},
      {"USB\\VID_105AC&PID_12A8&MI_100", true, std::nullopt, 0x12A8, std::nullopt},
      {"USB\\VID_&PID_12A8\\VID_05AC", true, std::nullopt, 0x12A8, std::nullopt},
      {"HID\\VID_05AC&PID_12A8", false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto ids = parse_usb_instance_id(c.id);
    ASSERT_EQ(ids.has_value(), c.usb) << c.id;
    // A missing result is the expected one here, as the assertion above has matched it to the
    // case; reading through it below would be undefined.
    if (!ids) continue;
    EXPECT_EQ(ids->vendor, c.vendor) << c.id;
    EXPECT_EQ(ids->product, c.product) << c.id;
    EXPECT_EQ(ids->interface_number, c.mi) << c.id;
  }
}

TEST(UsbReport, DeviceAndDriverFacts) {
  struct Case {
    const char* name;
    std::vector<UsbNode> nodes;
    bool mux_found, mux_active;
    UsbDriverFacts want;
  };
  // The defaults let a row fill in just the text it is about: "apple" in a filter, the maker or
  // the description is enough for a driver.
  auto node = [](std::string id, std::vector<std::string> filters = {}, std::string mfg = {},
                 std::string desc = {}) {
    return UsbNode{std::move(id), std::move(filters), std::move(mfg), std::move(desc)};
  };
  // Products 0x1290 and 0x12AF still count as a phone and 0x12B0 does not, even with Apple as its
  // maker. An interface that was found but is not active leaves mux_interface false.
  const std::vector<Case> cases = {
      {"interfaces only: the interface scan decides",
       {node("USB\\VID_05AC&PID_12A8&MI_00\\x", {"apple"}),
        node("USB\\VID_05AC&PID_12A8&MI_01\\x")},
       true,
       true,
       {true, true, true}},
      {"maker text in any case",
       {node("USB\\VID_05AC&PID_12A8\\x", {}, "APPLE Inc.")},
       false,
       false,
       {true, true, false}},
      {"description",
       {node("USB\\VID_05AC&PID_12A8\\x", {}, "", "Apple Mobile Device USB")},
       false,
       false,
       {true, true, false}},
      {"lower filter",
       {node("USB\\VID_05AC&PID_12A8\\x", {"usbfs", "AppleLowerFilter"})},
       false,
       false,
       {true, true, false}},
      {"one above the range",
       {node("USB\\VID_05AC&PID_12B0\\x", {}, "Apple")},
       false,
       false,
       {false, false, false}},
      {"another vendor",
       {node("USB\\VID_05AD&PID_12A8\\x", {}, "Apple")},
       false,
       false,
       {false, false, false}},
      {"lower case id",
       {node("usb\\vid_05ac&pid_1290\\x", {"apple"})},
       false,
       false,
       {true, true, false}},
      {"no driver mentions apple",
       {node("USB\\VID_05AC&PID_12AF\\x", {"usbfs"})},
       false,
       false,
       {true, false, false}},
      {"interface present, not active",
       {node("USB\\VID_05AC&PID_12A8\\x")},
       true,
       false,
       {true, false, false}},
  };
  for (const auto& c : cases) {
    UsbScan scan{c.nodes, c.mux_found, c.mux_active};
    const UsbDriverFacts got = usb_driver_facts(scan);
    EXPECT_EQ(got.apple_device, c.want.apple_device) << c.name;
    EXPECT_EQ(got.apple_driver, c.want.apple_driver) << c.name;
    EXPECT_EQ(got.mux_interface, c.want.mux_interface) << c.name;
  }
}

TEST(UsbReport, SecondsCountTheUnbrokenRunOfSightings) {
  ManualClock clock;
  AppleDeviceSince since;
  const UsbScan phone{{UsbNode{"USB\\VID_05AC&PID_12A8\\x", {}, {}, {}}}, false, false};
  const UsbScan nothing{};
  std::vector<std::uint64_t> seconds;
  for (const UsbScan* scan : {&phone, &phone, &phone, &nothing, &phone, &phone}) {
    // The same `since` goes into each call. Reports fall at 0, 5 and 10 s; the empty scan at 15 s
    // ends the run, so the phone seen at 20 s starts again at 0 and reads 5 at 25 s.
    seconds.push_back(make_usb_report(*scan, since, clock, {}).appleDeviceSeconds);
    clock.advance(5s);
  }
  EXPECT_EQ(seconds, (std::vector<std::uint64_t>{0, 5, 10, 0, 0, 5}));
}

TEST(UsbReport, BeforeTheRouteIsSetItIsStarting) {
  ManualClock clock;
  AppleDeviceSince since;
  // The empty last argument stands for a route nobody has set yet.
  const UsbReport r = make_usb_report(UsbScan{}, since, clock, {});
  EXPECT_TRUE(r.starting);
  EXPECT_EQ(r.path, "none");
  EXPECT_FALSE(r.helperError);
}

// From a sysfs tree: the phone whose multiplexer interface the system
// multiplexer has claimed reads as device, driver and interface.
TEST(UsbReport, FromASysfsTree) {
  fakes::FakeSysfsUsb sysfs;
  sysfs.add_device("1-1", "05ac", "12a8", "serial");
  // The closing "usbfs" is the claim on the interface. The hook test below leaves it out and gets
  // neither driver nor interface.
  sysfs.add_interface("1-1", "4.1", "01", "ff", "fe", "02", "usbfs");
  ManualClock clock;
  AppleDeviceSince since;
  const UsbReport r = make_usb_report(platform::scan_usb_devices(sysfs.bus()), since, clock,
                                      {.path = "apple", .starting = false});
  EXPECT_TRUE(r.appleDevice);
  EXPECT_TRUE(r.appleDriver);
  EXPECT_TRUE(r.muxInterface);
  EXPECT_EQ(r.path, "apple");
  EXPECT_FALSE(r.starting);
}

// The state's hook: a fresh scan of the configured folder with the route's word.
TEST_F(DevicesTest, TheStateHookScansTheUsbDevices) {
  fakes::FakeSysfsUsb sysfs;
  // Neither the missing serial nor listed=false keeps the phone out of the report.
  sysfs.add_device("1-1", "05ac", "12a8", std::nullopt, /*listed=*/false);
  sysfs.add_interface("1-1", "4.2", "02", "ff", "fe", "02");
  set_usb_sysfs_root(sysfs.bus());
  const UsbReport r = state::detect_usb(*state);
  EXPECT_TRUE(r.appleDevice);
  EXPECT_FALSE(r.appleDriver);
  EXPECT_FALSE(r.muxInterface);
  EXPECT_EQ(r.path, "custom");
  EXPECT_FALSE(r.starting);
  EXPECT_FALSE(r.helperError);

  // The supervisor's sentence shows as the helper's error.
  mux_supervisor_state().set_problem("netmuxd is missing next to zovazedez");
  // The error is the full sentence made from the problem, not the raw text that was set.
  EXPECT_EQ(state::detect_usb(*state).helperError,
            mux_problem_sentence("netmuxd is missing next to zovazedez"));
  mux_supervisor_state().set_problem(std::nullopt);

  // Whether the system's iPhone support is installed: its program is there.
  const auto program = dir / "usbmuxd";
  // Pointing the list at a file not yet written keeps a usbmuxd installed on the test machine from
  // deciding the answer.
  device::set_system_mux_programs({program.string()});
  EXPECT_FALSE(state::detect_usb(*state).supportInstalled);
  // The temporary stream closes at the end of this statement, so the file is there for the next
  // call, which looks afresh.
  std::ofstream(program) << "#!/bin/sh\n";
  EXPECT_TRUE(state::detect_usb(*state).supportInstalled);
  device::set_system_mux_programs({"/usr/sbin/usbmuxd", "/sbin/usbmuxd", "/usr/bin/usbmuxd"});
}

}  // namespace
}  // namespace zovazizor::devices
