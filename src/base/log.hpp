// Logging. Every record is one line:
//   2026-12-13T19:06:42.123456Z  INFO module: message name=value
// UTC time with microseconds, the level right-aligned in five characters, the
// module, ": ", the message. Threshold INFO; never colour codes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace zovazizor::log {

// The longest line, in bytes (see format_line).
inline constexpr std::size_t kLineBytes = 16 * 1024;

// Text from outside (a phone's or Apple's message, a name in a web reply)
// quoted in a log line or an error report is cut to this many characters.
inline constexpr std::size_t kOutsideTextChars = 300;

// The first kOutsideTextChars characters of the text.
std::string_view cut(std::string_view text);

// The logger of one module, created on first use, writing to the common
// sinks (stderr, plus the log file once init() ran, plus live Captures).
std::shared_ptr<spdlog::logger> module(std::string_view name);

// Adds the log file "zovazizor.log" in logs_dir (created if missing). A file
// larger than 1,000,000 bytes is first moved to "zovazizor.old.log"; after
// 5,000,000 bytes have been logged in this run (lines before init count
// too) the file gets no more lines; the line that reaches the bound is cut
// to end there. nullopt: stderr only. Call once, early.
void init(std::optional<std::filesystem::path> logs_dir);

// The line for one record, without the line end. Control characters in the
// module or message (a line break in a phone's name, say) are written as
// escapes (\n, \r, \xNN) so that a record never spans or forges lines. A
// line is at most kLineBytes bytes: a longer one keeps its first whole
// characters and ends in "…".
std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view module, std::string_view message);

namespace detail {
struct CaptureBuffer;
}

// For tests: records every formatted line (without the line end) of every
// module at or above the threshold while it lives.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;

 private:
  std::shared_ptr<detail::CaptureBuffer> impl_;
};

namespace detail {
// For tests of the log file: closes it and sets the count of bytes logged in
// this run back to zero.
void reset_for_testing();
}  // namespace detail

}  // namespace zovazizor::log
