// An open stream to one TCP port of a phone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "device/device_stream.hpp"

namespace zovazizor::device {

struct DeviceConnection {
  // Absent: no connection established.
  std::optional<DeviceStream> stream;
  // The client label that lockdown requests carry.
  std::string label;
  // Filled by the service clients once a service is open.
  std::optional<std::string> udid;
};

// Exactly n bytes from the connection (decrypted bytes on a TLS stream).
// NoEstablishedConnection without a stream; Socket ("early eof") when the
// stream ends first. The caller bounds n; the buffer grows as bytes arrive.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_raw(DeviceConnection& connection,
                                                            std::size_t n);

}  // namespace zovazizor::device
