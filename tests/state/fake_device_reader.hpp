// A scripted device reader for the phone-list cache: each read takes the next
// step of the script (a list, a failure, a read held until released, or a
// read that never ends) and counts itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/async.hpp"
#include "state/app_state.hpp"

namespace zovazizor::state::test_support {

inline devices::ConnectedDevice phone(std::string udid, std::string name = "iPhone",
                                      bool trusted = true) {
  devices::ConnectedDevice d;
  d.udid = std::move(udid);
  d.name = std::move(name);
  d.iosVersion = "17.4";
  d.productType = "iPhone15,2";
  d.connection = "usb";
  d.trust = trusted ? "yes" : "no";
  d.developerModeState = "on";
  d.trusted = trusted;
  d.developerModeRequired = true;
  d.developerModeEnabled = true;
  d.developerMode = true;
  return d;
}

class FakeDeviceReader {
 public:
  using Devices = std::vector<devices::ConnectedDevice>;
  struct Fail {
    std::string text;
  };
  // Answers with `devices` once release() is called.
  struct Held {
    Devices devices;
  };
  struct Never {};
  using Step = std::variant<Devices, Fail, Held, Never>;

  FakeDeviceReader(AppState& state, Clock& clock)
      : shared_(std::make_shared<Shared>(state.executor, clock)) {
    state.hooks.with(
        [&](StateHooks& h) { h.refresh_devices = [s = shared_](AppState&) { return read(s); }; });
  }

  void then(Step step) { shared_->script.push_back(std::move(step)); }
  void release() { shared_->release.raise(); }
  int reads() const { return shared_->reads; }
  // Reads that were cancelled by the caller's time bound.
  int cancelled() const { return shared_->cancelled; }

 private:
  struct Shared {
    Shared(asio::any_io_executor ex, Clock& c) : release(std::move(ex)), clock(c) {}
    std::deque<Step> script;
    Signal release;
    Clock& clock;
    int reads = 0;
    int cancelled = 0;
  };

  static asio::awaitable<Result<Devices>> read(std::shared_ptr<Shared> s) {
    ++s->reads;
    if (s->script.empty()) co_return fail_msg("fake reader: script ran out");
    Step step = std::move(s->script.front());
    s->script.pop_front();
    if (auto* d = std::get_if<Devices>(&step)) co_return *d;
    if (auto* f = std::get_if<Fail>(&step)) co_return fail_msg(f->text);
    try {
      if (auto* h = std::get_if<Held>(&step)) {
        co_await s->release.wait();
        co_return h->devices;
      }
      co_await s->clock.sleep_for(std::chrono::hours(24 * 365));
    } catch (...) {
      ++s->cancelled;
      throw;
    }
    co_return fail_msg("fake reader: a read that never ends ended");
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace zovazizor::state::test_support
