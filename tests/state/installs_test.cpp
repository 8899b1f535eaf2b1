/*
 * Exercises the list of installed apps on its way from a record in memory to installs.json and
 * back. Most tests change one state through record_install, which updates the list and saves it,
 * then call load() again so that a second state is built from what the disk holds. The tests of
 * strict reading and of odd times put raw text into the file with spit and look at what load()
 * makes of it. No test here moves the fixture's clock, so two calls of rec with the same arguments
 * give equal records.
 */
#include "state/installs.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/time.hpp"
#include "state/json_files.hpp"
#include "state_fixture.hpp"

namespace zovazizor::state {
namespace {

using testing::slurp;
using testing::spit;

class InstallsTest : public StateTest {
 protected:
  // Dates count from the fixture's clock, which stands at 2027-01-15T08:00:00Z: day 1 gives an
  // install on the 16th and an expiry on the 23rd. absentAt is left unset, which the file shows as
  // null.
  InstallRecord rec(std::string bundle, std::string udid, int day) {
    InstallRecord r;
    r.bundleId = bundle;
    r.signedBundleId = bundle + ".TEAM";
    r.appName = "App " + bundle;
    r.udid = udid;
    r.deviceName = "Phone";
    r.installedAt = clock.system_now() + std::chrono::hours(24 * day);
    r.expiresAt = r.installedAt + std::chrono::hours(24 * 7);
    r.ipaUrl = "https://example.test/" + bundle + ".ipa";
    r.ipaPath = dir.path() / "ipas" / (bundle + ".ipa");
    return r;
  }
};

TEST_F(InstallsTest, FileLayoutHasEveryKeyInOrder) {
  auto state = load();
  auto r = rec("com.a", "U1", 0);
  r.ipaPath = "/data/ipas/a.ipa";
  // rec has already worked out expiresAt, so the 250 ms go to installedAt alone. The expected text
  // then covers a time with a fraction and one without.
  r.installedAt += std::chrono::milliseconds(250);
  record_install(*state, r);
  EXPECT_EQ(slurp(dir / "installs.json"),
            "[\n"
            "  {\n"
            "    \"bundleId\": \"com.a\",\n"
            "    \"signedBundleId\": \"com.a.TEAM\",\n"
            "    \"appName\": \"App com.a\",\n"
            "    \"udid\": \"U1\",\n"
            "    \"deviceName\": \"Phone\",\n"
            "    \"installedAt\": \"2027-01-15T08:00:00.250Z\",\n"
            "    \"expiresAt\": \"2027-01-22T08:00:00Z\",\n"
            "    \"ipaUrl\": \"https://example.test/com.a.ipa\",\n"
            "    \"ipaPath\": \"/data/ipas/a.ipa\",\n"
            "    \"absentAt\": null\n"
            "  }\n"
            "]");
  EXPECT_EQ(load()->installs.get(), std::vector<InstallRecord>{r});
}

TEST_F(InstallsTest, EmptyListIsWrittenAsBrackets) {
  ASSERT_TRUE(save_installs(dir.path(), {}));
  EXPECT_EQ(slurp(dir / "installs.json"), "[]");
}

TEST_F(InstallsTest, ReinstallReplacesAndMovesToTheEnd) {
  auto state = load();
  record_install(*state, rec("com.a", "U1", 0));
  record_install(*state, rec("com.b", "U1", 0));
  record_install(*state, rec("com.a", "U2", 0));
  // A record is known by its bundle and phone together. The list was a/U1, b/U1, a/U2; this call
  // takes out the first and appends its successor, which leaves b/U1, a/U2, a/U1.
  record_install(*state, rec("com.a", "U1", 1));
  auto list = load()->installs.get();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].bundleId, "com.b");
  EXPECT_EQ(list[1].udid, "U2");
  EXPECT_EQ(list[2], rec("com.a", "U1", 1));
}

TEST_F(InstallsTest, FindMatchesExactText) {
  auto state = load();
  record_install(*state, rec("com.a", "abc-def", 0));
  record_install(*state, rec("com.a", "XYZ", 0));
  EXPECT_EQ(find_install(*state, "com.a", "XYZ")->udid, "XYZ");
  EXPECT_FALSE(find_install(*state, "com.a", "ABC-DEF"));
  EXPECT_FALSE(find_install(*state, "com.a", "abcdef"));
  EXPECT_FALSE(find_install(*state, "com.A", "XYZ"));
}

TEST_F(InstallsTest, InvalidUtf8PathFailsAndWritesNothing) {
  auto state = load();
  record_install(*state, rec("com.a", "U", 0));
  const std::string before = slurp(dir / "installs.json");
  auto bad = rec("com.b", "U", 0);
  // The bytes ff and fe occur nowhere in valid UTF-8. A path is refused rather than patched, since
  // a path with replaced characters would name another file.
  bad.ipaPath = std::string("/tmp/\xff\xfe.ipa");
  auto r = save_installs(dir.path(), {bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "JSON error: path contains invalid UTF-8 characters");
  EXPECT_EQ(slurp(dir / "installs.json"), before);
  EXPECT_TRUE(testing::save_temporaries_of(dir / "installs.json").empty());
}

// An app's and a phone's name may be any bytes; they must not keep the list
// from being saved.
TEST_F(InstallsTest, NamesThatAreNotUtf8AreSavedAsReplacementCharacters) {
  auto state = load();
  auto r = rec("com.a", "U", 0);
  // In UTF-8 e9 opens a three-byte sequence, but the text ends there, so this one byte becomes one
  // U+FFFD, written EF BF BD.
  r.appName = "Caf\xe9";
  r.deviceName = "\xff Phone";
  record_install(*state, r);
  const auto read = load()->installs.get();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].appName, "Caf\xEF\xBF\xBD");
  EXPECT_EQ(read[0].deviceName, "\xEF\xBF\xBD Phone");
  EXPECT_EQ(read[0].ipaPath, r.ipaPath);
}

TEST_F(InstallsTest, FailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
  auto state = load();
  record_install(*state, rec("com.a", "U", 0));
  const std::string before = slurp(dir / "installs.json");
  for (SaveStep step :
       {SaveStep::Open, SaveStep::Write, SaveStep::Sync, SaveStep::Close, SaveStep::Rename}) {
    // Only the chosen step reports a full disk; the empty error_code lets the other steps go
    // ahead. The hook has to be cleared before the next save that is meant to succeed.
    record_save_faults() = [step](SaveStep s) {
      return s == step ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
    };
    record_install(*state, rec("com.b", "U", 0));
    record_save_faults() = nullptr;
    EXPECT_EQ(slurp(dir / "installs.json"), before);
  }
  // com.b was recorded five times, once for each failing step, but under the same key, so it
  // counts once beside com.a. The next good save writes the whole list, and com.b reaches the disk
  // along with com.c.
  EXPECT_EQ(state->installs.get().size(), 2u);
  record_install(*state, rec("com.c", "U", 0));
  EXPECT_EQ(load()->installs.get().size(), 3u);
}

TEST_F(InstallsTest, StrictReadingTable) {
  // The closing brace is left off so that a case can add keys to the record before ending it.
  // absentAt is missing here, and a record without it is still read.
  const std::string good =
      R"({"bundleId":"b","signedBundleId":"s","appName":"a","udid":"u","deviceName":"d",)"
      R"("installedAt":"2027-01-15T08:00:00Z","expiresAt":"2027-01-22T08:00:00Z",)"
      R"("ipaUrl":"https://x/y.ipa","ipaPath":"/p")";
  struct Case {
    std::string file;
    size_t records;
  };
  for (const auto& c : std::vector<Case>{
           {"[" + good + "}]", 1},
           {"[" + good + R"(,"absentAt":null,"more":[1]}])", 1},
           {"[" + good + R"(,"absentAt":"2027-01-16T00:00:00-05:00"}])", 1},
           {"[" + good + "}, " + good + "}]", 2},
           {"[" + good + "}, {\"bundleId\":\"b\"}]", 0},  // one bad record drops all
           {"[" + good + R"(,"udid":"again"}])", 0},      // repeated key
           {"[" + good + R"(,"absentAt":5}])", 0},        // wrong type
           {"[" + good + "}", 0},                         // truncated
           {"", 0},
           {"  \n", 0},
           {"{}", 0},
       }) {
    spit(dir / "installs.json", c.file);
    EXPECT_EQ(load()->installs.get().size(), c.records) << c.file;
  }
}

// A time outside the window of times read (an older program's record, a
// hand's edit) is taken as the window's nearer end: the file is not lost.
TEST_F(InstallsTest, ATimeOutsideTheWindowKeepsItsRecordAtTheNearerEnd) {
  // Times held as 64-bit nanoseconds since 1970 reach from 1677 to 2262. The first and last times
  // here lie just inside those limits and the year 9999 far outside, so both kinds must be brought
  // to the window's ends, 1970 and 2200.
  spit(dir / "installs.json",
       R"([{"bundleId":"b","signedBundleId":"s","appName":"a","udid":"u","deviceName":"d",)"
       R"("installedAt":"1677-09-21T00:12:45Z","expiresAt":"9999-12-31T23:59:59Z",)"
       R"("ipaUrl":"https://x/y.ipa","ipaPath":"/p","absentAt":"2262-04-11T23:47:15Z"}])");
  const auto list = load()->installs.get();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(format_time(list[0].installedAt), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_time(list[0].expiresAt), "2200-01-01T00:00:00Z");
  ASSERT_TRUE(list[0].absentAt);
  EXPECT_EQ(format_time(*list[0].absentAt), "2200-01-01T00:00:00Z");
  // Not a time at all still drops the file, as before.
  spit(dir / "installs.json",
       R"([{"bundleId":"b","signedBundleId":"s","appName":"a","udid":"u","deviceName":"d",)"
       R"("installedAt":"1677-09-21","expiresAt":"2027-01-22T08:00:00Z",)"
       R"("ipaUrl":"https://x/y.ipa","ipaPath":"/p"}])");
  EXPECT_TRUE(load()->installs.get().empty());
}

}  // namespace
}  // namespace zovazizor::state
