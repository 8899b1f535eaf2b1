// The phone's profile service: CopyAll of the installed provisioning profiles.
// Requests must be exactly {"MessageType": "CopyAll", "ProfileType":
// "Provisioning"}; anything else is a violation and ends the connection.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/plist.hpp"
#include "fakes/fake_phone.hpp"

namespace zovazizor::fakes {

class FakeMisagent {
 public:
  FakePhone::ServiceHandler handler();

  // A profile as the phone stores it (the signed profile's bytes).
  void add_profile(plist::Data profile);
  // Every profile removed, as when the phone's profiles are all replaced.
  void remove_profiles();

  std::size_t copy_alls() const;
  std::vector<std::string> violations() const;

 private:
  asio::awaitable<void> serve(device::DeviceStream stream);
  void violation(std::string text);

  mutable std::mutex mutex_;
  plist::Array profiles_;
  std::size_t copy_alls_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace zovazizor::fakes
