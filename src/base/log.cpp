#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "base/task_end.hpp"
#include "base/time.hpp"
#include "base/unicode_text.hpp"

namespace zovazizor::log {

namespace {

constexpr std::uint64_t kFileByteLimit = 5'000'000;
constexpr std::uintmax_t kRotateAbove = 1'000'000;
constexpr auto kThreshold = spdlog::level::info;

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

constexpr std::string_view kCutMark = "…";

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// The length of the longest start of text, at most max bytes, that does not
// end inside a character.
std::size_t whole_chars_within(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t end = max;
  for (int back = 0; back < 3 && end > 0 && is_continuation(text[end]); ++back) --end;
  return is_continuation(text[end]) ? max : end;
}

// Appends text with its control characters escaped, stopping once out holds
// limit bytes (a 32 MiB message of control bytes would escape to 128 MiB).
// False when the text did not fit.
bool append_escaped(std::string& out, std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    if (out.size() >= limit) return false;
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0f]);
    } else {
      out.push_back(c);
    }
  }
  return out.size() <= limit;
}

// Writes all of data to fd; failures are ignored (a lost log line is not an
// error anyone can act on).
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct detail::CaptureBuffer {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

// Where every line goes. Created once and never destroyed, so that lines
// logged by threads still running at exit find it intact.
struct Hub {
  std::mutex stderr_mutex;
  std::atomic<std::uint64_t> bytes{0};
  std::mutex file_mutex;
  int file_fd = -1;
  std::mutex capture_mutex;
  std::vector<detail::CaptureBuffer*> captures;

  void write_line(std::string line) {
    {
      std::lock_guard lock(capture_mutex);
      for (auto* c : captures) {
        std::lock_guard cl(c->mutex);
        c->lines.push_back(line);
      }
    }
    line.push_back('\n');
    {
      std::lock_guard lock(stderr_mutex);
      write_all(STDERR_FILENO, line);
    }
    // The budget counts every line of the run, also those logged before the
    // file was opened. Each line owns its own range of it, so a line that
    // reaches the bound is cut to end there whatever runs beside it.
    const auto before = bytes.fetch_add(line.size());
    if (before >= kFileByteLimit) return;
    if (const auto room = kFileByteLimit - before; line.size() > room) {
      line.resize(whole_chars_within(line, room - 1));
      line.push_back('\n');
    }
    std::lock_guard lock(file_mutex);
    if (file_fd >= 0) write_all(file_fd, line);
  }
};

Hub& hub() {
  static Hub* h = new Hub;
  return *h;
}

class LineSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    if (msg.level < kThreshold || msg.level == spdlog::level::off) return;
    hub().write_line(format_line(msg.time, msg.level,
                                 std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                 std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush() override {}
  // The line format is fixed; nobody may switch it to a pattern with colours.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  std::shared_ptr<spdlog::logger> make(std::string name) {
    auto logger = std::make_shared<spdlog::logger>(std::move(name), sink);
    logger->set_level(kThreshold);
    return logger;
  }

  Registry() {
    sink->set_level(kThreshold);
    // Records logged through spdlog's default logger get the same line.
    spdlog::set_default_logger(make("zovazizor"));
  }
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view module, std::string_view message) {
  const std::size_t limit = kLineBytes - kCutMark.size();
  std::string line = format_time_micros(time);
  line.push_back(' ');
  line += level_text(level);
  line.push_back(' ');
  bool whole = append_escaped(line, module, limit);
  if (whole) {
    line += ": ";
    whole = append_escaped(line, message, limit);
  }
  if (!whole) {
    line.resize(whole_chars_within(line, limit));
    line += kCutMark;
  }
  return line;
}

std::string_view cut(std::string_view text) {
  return text::first_chars(text, kOutsideTextChars);
}

std::shared_ptr<spdlog::logger> module(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  auto logger = r.make(std::string(name));
  r.loggers.emplace(std::string(name), logger);
  return logger;
}

void init(std::optional<std::filesystem::path> logs_dir) {
  registry();
  if (!logs_dir) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(*logs_dir, ec);
  if (ec) return;
  const auto path = *logs_dir / "zovazizor.log";
  const auto size = fs::file_size(path, ec);
  if (!ec && size > kRotateAbove) {
    fs::rename(path, *logs_dir / "zovazizor.old.log", ec);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  auto& h = hub();
  std::lock_guard lock(h.file_mutex);
  if (h.file_fd >= 0) ::close(h.file_fd);
  h.file_fd = fd;
}

Capture::Capture() : impl_(std::make_shared<detail::CaptureBuffer>()) {
  registry();
  auto& h = hub();
  std::lock_guard lock(h.capture_mutex);
  h.captures.push_back(impl_.get());
}

Capture::~Capture() {
  auto& h = hub();
  std::lock_guard lock(h.capture_mutex);
  std::erase(h.captures, impl_.get());
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

namespace detail {

void reset_for_testing() {
  auto& h = hub();
  std::lock_guard lock(h.file_mutex);
  if (h.file_fd >= 0) ::close(h.file_fd);
  h.file_fd = -1;
  h.bytes = 0;
}

}  // namespace detail

}  // namespace zovazizor::log

namespace zovazizor {

void LogTaskEnd::operator()(std::exception_ptr e) const noexcept {
  if (!e) return;
  try {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    log::module(module)->error("the {} task ended with an exception: {}", name, what);
  } catch (...) {
  }
}

}  // namespace zovazizor
