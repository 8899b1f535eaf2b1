// "wireless.json": this computer's identifier and what is known about reaching
// each phone over the local network.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time_types.hpp"
#include "platform/secret_store.hpp"

namespace zovazizor::state {

class AppState;

struct WirelessDevice {
  std::string udid;
  std::string name;
  std::optional<UtcTime> wifiEnabledAt;
  // Kept in the credential store, never in the file.
  std::optional<std::string> launcherSecret;
  std::optional<UtcTime> wifiRefusedAt;
  std::optional<std::string> lastIp;
  std::optional<UtcTime> setUpAt;
  // True once launcherSecret is known to be in the credential store (read from
  // it, or written to it); never saved.
  bool secretInStore = false;
  friend bool operator==(const WirelessDevice&, const WirelessDevice&) = default;
};

struct Wireless {
  std::string zovazizorId;
  std::vector<WirelessDevice> devices;

  // The first entry whose udid is exactly `udid`, or a new one appended with
  // `name`; a non-empty `name` replaces the entry's name.
  WirelessDevice& find_or_add(std::string_view udid, std::string_view name);
  friend bool operator==(const Wireless&, const Wireless&) = default;
};

// Credential-store service of the launcher secrets; the user name is the udid.
inline constexpr const char* kLauncherSecretService = "one.tolvo.zovazizor.lan";

// Secrets are written as null unless `keep_secret` says otherwise for the udid.
json::Json wireless_to_json(const Wireless& w,
                            const std::function<bool(const WirelessDevice&)>& keep_secret = {});
// A launcherSecret found in the file (written by an older version) is kept in
// memory; the next save moves it into the credential store.
Result<Wireless> wireless_from_json(const json::Json& j);

// Writes the launcher secrets not yet in the credential store to it, then
// "wireless.json" (without them). `before` is the list as it was before this
// change: a secret the store refuses that is new since then is dropped from
// `w` (a phone without a secret gets a new one later); one an older version
// kept in the file stays in memory and in the file until the store takes it.
// Logs "could not save the Wi-Fi list: ..." on failure.
void save_wireless(const std::filesystem::path& data_dir, Wireless& w, const Wireless& before,
                   platform::SecretStore& secrets);

std::string zovazizor_id(AppState& state);
void note_wifi_device(AppState& state, std::string_view udid, std::string_view name);
void enable_wifi_device(AppState& state, std::string_view udid, std::string_view name);
void note_device_ip(AppState& state, std::string_view udid,
                    const boost::asio::ip::address& address);
// A launcher secret is an HMAC key of exactly 32 bytes, kept as 64 hex
// digits. Anything else (an empty or short key would let anyone sign) counts
// as no secret at all.
bool launcher_secret_usable(std::string_view hex);
// The phone's usable launcher secret, none when it has no usable one.
std::optional<std::string> launcher_secret(AppState& state, std::string_view udid);
// Gives the phone a launcher secret made by `make` unless it already has one;
// returns the phone's secret, none when the credential store refused a new one.
// Saves when it changed anything.
std::optional<std::string> ensure_launcher_secret(AppState& state, std::string_view udid,
                                                  std::string_view name,
                                                  const std::function<std::string()>& make);
std::vector<std::string> wifi_enabled_udids(AppState& state);
std::vector<std::pair<std::string, std::string>> wifi_devices(AppState& state);
bool launcher_paired(AppState& state);
bool note_usb_phone(AppState& state, std::string_view id);

// Changes the record under its lock and saves it before the lock is released.
void change_wireless(AppState& state, const std::function<void(Wireless&)>& change);

}  // namespace zovazizor::state
