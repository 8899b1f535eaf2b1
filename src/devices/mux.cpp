/*
 * Keeps the process-wide multiplexer route and turns it into addresses, connections and phone
 * providers. Operations here work from a copy of the route, so a change affects later calls and
 * not a connection already open. Finding a phone means connecting, listing and matching the udid;
 * the provider handed out carries the address, not that connection. PhoneProvider forwards its
 * calls to whichever of its two providers it holds.
 */
#include "devices/mux.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "state/sentences.hpp"

namespace zovazizor::devices {

namespace {

std::shared_mutex g_route_mutex;
MuxRoute g_route{};  // Unavailable, port 0
// Atomic, so it can be read without the route's lock. It only ever goes from true to false here.
std::atomic<bool> g_route_pending{true};

std::string_view kind_name(MuxRoute::Kind kind) {
  switch (kind) {
    case MuxRoute::Kind::System:
      return "System";
    case MuxRoute::Kind::Apple:
      return "Apple";
    case MuxRoute::Kind::BuiltIn:
      return "BuiltIn";
    case MuxRoute::Kind::Custom:
      return "Custom";
    case MuxRoute::Kind::Unavailable:
      break;
  }
  return "Unavailable";
}

// The port counts for BuiltIn alone: BuiltIn(27115) to BuiltIn(27116) is a change, while two
// System routes are equal whatever their ports hold.
bool route_changed(const MuxRoute& stored, const MuxRoute& next) {
  if (stored.kind != next.kind) return true;
  return next.kind == MuxRoute::Kind::BuiltIn && stored.port != next.port;
}

}  // namespace

std::string debug_string(MuxRoute route) {
  if (route.kind == MuxRoute::Kind::BuiltIn) return fmt::format("BuiltIn({})", route.port);
  return std::string(kind_name(route.kind));
}

MuxRoute current_mux_route() {
  std::shared_lock lock(g_route_mutex);
  return g_route;
}

void set_mux_route(MuxRoute route) {
  std::unique_lock lock(g_route_mutex);
  // Compared, logged and stored under one exclusive lock, so the "was" in the log is exactly the
  // route being replaced.
  if (route_changed(g_route, route)) {
    log::module("devices")->info("iPhone connection: {} (was {})", debug_string(route),
                                 debug_string(g_route));
    g_route = route;
  }
  // Outside the `if` on purpose: a first call with Unavailable equals the initial route and
  // changes nothing, yet it must end the pending phase.
  g_route_pending.store(false);
}

bool mux_route_pending() {
  return g_route_pending.load();
}

device::MuxAddress mux_address() {
  // One copy, so the kind and the port belong to the same route even if another thread sets a new
  // one meanwhile.
  const MuxRoute route = current_mux_route();
  if (route.kind == MuxRoute::Kind::BuiltIn) {
    return device::MuxAddress::tcp(asio::ip::address_v4::loopback(), route.port);
  }
  // Read at every call: the variable names the multiplexer for the whole run,
  // but nothing caches it.
  if (route.kind == MuxRoute::Kind::Custom) return device::mux_address_from_env();
  // System, Apple and Unavailable all end here. There is an address even without a usable route,
  // and a failed connect is what shows that nobody listens.
  return device::default_mux_address();
}

bool mux_waiting_for_cable() {
  // The sidecar, and an address the person named, are no system service that
  // comes and goes with the cable.
  if (current_mux_route().kind == MuxRoute::Kind::BuiltIn) return false;
  // The address test comes first, so a Custom address that is not the system's socket never counts
  // as waiting for the cable.
  return device::is_system_mux_address(mux_address()) && device::system_mux_waiting_for_cable();
}

asio::awaitable<Result<device::MuxConnection>> connect_mux(Clock& clock) {
  const device::MuxAddress addr = mux_address();
  auto stream = co_await with_timeout(clock, kMuxLimit, device::mux_open(addr));
  if (!stream) co_return fail(std::move(stream).error());
  co_return device::MuxConnection(std::move(*stream), 0);
}

device::UsbmuxdProvider usb_phone_provider(const device::MuxDevice& device,
                                           const device::MuxAddress& addr) {
  return device::UsbmuxdProvider(addr, device.device_id, device.udid, device.device_id,
                                 std::string(kProviderLabel));
}

std::string_view mux_unreachable_message() {
  return state::sentence::kMuxUnreachable;
}

std::string_view mux_unreachable_sentence() {
  if (mux_waiting_for_cable()) return state::sentence::kPhoneNotConnected;
  return mux_unreachable_message();
}

namespace {

// Takes the connection by value so that the coroutine's frame owns it; when the time limit
// abandons the step, the connection goes with the frame.
asio::awaitable<Result<std::vector<device::MuxDevice>>> list_on(device::MuxConnection connection) {
  co_return co_await device::mux_list_devices(connection);
}

}  // namespace

asio::awaitable<std::expected<device::UsbmuxdProvider, std::string>> find_usb_phone(
    std::string udid, Clock& clock) {
  auto connection = co_await connect_mux(clock);
  if (!connection) co_return std::unexpected(std::string(mux_unreachable_sentence()));
  // The connection moves into the step, so it closes whichever way the step ends.
  auto list = co_await with_timeout(clock, kMuxLimit, list_on(std::move(*connection)));
  // A failed or timed-out list falls through to the same sentence as a list without the phone.
  if (list) {
    for (const auto& entry : *list) {
      if (entry.udid == udid) co_return usb_phone_provider(entry, mux_address());
    }
  }
  co_return std::unexpected(std::string(state::sentence::kPhoneDisconnected));
}

std::string PhoneProvider::debug_text() const {
  // The generic lambda is compiled once for each held type, so both providers need the same method
  // names. That goes for the forwarding methods below as well.
  return std::visit(
      [this](const auto& p) {
        return fmt::format("{}({})", is_mux() ? "Mux" : "Direct", p.debug_text());
      },
      held_);
}

asio::awaitable<Result<device::DeviceConnection>> PhoneProvider::connect(std::uint16_t port) const {
  return std::visit([port](const auto& p) { return p.connect(port); }, held_);
}

const std::string& PhoneProvider::label() const {
  // The written return type matters: without it the lambda would return a copy, and this method
  // would hand out a reference to a destroyed string.
  return std::visit([](const auto& p) -> const std::string& { return p.label(); }, held_);
}

const std::string& PhoneProvider::udid() const {
  // `udid_` is filled only by the direct constructor, so for a phone behind the multiplexer the
  // held provider has to be asked.
  if (const auto* mux = std::get_if<device::UsbmuxdProvider>(&held_)) return mux->udid();
  return udid_;
}

asio::awaitable<Result<device::PairingFile>> PhoneProvider::pairing_file() const {
  return std::visit([](const auto& p) { return p.pairing_file(); }, held_);
}

}  // namespace zovazizor::devices
