// The device subsystem's records that the shared state holds and the window's
// snapshot reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/plist.hpp"
#include "base/time_types.hpp"
#include "developer/records.hpp"
#include "signin/account_tier.hpp"

namespace zovazizor::devices {

// One iPhone of the phone list. The snapshot writes every field but
// `wifi_address`.
struct ConnectedDevice {
  std::string udid;
  std::string name;
  std::string iosVersion;
  std::string productType;
  // "usb" for a multiplexer entry on the cable; "network" for any other
  // entry and for a phone reached straight over the Wi-Fi.
  std::string connection;
  std::string trust;               // "yes", "lost", "no", "asking", "denied", "lockedBeforeTrust"
  std::string developerModeState;  // "notNeeded", "unknown", "on", "off"
  bool trusted = false;
  bool trustLost = false;
  bool developerModeRequired = false;
  bool wifiUpdates = false;
  bool wifiUnavailable = false;
  bool developerModeRevealed = false;
  bool tolvoApp = false;
  std::optional<bool> developerModeEnabled;
  std::optional<bool> developerMode;
  // The phone's address on the local network when it was reached over the
  // Wi-Fi; none for a multiplexer entry.
  std::optional<boost::asio::ip::address> wifi_address;

  friend bool operator==(const ConnectedDevice&, const ConnectedDevice&) = default;
};

// One provisioning profile read from a phone.
struct PhoneProfile {
  std::string uuid;
  std::optional<std::string> applicationIdentifier;
  std::optional<std::string> teamIdentifier;
  std::optional<UtcTime> creationDate;
  std::optional<UtcTime> expirationDate;
  friend bool operator==(const PhoneProfile&, const PhoneProfile&) = default;
};

// An app found on a phone: the asked bundle id, its build number and the
// executable's name (which crash reports are named after).
struct InstalledApp {
  std::string bundleId;
  std::optional<std::string> version;
  std::optional<std::string> executable;
  friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

// The check-up's findings for one phone.
struct PhoneDetails {
  std::optional<std::uint64_t> freeStorageMb;
  std::vector<PhoneProfile> profiles;
  // The program's own apps the phone holds.
  std::vector<InstalledApp> ownApps;
  // The last full read, and the last own-app lookup folded in.
  std::optional<MonoTime> readAt;
  std::optional<MonoTime> appsCheckedAt;
  // Bundle id -> the newest crash report's time.
  std::map<std::string, UtcTime> crashes;
  // Every own app found on the phone, kept while the latest reads still
  // name it: asked by the latest lookup, its profile on the phone, or an
  // install record of the phone.
  std::set<std::string> seenApps;
  // Bundle id -> found by the latest lookup that asked for it; kept by the
  // same rule.
  std::map<std::string, bool> onPhone;
};

// The team's app IDs as the last Apple ID check read them.
struct AppIdUsage {
  // Apple's count may go below zero.
  std::optional<std::int64_t> left;
  std::optional<std::uint64_t> max;
  std::vector<std::string> identifiers;
  std::optional<UtcTime> next_expiry;
  friend bool operator==(const AppIdUsage&, const AppIdUsage&) = default;
};

// The computer as the check-up last saw it: its network and USB facts and
// the probe answers of that pass.
struct ComputerSnapshot {
  std::vector<std::string> subnets;
  std::optional<std::string> reach;
  bool vpn = false;
  bool apple_device = false;
  bool apple_driver = false;
  bool mux_interface = false;
  bool internet = false;
  bool apple = false;
  bool tolvo = false;
  friend bool operator==(const ComputerSnapshot&, const ComputerSnapshot&) = default;
};

// Where the connectivity probes go: Apple's developer-services host (its
// root address; empty: that probe answers false) and, when neither HTTP
// probe answers, plain TCP connections tried in order.
struct ProbeTargets {
  std::string apple_url;
  std::vector<std::pair<std::string, std::uint16_t>> fallbacks = {{"1.1.1.1", 443},
                                                                  {"8.8.8.8", 443}};
};

// The check-up's result for the Apple ID.
struct AppleAccountCheck {
  std::optional<AppIdUsage> app_ids;
  std::optional<MonoTime> checked_at;
  std::optional<signin::AccountTier> tier;
  std::optional<bool> certificate_ok;
  friend bool operator==(const AppleAccountCheck&, const AppleAccountCheck&) = default;
};

// Apple's answers that the check-up's Apple ID step works from, read with the
// stored session: the chosen team, the team list as it came, and that team's
// app IDs and development certificates.
struct AppleCheckupAnswers {
  developer::DeveloperTeam team;
  plist::Dict teams;
  developer::ListAppIdsResponse app_ids;
  std::vector<developer::DevelopmentCertificate> certificates;
};

// A phone restarting after the Developer Mode switch.
struct RestartingDevice {
  std::string udid;
  std::string name;
  MonoTime since{};
};

// Which device multiplexer serves the program. Only BuiltIn carries a
// meaningful port.
struct MuxRoute {
  enum class Kind : std::uint8_t { System, Apple, BuiltIn, Custom, Unavailable };
  Kind kind = Kind::Unavailable;
  std::uint16_t port = 0;
  friend bool operator==(const MuxRoute&, const MuxRoute&) = default;
};

// The route's word in the USB report; the port plays no part.
inline std::string_view mux_route_word(MuxRoute::Kind kind) {
  switch (kind) {
    case MuxRoute::Kind::System:
      return "system";
    case MuxRoute::Kind::Apple:
      return "apple";
    case MuxRoute::Kind::BuiltIn:
      return "builtIn";
    case MuxRoute::Kind::Custom:
      return "custom";
    case MuxRoute::Kind::Unavailable:
      break;
  }
  return "none";
}

// What the computer shows of a plugged-in phone and its driver, and how the
// multiplexer supervisor is doing.
struct UsbReport {
  bool appleDevice = false;
  bool appleDriver = false;
  bool muxInterface = false;
  std::uint64_t appleDeviceSeconds = 0;
  std::string path = "none";  // the MuxRoute word
  bool eventHeld = false;
  std::optional<std::string> helperError;
  bool starting = true;
  // The system's iPhone support (its multiplexer's program) is installed.
  bool supportInstalled = false;
  friend bool operator==(const UsbReport&, const UsbReport&) = default;
};

}  // namespace zovazizor::devices
