// The embedded-signature SuperBlob of a slice and the blobs it holds besides
// the CodeDirectories: requirements, entitlements (XML and DER) and the CMS
// signature wrapper.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/plist.hpp"
#include "signing/codesign/code_directory.hpp"

namespace zovazizor::signing {

struct CodeDirectory {
  std::vector<std::uint8_t> bytes;
  DigestKind kind = DigestKind::Sha1;
};

// Turns a slice's CodeDirectories (SHA-1 first, then SHA-256) into the DER
// bytes of a CMS signature. Called concurrently for different slices.
using CmsSigner =
    std::function<Result<std::vector<std::uint8_t>>(std::span<const CodeDirectory> directories)>;

inline constexpr std::uint32_t kSuperBlobMagic = 0xfade0cc0;
inline constexpr std::uint32_t kRequirementsMagic = 0xfade0c01;
inline constexpr std::uint32_t kEntitlementsMagic = 0xfade7171;
inline constexpr std::uint32_t kDerEntitlementsMagic = 0xfade7172;
inline constexpr std::uint32_t kSignatureMagic = 0xfade0b01;

std::vector<std::uint8_t> build_requirements_blob();

// Fails with CodeSignError::Plist when the writer refuses the dictionary.
Result<std::string> entitlements_to_xml(const plist::Dict& entitlements);
std::vector<std::uint8_t> build_entitlements_blob(std::string_view xml);

// DER form of the entitlements; refuses values that have no DER form here
// (negative integers, reals, dates, data, UIDs) with their key path.
// One DER element: the tag, the definite length, the content.
std::vector<std::uint8_t> der_tlv(std::uint8_t tag, std::span<const std::uint8_t> content);

Result<std::vector<std::uint8_t>> entitlements_to_der(const plist::Dict& entitlements);
Result<std::vector<std::uint8_t>> build_der_entitlements_blob(const plist::Dict& entitlements);

// The signature blob around CMS bytes, or SignatureTooLarge when it would
// not fit the reservation.
Result<std::vector<std::uint8_t>> wrap_cms_blob(std::span<const std::uint8_t> cms,
                                                std::uint64_t reservation);

// Hashes the pages, builds both CodeDirectories, asks the signer (when given)
// and lays out the SuperBlob.
Result<std::vector<std::uint8_t>> build_signature_superblob(const CodeDirectoryInput& input,
                                                            const CmsSigner& signer,
                                                            std::uint64_t reservation);

}  // namespace zovazizor::signing
