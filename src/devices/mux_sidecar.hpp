// The supervisor's pieces on this computer: the sidecar as a child process,
// probes of the system multiplexer and of loopback ports, the port binder and
// the program's folder.
#pragma once

#include <filesystem>
#include <memory>

#include "device/usbmux.hpp"
#include "devices/mux_supervisor.hpp"

namespace zovazizor::devices {

// How long a stopped sidecar is waited for before it is left to be reaped
// by a later pass, so that a child stuck in the kernel cannot hold the route.
inline constexpr auto kSidecarStopWait = std::chrono::seconds(5);

// Starts the sidecar in its own process group, killed with this program
// (PR_SET_PDEATHSIG follows the spawning thread: call from the supervisor's).
Result<std::unique_ptr<Sidecar>> launch_sidecar(const SidecarLaunch& launch);

// A connection within 300 ms, closed at once, nothing sent.
bool probe_mux_address(const device::MuxAddress& address);
bool probe_loopback_port(std::uint16_t port);
// A listening socket could be bound on 127.0.0.1:port (and was closed).
bool loopback_port_free(std::uint16_t port);
// The folder of /proc/self/exe.
Result<std::filesystem::path> executable_folder();

// The process-wide sentence and event flag the USB report reads.
MuxSupervisorState& mux_supervisor_state();

// The pieces of this computer, around the route of the shared state.
SupervisorPieces system_supervisor_pieces(device::MuxAddress system_mux,
                                          std::function<MuxRoute()> current_route,
                                          std::function<void(MuxRoute)> set_route);

// The body of the "mux-supervisor" thread: a pass every 3 s, for ever.
[[noreturn]] void run_mux_supervisor(std::filesystem::path data_folder, bool builtin_enabled,
                                     SupervisorPieces pieces);

}  // namespace zovazizor::devices
