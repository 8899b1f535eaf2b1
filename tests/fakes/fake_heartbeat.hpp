// The phone's heartbeat service: sends each scripted message and, after each,
// requires the computer's answer to be exactly {"Command": "Polo"} before the
// next one goes out. A wrong answer is a violation and ends the connection, as
// the phone drops a computer that stops answering properly.
//
// In the repeating mode the phone says Marco with the same interval for as
// long as the computer keeps answering, waiting the interval between rounds;
// the computer hanging up is how that ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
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

  struct Repeat {
    std::int64_t interval = 10;  // seconds, as sent and as waited
    // After this many answers (and one more interval) the phone announces
    // sleep and hangs up; none: it never sleeps.
    std::optional<std::size_t> sleep_after = std::nullopt;
  };
  explicit FakeHeartbeat(Repeat repeat) : end_(End::Close), repeat_(repeat) {}

  // The phone's usual message: "Marco" with the interval in seconds.
  static plist::Dict marco(std::int64_t interval);

  // A handler for FakePhone::serve_service.
  FakePhone::ServiceHandler handler();

  // Correct answers received.
  std::size_t polos() const;
  std::vector<std::string> violations() const;

 private:
  enum class Answer { Polo, Ended, Wrong };

  asio::awaitable<void> serve(device::DeviceStream stream);
  asio::awaitable<void> serve_repeating(device::DeviceStream stream);
  asio::awaitable<Answer> read_answer(device::DeviceStream& stream);
  void violation(std::string text);

  const std::vector<plist::Dict> messages_;
  const End end_;
  const std::optional<Repeat> repeat_;
  mutable std::mutex mutex_;
  std::size_t polos_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace zovazizor::fakes
