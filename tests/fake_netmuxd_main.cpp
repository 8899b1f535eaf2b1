// fake-netmuxd: the sidecar multiplexer, simulated for the supervisor's
// tests. Takes exactly the command line the supervisor gives its sidecar
//
//   fake-netmuxd --host 127.0.0.1 --port N --disable-mdns --plist-storage DIR
//
// with RUST_LOG=warn in the environment (anything else: a line on standard
// error and exit status 2), then serves the multiplexer protocol on
// 127.0.0.1:N with one phone (lockdown behind it), pair records kept as
// files in DIR, until SIGTERM/SIGINT/SIGKILL. Standard input is never read.
// Its first line on standard error names its port and process id.
//
// SIGUSR1 tells it to end by itself, as a sidecar that fails: with status
// FAKE_NETMUXD_EXIT_CODE (0 when unset), a warning line on standard error
// first. FAKE_NETMUXD_NEVER_LISTEN=1 never opens the port.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "fakes/fake_mux.hpp"
#include "fakes/fake_netmuxd.hpp"
#include "fakes/fake_phone.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_told_to_end = 0;
void on_signal(int) {
  g_stop = 1;
}
void on_end_signal(int) {
  g_told_to_end = 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zovazizor::fakes;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto setup = parse_netmuxd_setup(args, [](const char* name) { return std::getenv(name); });
  if (!setup) {
    std::cerr << "fake-netmuxd: " << setup.error() << std::endl;
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(kNetmuxdEndSignal, on_end_signal);

  std::unique_ptr<FakeMux> mux;
  std::unique_ptr<FakePhone> phone;
  if (!setup->never_listen) {
    try {
      mux = std::make_unique<FakeMux>(
          FakeMux::Options{.tcp_port = setup->port, .pair_record_dir = setup->plist_storage});
    } catch (const std::exception& e) {
      std::cerr << "fake-netmuxd: cannot listen on 127.0.0.1:" << setup->port << ": " << e.what()
                << std::endl;
      return 1;
    }
    mux->add_phone({.udid = kNetmuxdPhoneUdid, .device_id = 1});
    phone = std::make_unique<FakePhone>(*mux, kNetmuxdPhoneUdid);
  }
  // Tests find the process through this line of the log.
  std::cerr << "fake-netmuxd: " << (mux ? "serving" : "not listening on")
            << " 127.0.0.1:" << setup->port << " (pid " << ::getpid() << ")" << std::endl;

  while (!g_stop) {
    if (g_told_to_end) {
      std::cerr << "fake-netmuxd: exiting with status " << setup->exit_code << std::endl;
      // The multiplexer goes first: its thread runs the phone's handlers.
      mux.reset();
      phone.reset();
      return setup->exit_code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  mux.reset();
  phone.reset();
  return 0;
}
