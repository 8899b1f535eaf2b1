// The USB report: is an Apple mobile device on the bus, is a driver serving
// it, is the multiplexer's interface there, and for how long the phone has
// been seen. The route and supervisor fields are filled by the caller from
// the shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "devices/records.hpp"
#include "platform/usb_devices.hpp"

namespace zovazizor::devices {

// The ids of an instance id's hardware part ("USB\VID_05AC&PID_12A8&MI_01\x").
struct UsbInstanceIds {
  std::optional<std::uint16_t> vendor;
  std::optional<std::uint16_t> product;
  std::optional<std::uint8_t> interface_number;
};
// Absent when the id (read in ASCII upper case) does not begin with "USB\".
std::optional<UsbInstanceIds> parse_usb_instance_id(std::string_view instance_id);

// Vendor 0x05AC with a product from 0x1290 to 0x12AF.
bool is_apple_mobile_device(const UsbInstanceIds& ids);

struct UsbDriverFacts {
  bool apple_device = false;
  bool apple_driver = false;
  bool mux_interface = false;
};
UsbDriverFacts usb_driver_facts(const platform::UsbScan& scan);

// Since when an Apple mobile device has been seen without a gap between scans.
class AppleDeviceSince {
 public:
  // Whole seconds of the current unbroken run of sightings (0 at its first
  // scan); a scan without a device ends the run and gives 0.
  std::uint64_t update(bool seen, Clock::SteadyTime now);

 private:
  std::mutex mutex_;
  std::optional<Clock::SteadyTime> since_;
};

// The supervisor's and the route's part of the report.
struct MuxStatus {
  std::string path = "none";
  bool event_held = false;
  std::optional<std::string> helper_error;
  bool starting = true;
  bool support_installed = false;
};

// One report from a fresh scan.
UsbReport make_usb_report(const platform::UsbScan& scan, AppleDeviceSince& since,
                          const Clock& clock, MuxStatus mux);

// Where the USB devices are read from: sysfs's USB bus folder unless set
// (tests point it into their own folder).
void set_usb_sysfs_root(std::filesystem::path root);

// A report from a fresh scan of the USB devices, with the route's word and
// whether it is still pending; the process keeps one unbroken-run count.
// Blocking; never fails.
UsbReport detect_usb(Clock& clock = default_clock());

}  // namespace zovazizor::devices
