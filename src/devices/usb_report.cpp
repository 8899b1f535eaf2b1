/*
 * Judges one scan of the USB devices and joins the verdict with the multiplexer's state into a
 * single report. The scan root is copied under its lock and scanned, the route and supervisor
 * facts are gathered, and both go to make_usb_report. A node counts only through the ids parsed
 * from its instance id; its texts and filters then tell whether a driver serves it. Two things
 * live as long as the process, each behind its own mutex: the scan root and the start of the
 * current run of sightings.
 */
#include "devices/usb_report.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "devices/mux.hpp"
#include "devices/mux_supervisor.hpp"

namespace zovazizor::devices {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // std::toupper is undefined for negative values other than EOF, and a plain char may be
  // negative, so each byte passes through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Unsigned radix-16 as the usual parsers read it: an optional "+", at least
// one digit, no overflow.
template <class T>
std::optional<T> parse_hex(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  // from_chars stops quietly at the first character that is no digit, so "12AG" would give 0x12A
  // without the end check. A value too big for T, such as "1FFFF" for 16 bits, comes back as an
  // error.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool mentions_apple(std::string_view text) {
  return lower(text).find("apple") != std::string::npos;
}

}  // namespace

std::optional<UsbInstanceIds> parse_usb_instance_id(std::string_view instance_id) {
  const std::string id = upper(instance_id);
  if (!id.starts_with("USB\\")) return std::nullopt;
  std::string_view hardware = std::string_view(id).substr(4);
  // Cuts off the instance part: "VID_05AC&PID_12A8\X" leaves "VID_05AC&PID_12A8". Without a second
  // backslash, find gives npos and the whole rest is kept.
  hardware = hardware.substr(0, hardware.find('\\'));
  UsbInstanceIds ids;
  while (true) {
    const auto amp = hardware.find('&');
    const std::string_view field = hardware.substr(0, amp);
    // A field that does not parse leaves its id absent, and a repeated field replaces the earlier
    // one.
    if (field.starts_with("VID_")) ids.vendor = parse_hex<std::uint16_t>(field.substr(4));
    if (field.starts_with("PID_")) ids.product = parse_hex<std::uint16_t>(field.substr(4));
    if (field.starts_with("MI_")) ids.interface_number = parse_hex<std::uint8_t>(field.substr(3));
    if (amp == std::string_view::npos) break;
    hardware.remove_prefix(amp + 1);
  }
  return ids;
}

bool is_apple_mobile_device(const UsbInstanceIds& ids) {
  return ids.vendor && ids.product && *ids.vendor == 0x05AC && *ids.product >= 0x1290 &&
         *ids.product <= 0x12AF;
}

UsbDriverFacts usb_driver_facts(const platform::UsbScan& scan) {
  UsbDriverFacts facts;
  bool driver = false;
  for (const auto& node : scan.nodes) {
    const auto ids = parse_usb_instance_id(node.instance_id);
    if (!ids || !is_apple_mobile_device(*ids)) continue;
    // Set before the interface check below, so a phone listed only through one of its interfaces
    // still counts as seen.
    facts.apple_device = true;
    // Only the device's own node says which driver serves it.
    if (ids->interface_number) continue;
    if (mentions_apple(node.manufacturer) || mentions_apple(node.description) ||
        std::any_of(node.lower_filters.begin(), node.lower_filters.end(), mentions_apple))
      driver = true;
  }
  facts.mux_interface = scan.mux_interface_found && scan.mux_interface_active;
  // An active multiplexer interface is taken as proof of a driver, even when no node's text
  // mentions Apple.
  facts.apple_driver = driver || facts.mux_interface;
  return facts;
}

std::uint64_t AppleDeviceSince::update(bool seen, Clock::SteadyTime now) {
  std::lock_guard lock(mutex_);
  if (!seen) {
    since_.reset();
    return 0;
  }
  if (!since_) {
    since_ = now;
    return 0;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *since_).count();
  // Callers read the clock before they wait for the lock, so a later caller may bring an earlier
  // time. The negative difference becomes 0 instead of wrapping to a huge unsigned number.
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

UsbReport make_usb_report(const platform::UsbScan& scan, AppleDeviceSince& since,
                          const Clock& clock, MuxStatus mux) {
  const UsbDriverFacts facts = usb_driver_facts(scan);
  UsbReport r;
  r.appleDevice = facts.apple_device;
  r.appleDriver = facts.apple_driver;
  r.muxInterface = facts.mux_interface;
  // This changes the caller's counter: a report made from a scan without a phone ends the run for
  // later reports too.
  r.appleDeviceSeconds = since.update(facts.apple_device, clock.steady_now());
  r.path = std::move(mux.path);
  r.eventHeld = mux.event_held;
  r.helperError = std::move(mux.helper_error);
  r.starting = mux.starting;
  r.supportInstalled = mux.support_installed;
  return r;
}

namespace {

struct UsbSettings {
  std::mutex mutex;
  std::filesystem::path root = platform::kSysfsUsbDevices;
};

UsbSettings& usb_settings() {
  static UsbSettings settings;
  return settings;
}

AppleDeviceSince& apple_device_since() {
  static AppleDeviceSince since;
  return since;
}

}  // namespace

void set_usb_sysfs_root(std::filesystem::path root) {
  auto& s = usb_settings();
  std::lock_guard lock(s.mutex);
  s.root = std::move(root);
}

UsbReport detect_usb(Clock& clock) {
  std::filesystem::path root;
  {
    auto& s = usb_settings();
    std::lock_guard lock(s.mutex);
    root = s.root;
  }
  // The lock is already released here, so a slow scan does not hold up set_usb_sysfs_root.
  const platform::UsbScan scan = platform::scan_usb_devices(root);
  MuxStatus mux;
  mux.path = std::string(mux_route_word(current_mux_route().kind));
  mux.starting = mux_route_pending();
  mux.event_held = mux_supervisor_state().event_held();
  mux.helper_error = mux_supervisor_state().sentence();
  mux.support_installed = device::system_mux_installed();
  return make_usb_report(scan, apple_device_since(), clock, std::move(mux));
}

}  // namespace zovazizor::devices
