// Waking the check-up task: at most one wake per 45 seconds.
#pragma once

#include <chrono>

#include "state/app_state.hpp"

namespace zovazizor::devices {

inline constexpr std::chrono::seconds kNudgeSpacing{45};

// Keeps the check-up active for 45 seconds from now, and wakes it when it
// was idle (nothing stored yet, or the stored time has passed): calls closer
// together than 45 seconds wake it once.
inline void nudge_doctor(state::AppState& state) {
  const MonoTime now = state.clock.steady_now();
  const bool due = state.checkup.active_until.with([&](std::optional<MonoTime>& until) {
    const bool d = !until || *until <= now;
    until = now + kNudgeSpacing;
    return d;
  });
  if (due) state.checkup.nudge.raise();
}

}  // namespace zovazizor::devices
