/*
 * Checks how log lines are built, cut, filtered and written to disk. The LogLine tests call the
 * formatting functions directly with a fixed time, so they can compare exact text. The Log tests
 * send messages through named loggers and read them back from a Capture, matching the time by
 * pattern because it comes from the clock. The file tests open a log in a temporary folder and
 * check its bytes. Log state outlives a single test, so the file tests reset it before and after.
 */
#include "base/log.hpp"
#include "base/unicode_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace zovazizor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The nanoseconds go past what a line shows: .123456789 has to come out as .123456, so a formatter
// that rounded would give .123457 and fail.
const auto kTime = sys_days(year(2026) / 12 / 13) + 19h + 6min + 42s + 123456789ns;

TEST(LogLine, HasTimeLevelModuleAndMessage) {
  struct Case {
    spdlog::level::level_enum level;
    const char* line;
  };
  // Level names are padded on the left to five characters, so INFO and WARN follow two spaces.
  // Critical has no name of its own and is shown as ERROR.
  const Case cases[] = {
      {spdlog::level::trace, "2026-12-13T19:06:42.123456Z TRACE device: hello"},
      {spdlog::level::debug, "2026-12-13T19:06:42.123456Z DEBUG device: hello"},
      {spdlog::level::info, "2026-12-13T19:06:42.123456Z  INFO device: hello"},
      {spdlog::level::warn, "2026-12-13T19:06:42.123456Z  WARN device: hello"},
      {spdlog::level::err, "2026-12-13T19:06:42.123456Z ERROR device: hello"},
      {spdlog::level::critical, "2026-12-13T19:06:42.123456Z ERROR device: hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::format_line(system_clock::time_point(kTime), c.level, "device", "hello"),
              c.line);
  }
}

TEST(LogLine, ControlCharactersCannotSplitOrForgeLines) {
  // Line feed, carriage return and escape come out as visible backslash sequences, so the forged
  // entry stays inside the one real line. The tab is let through unchanged.
  EXPECT_EQ(
      log::format_line(system_clock::time_point(kTime), spdlog::level::info, "lan",
                       "name=Bob\n2026-12-13T00:00:00.000000Z ERROR x: forged\r\x1b[31m\tend"),
      "2026-12-13T19:06:42.123456Z  INFO lan: name=Bob\\n2026-12-13T00:00:00.000000Z ERROR "
      "x: forged\\r\\x1b[31m\tend");
}

TEST(LogLine, IsCutToTheLineBoundOnAWholeCharacter) {
  const auto line_of = [](std::string_view message) {
    return log::format_line(system_clock::time_point(kTime), spdlog::level::info, "lan", message);
  };
  const std::string prefix = "2026-12-13T19:06:42.123456Z  INFO lan: ";
  // The ellipsis takes three bytes in UTF-8, and its place is set aside even when nothing is cut.
  // A message of exactly `room` bytes stays whole; one byte more is cut, though it would still fit
  // under the bound without the ellipsis.
  const std::size_t room = log::kLineBytes - std::string_view("…").size() - prefix.size();
  EXPECT_EQ(line_of(std::string(room, 'x')), prefix + std::string(room, 'x'));

  std::string accents;
  while (accents.size() < 100'000) accents += "é";
  struct Case {
    std::string message;
    std::string_view start;
  };
  const Case cases[] = {
      {std::string(room + 1, 'x'), "xxx"},
      {std::string(32 << 20, 'x'), "xxx"},
      // Four bytes each once escaped.
      {std::string(100'000, '\x01'), "\\x01\\x01"},
      {accents, "éé"},
  };
  for (const auto& c : cases) {
    const std::string line = line_of(c.message);
    EXPECT_LE(line.size(), log::kLineBytes);
    // A cut on a whole character may leave a few bytes unused: up to one before a two-byte é, up
    // to three before a four-byte escape such as \x01.
    EXPECT_GE(line.size(), log::kLineBytes - 6);
    EXPECT_TRUE(line.starts_with(prefix + std::string(c.start))) << line.substr(0, 60);
    EXPECT_TRUE(line.ends_with("…"));
    EXPECT_TRUE(text::is_valid_utf8(line));
  }
}

TEST(LogLine, OutsideTextIsCutToThreeHundredCharacters) {
  std::string accents;
  while (accents.size() < 1000) accents += "é";
  EXPECT_EQ(log::cut("short"), "short");
  EXPECT_EQ(log::cut(""), "");
  EXPECT_EQ(log::cut(std::string(300, 'x')), std::string(300, 'x'));
  EXPECT_EQ(log::cut(std::string(32 << 20, 'x')), std::string(300, 'x'));
  // The limit counts characters, not bytes: the input is 500 two-byte characters, and the 300 kept
  // take 600 bytes. No ellipsis is added.
  EXPECT_EQ(log::cut(accents), accents.substr(0, 600));
}

TEST(Log, ModulesShareOneFormatAndDropDebug) {
  log::Capture capture;
  auto device = log::module("device");
  // Asking for a name again gives the same logger, so the level and pattern changes below act on
  // the shared one.
  EXPECT_EQ(log::module("device"), device);
  device->debug("not shown");
  device->trace("not shown");
  device->info("phone {} connected", "abc");
  log::module("signin")->warn("operation failed: {}", "no network");
  device->error("lost");
  // Turning a logger's level down does not get DEBUG past the threshold.
  device->set_level(spdlog::level::trace);
  device->debug("still not shown");
  // Nor can anyone switch the line to a pattern with colours.
  device->set_pattern("%^%l%$ %v");
  device->info("plain");

  const auto lines = capture.lines();
  const std::string t = R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z)";
  EXPECT_THAT(lines, ElementsAre(MatchesRegex(t + "  INFO device: phone abc connected"),
                                 MatchesRegex(t + "  WARN signin: operation failed: no network"),
                                 MatchesRegex(t + " ERROR device: lost"),
                                 MatchesRegex(t + "  INFO device: plain")));
}

TEST(Log, CaptureSeesOnlyLinesWhileItLives) {
  auto m = log::module("capture-test");
  m->info("before");
  // Declared outside the block so that the lines outlast the capture they were taken from.
  std::vector<std::string> lines;
  {
    log::Capture capture;
    m->info("during");
    lines = capture.lines();
  }
  m->info("after");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("capture-test: during"));
}

// Gives each test its own temporary folder and a freshly reset log. The reset matters for the size
// tests, which count bytes from the start of a run and would stop early on a count left by another
// test.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("zv-log-test-" + std::to_string(rd()));
    fs::create_directories(dir_);
    log::detail::reset_for_testing();
  }
  void TearDown() override {
    log::detail::reset_for_testing();
    fs::remove_all(dir_);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every line, each of which must end in a line break.
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each piece excludes its line break: "a\nb\n" gives "a" and "b" and leaves `start` at 4, the
    // text's size. Empty text gives no lines.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(start, text.size()) << "text after the last line break";
    return out;
  }
  // Standard error gets every line; silenced while this lives.
  struct QuietStderr {
    // Member initialisers run before the constructor's body, so this keeps the real standard error
    // before it is redirected.
    int saved = ::dup(STDERR_FILENO);
    QuietStderr() {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
    ~QuietStderr() {
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    }
  };
  // The message that makes a line of "bulk" exactly this long with its line
  // end: the prefix "2026-...Z  INFO bulk: " is 40 bytes.
  static std::string bulk_message(std::size_t line_bytes) {
    // For 1,000 bytes this gives 959 letters: 959 + 40 + 1. `line_bytes` must be at least 41, as
    // the subtraction is unsigned, and the 40 holds only for a four-letter module name.
    return std::string(line_bytes - 40 - 1, 'y');
  }
  static void write_bytes(const fs::path& p, std::size_t n) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(n, 'x');
  }
  fs::path dir_;
};

TEST_F(LogFileTest, RotatesOnlyAboveAMillionBytes) {
  for (std::size_t size : {std::size_t{1'000'000}, std::size_t{1'000'001}}) {
    const auto logs = dir_ / std::to_string(size) / "logs";
    fs::create_directories(logs);
    write_bytes(logs / "zovazizor.log", size);
    // Three bytes serve as a marker: the old log keeps this size unless a rotation replaces it.
    write_bytes(logs / "zovazizor.old.log", 3);
    log::init(logs);
    log::module("app")->info("started");
    log::detail::reset_for_testing();

    const std::string current = read(logs / "zovazizor.log");
    if (size == 1'000'000) {
      EXPECT_EQ(fs::file_size(logs / "zovazizor.old.log"), 3u);
      // The filler has no line break, so the new line runs straight on from it. The sum holds only
      // if exactly one line was added and its break is the file's last byte.
      EXPECT_EQ(current.size(), size + 1 + current.substr(size).find('\n'));
    } else {
      // The old log is replaced by the rotated one; the new log starts empty.
      EXPECT_EQ(fs::file_size(logs / "zovazizor.old.log"), size);
      EXPECT_THAT(lines_of(current), ElementsAre(MatchesRegex("[^ ]+  INFO app: started")));
    }
  }
}

TEST_F(LogFileTest, CreatesTheFolderAndAppendsWholeLines) {
  const auto logs = dir_ / "a" / "logs";
  log::init(logs);
  log::module("app")->info("one");
  log::module("app")->warn("two");
  // Read while the log is still open, so both lines must already have reached the file.
  const std::string text = read(logs / "zovazizor.log");
  EXPECT_THAT(lines_of(text), ElementsAre(MatchesRegex("[^ ]+  INFO app: one"),
                                          MatchesRegex("[^ ]+  WARN app: two")));
}

TEST_F(LogFileTest, StopsWritingTheFileAfterFiveMillionBytesInTheRun) {
  {
    const QuietStderr quiet;
    auto m = log::module("bulk");
    const std::string body = bulk_message(1000);
    // Lines logged before the file opens count too.
    for (int i = 0; i < 1000; ++i) m->info("{}", body);
    log::init(dir_);
    for (int i = 0; i < 4001; ++i) m->info("{}", body);
  }
  // Lines 1001..5000 started below the limit; line 5001 started at it.
  EXPECT_EQ(fs::file_size(dir_ / "zovazizor.log"), 4'000'000u);
}

TEST_F(LogFileTest, NoLineGoesPastTheFileBound) {
  {
    const QuietStderr quiet;
    auto m = log::module("bulk");
    // 4,999 lines of 1,000 bytes and one of 500 before the file opens leave
    // it 500 bytes.
    const std::string body = bulk_message(1000);
    for (int i = 0; i < 4999; ++i) m->info("{}", body);
    m->info("{}", bulk_message(500));
    log::init(dir_);
    std::string accents;
    while (accents.size() < 2000) accents += "é";
    m->info("{}", accents);
    m->info("after the bound");
  }
  const std::string text = read(dir_ / "zovazizor.log");
  // The cut line has 40 bytes of prefix and one of line break, leaving 459 for the message: 229
  // two-byte characters fit, 499 bytes in all.
  EXPECT_LE(text.size(), 500u);
  EXPECT_GE(text.size(), 498u);
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 1u);
  // The brackets make the plus repeat both bytes of é, even where the regex works byte by byte.
  // The match must reach the line's end, so no ellipsis follows this cut.
  EXPECT_THAT(lines[0], MatchesRegex("[^ ]+  INFO bulk: (é)+"));
}

}  // namespace
}  // namespace zovazizor
