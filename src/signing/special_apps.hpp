// The sideloading apps that expect payloads from their signer (their app
// group, a copy of the signing certificate with its key, the phone's pairing
// record, keychain groups), recognised by their bundle identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/plist.hpp"
#include "developer/identity.hpp"
#include "signing/app_bundle.hpp"

namespace zovazizor::signing {

enum class SpecialApp { SideStore, SideStoreLiveContainer, LiveContainer, AltStore, StikStore };

// "SideStore", "SideStore+LiveContainer", "LiveContainer", "AltStore", "StikStore".
std::string_view describe_special_app(SpecialApp app);

// The main bundle identifiers of the apps known by name only (from the
// build's assets/sideloading-app-ids.txt).
std::string_view altstore_bundle_id();
std::string_view livecontainer_bundle_id();

// From the identifiers as read (before the team's are given).
std::optional<SpecialApp> detect_special_app(const Bundle& main_bundle);

// The PKCS#12 archive of the identity that the sideloading apps import:
// shrouded key bag and certificate bag, both with localKeyID = the first 8
// bytes of SHA-1 of the key's PKCS#8 DER, pbeWithSHA1And3-KeyTripleDES-CBC
// and a SHA-1 MAC, 10,000 iterations each, password = the machine id.
Result<std::vector<std::uint8_t>> identity_pkcs12(const developer::CertificateIdentity& identity);

// Upper-case hex of the certificate's serial bytes without leading zeros.
std::string certificate_serial_id(const developer::CertificateIdentity& identity);

// 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag; the key is SHA-256 of
// `machine_id`.
Result<std::vector<std::uint8_t>> encrypt_pairing_file(std::span<const std::uint8_t> pairing_file,
                                                       const std::string& machine_id);

// Writes the special app's payloads into the bundle tree: Info.plist values
// in memory, files (a new sibling renamed over the name) on disk.
Status apply_special_payloads(Bundle& main_bundle, std::optional<SpecialApp> special,
                              const std::string& group_identifier,
                              const developer::CertificateIdentity& identity,
                              const std::optional<std::vector<std::uint8_t>>& pairing_file,
                              const std::optional<std::string>& device_udid);

// The 128 keychain groups of LiveContainer for the team.
std::vector<std::string> keychain_groups(const std::string& team_id);

// Sets them on the main entitlements and on the LiveProcess extension's.
void add_keychain_groups(const std::string& team_id, plist::Dict& main_entitlements,
                         std::vector<std::pair<std::string, plist::Dict*>>& others);

}  // namespace zovazizor::signing
