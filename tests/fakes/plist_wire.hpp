// The phone services' message framing, from the phone's side: a 32-bit
// big-endian length, then the property list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/plist.hpp"
#include "device/device_stream.hpp"

namespace zovazizor::fakes {

inline asio::awaitable<bool> send_message(device::DeviceStream& s, const plist::Dict& d) {
  const std::string xml = plist::to_xml(plist::Value(d));
  const auto n = static_cast<std::uint32_t>(xml.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24),
                                static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), xml.begin(), xml.end());
  co_return bool(co_await s.write_all(out));
}

// The next request; absent when the connection ended or the message is not a
// dictionary of sane size (the phone hangs up on those).
inline asio::awaitable<std::optional<plist::Dict>> read_message(device::DeviceStream& s) {
  std::array<std::uint8_t, 4> h{};
  if (!co_await s.read_exact(h)) co_return std::nullopt;
  const std::uint32_t n =
      std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
  if (n == 0 || n > (1u << 20)) co_return std::nullopt;
  std::vector<std::uint8_t> body(n);
  if (!co_await s.read_exact(body)) co_return std::nullopt;
  auto v = plist::parse(body);
  if (!v || !v->dict()) co_return std::nullopt;
  co_return *v->dict();
}

}  // namespace zovazizor::fakes
