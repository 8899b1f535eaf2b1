/*
 * Fills buffers from OpenSSL's generator and converts 16-byte identifiers to hex text and back. A
 * new identifier takes its bytes from random_bytes, then has its version and variant bits
 * overwritten. Writers and parser share one byte order, so written text parses back to the same
 * bytes.
 */
#include "base/random.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace zovazizor {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint8_t b) {
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0f]);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so a request above INT_MAX is filled in pieces; n of 0 never
    // gets here.
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(out.data() + done, chunk) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      std::fprintf(stderr, "the system random generator failed: %s\n", reason);
      std::abort();
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string Uuid::to_hex32() const {
  std::string out;
  out.reserve(32);
  for (auto b : bytes) append_hex(out, b);
  return out;
}

std::string Uuid::to_hyphenated() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex(out, bytes[i]);
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  const bool hyphenated = text.size() == 36;
  // This check keeps the indexing below in range: 16 digit pairs use exactly 32 characters, and 4
  // hyphens make it 36.
  if (!hyphenated && text.size() != 32) return std::nullopt;
  Uuid u;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(text[pos]);
    const int lo = hex_value(text[pos + 1]);
    // A misplaced hyphen is refused here too, as hex_value gives -1 for it.
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

Uuid uuid_v4() {
  Uuid u;
  const auto raw = random_bytes(u.bytes.size());
  std::copy(raw.begin(), raw.end(), u.bytes.begin());
  // RFC 4122: version 4 in the high nibble of byte 6, variant 10xx in byte 8.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  // Six random bits stay: 0xff becomes 0x3f, then 0xbf, so the first digit is 8, 9, a or b.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

}  // namespace zovazizor
