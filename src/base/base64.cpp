/*
 * Turns bytes into strict base64 text and back with OpenSSL's block functions; the decoder checks
 * length, padding and alphabet first, then encodes its result again and compares.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>

namespace zovazizor {

std::string to_string(const Base64Error& e) {
  return "invalid base64: " + e.message;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of three: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock's closing NUL lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto is_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  if (text.size() % 4 != 0) return fail(Base64Error{"length is not a multiple of 4"});
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') {
    if (pad == 0) return fail(Base64Error{"padding followed by data"});
    ++pad;
  }
  // At most two "=" are counted as padding, so the third in "A===" is refused here.
  for (std::size_t i = 0; i + pad < text.size(); ++i)
    if (!is_alphabet(text[i])) return fail(Base64Error{"character outside the alphabet"});
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return fail(Base64Error{"undecodable group"});
  // EVP_DecodeBlock counts padding as data: "QQ==" gives n = 3, and pad = 2 leaves one byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  // Unused low bits of the last group must be zero: "QR==" is not "QQ==".
  if (base64_encode(out) != text) return fail(Base64Error{"non-canonical padding bits"});
  return out;
}

}  // namespace zovazizor
