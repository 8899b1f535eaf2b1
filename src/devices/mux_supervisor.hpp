// The multiplexer supervisor: one pass of its loop, over injected pieces, so
// that every decision can be driven by a script in tests. Each pass prefers
// the system's multiplexer when it answers, else runs `netmuxd` (when one
// lies beside the program) on a free loopback port, and publishes the route.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "devices/records.hpp"

namespace zovazizor::devices {

inline constexpr std::uint16_t kSidecarFirstPort = 27115;
inline constexpr std::uint16_t kSidecarLastPort = 27124;
inline constexpr auto kSupervisorPause = std::chrono::seconds(3);
inline constexpr auto kSidecarRestartGap = std::chrono::seconds(10);
inline constexpr auto kSidecarPortWait = std::chrono::seconds(4);
inline constexpr auto kSidecarPortPoll = std::chrono::milliseconds(100);
inline constexpr const char* kSidecarName = "netmuxd";

// The one user sentence about the multiplexer, and whether the iPhone
// driver's named event is held; shared with the USB report.
class MuxSupervisorState {
 public:
  std::optional<std::string> sentence() const;
  // Stores the sentence for a failure text, or clears it for none.
  void set_problem(const std::optional<std::string>& failure);
  bool event_held() const { return event_held_.load(); }
  void hold_event() { event_held_.store(true); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> sentence_;
  std::atomic<bool> event_held_{false};
};

// The program's one supervisor state (the USB report and the current
// problem read it).
MuxSupervisorState& mux_supervisor_state();

// The sentence a failure text becomes.
std::string mux_problem_sentence(std::string_view failure);

// A started sidecar.
class Sidecar {
 public:
  virtual ~Sidecar() = default;
  // None while it runs; else the text of its end ("netmuxd stopped (exit
  // code 0x00000001)").
  virtual std::optional<std::string> exit_text() = 0;
  // Ends it and waits a bounded time for it; a child that does not end in
  // time is left to be reaped later.
  virtual void stop() = 0;
};

struct SidecarLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> environment;  // added to the program's own
  std::filesystem::path log_file;  // standard error, truncated at each start
};

struct SupervisorPieces {
  const Clock* clock = nullptr;
  // Connects to the multiplexer's address within 300 ms, sends nothing.
  std::function<bool()> probe_system_mux;
  std::function<bool(std::uint16_t port)> probe_port;
  // The system multiplexer is installed and its socket is absent (no phone
  // on the cable); empty: never.
  std::function<bool()> system_mux_waiting_for_cable;
  std::function<MuxRoute()> current_route;
  std::function<void(MuxRoute)> set_route;
  std::function<Result<std::filesystem::path>()> executable_folder;
  // True when a listening socket could be bound on 127.0.0.1:port (and was closed).
  std::function<bool(std::uint16_t port)> port_free;
  std::function<Result<std::unique_ptr<Sidecar>>(const SidecarLaunch&)> launch;
  // The iPhone driver's named event: an error when it cannot be held. Empty
  // where the system has no such event (Linux): then it is skipped quietly
  // and never held.
  std::function<Status()> hold_named_event;
  // Blocks the supervisor thread (the 100 ms polls of the port wait).
  std::function<void(Clock::Duration)> sleep;
  // The sidecar's ports, tried in ascending order (tests use ports of their own).
  std::uint16_t first_port = kSidecarFirstPort;
  std::uint16_t last_port = kSidecarLastPort;
};

class MuxSupervisor {
 public:
  MuxSupervisor(std::filesystem::path data_folder, bool builtin_enabled, SupervisorPieces pieces,
                MuxSupervisorState& state);
  // One pass, without the pause that follows it.
  void run_pass();

 private:
  void stop_sidecar();
  Result<std::pair<std::unique_ptr<Sidecar>, std::uint16_t>> start_attempt();

  std::filesystem::path data_folder_;
  bool builtin_enabled_;
  SupervisorPieces pieces_;
  MuxSupervisorState& state_;
  std::unique_ptr<Sidecar> sidecar_;
  std::uint16_t sidecar_port_ = 0;
  std::optional<Clock::SteadyTime> last_start_;
  std::uint32_t misses_ = 0;
  bool event_warned_ = false;
  bool missing_logged_ = false;
};

}  // namespace zovazizor::devices
