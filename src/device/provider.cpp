/*
 * Reaches a phone through the multiplexer or straight over TCP, to open a stream to one of its
 * ports or to get its pairing file. The provider methods are plain functions, not coroutines: they
 * pass their members by value to a free coroutine, whose frame then owns all it needs and keeps no
 * pointer to the provider. Each multiplexer operation opens a stream of its own with mux_open. The
 * first step that fails ends the coroutine, and its error comes back in the Result.
 */
#include "device/provider.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "device/mobrix_error.hpp"

namespace zovazizor::device {

std::string UsbmuxdProvider::debug_text() const {
  return fmt::format("UsbmuxdProvider {{ addr: {}, tag: {}, udid: {}, device_id: {}, label: {} }}",
                     debug_string(addr_), tag_, debug_quote(udid_), device_id_,
                     debug_quote(label_));
}

asio::awaitable<Result<DeviceConnection>> UsbmuxdProvider::connect(std::uint16_t port) const {
  return mux_provider_connect(addr_, tag_, device_id_, port, label_);
}

asio::awaitable<Result<PairingFile>> UsbmuxdProvider::pairing_file() const {
  return mux_provider_pairing_file(addr_, tag_, udid_);
}

std::string TcpProvider::debug_text() const {
  // The pairing file goes through debug_string, which gives private keys and the escrow bag by
  // length only.
  return fmt::format("TcpProvider {{ addr: {}, scope_id: {}, pairing_file: {}, label: {} }}",
                     addr_.to_string(),
                     scope_id_ ? fmt::format("Some({})", *scope_id_) : std::string("None"),
                     debug_string(pairing_file_), debug_quote(label_));
}

asio::awaitable<Result<DeviceConnection>> TcpProvider::connect(std::uint16_t port) const {
  // An unset scope becomes 0, which in an IPv6 address means no scope.
  return tcp_provider_connect(addr_, port, scope_id_.value_or(0), label_);
}

namespace {

// The parameter must stay by value: the awaitable starts only when awaited, and by then a
// referenced provider could be gone.
asio::awaitable<Result<PairingFile>> ready_pairing_file(PairingFile copy) {
  co_return copy;
}

}  // namespace

asio::awaitable<Result<PairingFile>> TcpProvider::pairing_file() const {
  return ready_pairing_file(pairing_file_);
}

asio::awaitable<Result<DeviceConnection>> mux_provider_connect(MuxAddress addr, std::uint32_t tag,
                                                               std::uint32_t device_id,
                                                               std::uint16_t port,
                                                               std::string label) {
  auto stream = co_await mux_open(addr);
  if (!stream) co_return fail(std::move(stream).error());
  // The stream is moved into the MuxConnection and that into mux_connect, so nothing here can use
  // either afterwards.
  co_return co_await mux_connect(MuxConnection(std::move(*stream), tag), device_id, port,
                                 std::move(label));
}

asio::awaitable<Result<PairingFile>> mux_provider_pairing_file(MuxAddress addr, std::uint32_t tag,
                                                               std::string udid) {
  auto stream = co_await mux_open(addr);
  if (!stream) co_return fail(std::move(stream).error());
  // A named local keeps the connection alive in this frame across the read; it is dropped on
  // return.
  MuxConnection connection(std::move(*stream), tag);
  co_return co_await mux_read_pair_record(connection, std::move(udid));
}

asio::awaitable<Result<DeviceConnection>> tcp_provider_connect(asio::ip::address addr,
                                                               std::uint16_t port,
                                                               std::uint32_t scope_id,
                                                               std::string label) {
  // A link-local address needs its interface: fe80::1 with scope 4 becomes fe80::1%4. IPv4 has no
  // scope, so scope_id is ignored there.
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    v6.scope_id(scope_id);
    addr = v6;
  }
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  // as_tuple delivers a failed connect as ec instead of throwing, so it can be returned as a
  // Result.
  auto [ec] = co_await socket.async_connect(asio::ip::tcp::endpoint(addr, port),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return mobrix_fail(MobrixError::socket(ec));
  co_return DeviceConnection{DeviceStream(PlainStream(std::move(socket))), std::move(label),
                             std::nullopt};
}

}  // namespace zovazizor::device
