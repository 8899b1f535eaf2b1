/*
 * Simulates a property-list service that handles a reveal request and a per-profile trust request.
 * serve() passes each message to answer(), which checks its exact shape, records it and picks the
 * reply from state the test configured. Connections share that state under one mutex.
 */
#include "fakes/fake_amfi.hpp"

#include "fakes/plist_wire.hpp"

namespace zovazizor::fakes {

FakePhone::ServiceHandler FakeAmfi::handler() {
  // The handler holds a plain this, so the object must outlive it.
  return [this](device::DeviceStream s) { return serve(std::move(s)); };
}

void FakeAmfi::add_profile(std::string uuid, bool status) {
  std::lock_guard lock(mutex_);
  profiles_[std::move(uuid)] = status;
}

void FakeAmfi::set_reveal(Reveal reveal) {
  std::lock_guard lock(mutex_);
  reveal_ = reveal;
}

std::size_t FakeAmfi::reveals() const {
  std::lock_guard lock(mutex_);
  return reveals_;
}

std::vector<std::string> FakeAmfi::trust_requests() const {
  std::lock_guard lock(mutex_);
  return trust_requests_;
}

std::vector<std::string> FakeAmfi::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

void FakeAmfi::violation(std::string text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(text));
}

asio::awaitable<void> FakeAmfi::serve(device::DeviceStream s) {
  for (;;) {
    auto request = co_await read_message(s);
    if (!request) co_return;
    auto reply = answer(*request);
    // No value means a violation was recorded, and the connection ends without a reply.
    if (!reply) co_return;
    // An empty reply stands for a phone that never answers.
    if (reply->size() == 0) continue;
    if (!co_await send_message(s, *reply)) co_return;
  }
}

// Returns a reply, an empty dictionary for silence, or nullopt for a malformed or unexpected
// request.
std::optional<plist::Dict> FakeAmfi::answer(const plist::Dict& request) {
  const plist::Value* action = request.find("action");
  const auto number = action ? action->int64() : std::nullopt;
  if (!number) {
    violation("request without an integer action");
    return std::nullopt;
  }
  // The size test makes extra keys a violation.
  if (*number == 0 && request.size() == 1) {
    std::lock_guard lock(mutex_);
    ++reveals_;
    switch (reveal_) {
      case Reveal::Confirm:
        break;
      case Reveal::Refuse:
        return plist::Dict{{"status", plist::Value(false)}};
      case Reveal::Silent:
        return plist::Dict{};
    }
    return plist::Dict{{"success", plist::Value(true)}};
  }
  const std::string* uuid = request.get_string("input_profile_uuid");
  if (*number == 4 && uuid && request.size() == 2) {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so requests for unknown profiles are listed too; their reply has
    // no status key.
    trust_requests_.push_back(*uuid);
    const auto it = profiles_.find(*uuid);
    if (it == profiles_.end()) return plist::Dict{{"success", plist::Value(false)}};
    return plist::Dict{{"success", plist::Value(true)}, {"status", plist::Value(it->second)}};
  }
  // The locks above end with their blocks, so violation() can take the mutex here.
  violation("unexpected AMFI request for action " + std::to_string(*number));
  return std::nullopt;
}

}  // namespace zovazizor::fakes
