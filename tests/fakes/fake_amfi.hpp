// The phone's AMFI service: action 0 (show the Developer Mode switch) and
// action 4 (trust the signer of an installed profile's apps). Strict on the
// request's keys and types; anything else is a violation and ends the
// connection.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_phone.hpp"

namespace zovazizor::fakes {

class FakeAmfi {
 public:
  FakePhone::ServiceHandler handler();

  // How the phone answers a request to show the Developer Mode switch.
  enum class Reveal { Confirm, Refuse, Silent };
  void set_reveal(Reveal reveal);

  // An installed profile; trusting its signer answers with this "status".
  void add_profile(std::string uuid, bool status);

  std::size_t reveals() const;
  // UUIDs of action 4 requests, in order.
  std::vector<std::string> trust_requests() const;
  std::vector<std::string> violations() const;

 private:
  asio::awaitable<void> serve(device::DeviceStream stream);
  std::optional<plist::Dict> answer(const plist::Dict& request);
  void violation(std::string text);

  mutable std::mutex mutex_;
  std::map<std::string, bool> profiles_;
  std::size_t reveals_ = 0;
  Reveal reveal_ = Reveal::Confirm;
  std::vector<std::string> trust_requests_;
  std::vector<std::string> violations_;
};

}  // namespace zovazizor::fakes
