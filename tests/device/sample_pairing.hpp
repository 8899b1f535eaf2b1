// A pairing file for tests. Certificates are never parsed by the device
// layer, so arbitrary DER-shaped bytes stand in for them.
#pragma once

#include <string>

#include "device/pairing_file.hpp"

namespace zovazizor::testing {

inline device::Bytes fake_der(std::uint8_t seed, std::size_t size = 300) {
  device::Bytes b(size);
  b[0] = 0x30;
  b[1] = 0x82;
  for (std::size_t i = 2; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return b;
}

inline device::Bytes text_bytes(std::string_view s) {
  return device::Bytes(s.begin(), s.end());
}

inline constexpr std::string_view kHostKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "SECRETKEYMATERIALAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr std::string_view kRootKeyPem =
    "-----BEGIN RSA PRIVATE KEY-----\r\n"
    "ROOTSECRETBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\r\n"
    "-----END RSA PRIVATE KEY-----\r\n";

inline device::PairingFile sample_pairing_file() {
  device::PairingFile p;
  p.device_certificate = fake_der(1);
  p.host_private_key = text_bytes(kHostKeyPem);
  p.host_certificate = fake_der(2, 64);
  p.root_private_key = text_bytes(kRootKeyPem);
  p.root_certificate = fake_der(3, 5);
  p.system_buid = "7A3F2C10-8D4E-4B6A-9C1D-2E5F6A7B8C9D";
  p.host_id = "5E2B1C4D-0000-4000-8000-123456789ABC";
  p.escrow_bag = device::Bytes{0xEE, 0x01, 0x02};
  p.wifi_mac_address = "a4:83:e7:00:11:22";
  p.udid = "00008030-001A2B3C4D5E6F70";
  return p;
}

}  // namespace zovazizor::testing
