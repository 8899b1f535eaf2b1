// Simulated phones behind a simulated multiplexer, with the shared state
// over a fresh data folder and a manual clock, for the phone-list tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.hpp"
#include "device/pairing_file.hpp"
#include "device/usbmux.hpp"
#include "devices/devices.hpp"
#include "devices/hooks.hpp"
#include "devices/mux.hpp"
#include "devices/usb_report.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_amfi.hpp"
#include "fakes/fake_install_proxy.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "fakes/held_secret_store.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"

namespace zovazizor::devices::testing {

inline constexpr const char* kHostId = "3F1D2C4B-5A69-4788-9A0B-C1D2E3F40516";
inline constexpr const char* kBuid = "7A3F2C10-8D4E-4B6A-9C1D-2E5F6A7B8C9D";

// One phone: lockdown, AMFI and the installation proxy.
struct SimPhone {
  SimPhone(fakes::FakeMux& mux, std::string udid_, std::uint32_t id, std::string ios)
      : udid(std::move(udid_)),
        device_id(id),
        phone(mux, udid, fakes::FakePhone::Options{.product_version = std::move(ios)}),
        proxy("") {
    phone.serve_service("com.apple.amfi.lockdown", amfi.handler(), true);
    phone.serve_service("com.apple.mobile.installation_proxy", proxy.handler(), true);
  }

  // Developer Mode as a session reads it; none removes the value.
  void set_devmode(std::optional<bool> on) {
    if (on)
      phone.set_value("com.apple.security.mac.amfi", "DeveloperModeStatus", plist::Value(*on));
  }

  std::string udid;
  std::uint32_t device_id;
  fakes::FakePhone phone;
  fakes::FakeAmfi amfi;
  fakes::FakeInstallProxy proxy;
};

// Route Custom to a simulated multiplexer on a UNIX socket of its own; the
// system multiplexer's socket path points into the test folder, so nothing
// here ever reaches a real one.
class DevicesTest : public ::testing::Test {
 protected:
  DevicesTest() {
    device::set_system_mux_socket_path((dir / "no-system-mux").string());
    set_usb_sysfs_root(dir / "no-sysfs");
    mux = std::make_unique<fakes::FakeMux>(fakes::FakeMux::Options{.unix_path = dir / "mux"});
    ::setenv("USBMUXD_SOCKET_ADDRESS", mux->address_text().c_str(), 1);
    set_mux_route({MuxRoute::Kind::Custom});
    state = state::load_state(dir.path(), io.get_executor(), secrets, clock);
    install_state_hooks(*state);
  }
  ~DevicesTest() override {
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    mux.reset();  // its thread runs the phones' handlers: stop it first
  }

  SimPhone& add_phone(std::string udid, std::string ios = "17.2", std::string type = "USB") {
    const std::uint32_t id = next_id++;
    phones.push_back(std::make_unique<SimPhone>(*mux, udid, id, std::move(ios)));
    fakes::FakeMux::Phone entry{.udid = udid, .device_id = id, .connection_type = type};
    // The multiplexer lists a phone on the network with its address.
    if (type == "Network") {
      entry.network_address = fakes::FakeMux::sockaddr_in_bytes(
          asio::ip::make_address_v4("192.168.1." + std::to_string(20 + id)));
    }
    mux->add_phone(std::move(entry));
    return *phones.back();
  }

  // As if paired earlier: the multiplexer keeps the record, the phone trusts it.
  void pair(SimPhone& p) {
    auto record = p.phone.make_trusted_pairing(kHostId, kBuid);
    auto bytes = device::pairing_file_to_bytes(std::move(record));
    ASSERT_TRUE(bytes.has_value());
    mux->set_pair_record(p.udid, std::move(*bytes));
  }

  // Spawned results must be default-constructible; an optional always is.
  template <class T>
  static asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return *fakes::co_run(io, optional_of(std::move(task)));
  }

  // Runs the task while advancing the manual clock by `step` each time the
  // task is found waiting on it with nothing else to do, at most `steps`
  // times. For time limits that only pass when the clock is moved.
  template <class T>
  T run_advancing(
      asio::awaitable<T> task, std::chrono::seconds step, int steps,
      const std::function<bool()>& ready = [] { return true; }) {
    io.restart();
    auto future = asio::co_spawn(io, optional_of(std::move(task)), asio::use_future);
    // Bounded by a generous time rather than a count of polls: a loaded
    // machine needs more polls for each step of the task.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    for (int i = 0; i < 100'000 && std::chrono::steady_clock::now() < give_up; ++i) {
      io.run_for(std::chrono::milliseconds(5));
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      if (steps > 0 && clock.sleeper_count() > 0 && ready()) {
        clock.advance(step);
        --steps;
      }
    }
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return *future.get();
  }

  Result<std::vector<ConnectedDevice>> refresh() { return run(refresh_devices(*state)); }

  // Declared first: destroyed after the multiplexer.
  std::vector<std::unique_ptr<SimPhone>> phones;
  zovazizor::testing::TempDir dir;
  std::unique_ptr<fakes::FakeMux> mux;
  asio::io_context io;
  // Answers as the in-memory store does unless a test holds its calls.
  std::shared_ptr<zovazizor::testing::HeldSecretStore> secrets =
      std::make_shared<zovazizor::testing::HeldSecretStore>();
  ManualClock clock{std::chrono::system_clock::time_point{} + std::chrono::seconds(1'800'000'000)};
  std::shared_ptr<state::AppState> state;
  std::uint32_t next_id = 1;
};

}  // namespace zovazizor::devices::testing
