/*
 * Turns the entries of a sysfs USB folder into a sorted list of nodes. The scan makes two passes
 * over the same names: the first collects the drivers bound to interface entries, the second
 * builds the nodes and hands those drivers to the device whose name stands before the colon. The
 * helpers report a missing attribute or link as an absent value, so the scan skips an entry or a
 * part of its id instead of stopping.
 */
#include "platform/usb_devices.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

namespace zovazizor::platform {
namespace fs = std::filesystem;

namespace {

// One line of a sysfs attribute, without its line end; absent when unreadable.
std::optional<std::string> attribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  // A file that opens but holds no line gives an empty string, not an absent one; device_of checks
  // for both.
  if (!std::getline(in, line)) return std::string();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

struct Device {
  std::string vendor, product, serial_or_name;
};

// The device an entry belongs to: the entry itself, or for an interface entry
// ("1-1:1.0") the folder above it, which is where sysfs keeps the device.
std::optional<Device> device_of(const fs::path& dir, const std::string& name, bool interface) {
  // Entries here are symlinks, so the kernel resolves ".." from the link's target; normalizing the
  // path as text first would lead back to the scanned folder.
  const fs::path device = interface ? dir / ".." : dir;
  auto vendor = attribute(device / "idVendor");
  auto product = attribute(device / "idProduct");
  if (!vendor || !product || vendor->empty() || product->empty()) return std::nullopt;
  auto serial = attribute(device / "serial");
  // "1-1:1.0" becomes "1-1", so an interface without a serial ends in the same name as its device.
  std::string fallback = interface ? name.substr(0, name.find(':')) : name;
  return Device{*vendor, *product, serial && !serial->empty() ? *serial : fallback};
}

std::optional<std::string> bound_driver(const fs::path& dir) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(dir / "driver", ec);
  // An interface without a driver has no such link, which shows up as an error here.
  if (ec || target.filename().empty()) return std::nullopt;
  return target.filename().string();
}

}  // namespace

UsbScan scan_usb_devices(const fs::path& root) {
  UsbScan scan;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory order is unspecified; sorting fixes the node order, the driver order and which
  // multiplexer interface counts as first. It compares text, so "1-10" precedes "1-2".
  std::sort(names.begin(), names.end());

  // Drivers bound to each device's interfaces, gathered before the devices'
  // own nodes are made.
  std::vector<std::pair<std::string, std::string>> drivers;  // device entry name, driver
  for (const auto& name : names) {
    const auto colon = name.find(':');
    if (colon == std::string::npos) continue;
    if (auto driver = bound_driver(root / name))
      drivers.emplace_back(name.substr(0, colon), *driver);
  }

  for (const auto& name : names) {
    const fs::path dir = root / name;
    const bool interface = name.find(':') != std::string::npos;
    const auto device = device_of(dir, name, interface);
    if (!device) continue;
    UsbNode node;
    node.instance_id = "USB\\VID_" + device->vendor + "&PID_" + device->product;
    if (interface) {
      const auto number = attribute(dir / "bInterfaceNumber");
      if (number && !number->empty()) node.instance_id += "&MI_" + *number;
      // An absent attribute compares unequal to the text, so an unreadable one rules the interface
      // out.
      const bool mux = attribute(dir / "bInterfaceClass") == "ff" &&
                       attribute(dir / "bInterfaceSubClass") == "fe" &&
                       attribute(dir / "bInterfaceProtocol") == "02";
      if (mux && !scan.mux_interface_found) {
        scan.mux_interface_found = true;
        scan.mux_interface_active = bound_driver(dir).has_value();
      }
    } else {
      for (const auto& [owner, driver] : drivers) {
        if (owner != name) continue;
        if (std::find(node.lower_filters.begin(), node.lower_filters.end(), driver) ==
            node.lower_filters.end())
          node.lower_filters.push_back(driver);
      }
    }
    node.instance_id += "\\" + device->serial_or_name;
    scan.nodes.push_back(std::move(node));
  }
  return scan;
}

}  // namespace zovazizor::platform
