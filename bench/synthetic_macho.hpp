// Generated Mach-O images for the signing benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace zovazizor::bench {

using Bytes = std::vector<std::uint8_t>;

inline void le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void le64(Bytes& b, std::size_t at, std::uint64_t v) {
  le32(b, at, static_cast<std::uint32_t>(v));
  le32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// Each side of a benchmark is timed this many times; the best time counts.
inline constexpr int kRuns = 5;

// The 1, 5 and 15 minute load averages, as the system reports them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline constexpr std::uint32_t kExecutable = 2;
inline constexpr std::uint32_t kDylib = 6;

// A 64-bit arm64 image: __TEXT with one section of `text` random bytes from
// 16 KiB on, then a small __LINKEDIT; room after the load commands for a new
// command.
inline Bytes make_macho_image(std::size_t text, std::uint32_t filetype, std::mt19937_64& rng) {
  const std::size_t text_end = 16384 + text;
  const std::size_t linkedit = 4096;
  Bytes b(text_end + linkedit, 0);
  le32(b, 0, 0xfeedfacf);
  le32(b, 4, 0x0100000c);  // arm64
  le32(b, 12, filetype);
  le32(b, 16, 2);
  le32(b, 20, 72 + 80 + 72);
  std::size_t at = 32;
  le32(b, at, 0x19);
  le32(b, at + 4, 72 + 80);
  std::memcpy(&b[at + 8], "__TEXT", 6);
  le64(b, at + 32, text_end);
  le64(b, at + 48, text_end);
  le32(b, at + 64, 1);
  std::memcpy(&b[at + 72], "__text", 6);
  le64(b, at + 72 + 40, text);
  le32(b, at + 72 + 48, 16384);
  at += 72 + 80;
  le32(b, at, 0x19);
  le32(b, at + 4, 72);
  std::memcpy(&b[at + 8], "__LINKEDIT", 10);
  le64(b, at + 32, linkedit);
  le64(b, at + 40, text_end);
  le64(b, at + 48, linkedit);
  for (std::size_t i = 16384; i + 8 <= text_end; i += 8) le64(b, i, rng());
  return b;
}

}  // namespace zovazizor::bench
