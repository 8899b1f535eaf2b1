// The caps on what an app may make the signer sign and the upload send.
#include "signing/bundle_limits.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "signin/sideload_error.hpp"
#include "signing/signing_test_env.hpp"

namespace zovazizor::signing {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::ScratchDir;

void bundle_at(const fs::path& dir) {
  put(dir / "Info.plist", "<plist><dict/></plist>");
}

std::string refusal(const Result<BundleCounts>& s) {
  if (s) return "";
  const auto* e = s.error().find<signin::SideloadError>();
  const auto* ib = e ? e->get<signin::SideloadError::InvalidBundle>() : nullptr;
  return ib ? ib->text : s.error().one_line();
}

BundleLimits roomy() {
  return {.files = 100,
          .folders = 100,
          .macho_files = 100,
          .bundles = 100,
          .depth = 100,
          .extensions = 100};
}

// Each count with a small limit, the others roomy: the app's Info.plist is a
// file, the app itself a bundle and its executable a Mach-O file. `at` fills
// the app up to the limit, `over` adds the one past it.
TEST(BundleLimits, EachCountIsRefusedJustPastItsLimit) {
  struct Case {
    const char* name;
    BundleLimits limits;
    std::function<void(const fs::path&)> at;
    std::function<void(const fs::path&)> over;
    const char* refused;
  };
  auto with = [](auto set) {
    BundleLimits l = roomy();
    set(l);
    return l;
  };
  const Case cases[] = {
      {"files", with([](BundleLimits& l) { l.files = 3; }),
       [](const fs::path& app) { put(app / "a", ""), put(app / "res/b", ""); },
       [](const fs::path& app) { put(app / "res/deep/c", ""); },
       "the app holds more than 3 files, more than any real app"},
      {"folders", with([](BundleLimits& l) { l.folders = 3; }),
       [](const fs::path& app) { fs::create_directories(app / "a/b/c"); },
       [](const fs::path& app) { fs::create_directories(app / "d"); },
       "the app holds more than 3 folders, more than any real app"},
      // The executables and the libraries, wherever they lie; a name
      // without the ending is no library.
      {"Mach-O files", with([](BundleLimits& l) { l.macho_files = 3; }),
       [](const fs::path& app) {
         put(app / "res/libx.dylib", "");
         put(app / "libx.DYLIB", "");
         bundle_at(app / "Frameworks/F.framework");
       },
       [](const fs::path& app) { put(app / "Frameworks/F.framework/a.dylib", ""); },
       "the app holds more than 3 Mach-O files, more than any real app"},
      {"bundles", with([](BundleLimits& l) { l.bundles = 3; }),
       [](const fs::path& app) {
         bundle_at(app / "Frameworks/A.framework");
         bundle_at(app / "PlugIns/B.appex");
         // Only "Frameworks" and "PlugIns" hold nested bundles.
         bundle_at(app / "Other/C.bundle");
       },
       [](const fs::path& app) { bundle_at(app / "PlugIns/B.appex/Frameworks/D.framework"); },
       "the app holds more than 3 bundles, more than any real app"},
      {"depth", with([](BundleLimits& l) { l.depth = 2; }),
       [](const fs::path& app) {
         bundle_at(app / "PlugIns/A.appex");
         bundle_at(app / "PlugIns/A.appex/Frameworks/B.framework");
         // A folder without a list is no bundle, nor what it holds.
         bundle_at(app / "PlugIns/A.appex/Frameworks/Plain/Frameworks/C.framework");
       },
       [](const fs::path& app) {
         bundle_at(app / "PlugIns/A.appex/Frameworks/B.framework/Frameworks/D.framework");
       },
       "the app holds more than 2 levels of bundles inside bundles, more than any real app"},
      // Direct ones only, in "PlugIns" and "Extensions".
      {"extensions", with([](BundleLimits& l) { l.extensions = 2; }),
       [](const fs::path& app) {
         bundle_at(app / "PlugIns/A.appex");
         bundle_at(app / "Extensions/B.appex");
         bundle_at(app / "PlugIns/A.appex/PlugIns/C.appex");
       },
       [](const fs::path& app) { bundle_at(app / "Extensions/D.appex"); },
       "the app holds more than 2 extensions, more than any real app"},
      // Links are neither followed nor counted.
      {"links", with([](BundleLimits& l) { l.files = 3, l.folders = 0; }),
       [](const fs::path& app) {
         put(app / "a", "");
         for (int i = 0; i < 10; ++i) {
           fs::create_symlink("a", app / ("file" + std::to_string(i)));
           fs::create_directory_symlink(".", app / ("folder" + std::to_string(i)));
         }
       },
       [](const fs::path& app) { put(app / "b", ""), put(app / "c", ""); },
       "the app holds more than 3 files, more than any real app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path app = dir.path / "A.app";
    bundle_at(app);
    c.at(app);
    EXPECT_EQ(refusal(check_bundle_counts(app, c.limits)), "");
    c.over(app);
    EXPECT_EQ(refusal(check_bundle_counts(app, c.limits)), c.refused);
  }
}

}  // namespace
}  // namespace zovazizor::signing
