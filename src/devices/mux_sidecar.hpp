// The supervisor's pieces on this computer: the sidecar as a child process,
// probes of the system multiplexer and of loopback ports, the port binder and
// the program's folder; and the supervisor thread's body built from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "device/usbmux.hpp"
#include "devices/mux_supervisor.hpp"

namespace zovazizor::devices {

// How long a stopped sidecar is waited for before it is left to be reaped
// later, so that a child stuck in the kernel cannot hold the route.
inline constexpr auto kSidecarStopWait = std::chrono::seconds(5);

// Starts the sidecar in its own process group, killed with this program.
// The kill on our death follows the thread that spawned the child, so call
// this from a thread that lives as long as the program (the supervisor's).
Result<std::unique_ptr<Sidecar>> launch_sidecar(const SidecarLaunch& launch);

// "netmuxd stopped (exit code 0x00000001)": the shell-style status (128 + N
// after signal N) as eight upper-case hexadecimal digits.
std::string sidecar_exit_text(int status);

// A connection within 300 ms, closed at once, nothing sent. Only loopback
// TCP addresses and UNIX sockets are probed; anything else is "not there".
bool probe_mux_address(const device::MuxAddress& address);
bool probe_loopback_port(std::uint16_t port);
// A listening socket could be bound on 127.0.0.1:port (and was closed).
bool loopback_port_free(std::uint16_t port);
// The folder of /proc/self/exe.
Result<std::filesystem::path> executable_folder();

// The pieces of this computer around the program's route. The system
// multiplexer is looked for at `system_mux` when given, else where
// device::default_mux_address() says at each pass (its socket may come and
// go with the system service).
SupervisorPieces system_supervisor_pieces(std::optional<device::MuxAddress> system_mux = {});

// The body of the "mux-supervisor" thread: a pass every 3 s until `stop` is
// requested, which also ends the pause between passes.
void run_mux_supervisor(std::filesystem::path data_folder, bool builtin_enabled,
                        SupervisorPieces pieces, std::stop_token stop);

// run_mux_supervisor over this computer's pieces.
void supervise_mux(std::filesystem::path data_folder, bool builtin_enabled, std::stop_token stop);

}  // namespace zovazizor::devices
