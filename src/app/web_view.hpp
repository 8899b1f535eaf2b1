// When the window's web view exists. WebKit's web and network processes
// cost far more memory than the rest of the program, and a tray program
// spends most of its life with the window hidden; so the view is made only
// when the window is shown or the page has work to report on (an install or
// a sign-in, whose progress the page turns into the tray line), and let go
// once the window has stayed hidden with nothing running for a while.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/async.hpp"
#include "base/time_types.hpp"
#include "platform/window_shell.hpp"
#include "state/app_state.hpp"

namespace zovazizor::app {

// How long the hidden window keeps its view with nothing running. Longer
// than the page remembers a finished job as recent (10 minutes), so that a
// result the user already dismissed is never shown again by a new page.
inline constexpr std::chrono::minutes kWebViewIdleRelease{11};
// How often the keeper looks at the state.
inline constexpr std::chrono::seconds kWebViewCheckEvery{2};

// True while an install job runs or a sign-in is under way.
bool page_has_work(state::AppState& state);

enum class ViewStep : std::uint8_t { Keep, Create, Release };

// One look of the keeper: what to do with the view, and when the hidden,
// idle stretch began (none while the window is shown, work runs or no view
// exists).
struct ViewLook {
  ViewStep step = ViewStep::Keep;
  std::optional<MonoTime> idle_since;
};
ViewLook look_at_view(bool has_view, bool visible, bool busy, MonoTime now,
                      std::optional<MonoTime> idle_since);

// Runs the keeper on the state's clock until the runtime stops; the shell
// must outlive the runtime.
asio::awaitable<void> keep_web_view(platform::WindowShell& shell,
                                    std::shared_ptr<state::AppState> state);

}  // namespace zovazizor::app
