// The caps on what an app may make the signer sign and the upload send.
#include "signing/bundle_limits.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "signin/sideload_error.hpp"
#include "signing/codesign/bundle_walk.hpp"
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

// The account for what signing adds is sized from the libraries the signer
// signs: each bundle's "SC_Info" is deleted before anything is signed, and a
// file named just ".dylib" is no library to it. Large files there are made
// sparse: their size is what is read, never their bytes.
TEST(BundleLimits, OnlyTheLibrariesTheSignerSignsAreMeasured) {
  ScratchDir dir;
  const fs::path app = dir.path / "A.app";
  bundle_at(app);
  auto sized = [](const fs::path& p, std::uintmax_t size) {
    put(p, "");
    fs::resize_file(p, size);
  };
  constexpr std::uintmax_t kHuge = std::uintmax_t{2} << 30;
  sized(app / "Lib/a.dylib", 1000);
  sized(app / "Frameworks/F.framework/b.dylib", 300);
  bundle_at(app / "Frameworks/F.framework");
  // Only a bundle's own "SC_Info" is deleted.
  sized(app / "Other/SC_Info/c.dylib", 20);
  sized(app / "SC_Info/pad.dylib", kHuge);
  sized(app / "Frameworks/F.framework/SC_Info/pad.dylib", kHuge);
  sized(app / "Lib/.dylib", kHuge);
  put(app / "SC_Info/more/App.sinf", "drm");
  BundleLimits limits = roomy();
  // The app's executable, the framework's, and the three libraries.
  limits.macho_files = 5;
  limits.files = 6;
  const auto counts = check_bundle_counts(app, limits);
  ASSERT_TRUE(counts) << counts.error().one_line();
  EXPECT_EQ(counts->library_bytes, 1320u);
}

// The walk takes each entry as the signer does (one rule): what the signer
// deletes, signs and seals, signs but never seals, or neither.
TEST(BundleWalk, EachEntryIsTakenAsTheSignerTakesIt) {
  struct Case {
    const char* rel;
    EntryType type;
    bool bundle;  // a folder holding an Info.plist
    EntryKind kind;
    bool library;
  };
  const Case cases[] = {
      {"SC_Info", EntryType::Folder, false, EntryKind::Deleted, false},
      {"SC_Info", EntryType::File, false, EntryKind::Deleted, false},
      {"SC_Infox", EntryType::File, false, EntryKind::Unsealed, false},
      {"SC_Infox/a.dylib", EntryType::File, false, EntryKind::Unsealed, true},
      {"App", EntryType::File, false, EntryKind::Executable, false},
      {"App", EntryType::Folder, false, EntryKind::Folder, false},
      {"res/App", EntryType::File, false, EntryKind::Resource, false},
      {"Frameworks/F.framework", EntryType::Folder, true, EntryKind::NestedBundle, false},
      {"PlugIns/E.appex", EntryType::Folder, true, EntryKind::NestedBundle, false},
      {"Frameworks/pad", EntryType::Folder, false, EntryKind::Folder, false},
      {"Extensions/E.appex", EntryType::Folder, true, EntryKind::Folder, false},
      {"Frameworks/pad/F.framework", EntryType::Folder, true, EntryKind::Folder, false},
      {"Frameworks/libx.dylib", EntryType::File, false, EntryKind::Resource, true},
      {"Frameworks/pad/x", EntryType::File, false, EntryKind::Unsealed, false},
      {"Frameworks/pad/libx.dylib", EntryType::File, false, EntryKind::Unsealed, true},
      {"PlugIns/pad/deeper/y", EntryType::File, false, EntryKind::Unsealed, false},
      {"Lib/.dylib", EntryType::File, false, EntryKind::Resource, false},
      {"_CodeSignature/CodeResources", EntryType::File, false, EntryKind::Seal, false},
      {"res/_CodeSignature/CodeResources", EntryType::File, false, EntryKind::Resource, false},
      {"link", EntryType::Other, false, EntryKind::Other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const EntryClass got = classify_bundle_entry(c.rel, c.type, "App", [&] { return c.bundle; });
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.library, c.library);
  }
}

// The seals' part of the account counts only what a seal will hold: files
// sent but sealed nowhere (below a plain folder of "Frameworks", below a
// name that begins with "SC_Info") and names no list holds buy nothing,
// however long their names; the libraries among them are still measured.
TEST(BundleLimits, FilesSealedNowhereBuyNoSealBytes) {
  ScratchDir dir;
  const fs::path app = dir.path / "A.app";
  bundle_at(app);
  put(app / "res/a.png", "png");
  bundle_at(app / "Frameworks/F.framework");
  BundleLimits limits = roomy();
  limits.files = 1000;
  limits.folders = 1000;
  limits.macho_files = 1000;
  const auto before = check_bundle_counts(app, limits);
  ASSERT_TRUE(before) << before.error().one_line();
  const std::string long_name(243, '&');
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    put(app / "Frameworks/pad" / (long_name + n), "");
    put(app / "Frameworks/F.framework/Frameworks/pad" / (long_name + n), "");
    put(app / "SC_Infox" / (long_name + n), "");
    put(app / (long_name + n + ".lproj") / "locversion.plist", "");
  }
  put(app / "Frameworks/pad/libp.dylib", "1234");
  const auto after = check_bundle_counts(app, limits);
  ASSERT_TRUE(after) << after.error().one_line();
  EXPECT_EQ(after->seal_bytes, before->seal_bytes);
  EXPECT_EQ(after->library_bytes, before->library_bytes + 4);
}

// The executable each bundle's Info.plist names must be a regular file of
// that bundle, for the app and for every nested bundle: missing, a folder,
// a link, or the "SC_Info" the signer deletes, the build is refused before
// anything is signed. The executables' bytes are measured for the account.
TEST(BundleLimits, AnExecutableTheBuildNamesMustBeItsOwnFile) {
  const auto with_executable = [](const fs::path& bundle, const std::string& exe) {
    put(bundle / "Info.plist",
        "<plist><dict><key>CFBundleExecutable</key><string>" + exe + "</string></dict></plist>");
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle)> make;  // the executable "X" of the bundle
    bool refused;
  };
  const Case cases[] = {
      {"a regular file", [](const fs::path& b) { put(b / "X", "12345"); }, false},
      {"absent", [](const fs::path&) {}, true},
      {"a folder", [](const fs::path& b) { fs::create_directories(b / "X"); }, true},
      {"a link to a file",
       [](const fs::path& b) {
         put(b / "real", "12345");
         fs::create_symlink("real", b / "X");
       },
       true},
  };
  for (const bool nested : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nested ? ", nested" : ", the app's"));
      ScratchDir dir;
      const fs::path app = dir.path / "A.app";
      with_executable(app, "App");
      put(app / "App", "123");
      const fs::path bundle = nested ? app / "PlugIns/E.appex/Frameworks/F.framework" : app;
      if (nested) {
        with_executable(app / "PlugIns/E.appex", "E");
        put(app / "PlugIns/E.appex/E", "1");
      }
      with_executable(bundle, "X");
      c.make(bundle);
      const auto counts = check_bundle_counts(app, roomy());
      if (c.refused) {
        EXPECT_EQ(refusal(counts), "the bundle " + bundle.filename().string() +
                                       " names an executable it does not hold");
      } else {
        ASSERT_TRUE(counts) << counts.error().one_line();
        EXPECT_EQ(counts->executable_bytes, nested ? 3u + 1u + 5u : 5u);
      }
    }
  }
  // The "SC_Info" the signer deletes, even when it is a file.
  ScratchDir dir;
  const fs::path app = dir.path / "A.app";
  with_executable(app, "SC_Info");
  put(app / "SC_Info", "123");
  EXPECT_EQ(refusal(check_bundle_counts(app, roomy())),
            "the bundle A.app names an executable it does not hold");
}

// What the build holds of what is signed and sent, which bounds what
// signing may add to it: each file's bytes and each file's and folder's
// path below the app; never what the signer deletes or writes anew, nor a
// link, whatever its size.
TEST(BundleLimits, TheListingIsTheFilesBytesAndNamesThatAreSent) {
  ScratchDir dir;
  const fs::path app = dir.path / "A.app";
  const std::string info =
      "<plist><dict><key>CFBundleExecutable</key><string>App</string></dict></plist>";
  put(app / "Info.plist", info);
  put(app / "App", "1234567");
  put(app / "res/a.png", "png");
  bundle_at(app / "Frameworks/F.framework");
  put(app / "SC_Info/pad", "");
  fs::resize_file(app / "SC_Info/pad", std::uintmax_t{1} << 30);
  put(app / "_CodeSignature/CodeResources", std::string(1000, 's'));
  fs::create_symlink("res/a.png", app / "link");
  const auto counts = check_bundle_counts(app, roomy());
  ASSERT_TRUE(counts) << counts.error().one_line();
  const std::uint64_t names =
      std::string_view("Info.plist").size() + std::string_view("App").size() +
      std::string_view("res").size() + std::string_view("res/a.png").size() +
      std::string_view("Frameworks").size() + std::string_view("Frameworks/F.framework").size() +
      std::string_view("Frameworks/F.framework/Info.plist").size() +
      std::string_view("_CodeSignature").size();
  const std::uint64_t bytes =
      info.size() + 7 + 3 + std::string_view("<plist><dict/></plist>").size();
  EXPECT_EQ(counts->listing_bytes, names + bytes);
}

// Each file is written again in every seal above it: a build of empty files
// in the innermost of eight nested frameworks would make its seals many
// times what it holds, and is refused before anything is signed. The same
// files where real apps keep theirs, and real-shaped frameworks and
// extensions, are not.
TEST(BundleLimits, ABuildWhoseSealsWouldComeToManyTimesWhatItHoldsIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& app)> make;
    bool refused;
  };
  auto files = [](const fs::path& at, int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      put(at / ("e" + std::string(4 - std::min<std::size_t>(4, n.size()), '0') + n),
          std::string(size, 'a'));
    }
  };
  auto assets = [](const fs::path& app, const std::string& at, int count) {
    // 16 bytes at a path of 70 below the app, as the assets of large apps.
    for (int i = 0; i < count; ++i) {
      std::string path = at + "Assets/f" + std::to_string(i % 50) + "/a" + std::to_string(i);
      path += std::string(70 - 4 - path.size(), 'x') + ".bin";
      put(app / path, std::string(16, 'b'));
    }
  };
  const Case cases[] = {
      {"1,000 empty files in the innermost of 8 nested frameworks",
       [&](const fs::path& app) {
         fs::path at = app;
         for (int level = 1; level <= 8; ++level) {
           at /= "Frameworks/N" + std::to_string(level) + ".framework";
           bundle_at(at);
         }
         files(at, 1000, 0);
       },
       true},
      {"the same files in the app's own folder",
       [&](const fs::path& app) { files(app / "res", 1000, 0); }, false},
      {"assets in the app and in a framework, an extension with a framework of its own",
       [&](const fs::path& app) {
         assets(app, "", 2000);
         bundle_at(app / "Frameworks/F.framework");
         assets(app, "Frameworks/F.framework/", 2000);
         bundle_at(app / "PlugIns/E.appex");
         bundle_at(app / "PlugIns/E.appex/Frameworks/G.framework");
         files(app / "PlugIns/E.appex/Frameworks/G.framework", 200, 2000);
       },
       false},
  };
  BundleLimits limits = roomy();
  limits.files = 10'000;
  limits.folders = 1000;
  limits.depth = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path app = dir.path / "A.app";
    bundle_at(app);
    c.make(app);
    const auto counts = check_bundle_counts(app, limits);
    if (c.refused) {
      EXPECT_TRUE(refusal(counts).starts_with("the app's seals would come to ")) << refusal(counts);
    } else {
      ASSERT_TRUE(counts) << counts.error().one_line();
      EXPECT_LE(counts->seal_bytes, most_seal_bytes(counts->listing_bytes));
    }
  }
}

// The folders waiting to be listed are held as text and charged to the
// build's budget: a chain with many folders side by side at its end is
// refused once they pass it, and gives all of it back when done.
TEST(BundleLimits, TheFoldersWaitingToBeListedAreChargedToTheBuildsBudget) {
  ScratchDir dir;
  const fs::path app = dir.path / "A.app";
  bundle_at(app);
  fs::path end = app;
  for (int i = 0; i < 20; ++i) end /= std::string(100, 'd');
  for (int i = 0; i < 200; ++i) fs::create_directories(end / ("s" + std::to_string(i)));
  BundleLimits limits = roomy();
  limits.folders = 1000;
  {
    plist::ReadBudget roomy_budget(1u << 20);
    const auto counted = check_bundle_counts(app, limits, &roomy_budget);
    ASSERT_TRUE(counted) << counted.error().one_line();
    EXPECT_EQ(roomy_budget.left(), 1u << 20);
  }
  // Some 200 times 2 KB wait at once at the chain's end.
  plist::ReadBudget small(200'000);
  EXPECT_EQ(refusal(check_bundle_counts(app, limits, &small)),
            "the app's folders take more memory to list than any real app's");
  EXPECT_TRUE(small.ran_out());
}

}  // namespace
}  // namespace zovazizor::signing
