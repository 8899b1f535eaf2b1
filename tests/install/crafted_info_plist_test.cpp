// Builds whose Info.plist is made to cost far more than its size, through
// every reading of a build: each ends promptly as a refusal, with the
// unpack's sentence, in bounded memory.
#include <gtest/gtest.h>

#include "fakes/binary_plist.hpp"
#include "fakes/files.hpp"
#include "fakes/in_child.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/zip_maker.hpp"
#include "install/ipa_info.hpp"
#include "install/unpack.hpp"
#include "signing/app_bundle.hpp"
#include "state/sentences.hpp"

namespace zovazizor::install {
namespace {

namespace fs = std::filesystem;

TEST(CraftedInfoPlist, BuildsEndPromptlyAsNotAnIphoneApp) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> info;
  };
  const Case cases[] = {
      // 2 MiB, a few KB compressed: once a scan of the text per entry.
      {"one text named by 2 Mi entries, running over the offset table",
       testing::text_named_by_every_entry(2u << 20, true)},
      // 538 bytes: 4.1 million values once read.
      {"three arrays of 160, each naming the next", testing::shared_arrays(3, 160)},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto ipa = dir / "app.ipa";
    testing::make_zip(ipa,
                      {{"Payload/Demo.app/Info.plist", std::string(c.info.begin(), c.info.end())},
                       {"Payload/Demo.app/Demo", "binary"}});
    const int status = testing::run_in_child(
        [&] {
          testing::PeakMemory meter(96 << 20);
          if (read_ipa_info(ipa)) return 1;
          auto unpacked = unpack_ipa(ipa, dir / "work", std::nullopt, safe_extractor());
          if (unpacked || unpacked.error() != state::sentence::kNotAnIphoneApp) return 2;
          if (signing::read_bundle(dir / "work" / "Payload" / "Demo.app")) return 3;
          return 0;
        },
        60);
    EXPECT_EQ(status, 0) << c.name
                         << " (1: its minimum version read, 2: unpacked or another sentence, 3: "
                            "its bundle read, 99: over its memory ceiling, -1: still reading "
                            "after 60 s)";
  }
}

// Every reading of one build's lists is charged to the build's one budget:
// nested bundles whose Info.plist is a link to one large list cost a reading
// each, and a build with enough of them is refused, not read list by list
// on a fresh budget each time.
TEST(CraftedInfoPlist, ListsLinkedFromManyBundlesShareTheBuildsBudget) {
  testing::TempDir dir;
  const fs::path app = dir / "Payload" / "Demo.app";
  fs::create_directories(app);
  testing::spit(app / "Info.plist",
                plist::to_xml(plist::Value(plist::Dict{{"CFBundleIdentifier", "com.example.demo"},
                                                       {"CFBundleName", "Demo"}}))
                    .value());
  // 3 MiB of data that any reading holds (and charges) whole.
  const auto shared =
      plist::to_binary(plist::Value(plist::Dict{{"CFBundleIdentifier", "other.bundle"},
                                                {"Blob", plist::Data(3u << 20, 7)}}))
          .value();
  testing::spit(app / "shared.plist", std::string(shared.begin(), shared.end()));
  for (int i = 0; i < 8; ++i) {
    const fs::path ext = app / "PlugIns" / ("E" + std::to_string(i) + ".appex");
    fs::create_directories(ext);
    fs::create_symlink("../../shared.plist", ext / "Info.plist");
  }
  // Eight readings fit one budget; sixty do not.
  EXPECT_TRUE(read_unpacked_app(dir.path(), "com.example.renamed"));
  for (int i = 8; i < 60; ++i) {
    const fs::path ext = app / "PlugIns" / ("E" + std::to_string(i) + ".appex");
    fs::create_directories(ext);
    fs::create_symlink("../../shared.plist", ext / "Info.plist");
  }
  // (The first reading renamed the app: another name walks the bundles again.)
  auto refused = read_unpacked_app(dir.path(), "com.example.other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), state::sentence::kNotAnIphoneApp);
}

// A plug-in's list that its binary form can hold and XML cannot (a control
// character) is the build's fault when the renaming writes it back as XML:
// the person is told the build is not an app, never that the disk is full.
TEST(CraftedInfoPlist, AListTheRenamingCannotWriteIsTheBuildsFault) {
  testing::TempDir dir;
  const fs::path app = dir / "Payload" / "Demo.app";
  const fs::path ext = app / "PlugIns" / "Ext.appex";
  fs::create_directories(ext);
  testing::spit(app / "Info.plist",
                plist::to_xml(plist::Value(plist::Dict{{"CFBundleIdentifier", "com.example.demo"},
                                                       {"CFBundleName", "Demo"}}))
                    .value());
  const auto list =
      plist::to_binary(plist::Value(plist::Dict{{"CFBundleIdentifier", "com.example.demo.ext"},
                                                {"Note", "a\x01b"}}))
          .value();
  testing::spit(ext / "Info.plist", std::string(list.begin(), list.end()));
  auto refused = read_unpacked_app(dir.path(), "com.example.renamed");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), state::sentence::kNotAnIphoneApp);
}

}  // namespace
}  // namespace zovazizor::install
