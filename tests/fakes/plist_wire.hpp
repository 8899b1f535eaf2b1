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
  const std::string xml = plist::to_xml(plist::Value(d)).value();
  const auto n = static_cast<std::uint32_t>(xml.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24),
                                static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), xml.begin(), xml.end());
  co_return bool(co_await s.write_all(out));
}

// One length-prefixed frame as it arrived, or how reading it ended.
struct Frame {
  enum class End { Whole, Closed, TooLong, Cut };
  End end = End::Whole;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> body;
};

// Closed: the connection ended before a length; TooLong: the length is above
// `max` (nothing of the body is read); Cut: it ended inside the body.
inline asio::awaitable<Frame> read_frame(device::DeviceStream& s, std::uint32_t max) {
  Frame f;
  std::array<std::uint8_t, 4> h{};
  if (!co_await s.read_exact(h)) {
    f.end = Frame::End::Closed;
    co_return f;
  }
  f.length =
      std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
  if (f.length > max) {
    f.end = Frame::End::TooLong;
    co_return f;
  }
  f.body.resize(f.length);
  if (!co_await s.read_exact(f.body)) f.end = Frame::End::Cut;
  co_return f;
}

// The body as the XML property list the computer always writes.
inline std::optional<plist::Dict> xml_dict(const std::vector<std::uint8_t>& body) {
  auto v =
      plist::parse_xml(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!v || !v->dict()) return std::nullopt;
  return *v->dict();
}

// The next request; absent when the connection ended or the message is not a
// dictionary of sane size (the phone hangs up on those).
inline asio::awaitable<std::optional<plist::Dict>> read_message(device::DeviceStream& s) {
  auto f = co_await read_frame(s, 1u << 20);
  if (f.end != Frame::End::Whole || f.length == 0) co_return std::nullopt;
  auto v = plist::parse(f.body);
  if (!v || !v->dict()) co_return std::nullopt;
  co_return *v->dict();
}

}  // namespace zovazizor::fakes
