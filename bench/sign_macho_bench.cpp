// Signs a generated 100 MB fat executable (50 MB slices for arm64 and arm64e) and, in
// the same run, times one single-threaded SHA-1 + SHA-256 pass over the same
// bytes page by page. Signing should take no longer than that pass. Each side
// is timed several times, alternating, and the best time of each counts; the
// machine's load is printed with the figures.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "base/heap.hpp"
#include "signing/codesign/macho_signer.hpp"
#include "synthetic_macho.hpp"

using namespace zovazizor;
using namespace zovazizor::signing;
using Clock = std::chrono::steady_clock;
using bench::Bytes;

namespace {

void be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  zovazizor::heap::share_one_arena();  // as the program runs
  std::mt19937_64 rng(42);
  const std::size_t half = 50u << 20;
  const Bytes a = bench::make_macho_image(half - 16384 - 4096, bench::kExecutable, rng);
  Bytes b = bench::make_macho_image(half - 16384 - 4096, bench::kExecutable, rng);
  // A fat file holds one slice of each kind: the second is arm64e.
  bench::le32(b, 8, 2);
  Bytes fat(16384, 0);
  be32(fat, 0, 0xcafebabe);
  be32(fat, 4, 2);
  std::size_t off = 16384;
  for (int i = 0; i < 2; ++i) {
    const Bytes& s = i == 0 ? a : b;
    const std::size_t e = 8 + 20 * i;
    be32(fat, e, 0x0100000c);
    be32(fat, e + 4, i == 0 ? 0 : 2);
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
  // As the install signs it: a scratch copy of the run's own.
  request.overwrite_in_place = true;

  // Warm the pool and the page cache once, then time each side.
  if (auto r = sign_macho(path, request); !r) {
    std::fprintf(stderr, "signing failed: %s\n", r.error().one_line().c_str());
    return 1;
  }
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::uint8_t sink = 0;
  auto sign_time = Clock::duration::max();
  auto hash_time = Clock::duration::max();
  for (int run = 0; run < bench::kRuns; ++run) {
    const auto t0 = Clock::now();
    if (auto r = sign_macho(path, request); !r) {
      std::fprintf(stderr, "signing failed: %s\n", r.error().one_line().c_str());
      return 1;
    }
    sign_time = std::min(sign_time, Clock::now() - t0);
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
    hash_time = std::min(hash_time, Clock::now() - t1);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(sha1);
  EVP_MD_free(sha256);
  std::filesystem::remove(path);

  std::printf("file: %.1f MB fat executable, 2 slices\n", fat.size() / 1e6);
  std::printf("sign_macho (read, sign, write): %.3f s\n", seconds(sign_time));
  std::printf("single-threaded SHA-1 + SHA-256 pass: %.3f s (%u)\n", seconds(hash_time), sink & 0);
  std::printf("ratio sign / single pass: %.2f (best of %d runs each)\n",
              seconds(sign_time) / seconds(hash_time), bench::kRuns);
  std::printf("machine load: %s\n", bench::load_average().c_str());
  return 0;
}
