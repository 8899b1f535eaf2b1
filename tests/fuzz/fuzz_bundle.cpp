// Any bytes as an app's Info.plist, through what signing does with a build:
// the bundle reader (the app and an extension whose Info.plist is a link to
// the same file), the renaming to the team's identifiers and the write-back,
// all on one budget as for one build. A list that is read and renamed is
// written, and what is written reads back as the renamed list.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/plist.hpp"
#include "fuzz/fuzz_support.hpp"
#include "signing/app_bundle.hpp"
#include "signing/sign_app.hpp"

using namespace zovazizor;
namespace fs = std::filesystem;

namespace {

fs::path g_root;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = fuzz::scratch_dir("bundle");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As large as a build's list may be.
  if (size > signing::kInfoPlistLimit) return -1;
  const fs::path app = g_root / "Demo.app";
  const fs::path ext = app / "PlugIns" / "Ext.appex";
  std::error_code ec;
  fs::remove_all(app, ec);
  fs::create_directories(ext, ec);
  {
    std::ofstream out(app / "Info.plist", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_symlink("../../Info.plist", ext / "Info.plist", ec);

  plist::ReadBudget budget;
  auto bundle = signing::read_bundle(app, budget);
  if (!bundle) return 0;
  const auto id = signing::bundle_identifier(*bundle);
  if (!id) return 0;
  if (!signing::assign_team_identifiers(*bundle, *id, "TEAM123456", budget)) return 0;
  if (!signing::write_info_plist(*bundle, budget)) return 0;
  for (const auto& e : bundle->app_extensions)
    if (!signing::write_info_plist(e, budget)) return 0;

  // The written list is the renamed one. (A NaN is never equal to itself.)
  auto written = signing::read_bundle(app);
  if (!written) std::abort();
  const plist::Value was(bundle->app_info), now(written->app_info);
  if (!(was == now) && plist::to_xml(was).value_or("") != plist::to_xml(now).value_or("-"))
    std::abort();
  fs::remove_all(app, ec);
  return 0;
}
