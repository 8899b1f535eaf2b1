#include "state/json_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "state/app_state.hpp"
#include "state/installs.hpp"
#include "state/settings.hpp"
#include "state/wireless.hpp"
#include "state_fixture.hpp"

namespace zovazizor::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;
using testing::spit;

// What lies in the data folder under names starting with `name`.unreadable.
std::vector<fs::path> kept_copies(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path());
  return out;
}

InstallRecord a_record() {
  return InstallRecord{.bundleId = "one.tolvo.new",
                       .signedBundleId = "x.one.tolvo.new",
                       .appName = "New",
                       .udid = "PHONE",
                       .deviceName = "Phone",
                       .ipaUrl = "https://tolvo.one/new.ipa",
                       .ipaPath = "/d/ipas/one.tolvo.new.ipa"};
}

// One data folder with its state, for a case of a table.
using Folder = StateFolder;

class RecordFilesTest : public StateTest {
 protected:
  ~RecordFilesTest() override { record_save_faults() = {}; }
};

// The defaults a file reads as when it cannot be used are what the next save
// writes; what the file held is kept beside it first, whichever writer comes
// first, and the log says where.
TEST_F(RecordFilesTest, AFileThatCouldNotBeUsedIsKeptAsideBeforeTheFirstSaveReplacesIt) {
  struct Writer {
    const char* what;
    const char* file;
    const char* refused;  // strict JSON that the record's reader refuses
    std::function<void(Folder&)> save;
    std::function<void(const fs::path&)> check_new;
  };
  const Writer writers[] = {
      {"the first install recorded", kInstallsFile, R"({"future": "an object, not a list"})",
       [](Folder& t) { record_install(*t.load(), a_record()); },
       [](const fs::path& dir) {
         const auto list =
             load_record<std::vector<InstallRecord>>(dir, kInstallsFile, installs_from_json);
         ASSERT_TRUE(list);
         EXPECT_EQ(*list, std::vector<InstallRecord>{a_record()});
       }},
      {"the computer's identifier made anew", kWirelessFile, R"({"devices": 3})",
       [](Folder& t) { EXPECT_EQ(zovazizor_id(*t.load()).size(), 32u); },
       [](const fs::path& dir) {
         const auto w = load_record<Wireless>(dir, kWirelessFile, wireless_from_json);
         ASSERT_TRUE(w);
         EXPECT_EQ(w->zovazizorId.size(), 32u);
       }},
      {"one setting changed", kSettingsFile, R"({"autoUpdate": "yes"})",
       [](Folder& t) {
         ASSERT_TRUE(update_settings(t.dir.path(), [](Settings& s) { s.autoUpdate = false; }));
       },
       [](const fs::path& dir) { EXPECT_EQ(load_settings(dir).autoUpdate, false); }},
      {"the install list saved at quit", kInstallsFile, R"({"future": "an object, not a list"})",
       [](Folder& t) { save_state_files(*t.load()); },
       [](const fs::path& dir) { EXPECT_EQ(slurp(dir / kInstallsFile), "[]"); }},
      {"the Wi-Fi list saved at quit", kWirelessFile, R"({"devices": 3})",
       [](Folder& t) { save_state_files(*t.load()); },
       [](const fs::path& dir) {
         EXPECT_TRUE(load_record<Wireless>(dir, kWirelessFile, wireless_from_json));
       }},
  };
  struct Content {
    const char* what;
    std::function<std::string(const Writer&)> bytes;  // none: a folder with a file in it
  };
  const Content contents[] = {
      {"cut short", [](const Writer&) { return std::string(R"({"devices": [{"udid": )"); }},
      {"from a newer version", [](const Writer& w) { return std::string(w.refused); }},
      {"a folder", nullptr},
  };

  for (const auto& w : writers) {
    for (const auto& c : contents) {
      SCOPED_TRACE(std::string(w.what) + ", " + c.what);
      Folder t;
      const fs::path file = t.dir / w.file;
      const std::string held = c.bytes ? c.bytes(w) : "";
      if (c.bytes) {
        spit(file, held);
      } else {
        fs::create_directories(file);
        spit(file / "inside", "theirs");
      }

      log::Capture capture;
      w.save(t);

      const auto kept = kept_copies(t.dir.path(), w.file);
      ASSERT_EQ(kept.size(), 1u);
      if (c.bytes) {
        EXPECT_EQ(slurp(kept[0]), held);
      } else {
        EXPECT_EQ(slurp(kept[0] / "inside"), "theirs");
      }
      bool logged = false;
      for (const auto& line : capture.lines())
        logged = logged || (line.find("WARN state: ") != std::string::npos &&
                            line.find(kept[0].string()) != std::string::npos);
      EXPECT_TRUE(logged);
      ASSERT_TRUE(fs::is_regular_file(file));
      w.check_new(t.dir.path());
    }
  }
}

// A file that could not be read at its load and reads well later (a
// transient I/O error, a file given back to its owner): a load in between
// must not let the save built from the first load's defaults replace it.
TEST_F(RecordFilesTest, ALaterLoadThatReadsTheFileStillHasTheSaveKeepItAside) {
  struct Row {
    const char* what;
    const char* file;
    const char* good;
    // Makes the first, failed load; heals the file and loads it again in
    // between; saves.
    std::function<void(Folder&, const std::function<void()>& heal)> run;
  };
  const Row rows[] = {
      {"the Wi-Fi list read again at quit", kWirelessFile,
       R"({"zovazizorId": "0123456789abcdef0123456789abcdef", "devices": [{"udid": "P1", "name": "Phone"}]})",
       [](Folder& t, const std::function<void()>& heal) {
         auto state = t.load();
         heal();
         save_state_files(*state);
       }},
      {"a settings reader between an update's load and its save", kSettingsFile,
       R"({"rememberedEmail": "me@example.com", "tolvoAccount": "me@tolvo.example"})",
       [](Folder& t, const std::function<void()>& heal) {
         ASSERT_TRUE(update_settings(t.dir.path(), [&](Settings& s) {
           heal();
           EXPECT_EQ(load_settings(t.dir.path()).rememberedEmail, "me@example.com");
           s.autoUpdate = false;
         }));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Folder t;
    const fs::path file = t.dir / row.file;
    fs::create_directories(file / "inner");  // unreadable as a file
    row.run(t, [&] {
      fs::remove_all(file);
      spit(file, row.good);
    });
    const auto kept = kept_copies(t.dir.path(), row.file);
    ASSERT_EQ(kept.size(), 1u) << "what the file held was replaced";
    EXPECT_EQ(slurp(kept[0]), row.good);
  }
}

TEST_F(RecordFilesTest, AMissingOrReadableFileIsReplacedWithNothingKept) {
  update_settings(dir.path(), [](Settings& s) { s.tolvoAccount = "me@tolvo.example"; });
  record_install(*load(), a_record());
  auto state = load();
  EXPECT_EQ(zovazizor_id(*state).size(), 32u);
  update_settings(dir.path(), [](Settings& s) { s.autoUpdate = false; });
  record_install(*state, a_record());
  save_state_files(*state);

  EXPECT_EQ(load_settings(dir.path()).tolvoAccount, "me@tolvo.example");
  for (const auto* name : {kSettingsFile, kInstallsFile, kWirelessFile})
    EXPECT_TRUE(kept_copies(dir.path(), name).empty()) << name;
}

// A copy kept earlier is never overwritten by the next one.
TEST_F(RecordFilesTest, EachUnusableCopyKeepsANameOfItsOwn) {
  for (const char* held : {"first", "second", "third"}) {
    spit(dir / kSettingsFile, held);
    ASSERT_TRUE(update_settings(dir.path(), [](Settings&) {}));
  }
  std::vector<std::string> kept;
  for (const auto& p : kept_copies(dir.path(), kSettingsFile)) kept.push_back(slurp(p));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"first", "second", "third"}));
}

// Two writers of one file: the first one's rename must publish its own
// finished bytes, not the second one's file that is still being written.
// The first is held just before its rename; the second is given the chance
// to start meanwhile.
TEST_F(RecordFilesTest, TwoWritersOfOneFileNeverPublishEachOthersUnfinishedFile) {
  std::mutex mutex;
  std::condition_variable cv;
  bool first_at_rename = false;
  bool second_writing = false;
  bool first_done = false;
  thread_local int role = 0;
  record_save_faults() = [&](SaveStep step) {
    std::unique_lock lock(mutex);
    if (role == 1 && step == SaveStep::Rename) {
      first_at_rename = true;
      cv.notify_all();
      // Waits for the second writer to be in the middle of its write, or,
      // when it cannot start before this save ends, for a short while.
      cv.wait_for(lock, 500ms, [&] { return second_writing; });
    }
    if (role == 2 && step == SaveStep::Write) {
      second_writing = true;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return first_done; });
    }
    return std::error_code{};
  };

  Settings first;
  first.tolvoAccount = "first@tolvo.example";
  Settings second;
  second.tolvoAccount = "second@tolvo.example";
  Status first_saved;
  Status second_saved;
  std::string published_by_first;
  std::thread one([&] {
    role = 1;
    first_saved = save_settings(dir.path(), first);
    std::lock_guard lock(mutex);
    published_by_first = slurp(dir / kSettingsFile);
    first_done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return first_at_rename; }));
  }
  std::thread two([&] {
    role = 2;
    second_saved = save_settings(dir.path(), second);
  });
  one.join();
  two.join();

  EXPECT_TRUE(first_saved);
  EXPECT_TRUE(second_saved);
  EXPECT_EQ(published_by_first, json::dump_pretty(settings_to_json(first)).value());
  EXPECT_EQ(load_settings(dir.path()), second);
}

}  // namespace
}  // namespace zovazizor::state
