// The phone's installation proxy: Lookup from a list of apps (an app's
// "ApplicationType", "User" when it has none, must match the request's
// unless that is "Any" or absent), Install of a
// PublicStaging path (checked against the AFC folder) with progress
// dictionaries ending in "Complete", or in "DeviceLocked" when the phone is
// made to lock mid-install.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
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
  // The phone locks while installing: an Install stops after its first
  // progress dictionary with the error reply "DeviceLocked".
  void set_lock_mid_install(bool lock);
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
  std::vector<std::string> violations_;
  std::vector<std::vector<std::string>> lookups_;
};

}  // namespace zovazizor::fakes
