#include "devices/hooks.hpp"

#include "devices/devices.hpp"
#include "devices/devmode.hpp"
#include "devices/mux.hpp"
#include "devices/session.hpp"
#include "devices/usb_report.hpp"
#include "state/app_state.hpp"

namespace zovazizor::devices {

void install_state_hooks(state::AppState& state) {
  // The copies of the Wi-Fi phones' pair records sit beside a sidecar's own
  // records, in the same form.
  set_pair_record_folder(state.data_dir / "lockdown");
  state.hooks.with([&state](state::StateHooks& h) {
    h.mux_route_pending = [] { return mux_route_pending(); };
    h.refresh_devices = [](state::AppState& s) { return refresh_devices(s); };
    h.collect_restarting_devices = [](state::AppState& s) {
      return devices::collect_restarting_devices(s);
    };
    h.detect_usb = [clock = &state.clock] { return detect_usb(*clock); };
  });
}

}  // namespace zovazizor::devices
