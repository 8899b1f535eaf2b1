/*
 * Checks how the output of the pkcon installer becomes progress messages and log lines, and how
 * its ending decides the stored state. The SupportOutput tests feed chunks by hand and compare the
 * returned messages with the captured log. The SupportRun tests put a shell script named pkcon on
 * PATH and run the whole installation against it. In both, the log capture must exist before the
 * tested code runs, because the assertions read its lines afterwards.
 */
#include "app/support_install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "base/log.hpp"
#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"

namespace zovazizor::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps only the lines holding the marker " app: " and cuts them just behind it. The marker is 6
// characters long, hence the + 6, so a line ending in " app: pkcon: first" gives "pkcon: first"
// whatever the logger wrote in front.
std::vector<std::string> app_lines(const log::Capture& c) {
  std::vector<std::string> out;
  for (const auto& l : c.lines()) {
    const auto at = l.find(" app: ");
    if (at != std::string::npos) out.push_back(l.substr(at + 6));
  }
  return out;
}

TEST(SupportOutput, ProgressMessagesAreStoredOnceEach) {
  log::Capture capture;
  SupportOutput out{std::string(kSupportAsking)};
  std::vector<std::string> stored;
  for (const char* chunk :
       {"Resolving\n", "Downloading packages\n", "  -  \n", "\\\r", "Downloading more\n",
        "Package verified\n", "Starting package install\n", "Installing usbmuxd\n", "Finished\n"}) {
    // "Downloading packages" yields the downloading message, and "Downloading more" matches it
    // again but adds nothing. The lines from "Package verified" to "Installing usbmuxd" together
    // add one message more.
    for (auto& m : out.feed(chunk)) stored.push_back(m);
  }
  EXPECT_THAT(stored,
              ElementsAre(std::string(kSupportDownloading), std::string(kSupportInstalling)));
  // The log is not thinned out like the messages: repeated matches are logged too, and only the
  // lines without real text are missing.
  EXPECT_THAT(app_lines(capture), ElementsAre("pkcon: Resolving", "pkcon: Downloading packages",
                                              "pkcon: Downloading more", "pkcon: Package verified",
                                              "pkcon: Starting package install",
                                              "pkcon: Installing usbmuxd", "pkcon: Finished"));
}

TEST(SupportOutput, SpinnerAndProgressBarLinesAreNeitherLoggedNorMatched) {
  log::Capture capture;
  SupportOutput out{std::string(kSupportAsking)};
  // A carriage return ends a line just as a newline does, so this one chunk holds several spinner
  // lines and one bar line.
  EXPECT_THAT(out.feed("-\r\\\r|\r/\r   \xE2\x96\x88\xE2\x96\x88\xE2\x96\x92\xE2\x96\x92  \r\n"),
              IsEmpty());
  EXPECT_THAT(app_lines(capture), IsEmpty());
  EXPECT_EQ(out.current(), kSupportAsking);
  // One letter beside the bar is a real line.
  out.feed("\xE2\x96\x88 x\n");
  EXPECT_THAT(app_lines(capture), ElementsAre("pkcon: \xE2\x96\x88 x"));
}

TEST(SupportOutput, CrLfGivesTheLineThenAnEmptyOneAndTheTailIsDropped) {
  log::Capture capture;
  SupportOutput out{std::string(kSupportAsking)};
  EXPECT_THAT(out.feed("first\r\nsecond"), IsEmpty());
  // The buffered text is now "second half, downloading". It contains a matching word, yet gives no
  // message, because matching waits for a line end.
  EXPECT_THAT(out.feed(" half, downloading"), IsEmpty());  // no line end yet
  EXPECT_THAT(app_lines(capture), ElementsAre("pkcon: first"));
  EXPECT_EQ(out.current(), kSupportAsking);
}

TEST(SupportOutput, EachChunkIsDecodedOnItsOwn) {
  log::Capture capture;
  SupportOutput out{std::string(kSupportAsking)};
  // "é" (C3 A9) split between two chunks becomes two replacement characters;
  // invalid bytes inside a chunk become one each.
  out.feed("caf\xC3");
  // Only the decoding is per chunk. The line itself is still put together across chunks, so both
  // halves come out as one log entry.
  out.feed("\xA9 \xFF ok\n");
  EXPECT_THAT(app_lines(capture),
              ElementsAre("pkcon: caf\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD ok"));
}

TEST(SupportOutput, MatchingIgnoresAsciiCase) {
  SupportOutput out{std::string(kSupportAsking)};
  EXPECT_THAT(out.feed("DOWNLOADING\n"), ElementsAre(std::string(kSupportDownloading)));
  EXPECT_THAT(out.feed("VERIFYING\n"), ElementsAre(std::string(kSupportInstalling)));
  // A message is held back only while it equals the current one. After the installing message, a
  // new download line brings the downloading message back.
  EXPECT_THAT(out.feed("downloading again\n"), ElementsAre(std::string(kSupportDownloading)));
}

TEST(SupportInstall, AcceptedExitCodes) {
  EXPECT_TRUE(support_installed_exit(0, false));
  EXPECT_TRUE(support_installed_exit(5, true));    // nothing to do: it is there
  EXPECT_FALSE(support_installed_exit(5, false));  // nothing to do: not offered
  // The flag is true here, the more lenient case, and these codes are still refused. Only code 5
  // depends on it.
  for (int code : {1, 3, 4, 6, 7, 255}) EXPECT_FALSE(support_installed_exit(code, true)) << code;
}

// Runs the installation with a fake "pkcon" on PATH.
class SupportRun : public ::testing::Test {
 protected:
  // Runs after the members are initialised, so `bin` already names a path inside the temporary
  // folder. setenv copies its value, so the joined string may be a temporary.
  SupportRun() {
    fs::create_directories(bin);
    const char* old = std::getenv("PATH");
    old_path = old ? old : "";
    // A relative entry comes first: it must never be searched.
    setenv("PATH", ("relative-bin:" + bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // PATH belongs to the whole process, so later tests would otherwise inherit this folder. The
  // destructor body runs before `dir` goes away.
  ~SupportRun() override { setenv("PATH", old_path.c_str(), 1); }

  // The execute bit set here is required: without it the script could not be started as a program.
  void fake_pkcon(const std::string& body) {
    testing::spit(bin / "pkcon", "#!/bin/sh\n" + body);
    fs::permissions(bin / "pkcon", fs::perms::owner_all);
  }

  // Stores the running state first, then installs and reads the result straight away. `io` is
  // never run in this fixture, so the final state must be in place when the installation call
  // returns.
  state::SupportInstall run() {
    auto state = state::load_state(dir.path(), io.get_executor(),
                                   std::make_shared<platform::MemorySecretStore>());
    set_support_install(*state, support_install_running(kSupportAsking));
    install_iphone_support(*state);
    return state->support_install.get();
  }

  // Must stay above `bin`, whose initialiser uses it; members are initialised in the order of
  // their declaration.
  testing::TempDir dir;
  fs::path bin = dir / "bin";
  std::string old_path;
  boost::asio::io_context io;
};

TEST_F(SupportRun, EndsDoneAndLogsTheExitCode) {
  fake_pkcon(
      "[ \"$*\" = \"install -y usbmuxd\" ] || exit 3\n"
      "printf 'Downloading packages\\n'\nprintf 'Installing\\n'\nprintf 'tail without end'\n");
  // The script exits with 3 unless its arguments are exactly "install -y usbmuxd", so ending as
  // done also proves the command line. Its last output has no line end and must be missing from
  // the log.
  log::Capture capture;
  const auto r = run();
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.message, kSupportDone);
  const auto lines = app_lines(capture);
  EXPECT_THAT(lines, ElementsAre("pkcon: Downloading packages", "pkcon: Installing",
                                 "pkcon finished with Some(0)"));
}

TEST_F(SupportRun, OtherExitCodesFail) {
  fake_pkcon("echo 'Transaction failed'\nexit 7\n");
  log::Capture capture;
  const auto r = run();
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.message, kSupportFailed);
  EXPECT_THAT(app_lines(capture), ::testing::Contains("pkcon finished with Some(7)"));
}

TEST_F(SupportRun, AnInstallerKilledByASignalHasNoExitCodeAndFails) {
  // `$$` is the shell's own process id, so the script kills itself and never reaches an exit code.
  fake_pkcon("kill -KILL $$\n");
  log::Capture capture;
  const auto r = run();
  EXPECT_EQ(r.state, "failed");
  EXPECT_THAT(app_lines(capture), ::testing::Contains("pkcon finished with None"));
}

TEST_F(SupportRun, ACharacterAcrossTheChunkBoundaryIsReplaced) {
  // One write of 1023 ASCII bytes and "é": the first read takes 1024 bytes,
  // cutting the character in two.
  fake_pkcon(
      "a=$(head -c 1023 /dev/zero | tr '\\0' a)\n"
      "/usr/bin/printf '%s\\303\\251 downloading\\n' \"$a\"\nexit 0\n");
  log::Capture capture;
  const auto r = run();
  EXPECT_EQ(r.state, "done");
  // The 1023 letters and the first byte of "é" fill the first read, and the second byte opens the
  // next one. Each is decoded alone, which gives two replacement characters in an otherwise whole
  // line.
  EXPECT_THAT(app_lines(capture), ::testing::Contains("pkcon: " + std::string(1023, 'a') +
                                                      "\xEF\xBF\xBD\xEF\xBF\xBD downloading"));
}

TEST_F(SupportRun, NoInstallerOnThePathFailsAtOnce) {
  // A pkcon in the current folder (here: a relative PATH entry) is ignored.
  fs::create_directories(dir / "relative-bin");
  const auto cwd = fs::current_path();
  // From here the relative entry leads to a runnable pkcon that exits with 0. If it were searched,
  // the run would end as done.
  fs::current_path(dir.path());
  testing::spit(dir / "relative-bin" / "pkcon", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "relative-bin" / "pkcon", fs::perms::owner_all);
  // Replaces the PATH of the fixture, whose destructor still restores the first one. The text
  // after the colon is an empty entry, which by convention means the current folder.
  setenv("PATH", "relative-bin:", 1);
  log::Capture capture;
  const auto r = run();
  // Put back before any assertion, since ASSERT_FALSE can leave the test early and the temporary
  // folder is about to go.
  fs::current_path(cwd);
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.message, kSupportCannotStart);
  ASSERT_FALSE(app_lines(capture).empty());
  EXPECT_TRUE(app_lines(capture).front().starts_with("pkcon did not start: "));
}

}  // namespace
}  // namespace zovazizor::app
