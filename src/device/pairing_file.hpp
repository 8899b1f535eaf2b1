// The pairing file (pair record): what lets this computer talk to a phone
// that trusts it, and its property-list form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/plist.hpp"

namespace zovazizor::device {

using Bytes = std::vector<std::uint8_t>;

struct PairingFile {
  Bytes device_certificate;  // DER
  Bytes host_private_key;    // as stored (normally PEM text)
  Bytes host_certificate;    // DER
  Bytes root_private_key;    // as stored
  Bytes root_certificate;    // DER
  std::string system_buid;
  std::string host_id;
  std::optional<Bytes> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;
  friend bool operator==(const PairingFile&, const PairingFile&) = default;
};

// The record as read from the property list, certificates still as stored.
struct PairingFilePlist {
  Bytes device_certificate;
  Bytes host_private_key;
  Bytes host_certificate;
  Bytes root_private_key;
  Bytes root_certificate;
  std::string system_buid;
  std::string host_id;
  std::optional<Bytes> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;
};

// Every field by name. Private keys and the escrow bag show only their
// length: this text goes to logs.
std::string debug_string(const PairingFile& p);

// Strict reading of the property-list form (XML or binary). Failures are
// UnexpectedResponse "failed to parse raw pairing file from bytes" or
// "failed to convert raw pairing file into pairing file".
Result<PairingFile> pairing_file_from_bytes(std::span<const std::uint8_t> bytes);
// Reads the dictionary into the raw record; the error text names the key.
Result<PairingFilePlist> pairing_file_plist_from_dict(const plist::Dict& dict);
// Decodes the three certificates from PEM (or DER / bare base64) to DER.
// The error is MobrixError PemParseFailed with the PEM reader's text.
Result<PairingFile> pairing_file_from_plist(PairingFilePlist raw);
// XML property list, keys in their fixed order; optional keys only when set.
Result<Bytes> pairing_file_to_bytes(PairingFile p);

// `bytes` armoured as PEM text with `label` ("CERTIFICATE", "PRIVATE KEY"),
// unless it already is PEM text.
Bytes ensure_pem(std::span<const std::uint8_t> bytes, std::string_view label);

// The base64-decoded body of the first PEM section labelled `label`.
// Errors are the PEM reader's texts.
std::optional<Bytes> pem_first_section(std::string_view text, std::string_view label,
                                       std::string* error);

}  // namespace zovazizor::device
