// Standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zovazizor {

// A text that is not strict standard base64.
struct Base64Error {
  std::string message;
};
std::string to_string(const Base64Error& e);

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict: the length is a multiple of four, no white space, padding only at
// the end, and the unused bits of the last group are zero (so every text that
// decodes is exactly what base64_encode writes for its bytes).
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace zovazizor
