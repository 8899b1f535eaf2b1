#include "fakes/fake_heartbeat.hpp"

#include <array>
#include <cstdint>

namespace zovazizor::fakes {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Same framing as lockdown: 32-bit big-endian length, then the XML.
asio::awaitable<bool> send(device::DeviceStream& s, const plist::Dict& d) {
  const std::string xml = plist::to_xml(plist::Value(d));
  const auto n = static_cast<std::uint32_t>(xml.size());
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), xml.begin(), xml.end());
  co_return bool(co_await s.write_all(out));
}

plist::Dict polo() {
  return plist::Dict{{"Command", plist::Value("Polo")}};
}

}  // namespace

plist::Dict FakeHeartbeat::marco(std::int64_t interval) {
  return plist::Dict{{"Command", plist::Value("Marco")}, {"Interval", plist::Value(interval)}};
}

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

asio::awaitable<void> FakeHeartbeat::serve(device::DeviceStream s) {
  for (const auto& message : messages_) {
    if (!co_await send(s, message)) co_return;
    // A message that asks for no answer (SleepyTime, or nonsense) ends the
    // phone's side; the computer is expected to hang up.
    if (!message.find("Interval") || !message.find("Interval")->integer() ||
        !message.find("Interval")->uint64()) {
      break;
    }
    std::array<std::uint8_t, 4> h{};
    if (!co_await s.read_exact(h)) {
      violation("connection ended before the answer");
      co_return;
    }
    const std::uint32_t n =
        std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
    if (n == 0 || n > (1u << 16)) {
      violation("answer length " + std::to_string(n));
      co_return;
    }
    Bytes body(n);
    if (!co_await s.read_exact(body)) {
      violation("connection ended inside the answer");
      co_return;
    }
    auto v = plist::parse(body);
    if (!v || !v->dict() || *v->dict() != polo()) {
      violation("answer is not {Command: Polo}");
      co_return;
    }
    std::lock_guard lock(mutex_);
    ++polos_;
  }
  if (end_ == End::Close) co_return;
  // Hang: keep the connection open and silent until the computer leaves.
  std::array<std::uint8_t, 1> rest{};
  while (co_await s.read_exact(rest)) {
    violation("bytes after the last answer");
  }
}

}  // namespace zovazizor::fakes
