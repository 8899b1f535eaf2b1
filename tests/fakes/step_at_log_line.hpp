// The moment a task reaches one of its log calls: a step run on the thread
// that logs a module's n-th line of one kind, before that thread goes on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "base/log.hpp"

namespace zovazizor::testing {

// Counts the lines of `module` whose message starts with `start`.
class StepAtLogLine {
 public:
  StepAtLogLine(std::string_view module, std::string start)
      : logger_(log::module(module)), sink_(std::make_shared<Sink>(std::move(start))) {
    logger_->sinks().push_back(sink_);
  }
  ~StepAtLogLine() {
    std::erase_if(logger_->sinks(), [&](const auto& s) { return s == sink_; });
  }
  StepAtLogLine(const StepAtLogLine&) = delete;
  StepAtLogLine& operator=(const StepAtLogLine&) = delete;

  // Runs `step` at the n-th such line, counted from the start.
  void at(int n, std::function<void()> step) {
    std::lock_guard lock(sink_->mutex);
    sink_->at = n;
    sink_->step = std::move(step);
  }
  int count() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->count;
  }

 private:
  struct Sink final : spdlog::sinks::sink {
    explicit Sink(std::string s) : start(std::move(s)) {}
    void log(const spdlog::details::log_msg& msg) override {
      if (!std::string_view(msg.payload.data(), msg.payload.size()).starts_with(start)) return;
      std::function<void()> now;
      {
        std::lock_guard lock(mutex);
        if (++count == at) now = std::move(step);
      }
      if (now) now();
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    const std::string start;
    std::mutex mutex;
    int count = 0;
    int at = 0;
    std::function<void()> step;
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace zovazizor::testing
