// Signs a generated 150 MB app (3 large executables, a framework, 2,000
// resource files) with the real CMS signer and, in the same run, times one
// single-threaded SHA-1 + SHA-256 pass over the same bytes. Signing should
// take no longer than that pass (ratio at most 1.0).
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
#include "base/plist.hpp"
#include "signing/bundle_signer.hpp"
#include "signing/cms_signer.hpp"

using namespace zovazizor;
using namespace zovazizor::signing;
namespace fs = std::filesystem;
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

// A 64-bit image: __TEXT with one section of `text` bytes from 16 KiB on,
// then a small __LINKEDIT; room after the load commands for a new command.
Bytes make_image(std::size_t text, std::uint32_t filetype, std::mt19937_64& rng) {
  const std::size_t text_end = 16384 + text;
  const std::size_t linkedit = 4096;
  Bytes b(text_end + linkedit, 0);
  le32(b, 0, 0xfeedfacf);
  le32(b, 4, 0x0100000c);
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

void write(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void write_info(const fs::path& dir, const std::string& id, const std::string& exe) {
  const auto bin = plist::to_binary(
      plist::Value(plist::Dict{{"CFBundleIdentifier", id}, {"CFBundleExecutable", exe}}));
  write(dir / "Info.plist", bin);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::vector<fs::path> all_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) out.push_back(e.path());
  }
  return out;
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / "zv-bench-bundle";
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path app = work / "Bench.app";

  std::mt19937_64 rng(7);
  const std::size_t mb = 1u << 20;
  write_info(app, "one.example.bench", "Bench");
  write(app / "Bench", make_image(45 * mb, 2, rng));
  write_info(app / "PlugIns/Share.appex", "one.example.bench.share", "Share");
  write(app / "PlugIns/Share.appex/Share", make_image(35 * mb, 2, rng));
  write_info(app / "PlugIns/Widget.appex", "one.example.bench.widget", "Widget");
  write(app / "PlugIns/Widget.appex/Widget", make_image(35 * mb, 2, rng));
  write_info(app / "Frameworks/Core.framework", "one.example.bench.core", "Core");
  write(app / "Frameworks/Core.framework/Core", make_image(10 * mb, 6, rng));
  for (int i = 0; i < 2000; ++i) {
    Bytes r(12 * 1024 + (i % 7) * 1024);
    for (auto& c : r) c = static_cast<std::uint8_t>(rng());
    write(
        app / ("Resources/dir" + std::to_string(i / 100)) / ("asset" + std::to_string(i) + ".bin"),
        r);
  }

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

  auto sign_once = [&]() -> bool {
    auto bundle = read_info_plist(app);
    if (!bundle) return false;
    auto r = sign_bundle(*bundle, options, true);
    if (!r) std::fprintf(stderr, "signing failed: %s\n", r.error().one_line().c_str());
    return r.has_value();
  };
  // Warm the pool and the page cache once, then time each side.
  if (!sign_once()) return 1;
  const auto t0 = Clock::now();
  if (!sign_once()) return 1;
  const auto sign_time = Clock::now() - t0;

  std::size_t total = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::uint8_t sink = 0;
  std::vector<Bytes> contents;
  for (const auto& f : all_files(app)) {
    const auto text = *read_file(f);
    contents.emplace_back(text.begin(), text.end());
  }
  const auto t1 = Clock::now();
  for (const auto& c : contents) {
    total += c.size();
    for (const EVP_MD* m : {EVP_sha1(), EVP_sha256()}) {
      EVP_DigestInit_ex(ctx, m, nullptr);
      EVP_DigestUpdate(ctx, c.data(), c.size());
      EVP_DigestFinal_ex(ctx, md, &n);
      sink ^= md[0];
    }
  }
  const auto hash_time = Clock::now() - t1;
  EVP_MD_CTX_free(ctx);

  std::printf("app: %.1f MB in %zu files\n", static_cast<double>(total) / mb, contents.size());
  std::printf("sign_bundle:                     %.3f s\n", seconds(sign_time));
  std::printf("one-thread SHA-1 + SHA-256 pass: %.3f s (%u)\n", seconds(hash_time), sink);
  std::printf("ratio: %.2f\n", seconds(sign_time) / seconds(hash_time));
  fs::remove_all(work);
  return 0;
}
