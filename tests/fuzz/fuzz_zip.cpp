// Any bytes as a build archive from the web service, through what the
// program does with one: the pre-download look at its Info.plist, the safe
// extraction into a job's work folder with the unpack walks (the app's
// Info.plist, the nested bundles renamed to a requested identifier), the
// capability sync's rewrite of the Info.plist and the copy stage's size
// walk. Nothing may appear beside the work folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "base/zip.hpp"
#include "fuzz/fuzz_support.hpp"
#include "install/ipa_info.hpp"
#include "install/unpack.hpp"
#include "signing/app_upload.hpp"

using namespace zovazizor;
namespace fs = std::filesystem;

namespace {

fs::path g_root;

// Every name directly in `dir` is one of the expected ones.
bool only(const fs::path& dir, std::initializer_list<const char*> names) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    bool known = false;
    for (const char* name : names) known = known || n == name;
    if (!known) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = fuzz::scratch_dir("zip");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (4u << 20)) return -1;
  const fs::path ipa = g_root / "in.ipa";
  const fs::path jail = g_root / "jail";
  const fs::path work = jail / "work";
  std::error_code ec;
  fs::remove_all(jail, ec);
  fs::create_directories(jail, ec);
  {
    std::ofstream out(ipa, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  (void)install::read_ipa_info(ipa);
  // A requested identifier on every other input, so the nested bundles'
  // walk runs too.
  const std::optional<std::string> requested =
      size % 2 ? std::optional<std::string>("one.tolvo.fuzzed") : std::nullopt;
  zip::ExtractLimits limits;
  limits.max_bytes = 64u << 20;
  auto app = install::unpack_ipa(ipa, work, requested, install::safe_extractor(limits));
  if (app) {
    if (auto info = install::read_info_plist(app->app_dir)) {
      info->set("UISupportsDocumentBrowser", plist::Value(true));
      (void)install::write_info_plist(app->app_dir, std::move(*info));
    }
    (void)signing::directory_size(app->app_dir);
  }
  if (!only(jail, {"work"}) || !only(g_root, {"in.ipa", "jail"})) std::abort();
  fs::remove_all(jail, ec);
  return 0;
}
