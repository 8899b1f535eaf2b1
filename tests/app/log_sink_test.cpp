/*
 * Exercises the logger in three ways: eight threads writing to a real file, GLib messages routed
 * into the same output, and lines written with NO_COLOR set. The file case reads its log back from
 * a temporary folder, while the other two read lines from a log::Capture. The logger is shared by
 * the whole process, so the file case resets it before and after its run.
 */
#include <glib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/gtk_shell.hpp"

namespace zovazizor {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(LogSink, ConcurrentWritersNeverInterleaveWithinTheFile) {
  log::detail::reset_for_testing();
  testing::TempDir dir;
  log::init(dir.path());
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto m = log::module("writer" + std::to_string(t));
      // Writer t repeats its own letter 40 + t times, so writer 2 ends with 42 times 'c'. Text
      // mixed in from another writer would break that run.
      for (int i = 0; i < kLines; ++i) m->info("line {} {}", i, std::string(40 + t, 'a' + t));
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = lines_of(testing::slurp(dir / "zovazizor.log"));
  log::detail::reset_for_testing();

  ASSERT_EQ(lines.size(), std::size_t(kThreads * kLines));
  // The shape takes one digit after "writer", so with more than ten threads the lines of writer10
  // and up would not match.
  const std::regex shape(
      R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z  INFO writer([0-9]): line ([0-9]+) ([a-z]+))");
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
    const int t = std::stoi(m[1]);
    // Each writer's lines arrive whole and in its own order.
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
    EXPECT_EQ(m[3].str(), std::string(40 + t, 'a' + t));
  }
}

TEST(LogSink, GLibRecordsGoToTheSameLinesAtTheSameThreshold) {
  platform::route_glib_log();
  log::Capture capture;
  g_log("Gtk", G_LOG_LEVEL_WARNING, "widget %s", "lost");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "page loaded");
  g_log("GLib-GIO", G_LOG_LEVEL_INFO, "bus ready");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "not shown");
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "assertion failed");
  std::vector<std::string> tails;
  // Cutting at the first space drops the timestamp but keeps that space. Levels are padded to five
  // letters, hence two spaces before WARN and one before ERROR.
  for (const auto& l : capture.lines()) tails.push_back(l.substr(l.find(' ')));
  EXPECT_THAT(tails, ElementsAre("  WARN Gtk: widget lost", "  INFO WebKit: page loaded",
                                 "  INFO GLib-GIO: bus ready", " ERROR Gtk: assertion failed"));
}

TEST(LogSink, NoColorChangesNothingAndNoLineCarriesColourCodes) {
  for (const char* value : {"1", ""}) {
    setenv("NO_COLOR", value, 1);
    log::Capture capture;
    log::module("app")->warn("warned");
    log::module("app")->error("failed");
    for (const auto& l : capture.lines()) EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    // Without this count, the loop above would also pass on an empty capture.
    ASSERT_EQ(capture.lines().size(), 2u);
  }
  unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace zovazizor
