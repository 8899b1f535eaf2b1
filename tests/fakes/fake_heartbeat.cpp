/*
 * Plays the device end of a heartbeat conversation, in which this side speaks first and then
 * judges the answer. handler() passes a connection to serve, which walks the scripted messages or,
 * when repeat_ is set, moves the stream on to serve_repeating. Both take their answers through
 * read_answer, which records wrong ones itself but leaves a hang-up for the caller to judge. The
 * count and the violation list are guarded by mutex_; the script and settings are const, so the
 * coroutines read them without it.
 */
#include "fakes/fake_heartbeat.hpp"

#include <array>
#include <chrono>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakes/plist_wire.hpp"

namespace zovazizor::fakes {

namespace {

plist::Dict polo() {
  return plist::Dict{{"Command", plist::Value("Polo")}};
}

plist::Dict sleepy_time() {
  return plist::Dict{{"Command", plist::Value("SleepyTime")}};
}

}  // namespace

plist::Dict FakeHeartbeat::marco(std::int64_t interval) {
  return plist::Dict{{"Command", plist::Value("Marco")}, {"Interval", plist::Value(interval)}};
}

// The handler captures this, so the object must outlive every connection served through it.
FakePhone::ServiceHandler FakeHeartbeat::handler() {
  return [this](device::DeviceStream s) { return serve(std::move(s)); };
}

std::size_t FakeHeartbeat::polos() const {
  std::lock_guard lock(mutex_);
  return polos_;
}

std::vector<std::string> FakeHeartbeat::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

void FakeHeartbeat::violation(std::string text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(text));
}

asio::awaitable<FakeHeartbeat::Answer> FakeHeartbeat::read_answer(device::DeviceStream& s) {
  const auto frame = co_await read_frame(s, 1u << 16);
  if (frame.end == Frame::End::Closed) co_return Answer::Ended;
  if (frame.end == Frame::End::TooLong || frame.length == 0) {
    violation("answer length " + std::to_string(frame.length));
    co_return Answer::Wrong;
  }
  if (frame.end == Frame::End::Cut) {
    violation("connection ended inside the answer");
    co_return Answer::Wrong;
  }
  auto v = plist::parse(frame.body);
  // The whole dictionary is compared, so an extra key next to Command makes the answer wrong too.
  if (!v || !v->dict() || *v->dict() != polo()) {
    violation("answer is not {Command: Polo}");
    co_return Answer::Wrong;
  }
  std::lock_guard lock(mutex_);
  ++polos_;
  co_return Answer::Polo;
}

asio::awaitable<void> FakeHeartbeat::serve(device::DeviceStream s) {
  if (repeat_) {
    co_await serve_repeating(std::move(s));
    co_return;
  }
  for (const auto& message : messages_) {
    if (!co_await send_message(s, message)) co_return;
    // A message that asks for no answer (SleepyTime, or nonsense) ends the
    // phone's side; the computer is expected to hang up.
    if (!message.find("Interval") || !message.find("Interval")->integer() ||
        !message.find("Interval")->uint64()) {
      break;
    }
    const Answer answer = co_await read_answer(s);
    if (answer == Answer::Ended) violation("connection ended before the answer");
    if (answer != Answer::Polo) co_return;
  }
  if (end_ == End::Close) co_return;
  // Hang: keep the connection open and silent until the computer leaves.
  std::array<std::uint8_t, 1> rest{};
  // Reads one byte at a time, so three stray bytes add three violations.
  while (co_await s.read_exact(rest)) {
    violation("bytes after the last answer");
  }
}

asio::awaitable<void> FakeHeartbeat::serve_repeating(device::DeviceStream s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const plist::Dict message = marco(repeat_->interval);
  for (std::size_t answered = 0;; ++answered) {
    // Tested before sending: with sleep_after 2 there are two answered rounds, each followed by
    // its wait, and then SleepyTime. With 0 it is the first message.
    if (repeat_->sleep_after && answered == *repeat_->sleep_after) {
      const plist::Dict sleep = sleepy_time();
      co_await send_message(s, sleep);
      co_return;
    }
    if (!co_await send_message(s, message)) co_return;
    // Hanging up between rounds is how a computer stops; anything but Polo
    // ends the connection from this side.
    if (co_await read_answer(s) != Answer::Polo) co_return;
    // An interval of zero or less skips the wait, so rounds follow each other at once.
    if (repeat_->interval > 0) {
      timer.expires_after(std::chrono::seconds(repeat_->interval));
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
}

}  // namespace zovazizor::fakes
