// The program's one view of the device multiplexer: which one serves it
// (the route), where it listens, and the few operations through which every
// other part reaches it and the phones behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "device/mobrix_error.hpp"
#include "device/provider.hpp"
#include "device/usbmux.hpp"
#include "devices/records.hpp"

namespace zovazizor::devices {

// Label of every multiplexer provider made here.
inline constexpr std::string_view kProviderLabel = "tolvo-companion";
// Opening a multiplexer connection, and reading its list in find_usb_phone.
inline constexpr std::chrono::seconds kMuxLimit{10};

// "Apple", "Unavailable", "BuiltIn(27115)".
std::string debug_string(MuxRoute route);

// A copy of the route, taken under its read lock.
MuxRoute current_mux_route();
// Stores the route when it differs (BuiltIn ports compared), logging the
// change, and ends the pending phase in every case.
void set_mux_route(MuxRoute route);
// True until the first set_mux_route: the phone list is empty meanwhile.
bool mux_route_pending();

// The multiplexer's address for the current route: the sidecar's loopback
// port, the address USBMUXD_SOCKET_ADDRESS names (Custom), else the system
// multiplexer's UNIX socket (device::default_mux_address), never a fixed
// TCP port.
device::MuxAddress mux_address();

// The route reaches the system multiplexer's socket, and the multiplexer is
// installed but its socket is not there: no iPhone is on the cable (the
// system starts it with the first phone plugged in and ends it with the last
// one unplugged).
bool mux_waiting_for_cable();

// Runs a device step with a limit of whole seconds; the step is abandoned
// and the result is the device error Timeout when the limit passes first.
// An exception escaping the step becomes an error, except the cancellation
// of the caller itself, which goes on up.
template <class T>
asio::awaitable<Result<T>> with_timeout(Clock& clock, std::chrono::seconds limit,
                                        asio::awaitable<Result<T>> step) {
  using namespace asio::experimental::awaitable_operators;
  auto guarded = [](asio::awaitable<Result<T>> inner) -> asio::awaitable<Result<T>> {
    try {
      co_return co_await std::move(inner);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      co_return fail_msg(e.what());
    } catch (const std::exception& e) {
      co_return fail_msg(e.what());
    }
  };
  auto r = co_await (guarded(std::move(step)) || clock.sleep_for(limit));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return device::mobrix_fail(device::MobrixError::of(device::MobrixError::Kind::Timeout));
}

// A multiplexer connection (tag 0) to mux_address, opened within 10 s:
// Socket or Timeout on failure.
asio::awaitable<Result<device::MuxConnection>> connect_mux(Clock& clock = default_clock());

// The provider of a listed phone: its device id as tag and id, the label
// above, `addr` captured now.
device::UsbmuxdProvider usb_phone_provider(const device::MuxDevice& device,
                                           const device::MuxAddress& addr);

// The first listed phone whose udid is exactly `udid`, or a user sentence:
// `mux_unreachable_sentence` when the multiplexer cannot be reached, else
// that the phone is not there (list failed, 10 s passed or no entry).
// Nothing is logged.
asio::awaitable<std::expected<device::UsbmuxdProvider, std::string>> find_usb_phone(
    std::string udid, Clock& clock = default_clock());

std::string_view mux_unreachable_message();
// What a step that needs the multiplexer says when it cannot be reached:
// while the system's multiplexer waits for the cable, that the phone is not
// connected (as the phone list shows it); else `mux_unreachable_message`.
std::string_view mux_unreachable_sentence();

// A phone reached through the multiplexer or straight over the Wi-Fi, handed
// to lockdown and the services as one provider type.
class PhoneProvider final : public device::DeviceProvider {
 public:
  using Held = std::variant<device::UsbmuxdProvider, device::TcpProvider>;

  explicit PhoneProvider(device::UsbmuxdProvider mux) : held_(std::move(mux)) {}
  // A phone straight over the Wi-Fi, with the udid it was listed under.
  PhoneProvider(device::TcpProvider direct, std::string udid)
      : held_(std::move(direct)), udid_(std::move(udid)) {}

  // "Mux(...)" or "Direct(...)" around the held provider's own text.
  std::string debug_text() const override;
  asio::awaitable<Result<device::DeviceConnection>> connect(std::uint16_t port) const override;
  const std::string& label() const override;
  asio::awaitable<Result<device::PairingFile>> pairing_file() const override;

  bool is_mux() const { return held_.index() == 0; }
  const Held& held() const { return held_; }
  // The phone's udid (the multiplexer's for a phone on the cable).
  const std::string& udid() const;

 private:
  Held held_;
  std::string udid_;
};

}  // namespace zovazizor::devices
