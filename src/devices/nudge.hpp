// Waking the check-up task: at most one wake per 45 seconds.
#pragma once

#include <chrono>

#include "state/app_state.hpp"

namespace zovazizor::devices {

inline constexpr std::chrono::seconds kNudgeSpacing{45};

// Due when no time is stored or the stored time has passed; every call
// stores now plus 45 seconds, due or not, so a stream of nudges keeps
// pushing the next one out.
inline void nudge_doctor(state::AppState& state) {
  const MonoTime now = state.clock.steady_now();
  const bool due = state.checkup.next_nudge.with([&](std::optional<MonoTime>& next) {
    const bool d = !next || *next <= now;
    next = now + kNudgeSpacing;
    return d;
  });
  if (due) state.checkup.nudge.raise();
}

}  // namespace zovazizor::devices
