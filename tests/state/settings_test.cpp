/*
 * Checks how the settings record is written to settings.json, read back and changed in place. The
 * cases work in a fresh temporary folder, save or plant a file there, then compare its raw text or
 * the loaded Settings. A table of hand-written files shows the reader's rule: a file that breaks
 * the format gives the default record as a whole, not the part that could be read. The last cases
 * cover a save that fails at its open step and several threads changing one file at once.
 */
#include "state/settings.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"
#include "state/json_files.hpp"

namespace zovazizor::state {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(SettingsFile, DefaultRecordIsNineLinesOfNullsWithoutFinalLineBreak) {
  TempDir dir;
  ASSERT_TRUE(save_settings(dir.path(), Settings{}));
  EXPECT_EQ(slurp(dir / "settings.json"),
            "{\n"
            "  \"rememberedEmail\": null,\n"
            "  \"anisetteUrl\": null,\n"
            "  \"anisetteLastGood\": null,\n"
            "  \"tolvoAccount\": null,\n"
            "  \"autoUpdate\": null,\n"
            "  \"startWithComputer\": null,\n"
            "  \"amfiTrustSigner\": null\n"
            "}");
  // The folder listing shows that a finished save leaves no temporary file beside the record.
  EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(SettingsFile, WritesTextWithTheFileEscapes) {
  TempDir dir;
  Settings s;
  s.rememberedEmail = std::string("a\"b\\c\b\f\n\r\t\x01\x1f é");
  s.autoUpdate = false;
  ASSERT_TRUE(save_settings(dir.path(), s));
  const std::string text = slurp(dir / "settings.json");
  // The raw literal is the text as it stands in the file: control characters with a short JSON
  // escape use it, \x01 and \x1f become four lower-case hex digits, and é stays unescaped.
  EXPECT_NE(text.find(R"("rememberedEmail": "a\"b\\c\b\f\n\r\t\u0001\u001f é",)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"autoUpdate\": false,"), std::string::npos);
  EXPECT_EQ(load_settings(dir.path()), s);
}

struct StrictCase {
  const char* name;
  const char* file;
  Settings expected;
};

Settings with_auto_update_off() {
  Settings s;
  s.autoUpdate = false;
  return s;
}

class StrictReading : public ::testing::TestWithParam<StrictCase> {};

TEST_P(StrictReading, ReadsAsExpected) {
  TempDir dir;
  spit(dir / "settings.json", GetParam().file);
  EXPECT_EQ(load_settings(dir.path()), GetParam().expected);
}

// An expected {} is the default record. In WrongTypeDropsWholeFile the text in autoUpdate
// therefore also costs the valid tolvoAccount beside it. An unknown key is ignored, but its value
// must still be well formed: k given twice inside extra rejects the file.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictReading,
    ::testing::Values(
        StrictCase{"Empty", "", {}}, StrictCase{"WhiteSpace", " \n\t\r ", {}},
        StrictCase{"UnknownKeyIgnored", R"({"autoUpdate": false, "extra": [1, {"x": 2}]})",
                   with_auto_update_off()},
        StrictCase{"NullIsAbsent", R"({"autoUpdate": false, "tolvoAccount": null})",
                   with_auto_update_off()},
        StrictCase{"WrongTypeDropsWholeFile", R"({"autoUpdate": "no", "tolvoAccount": "x"})", {}},
        StrictCase{"DuplicateKey", R"({"rememberedEmail": "a", "rememberedEmail": "b"})", {}},
        StrictCase{"DuplicateKeyNested", R"({"autoUpdate": false, "extra": {"k": 1, "k": 2}})", {}},
        StrictCase{"Truncated", R"({"autoUpdate": false)", {}},
        StrictCase{"TextAfterValue", R"({"autoUpdate": false} x)", {}},
        StrictCase{"NotAnObject", R"([false])", {}},
        StrictCase{"SurroundingWhiteSpaceIsFine", "\r\n {\"autoUpdate\": false}\t\n",
                   with_auto_update_off()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, UnknownKeysAreDroppedOnTheNextSave) {
  TempDir dir;
  spit(dir / "settings.json", R"({"autoUpdate": false, "extra": [1]})");
  auto s = load_settings(dir.path());
  ASSERT_TRUE(save_settings(dir.path(), s));
  const auto text = slurp(dir / "settings.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"autoUpdate\": false"), std::string::npos);
}

// An unset field differs from a stored false: the readers put in true, true and false for the
// three unset fields, while a stored value wins over the default.
TEST(SettingsFile, DefaultsApplyByReader) {
  Settings s;
  EXPECT_TRUE(s.auto_update());
  EXPECT_TRUE(s.start_with_computer());
  EXPECT_FALSE(s.amfi_trust_signer());
  s.autoUpdate = true;
  s.startWithComputer = false;
  s.amfiTrustSigner = false;
  EXPECT_TRUE(s.auto_update());
  EXPECT_FALSE(s.start_with_computer());
  EXPECT_FALSE(s.amfi_trust_signer());
  s.amfiTrustSigner = true;
  EXPECT_TRUE(s.amfi_trust_signer());
}

TEST(SettingsFile, SaveThatCannotCreateTheTemporaryFileKeepsTheOldFile) {
  TempDir dir;
  Settings old;
  old.tolvoAccount = "old@example.com";
  ASSERT_TRUE(save_settings(dir.path(), old));
  // Set after the first save, which has to succeed so that there is an old file to keep.
  record_save_faults() = testing::fail_once_at(SaveStep::Open);
  Settings next;
  next.tolvoAccount = "new@example.com";
  EXPECT_FALSE(save_settings(dir.path(), next));
  record_save_faults() = {};
  EXPECT_EQ(load_settings(dir.path()), old);
}

TEST(SettingsFile, ConcurrentChangesOfDifferentKeysAreAllKept) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        // Loading, changing and saving must be one step here. Otherwise a thread could save a
        // record loaded before another thread's change and wipe out that key. Threads i and i + 4
        // share a key, so the same key is contended too.
        ASSERT_TRUE(update_settings(dir.path(), [&](Settings& s) {
          switch (i % 4) {
            case 0:
              s.rememberedEmail = "e" + std::to_string(round);
              break;
            case 1:
              s.anisetteUrl = "u" + std::to_string(round);
              break;
            case 2:
              s.tolvoAccount = "t" + std::to_string(round);
              break;
            default:
              s.amfiTrustSigner = true;
              break;
          }
        }));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto s = load_settings(dir.path());
  EXPECT_TRUE(s.rememberedEmail && s.anisetteUrl && s.tolvoAccount && s.amfiTrustSigner);
}

}  // namespace
}  // namespace zovazizor::state
