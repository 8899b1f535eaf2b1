#include "app/support_install.hpp"

#include <array>
#include <filesystem>

#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "device/usbmux.hpp"
#include "platform/child_process.hpp"

namespace zovazizor::app {

namespace {

auto support_install_log() {
  return log::module("app");
}

constexpr std::size_t kChunk = 1024;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_white(std::string_view s) {
  // Unicode white space beyond ASCII that a terminal-minded installer might
  // print: no-break space and the general-punctuation spaces are rare enough
  // that the ASCII set and U+00A0 cover what is seen.
  while (true) {
    if (!s.empty() && is_blank(s.front())) {
      s.remove_prefix(1);
    } else if (s.starts_with("\xC2\xA0")) {
      s.remove_prefix(2);
    } else {
      break;
    }
  }
  while (true) {
    if (!s.empty() && is_blank(s.back())) {
      s.remove_suffix(1);
    } else if (s.ends_with("\xC2\xA0")) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

// "-\|/ █▒": the characters of the installer's spinner and progress bar.
bool only_spinner(std::string_view line) {
  static constexpr std::string_view kFull = "\xE2\x96\x88";
  static constexpr std::string_view kMedium = "\xE2\x96\x92";
  while (!line.empty()) {
    const char c = line.front();
    if (c == '-' || c == '\\' || c == '|' || c == '/' || c == ' ') {
      line.remove_prefix(1);
    } else if (line.starts_with(kFull) || line.starts_with(kMedium)) {
      line.remove_prefix(3);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> support_install_args() {
  return {"install", "-y", "usbmuxd"};
}

state::SupportInstall support_install_running(std::string_view text) {
  return {.state = "running", .message = std::string(text)};
}

void set_support_install(state::AppState& state, state::SupportInstall record) {
  state.support_install.set(std::move(record));
}

bool support_installed_exit(int code, bool daemon_present) {
  return code == 0 || (code == 5 && daemon_present);
}

bool support_daemon_present() {
  return device::system_mux_installed();
}

std::optional<std::string> SupportOutput::handle_line(std::string_view raw) {
  const std::string_view line = trim_white(raw);
  if (!only_spinner(line)) support_install_log()->info("pkcon: {}", line);
  std::string lower(line);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  std::string_view chosen;
  if (lower.find("downloading") != std::string::npos) {
    chosen = kSupportDownloading;
  } else if (lower.find("verif") != std::string::npos ||
             lower.find("starting package install") != std::string::npos ||
             lower.find("installing") != std::string::npos) {
    chosen = kSupportInstalling;
  }
  if (chosen.empty() || chosen == current_) return std::nullopt;
  current_ = std::string(chosen);
  return current_;
}

std::vector<std::string> SupportOutput::feed(std::string_view chunk) {
  buffer_ += text::replace_invalid_utf8(chunk);
  std::vector<std::string> messages;
  while (true) {
    const auto end = buffer_.find_first_of("\r\n");
    if (end == std::string::npos) break;
    const std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    if (auto m = handle_line(line)) messages.push_back(std::move(*m));
  }
  return messages;
}

void install_iphone_support(state::AppState& state, std::stop_token stop) {
  // Looked up on PATH only: never a "pkcon" from the folder we run in.
  auto program = platform::find_on_path(kSupportInstaller);
  Result<platform::ChildProcess> child =
      program ? platform::spawn_process(
                    *program, support_install_args(),
                    {.die_with_parent = false, .runs_on_alone = true, .capture_stdout = true})
              : fail_msg("pkcon was not found on the system path");
  if (!child) {
    support_install_log()->warn("pkcon did not start: {}", child.error().one_line());
    set_support_install(state, {.state = "failed", .message = std::string(kSupportCannotStart)});
    return;
  }
  std::string current = state.support_install.get().message;
  if (current.empty()) current = std::string(kSupportAsking);
  SupportOutput output(std::move(current));
  std::array<char, kChunk> buffer{};
  while (true) {
    auto n = child->read(buffer, stop);
    if (!n || *n == 0) break;
    for (auto& message : output.feed(std::string_view(buffer.data(), *n))) {
      set_support_install(state, support_install_running(message));
    }
  }
  if (stop.stop_requested()) {
    // Quit: the installer may wait for ever (on an authorisation prompt
    // nobody answers), and quit must not. It is neither stopped nor waited
    // for: started in a session of its own with SIGPIPE ignored, it goes on
    // to its own end (what it writes from here on fails quietly, the pipe
    // being closed), and is reaped then, by a thread of the child layer, or
    // by the system once this program has ended. How it ended is not known
    // here; the record lives in memory only.
    support_install_log()->info("pkcon still runs at quit; it is left to end on its own");
    child->let_run_on();
    return;
  }
  child->close_output();
  // No code when a signal ended it (or the wait itself failed).
  auto status = child->wait();
  const std::optional<int> code = status ? *status : std::nullopt;
  if (code) {
    support_install_log()->info("pkcon finished with Some({})", *code);
  } else {
    support_install_log()->info("pkcon finished with None");
  }
  if (code && support_installed_exit(*code, support_daemon_present())) {
    set_support_install(state, {.state = "done", .message = std::string(kSupportDone)});
  } else {
    set_support_install(state, {.state = "failed", .message = std::string(kSupportFailed)});
  }
}

}  // namespace zovazizor::app
