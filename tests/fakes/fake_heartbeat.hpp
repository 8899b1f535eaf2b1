// The phone's heartbeat service: sends each scripted message and, after each,
// requires the computer's answer to be exactly {"Command": "Polo"} before the
// next one goes out. A wrong answer is a violation and ends the connection, as
// the phone drops a computer that stops answering properly.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/plist.hpp"
#include "fakes/fake_phone.hpp"

namespace zovazizor::fakes {

class FakeHeartbeat {
 public:
  // What the phone does once the script is used up.
  enum class End { Hang, Close };

  FakeHeartbeat(std::vector<plist::Dict> messages, End end)
      : messages_(std::move(messages)), end_(end) {}

  // The phone's usual message: "Marco" with the interval in seconds.
  static plist::Dict marco(std::int64_t interval);

  // A handler for FakePhone::serve_service.
  FakePhone::ServiceHandler handler();

  // Correct answers received.
  std::size_t polos() const;
  std::vector<std::string> violations() const;

 private:
  asio::awaitable<void> serve(device::DeviceStream stream);
  void violation(std::string text);

  const std::vector<plist::Dict> messages_;
  const End end_;
  mutable std::mutex mutex_;
  std::size_t polos_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace zovazizor::fakes
