// Logging. Every record is one line:
//   2026-12-13T19:06:42.123456Z  INFO module: message name=value
// UTC time with microseconds, the level right-aligned in five characters, the
// module, ": ", the message. Threshold INFO; never colour codes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace zovazizor::log {

// The logger of one module, created on first use, writing to the common
// sinks (stderr, plus the log file once init() ran, plus live Captures).
std::shared_ptr<spdlog::logger> module(std::string_view name);

// Adds the log file "zovazizor.log" in logs_dir (created if missing). A file
// larger than 1,000,000 bytes is first moved to "zovazizor.old.log"; after
// 5,000,000 bytes written in this run the file gets no more lines. nullopt:
// stderr only. Call once, early.
void init(std::optional<std::filesystem::path> logs_dir);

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
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zovazizor::log
