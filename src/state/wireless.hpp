// "wireless.json": this computer's identifier and what is known about reaching
// each phone over the local network.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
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
  // True when launcherSecret came from the file (an older version kept it
  // there): the file keeps it until the store takes it. Never saved.
  bool secretInFile = false;
  // True while the store has not been read for this phone's secret (not yet,
  // or the read failed): no secret in memory does not mean none. Never saved.
  bool secretUnread = false;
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

// The file's form of the list: a secret goes to the file only when the file
// already held it and the credential store has not taken it yet.
json::Json wireless_file_json(const Wireless& w);

// Writes "wireless.json" from the list as it is now. Files only: the
// credential store is never asked, and no lock of the state is held while
// the file is written. Logs "could not save the Wi-Fi list: ..." on failure.
void save_wireless(AppState& state);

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
// How `give_launcher_secret` treats the phone's record.
enum class SecretGiving {
  // Keeps any secret the record holds; the name as `find_or_add` takes it.
  IfAbsent,
  // For the Tolvo app's stamp: an unusable secret is replaced, the record
  // takes `name` as it is, and the list is saved whatever changed.
  Stamping,
};

// Gives the phone a launcher secret unless its record holds one: the one in
// the credential store when it could not be read before, else a new one from
// `make`, which counts only once the store took it. Returns the record's
// secret; none when it has none. The keyring calls are waited for in its lane
// with no state lock held and no thread of the caller's; the list is saved
// (on the state's pool when it has one) when it changed.
asio::awaitable<std::optional<std::string>> give_launcher_secret(
    AppState& state, std::string udid, std::string name,
    std::function<std::optional<std::string>()> make, SecretGiving how);
asio::awaitable<std::optional<std::string>> ensure_launcher_secret(
    AppState& state, std::string udid, std::string name, std::function<std::string()> make);

// Reads from the credential store the secrets it has not answered for yet,
// and moves into it those only the file holds (then saves the file without
// them), waiting for the store in its lane with no state lock held. True when
// nothing is left to read or move.
asio::awaitable<bool> settle_launcher_secrets(AppState& state);
// True when no secret is left to read or move (without asking the store).
bool launcher_secrets_settled(AppState& state);

// How long the reading of the launcher secrets waits before it asks the
// credential store again; each failed pass doubles it, up to the most.
inline constexpr std::chrono::seconds kSecretRetryFirst{15};
inline constexpr std::chrono::seconds kSecretRetryMost{600};

// Settles the launcher secrets until nothing is left (a keyring still locked
// at login fails or waits; a later pass reads what it could not), calling
// `on_paired` after each pass that leaves a usable secret known.
asio::awaitable<void> keep_reading_launcher_secrets(std::shared_ptr<AppState> state,
                                                    std::function<void()> on_paired);

std::vector<std::string> wifi_enabled_udids(AppState& state);
std::vector<std::pair<std::string, std::string>> wifi_devices(AppState& state);
bool launcher_paired(AppState& state);
bool note_usb_phone(AppState& state, std::string_view id);

// Changes the record under its lock, then saves it (the file written after
// the lock is released, with every change made until then).
void change_wireless(AppState& state, const std::function<void(Wireless&)>& change);

}  // namespace zovazizor::state
