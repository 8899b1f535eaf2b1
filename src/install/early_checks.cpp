/*
 * Compares dotted iOS versions number by number, and weighs a phone's free space against twice the
 * size of a build.
 */
#include "install/early_checks.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include "base/unicode_text.hpp"

namespace zovazizor::install {

namespace {

std::uint32_t version_piece(std::string_view piece) {
  piece = text::trim(piece);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // A piece that is not all digits, or does not fit 32 bits, counts as 0: "17.2b" reads as 17, 0.
  if (ec != std::errc{} || end != piece.data() + piece.size()) return 0;
  return value;
}

std::vector<std::uint32_t> version_pieces(std::string_view version) {
  std::vector<std::uint32_t> out;
  while (true) {
    const auto dot = version.find('.');
    out.push_back(version_piece(version.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

bool ios_too_old(std::string_view phone_version, std::string_view minimum_version) {
  phone_version = text::trim(phone_version);
  minimum_version = text::trim(minimum_version);
  if (phone_version.empty() || minimum_version.empty()) return false;
  const auto phone = version_pieces(phone_version);
  const auto minimum = version_pieces(minimum_version);
  const std::size_t n = std::max(phone.size(), minimum.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing pieces count as 0, so "17" equals "17.0"; 9.3 is older than 10.0 because 9 < 10 as
    // numbers.
    const std::uint32_t p = i < phone.size() ? phone[i] : 0;
    const std::uint32_t m = i < minimum.size() ? minimum[i] : 0;
    if (p != m) return p < m;
  }
  return false;
}

bool phone_too_full(std::uint64_t free_mb, std::uint64_t ipa_size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kMiB = 1'048'576;
  // Doubling such a size would overflow.
  if (ipa_size > kMax / 2) return true;
  // Here the product would overflow, and so much space exceeds any doubled size left.
  if (free_mb > kMax / kMiB) return false;
  // A 100 MiB build passes with exactly 200 free.
  return 2 * ipa_size > free_mb * kMiB;
}

}  // namespace zovazizor::install
