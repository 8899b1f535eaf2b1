/*
 * Polls whether the window needs its web view: each pass reads job, sign-in and window state,
 * picks a step from them and applies it to the shell, carrying only the start of the idle stretch
 * over to the next pass.
 */
#include "app/web_view.hpp"

#include <algorithm>

#include "state/sign_in_status.hpp"

namespace zovazizor::app {

bool page_has_work(state::AppState& state) {
  const bool job_runs = state.jobs.with([](const auto& jobs) {
    return std::any_of(jobs.begin(), jobs.end(), [](const auto& entry) {
      const auto s = entry.second.state;
      // Any state but these two counts as running; an empty job list counts as no work.
      return s != state::JobState::done && s != state::JobState::failed;
    });
  });
  if (job_runs) return true;
  const std::string sign_in = state.sign_in.with([](const auto& s) { return s.state; });
  // A sign-in waiting for its code is not over either.
  return sign_in == state::sign_in_word::kSigningIn || sign_in == state::sign_in_word::kNeedsCode;
}

ViewLook look_at_view(bool has_view, bool visible, bool busy, MonoTime now,
                      std::optional<MonoTime> idle_since) {
  // Visibility plays no part here: without a view, only work leads to Create.
  if (!has_view) return {busy ? ViewStep::Create : ViewStep::Keep, std::nullopt};
  // Forgets the idle stretch, so the next one runs its full length.
  if (visible || busy) return {ViewStep::Keep, std::nullopt};
  if (!idle_since) return {ViewStep::Keep, now};
  // Idle since minute 0: kept at minute 10, released at the first look from minute 11 on.
  if (now - *idle_since >= kWebViewIdleRelease) return {ViewStep::Release, std::nullopt};
  return {ViewStep::Keep, idle_since};
}

asio::awaitable<void> keep_web_view(platform::WindowShell& shell,
                                    std::shared_ptr<state::AppState> state) {
  std::optional<MonoTime> idle_since;
  for (;;) {
    const bool busy = page_has_work(*state);
    const auto look = look_at_view(shell.has_web_view(), shell.main_window_visible(), busy,
                                   state->clock.steady_now(), idle_since);
    idle_since = look.idle_since;
    if (look.step == ViewStep::Create) shell.create_web_view();
    if (look.step == ViewStep::Release) shell.release_web_view();
    co_await state->clock.sleep_for(kWebViewCheckEvery);
  }
}

}  // namespace zovazizor::app
