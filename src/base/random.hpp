// Cryptographically strong random values (OpenSSL's generator).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zovazizor {

// n bytes from RAND_bytes. A failing system generator is not survivable for a
// program that makes keys and nonces: the process aborts rather than hand out
// predictable bytes.
std::vector<std::uint8_t> random_bytes(std::size_t n);

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // "0f8fad5b-d9cb-469f-a165-70867728950e"
  std::string to_hyphenated() const;
  // "0f8fad5bd9cb469fa16570867728950e"
  std::string to_hex32() const;
  // Reads either form above, upper or lower case hex digits.
  static std::optional<Uuid> parse(std::string_view text);

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A random (version 4, RFC 4122 variant) UUID.
Uuid uuid_v4();

}  // namespace zovazizor
