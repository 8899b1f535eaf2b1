// A WindowShell that records what the program asks of it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_shell.hpp"

namespace zovazizor::testing {

class MemoryAutostart final : public platform::Autostart {
 public:
  std::optional<bool> enabled = false;  // none: the state cannot be read
  bool fail_changes = false;
  std::vector<std::string> calls;

  Result<bool> is_enabled() override {
    if (!enabled) return fail_msg("cannot read");
    return *enabled;
  }
  // The attempt is logged before the refusal, and a refused change leaves `enabled` as it was.
  Status enable() override {
    calls.push_back("enable");
    if (fail_changes) return fail_msg("refused");
    enabled = true;
    return {};
  }
  Status disable() override {
    calls.push_back("disable");
    if (fail_changes) return fail_msg("refused");
    enabled = false;
    return {};
  }
};

class FakeShell final : public platform::WindowShell {
 public:
  bool window = true;
  bool tray_fails = false;
  bool scheme_fails = false;
  bool notify_fails = false;
  MemoryAutostart autostart_;
  std::optional<platform::TraySpec> tray;

  // Returns a copy made under the lock, so the caller's list does not change as more events
  // arrive.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }

  std::atomic<bool> visible{false};
  // Addresses the opener refuses.
  std::vector<std::string> unopenable;

  bool has_main_window() override { return window; }
  // Only records: `visible` stays as the test set it, here and in hide_main_window.
  void show_main_window() override { record("show"); }
  void hide_main_window() override { record("hide"); }
  bool main_window_visible() override { return visible; }
  std::atomic<bool> web_view{false};
  bool has_web_view() override { return web_view; }
  void create_web_view() override {
    record("create view");
    web_view = true;
  }
  void release_web_view() override {
    record("release view");
    // A visible window keeps its web view, so the event alone does not prove the view is gone.
    if (!visible) web_view = false;
  }
  void allow_automation() override { record("allow automation"); }
  void open_uri(std::string uri, std::function<void(Status)> done) override {
    record("open " + uri);
    for (const auto& u : unopenable) {
      // Returning here keeps `done` to a single call; either way it runs before open_uri returns.
      if (u == uri) return done(fail_msg("no handler"));
    }
    done({});
  }
  Status build_tray(const platform::TraySpec& spec) override {
    record("tray");
    if (tray_fails) return fail_msg("no tray here");
    // Reached only on success, so after a failure `tray` keeps its earlier value.
    tray = spec;
    return {};
  }
  void set_tray_tooltip(std::string_view text) override { record("tooltip " + std::string(text)); }
  Status show_notification(std::string_view title, std::string_view body) override {
    // Locks directly instead of using record(), which would write to the event list.
    std::lock_guard lock(mutex_);
    notifications_.push_back(std::string(title) + ": " + std::string(body));
    if (notify_fails) return fail_msg("no notification service");
    return {};
  }
  platform::Autostart& autostart() override { return autostart_; }
  Status register_url_scheme(std::string_view scheme) override {
    record("scheme " + std::string(scheme));
    if (scheme_fails) return fail_msg("read-only");
    return {};
  }
  void listen_deep_links(std::function<void(std::vector<std::string>)> listener) override {
    record("listen");
    listeners_.push_back(std::move(listener));
  }
  void emit_deep_links(std::vector<std::string> urls) override {
    std::string e = "deep-link";
    for (auto& u : urls) e += " " + u;
    record(e);
    // Runs after record() has released the mutex, so a listener may call back into the shell. For
    // "a" and "b" the event reads "deep-link a b".
    for (auto& l : listeners_) l(urls);
  }
  void request_exit(int code) override { record("exit " + std::to_string(code)); }

 private:
  void record(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> notifications_;
  std::vector<std::function<void(std::vector<std::string>)>> listeners_;
};

}  // namespace zovazizor::testing
