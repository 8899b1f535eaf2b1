// Signs a generated 150 MB app (3 large executables, a framework, 2,000
// resource files) with the real CMS signer and, in the same run, times one
// single-threaded SHA-1 + SHA-256 pass over the same bytes. Signing should
// take no longer than that pass (ratio at most 1.0). Each side is timed
// several times, alternating, and the best time of each counts; the machine's
// load is printed with the figures.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/heap.hpp"
#include "base/plist.hpp"
#include "signing/codesign/bundle_signer.hpp"
#include "signing/codesign/cms_signer.hpp"
#include "synthetic_macho.hpp"

using namespace zovazizor;
using namespace zovazizor::signing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Bytes;

namespace {

// Parent directories are made here, so callers can name nested paths in any order, and an existing
// file is replaced whole.
void write(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void write_info(const fs::path& dir, const std::string& id, const std::string& exe) {
  const auto bin = plist::to_binary(plist::Value(plist::Dict{{"CFBundleIdentifier", id},
                                                             {"CFBundleExecutable", exe}}))
                       .value();
  write(dir / "Info.plist", bin);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The order is whatever the directory iterator gives, which is enough for summing and hashing.
// is_regular_file() follows links, so the is_symlink() test is what keeps a linked file from being
// counted a second time.
std::vector<fs::path> all_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) out.push_back(e.path());
  }
  return out;
}

}  // namespace

int main() {
  zovazizor::heap::share_one_arena();  // as the program runs
  const fs::path work = fs::temp_directory_path() / "zv-bench-bundle";
  // The path is the same in each run, and the early returns below leave it behind, so leftovers
  // are cleared first; stale files in the app would otherwise be signed and counted.
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path app = work / "Bench.app";

  // The seed is fixed, so the generator gives the same sequence in each run. The calls below share
  // it, so reordering them or adding a draw changes the bytes that follow.
  std::mt19937_64 rng(7);
  const std::size_t mb = 1u << 20;
  write_info(app, "one.example.bench", "Bench");
  write(app / "Bench", bench::make_macho_image(45 * mb, bench::kExecutable, rng));
  write_info(app / "PlugIns/Share.appex", "one.example.bench.share", "Share");
  write(app / "PlugIns/Share.appex/Share",
        bench::make_macho_image(35 * mb, bench::kExecutable, rng));
  write_info(app / "PlugIns/Widget.appex", "one.example.bench.widget", "Widget");
  write(app / "PlugIns/Widget.appex/Widget",
        bench::make_macho_image(35 * mb, bench::kExecutable, rng));
  write_info(app / "Frameworks/Core.framework", "one.example.bench.core", "Core");
  write(app / "Frameworks/Core.framework/Core",
        bench::make_macho_image(10 * mb, bench::kDylib, rng));
  // Sizes run from 12 to 18 KiB, with 100 files to a directory: i = 250 gives 250 % 7 = 5, so 17
  // KiB, in Resources/dir2/asset250.bin. The 2,000 files come to about 29 MiB.
  for (int i = 0; i < 2000; ++i) {
    Bytes r(12 * 1024 + (i % 7) * 1024);
    for (auto& c : r) c = static_cast<std::uint8_t>(rng());
    write(
        app / ("Resources/dir" + std::to_string(i / 100)) / ("asset" + std::to_string(i) + ".bin"),
        r);
  }

  // Both files lie beside the app, not in it, so they are neither signed nor among the bytes
  // hashed.
  const std::string key = (work / "key.pem").string(), cert = (work / "cert.pem").string();
  if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                   "' -subj /CN=bench -days 1 >/dev/null 2>&1")
                      .c_str()) != 0) {
    std::fprintf(stderr, "openssl could not make a test identity\n");
    return 1;
  }
  const auto key_text = *read_file(key);
  const auto cert_text = *read_file(cert);
  auto state = CmsSignerState::create(Bytes(key_text.begin(), key_text.end()),
                                      Bytes(cert_text.begin(), cert_text.end()), {},
                                      to_filetime(std::chrono::system_clock::now()));
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().one_line().c_str());
    return 1;
  }
  SignOptions options;
  options.team_id = "TEAM123456";
  options.main_entitlements = plist::Dict{{"get-task-allow", true}};
  options.signer = make_cms_signer(*state);
  options.scratch_copy = true;  // as the install signs: its own unpacked copy

  // Each call reads Info.plist again and signs the same app directory, so the timed runs start
  // from what the warming run left there, and their time includes that read.
  auto sign_once = [&]() -> bool {
    auto bundle = read_info_plist(app);
    if (!bundle) return false;
    auto r = sign_bundle(*bundle, options, true);
    if (!r) std::fprintf(stderr, "signing failed: %s\n", r.error().one_line().c_str());
    return r.has_value();
  };
  // Warm the pool and the page cache once, then time each side.
  if (!sign_once()) return 1;

  std::size_t total = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::uint8_t sink = 0;
  // Filled after the warming run and held in memory, so the hash pass covers the app as that run
  // left it and spends no time on reading files.
  std::vector<Bytes> contents;
  for (const auto& f : all_files(app)) {
    const auto text = *read_file(f);
    contents.emplace_back(text.begin(), text.end());
  }
  for (const auto& c : contents) total += c.size();
  // Starting from the largest duration lets the first run replace it; kRuns must be at least 1 for
  // the figures to mean anything.
  auto sign_time = Clock::duration::max();
  auto hash_time = Clock::duration::max();
  for (int run = 0; run < bench::kRuns; ++run) {
    const auto t0 = Clock::now();
    if (!sign_once()) return 1;
    sign_time = std::min(sign_time, Clock::now() - t0);
    const auto t1 = Clock::now();
    for (const auto& c : contents) {
      // Each buffer is gone over twice, once per digest, with one context that EVP_DigestInit_ex
      // sets up afresh each time.
      for (const EVP_MD* m : {EVP_sha1(), EVP_sha256()}) {
        EVP_DigestInit_ex(ctx, m, nullptr);
        EVP_DigestUpdate(ctx, c.data(), c.size());
        EVP_DigestFinal_ex(ctx, md, &n);
        // Folding a byte of each digest into a value printed below keeps the hashing from being
        // optimised away. The value itself says nothing: the contents don't change, so an even
        // number of runs cancels to 0.
        sink ^= md[0];
      }
    }
    hash_time = std::min(hash_time, Clock::now() - t1);
  }
  EVP_MD_CTX_free(ctx);

  // mb is 2^20, so the figure is in MiB.
  std::printf("app: %.1f MB in %zu files\n", static_cast<double>(total) / mb, contents.size());
  std::printf("sign_bundle:                     %.3f s\n", seconds(sign_time));
  std::printf("one-thread SHA-1 + SHA-256 pass: %.3f s (%u)\n", seconds(hash_time), sink);
  // Signing 0.30 s against hashing 0.40 s would print 0.75; below 1 means signing was faster.
  std::printf("ratio: %.2f (best of %d runs each)\n", seconds(sign_time) / seconds(hash_time),
              bench::kRuns);
  std::printf("machine load: %s\n", bench::load_average().c_str());
  fs::remove_all(work);
  return 0;
}
