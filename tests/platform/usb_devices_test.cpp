/*
 * Builds a fake sysfs USB tree for each test, scans it with scan_usb_devices and checks the nodes
 * that come back. The tree must be filled before the scan, since the tests compare the returned
 * UsbScan and not the tree. Two results matter: the instance ids, and the pair of flags saying
 * whether the multiplexer interface exists and whether a driver holds it.
 */
#include "platform/usb_devices.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_sysfs.hpp"

namespace zovazizor::platform {
namespace {

using fakes::FakeSysfsUsb;

// Keeps the scan's own order, so comparing against a list checks the order of nodes as well as
// their ids.
std::vector<std::string> ids(const UsbScan& scan) {
  std::vector<std::string> out;
  for (const auto& n : scan.nodes) out.push_back(n.instance_id);
  return out;
}

// A plugged-in phone as the kernel shows it: the device, its multiplexer
// interface claimed through usbfs, its tethering interface bound to ipheth,
// and an interface nothing has claimed; plus a hub without a serial.
TEST(UsbDevices, NamesDevicesAndInterfacesInTheInstanceIdForm) {
  FakeSysfsUsb sysfs;
  sysfs.add_device("usb1", "1d6b", "0002");
  sysfs.add_device("1-1", "05ac", "12a8", "00008030001A2B3C4D5E6F70");
  sysfs.add_interface("1-1", "1.0", "00", "06", "01", "01");
  sysfs.add_interface("1-1", "4.1", "01", "ff", "fe", "02", "usbfs");
  sysfs.add_interface("1-1", "4.2", "02", "ff", "fd", "01", "ipheth");
  const UsbScan scan = scan_usb_devices(sysfs.bus());
  // The order is not that of adding: usb1 was added first but comes last. Having no serial, it
  // ends in its bus name instead.
  EXPECT_EQ(ids(scan), (std::vector<std::string>{
                           "USB\\VID_05ac&PID_12a8\\00008030001A2B3C4D5E6F70",
                           "USB\\VID_05ac&PID_12a8&MI_00\\00008030001A2B3C4D5E6F70",
                           "USB\\VID_05ac&PID_12a8&MI_01\\00008030001A2B3C4D5E6F70",
                           "USB\\VID_05ac&PID_12a8&MI_02\\00008030001A2B3C4D5E6F70",
                           "USB\\VID_1d6b&PID_0002\\usb1",
                       }));
  // The device node gathers the drivers of its interfaces in interface order; interface 00 has
  // none and adds nothing.
  EXPECT_EQ(scan.nodes[0].lower_filters, (std::vector<std::string>{"usbfs", "ipheth"}));
  EXPECT_TRUE(scan.nodes[1].lower_filters.empty());
  // The phone's maker is never taken for a driver's.
  EXPECT_EQ(scan.nodes[0].manufacturer, "");
  EXPECT_EQ(scan.nodes[0].description, "");
  EXPECT_TRUE(scan.mux_interface_found);
  EXPECT_TRUE(scan.mux_interface_active);
}

TEST(UsbDevices, MultiplexerInterfaceIsActiveOnlyWhenClaimed) {
  struct Case {
    const char* name;
    bool add_mux;
    std::optional<std::string> driver;
    bool found, active;
  };
  for (const auto& c : {Case{"claimed", true, "usbfs", true, true},
                        Case{"not claimed", true, std::nullopt, true, false},
                        Case{"absent", false, std::nullopt, false, false}}) {
    FakeSysfsUsb sysfs;
    sysfs.add_device("1-1", "05ac", "12a8");
    // Claimed in every case, so a claim on some other interface must not make the multiplexer
    // count as active.
    sysfs.add_interface("1-1", "1.0", "00", "06", "01", "01", "usbfs");
    if (c.add_mux) sysfs.add_interface("1-1", "4.1", "01", "ff", "fe", "02", c.driver);
    const UsbScan scan = scan_usb_devices(sysfs.bus());
    EXPECT_EQ(scan.mux_interface_found, c.found) << c.name;
    EXPECT_EQ(scan.mux_interface_active, c.active) << c.name;
  }
}

TEST(UsbDevices, InterfacesWithoutTheirDeviceEntryStillCarryItsIds) {
  FakeSysfsUsb sysfs;
  // The device is left out of the listing, so no node of its own is expected. Its ids keep their
  // upper case, and 2-3 stands in for the missing serial.
  sysfs.add_device("2-3", "05AC", "12A8", std::nullopt, /*listed=*/false);
  sysfs.add_interface("2-3", "4.1", "01", "ff", "fe", "02");
  EXPECT_EQ(ids(scan_usb_devices(sysfs.bus())),
            (std::vector<std::string>{"USB\\VID_05AC&PID_12A8&MI_01\\2-3"}));
}

TEST(UsbDevices, AMissingTreeIsAnEmptyScan) {
  const UsbScan scan = scan_usb_devices("/nonexistent/zv-sysfs");
  EXPECT_TRUE(scan.nodes.empty());
  EXPECT_FALSE(scan.mux_interface_found);
}

}  // namespace
}  // namespace zovazizor::platform
