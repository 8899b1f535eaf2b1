// What the iPhone connection subsystem plugs into the shared state's hooks.
#pragma once

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::devices {

// Fills the state's hooks for the phone list (the route's pending phase, the
// refresh), the restarting phones and the USB report; the Wi-Fi phones' pair
// records are kept in the state's data folder.
void install_state_hooks(state::AppState& state);

}  // namespace zovazizor::devices
