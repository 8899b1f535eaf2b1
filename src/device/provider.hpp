// Device providers: how to reach one phone and open streams to its ports,
// through the multiplexer or directly over the local network.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"
#include "device/device_connection.hpp"
#include "device/pairing_file.hpp"
#include "device/usbmux.hpp"

namespace zovazizor::device {

// The awaitables a provider returns hold copies of what they need, so the
// provider may be dropped while they run.
class DeviceProvider {
 public:
  // Virtual so that deleting a provider through a DeviceProvider pointer runs the derived
  // destructor.
  virtual ~DeviceProvider() = default;
  virtual std::string debug_text() const = 0;
  // Each call yields a connection of its own; connect_service relies on this to reach a service's
  // port while its lockdown connection is still open.
  virtual asio::awaitable<Result<DeviceConnection>> connect(std::uint16_t port) const = 0;
  // Unlike the awaitables, the reference is into the provider and ends with it.
  virtual const std::string& label() const = 0;
  // May be called repeatedly: connect_service asks once for the session and again for TLS. Through
  // the multiplexer each call is a new request that can fail.
  virtual asio::awaitable<Result<PairingFile>> pairing_file() const = 0;
};

// Keeps two names for one phone because the requests differ: connect addresses it by device_id_,
// while pairing_file looks up the record by udid_. Both must belong to the same phone, or the
// record will not match the device connected to.
class UsbmuxdProvider final : public DeviceProvider {
 public:
  UsbmuxdProvider(MuxAddress addr, std::uint32_t tag, std::string udid, std::uint32_t device_id,
                  std::string label)
      : addr_(std::move(addr)),
        tag_(tag),
        udid_(std::move(udid)),
        device_id_(device_id),
        label_(std::move(label)) {}

  std::string debug_text() const override;
  asio::awaitable<Result<DeviceConnection>> connect(std::uint16_t port) const override;
  const std::string& label() const override { return label_; }
  asio::awaitable<Result<PairingFile>> pairing_file() const override;

  // The references returned here and by udid() are valid only while the provider lives.
  const MuxAddress& addr() const { return addr_; }
  std::uint32_t tag() const { return tag_; }
  const std::string& udid() const { return udid_; }
  std::uint32_t device_id() const { return device_id_; }

 private:
  MuxAddress addr_;
  // Given to every MuxConnection made for this provider, for connects and pair-record reads alike.
  std::uint32_t tag_;
  std::string udid_;
  std::uint32_t device_id_;
  std::string label_;
};

// Has no multiplexer to ask for a pair record, so the caller supplies the pairing file at
// construction and pairing_file hands out copies of it.
class TcpProvider final : public DeviceProvider {
 public:
  TcpProvider(asio::ip::address addr, std::optional<std::uint32_t> scope_id,
              PairingFile pairing_file, std::string label)
      : addr_(std::move(addr)),
        scope_id_(scope_id),
        pairing_file_(std::move(pairing_file)),
        label_(std::move(label)) {}

  std::string debug_text() const override;
  asio::awaitable<Result<DeviceConnection>> connect(std::uint16_t port) const override;
  const std::string& label() const override { return label_; }
  // A copy of the held pairing file; never fails.
  asio::awaitable<Result<PairingFile>> pairing_file() const override;

  const asio::ip::address& addr() const { return addr_; }
  // Returned as given: an unset scope stays nullopt here, and only connect turns it into 0.
  std::optional<std::uint32_t> scope_id() const { return scope_id_; }

 private:
  asio::ip::address addr_;
  std::optional<std::uint32_t> scope_id_;
  // Holds private keys, so any text made from it should go through debug_string.
  PairingFile pairing_file_;
  std::string label_;
};

// The coroutines behind the providers, callable on their own.
asio::awaitable<Result<DeviceConnection>> mux_provider_connect(MuxAddress addr, std::uint32_t tag,
                                                               std::uint32_t device_id,
                                                               std::uint16_t port,
                                                               std::string label);
// Parameters are by value because the coroutine body runs only once awaited, perhaps after the
// caller's own objects are gone.
asio::awaitable<Result<PairingFile>> mux_provider_pairing_file(MuxAddress addr, std::uint32_t tag,
                                                               std::string udid);
// Here scope_id is a plain number, with 0 for no scope; it matters only when addr is IPv6.
asio::awaitable<Result<DeviceConnection>> tcp_provider_connect(asio::ip::address addr,
                                                               std::uint16_t port,
                                                               std::uint32_t scope_id,
                                                               std::string label);

}  // namespace zovazizor::device
