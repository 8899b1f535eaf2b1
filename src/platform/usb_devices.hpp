// The USB devices present on this computer, read from sysfs and named the way
// the USB report's parsing expects: every device and every interface is one
// node with an instance id of the form "USB\VID_vvvv&PID_pppp[&MI_nn]\serial".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zovazizor::platform {

inline constexpr const char* kSysfsUsbDevices = "/sys/bus/usb/devices";

struct UsbNode {
  // "USB\VID_05ac&PID_12a8\<serial>" for a device (its entry name when it has
  // no serial), with "&MI_nn" after the product for one of its interfaces.
  // The hexadecimal digits are as sysfs writes them (lower case).
  std::string instance_id;
  // For a device: the kernel drivers bound to its interfaces, in interface
  // order, each once. Empty for an interface.
  std::vector<std::string> lower_filters;
  // sysfs names the phone's maker here, never the driver's: both stay empty
  // so that the phone's own "Apple" is not taken for an installed driver.
  std::string manufacturer;
  std::string description;
};

struct UsbScan {
  std::vector<UsbNode> nodes;  // in the order of the entry names
  // The first multiplexer interface (class ff, subclass fe, protocol 02):
  // found, and active when a driver has claimed it (the system multiplexer
  // claims it through usbfs).
  bool mux_interface_found = false;
  bool mux_interface_active = false;
};

// Never fails: an unreadable folder or entry only leaves things out.
UsbScan scan_usb_devices(const std::filesystem::path& root = kSysfsUsbDevices);

}  // namespace zovazizor::platform
