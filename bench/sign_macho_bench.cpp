// Signs a generated 100 MB fat executable (two 50 MB arm64 slices) and, in
// the same run, times one single-threaded SHA-1 + SHA-256 pass over the same
// bytes page by page. Signing should take no longer than that pass.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "signing/macho_signer.hpp"

using namespace zovazizor;
using namespace zovazizor::signing;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

void le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void le64(Bytes& b, std::size_t at, std::uint64_t v) {
  le32(b, at, static_cast<std::uint32_t>(v));
  le32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
void be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A 64-bit executable: __TEXT with one section of `text` bytes from 16 KiB on,
// then a small __LINKEDIT; room after the load commands for a new one.
Bytes make_slice(std::size_t text, std::mt19937_64& rng) {
  const std::size_t text_end = 16384 + text;
  const std::size_t linkedit = 4096;
  Bytes b(text_end + linkedit, 0);
  const std::size_t cmds = 72 + 80 + 72;
  le32(b, 0, 0xfeedfacf);
  le32(b, 4, 0x0100000c);  // arm64
  le32(b, 12, 2);          // executable
  le32(b, 16, 2);
  le32(b, 20, static_cast<std::uint32_t>(cmds));
  std::size_t at = 32;
  le32(b, at, 0x19);
  le32(b, at + 4, 72 + 80);
  std::memcpy(&b[at + 8], "__TEXT", 6);
  le64(b, at + 32, text_end);
  le64(b, at + 40, 0);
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

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  std::mt19937_64 rng(42);
  const std::size_t half = 50u << 20;
  const Bytes a = make_slice(half - 16384 - 4096, rng);
  const Bytes b = make_slice(half - 16384 - 4096, rng);
  Bytes fat(16384, 0);
  be32(fat, 0, 0xcafebabe);
  be32(fat, 4, 2);
  std::size_t off = 16384;
  for (int i = 0; i < 2; ++i) {
    const Bytes& s = i == 0 ? a : b;
    const std::size_t e = 8 + 20 * i;
    be32(fat, e, 0x0100000c);
    be32(fat, e + 4, static_cast<std::uint32_t>(i));
    be32(fat, e + 8, static_cast<std::uint32_t>(off));
    be32(fat, e + 12, static_cast<std::uint32_t>(s.size()));
    be32(fat, e + 16, 14);
    fat.resize(off, 0);
    fat.insert(fat.end(), s.begin(), s.end());
    off = (fat.size() + 16383) / 16384 * 16384;
  }

  const auto path = std::filesystem::temp_directory_path() / "zv-bench-fat-executable";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(fat.data()), static_cast<std::streamsize>(fat.size()));
  }

  MachoSignRequest request;
  request.identifier = "com.example.bench";
  request.team_id = "TEAM123456";
  request.entitlements = plist::Dict{{"get-task-allow", true}};
  request.signer = [](std::span<const CodeDirectory>) -> Result<Bytes> {
    return Bytes(3000, 0x30);
  };

  // Warm the pool and the page cache once, then time each side.
  if (auto r = sign_macho(path, request); !r) {
    std::fprintf(stderr, "signing failed: %s\n", r.error().one_line().c_str());
    return 1;
  }
  const auto t0 = Clock::now();
  if (auto r = sign_macho(path, request); !r) {
    std::fprintf(stderr, "signing failed: %s\n", r.error().one_line().c_str());
    return 1;
  }
  const auto sign_time = Clock::now() - t0;

  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::uint8_t sink = 0;
  const auto t1 = Clock::now();
  for (std::size_t p = 0; p < fat.size(); p += 4096) {
    const std::size_t len = std::min<std::size_t>(4096, fat.size() - p);
    for (EVP_MD* m : {sha1, sha256}) {
      EVP_DigestInit_ex2(ctx, m, nullptr);
      EVP_DigestUpdate(ctx, fat.data() + p, len);
      EVP_DigestFinal_ex(ctx, md, &n);
      sink ^= md[0];
    }
  }
  const auto hash_time = Clock::now() - t1;
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(sha1);
  EVP_MD_free(sha256);
  std::filesystem::remove(path);

  std::printf("file: %.1f MB fat executable, 2 slices\n", fat.size() / 1e6);
  std::printf("sign_macho (read, sign, write): %.3f s\n", seconds(sign_time));
  std::printf("single-threaded SHA-1 + SHA-256 pass: %.3f s (%u)\n", seconds(hash_time), sink & 0);
  std::printf("ratio sign / single pass: %.2f\n", seconds(sign_time) / seconds(hash_time));
  return 0;
}
