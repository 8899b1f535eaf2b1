// The check-up's reading of the one problem the window shows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "state/records.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::devices {

// The first of: the updater's problem, its renewal problem, a failed Apple
// ID sign-in, the multiplexer supervisor's sentence, an own app missing from
// a phone. Reads copies only; never asks a phone, Apple or the web service.
std::optional<state::Problem> current_problem(state::AppState& state);

// Asks for the phones' crash reports at the next pass, and wakes it.
void request_crash_reports(state::AppState& state);

// One pass of the check-up: the computer's probes, the phones' details and
// the Apple ID; true when it changed what the program reports. `worked`, when
// given, gets the udid of each phone whose read or refresh ran.
boost::asio::awaitable<bool> doctor_pass(state::AppState& state,
                                         std::vector<std::string>* worked = nullptr);

// The check-up task: a pass every 3 seconds or at once when nudged, raising
// the state's change signal after a pass that changed something. Never ends.
boost::asio::awaitable<void> run_doctor(std::shared_ptr<state::AppState> state);

}  // namespace zovazizor::devices
