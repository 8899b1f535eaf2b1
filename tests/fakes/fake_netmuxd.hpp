// The sidecar multiplexer as the supervisor meets it: a program that takes
// exactly one command line, "--host 127.0.0.1 --port N --disable-mdns
// --plist-storage DIR", insists on RUST_LOG=warn, and serves the multiplexer
// protocol with one phone on 127.0.0.1:N, keeping pair records as files in
// DIR, until it is killed.
#pragma once

#include <csignal>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace zovazizor::fakes {

struct NetmuxdSetup {
  std::uint16_t port = 0;
  std::filesystem::path plist_storage;
  // Test switches, from the environment (the command line has no room for
  // them): the exit code it ends with when told to end (by SIGUSR1); never
  // open the port.
  int exit_code = 0;
  bool never_listen = false;
};

// The signal that tells it to end, as a sidecar that stops by itself.
inline constexpr int kNetmuxdEndSignal = SIGUSR1;

// The environment names of the switches.
inline constexpr const char* kNetmuxdExitCode = "FAKE_NETMUXD_EXIT_CODE";
inline constexpr const char* kNetmuxdNeverListen = "FAKE_NETMUXD_NEVER_LISTEN";

// Reads the arguments (after the program name) and the environment through
// `getenv`; the text of the first thing wrong otherwise.
std::expected<NetmuxdSetup, std::string> parse_netmuxd_setup(
    std::span<const std::string> args, const std::function<const char*(const char*)>& getenv);

// The udid of the one phone it serves.
inline constexpr const char* kNetmuxdPhoneUdid = "00008101-000A1B2C3D4E5F60";

}  // namespace zovazizor::fakes
