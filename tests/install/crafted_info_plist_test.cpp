// Builds whose Info.plist is made to cost far more than its size, through
// every reading of a build: each ends promptly as a refusal, with the
// unpack's sentence, in bounded memory.
#include <gtest/gtest.h>

#include "fakes/binary_plist.hpp"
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

}  // namespace
}  // namespace zovazizor::install
