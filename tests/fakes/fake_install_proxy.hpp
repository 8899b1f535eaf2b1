// The phone's installation proxy: Lookup from a list of apps (an app's
// "ApplicationType", "User" when it has none, must match the request's
// unless that is "Any" or absent), Install of a
// PublicStaging path (checked against the AFC folder) with progress
// dictionaries ending in "Complete", or in "DeviceLocked" when the phone is
// made to lock mid-install. An installed app is listed under its
// Info.plist's CFBundleIdentifier with its CFBundleVersion; an app without
// a code signature or an embedded provisioning profile is refused, as the
// phone refuses it, and so is one made for a newer iOS than the phone's.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/plist.hpp"
#include "fakes/fake_phone.hpp"

namespace zovazizor::fakes {

class FakeInstallProxy {
 public:
  // `afc_root` is the folder behind the phone's AFC service.
  explicit FakeInstallProxy(std::filesystem::path afc_root) : afc_root_(std::move(afc_root)) {}

  FakePhone::ServiceHandler handler();
  void add_app(std::string bundle_id, plist::Dict info);
  // The app deleted from the phone: no longer listed.
  void remove_app(std::string_view bundle_id);
  // The phone locks while installing: an Install stops after its first
  // progress dictionary with the error reply "DeviceLocked".
  void set_lock_mid_install(bool lock);
  // How the phone's app list shows an app installed from now on.
  enum class Listing {
    Normal,
    FromSecondLookup,  // the first Lookup after the install does not list it yet
    OlderVersionKept,  // listed with the version it had before (or "0")
    Never,             // installed, never listed
    Hang,              // a Lookup is never answered
  };
  void set_listing(Listing listing);
  // The phone's iOS version: an app whose Info.plist names a newer
  // MinimumOSVersion is refused ("DeviceOSVersionTooLow"), as the phone
  // refuses it. None (the default): every version is taken.
  void set_system_version(std::string version);
  // Each app installed from now on is also copied, as the phone received it,
  // to DIR/<its bundle identifier> (replacing an earlier copy): the phone's
  // own container, for checks after the computer tidied its staging folder.
  void keep_installed(std::filesystem::path dir);
  // The app list as a Lookup of every type would see it, hidden apps too.
  plist::Dict apps() const;
  std::vector<std::string> violations() const;
  // The BundleIDs of each Lookup received, in order (empty when none was given).
  std::vector<std::vector<std::string>> lookups() const;

 private:
  asio::awaitable<void> serve(device::DeviceStream stream);
  std::vector<plist::Dict> answer(const plist::Dict* request);
  void violation(std::string text);

  std::filesystem::path afc_root_;
  mutable std::mutex mutex_;
  plist::Dict apps_;
  bool lock_mid_install_ = false;
  std::filesystem::path keep_dir_;
  Listing listing_ = Listing::Normal;
  std::string system_version_;
  // Apps installed but not yet listed: bundle id -> lookups still to miss.
  std::map<std::string, int> hidden_;
  std::vector<std::string> violations_;
  std::vector<std::vector<std::string>> lookups_;
};

}  // namespace zovazizor::fakes
