/*
 * Serves the stored provisioning profiles to clients that ask for all of them. serve compares each
 * request with the one accepted form, counts it and replies with the current list, over and over
 * until the client leaves or sends something else. The profiles, the count and the violations are
 * guarded by mutex_, so a test can change or read them while a connection is open.
 */
#include "fakes/fake_misagent.hpp"

#include "fakes/plist_wire.hpp"

namespace zovazizor::fakes {

namespace {

plist::Dict copy_all_request() {
  return plist::Dict{{"MessageType", plist::Value("CopyAll")},
                     {"ProfileType", plist::Value("Provisioning")}};
}

}  // namespace

FakePhone::ServiceHandler FakeMisagent::handler() {
  return [this](device::DeviceStream s) { return serve(std::move(s)); };
}

void FakeMisagent::add_profile(plist::Data profile) {
  std::lock_guard lock(mutex_);
  profiles_.emplace_back(std::move(profile));
}

void FakeMisagent::remove_profiles() {
  std::lock_guard lock(mutex_);
  profiles_.clear();
}

std::size_t FakeMisagent::copy_alls() const {
  std::lock_guard lock(mutex_);
  return copy_alls_;
}

std::vector<std::string> FakeMisagent::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

void FakeMisagent::violation(std::string text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(text));
}

asio::awaitable<void> FakeMisagent::serve(device::DeviceStream s) {
  for (;;) {
    auto request = co_await read_message(s);
    if (!request) co_return;
    if (*request != copy_all_request()) {
      violation("unexpected misagent request");
      co_return;
    }
    plist::Dict reply;
    {
      std::lock_guard lock(mutex_);
      ++copy_alls_;
      // The reply is built under the lock and sent after its release, so a slow client cannot hold
      // up add_profile. No profiles still gives a complete reply with an empty Payload.
      reply = plist::Dict{{"Payload", plist::Value(profiles_)}, {"Status", plist::Value(0)}};
    }
    if (!co_await send_message(s, reply)) co_return;
  }
}

}  // namespace zovazizor::fakes
