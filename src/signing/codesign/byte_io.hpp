// Fixed-width integer access into byte buffers. Callers check bounds first;
// these helpers only fix the byte order.
#pragma once

#include <cstdint>
#include <span>

namespace zovazizor::signing {

// Each byte is widened before its shift, since a plain byte promotes to int and a top byte of 0x80
// or more would reach the sign bit. The caller must ensure that at + 3 lies inside the span.
inline std::uint32_t be32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}
inline std::uint32_t le32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
inline std::uint64_t le64_at(std::span<const std::uint8_t> b, std::size_t at) {
  // The high half is widened before the shift: shifting a 32-bit value by 32 is undefined.
  return std::uint64_t{le32_at(b, at)} | std::uint64_t{le32_at(b, at + 4)} << 32;
}

// Holds a view and no copy, so the buffer must outlive the writer and must not be reallocated
// meanwhile.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> out) : out_(out) {}
  void be32(std::size_t at, std::uint32_t v) {
    // The shifts run 24, 16, 8, 0, so 0x20400 is stored as 00 02 04 00.
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
  void be64(std::size_t at, std::uint64_t v) {
    be32(at, static_cast<std::uint32_t>(v >> 32));
    be32(at + 4, static_cast<std::uint32_t>(v));
  }
  void le32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void le64(std::size_t at, std::uint64_t v) {
    le32(at, static_cast<std::uint32_t>(v));
    le32(at + 4, static_cast<std::uint32_t>(v >> 32));
  }

 private:
  std::span<std::uint8_t> out_;
};

}  // namespace zovazizor::signing
