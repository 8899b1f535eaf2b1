// TLS to the phone over an existing device stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "device/device_connection.hpp"
#include "device/pairing_file.hpp"

namespace zovazizor::device {

// Upgrades the connection's stream in place. The client presents the pairing
// file's host certificate and key under server name "Device". The phone's
// certificate is accepted only when it carries the public key of the pairing
// file's DeviceCertificate (the certificate made for this phone at pairing);
// names, dates and issuers are not looked at, since the phone's certificate
// is self-issued. A handshake failure leaves the connection without a stream.
asio::awaitable<Status> start_tls(DeviceConnection& connection, const PairingFile& pairing_file,
                                  bool legacy);

}  // namespace zovazizor::device
