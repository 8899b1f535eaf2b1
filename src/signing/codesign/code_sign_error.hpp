// The one error value of the code signer (Mach-O signatures, code directories,
// signature blobs, CMS, bundle signing, resource seals, profile decoding).
//
// The signer returns it unchanged from the point of failure and logs nothing;
// the flows above it add their own context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "base/error.hpp"

namespace zovazizor::signing {

struct CodeSignError {
  struct Io {
    std::filesystem::path path;
    std::error_code source;
  };
  // `source` is the property-list reader's or writer's own failure.
  struct Plist {
    ErrorChain source;
  };
  struct MissingInfoPlist {
    std::filesystem::path path;
  };
  struct MissingInfoString {
    std::string key;
  };
  struct InvalidBundlePath {
    std::filesystem::path path;
  };
  struct MachO {
    std::filesystem::path path;
    std::string message;
  };
  struct NeedsCodeSignatureAllocation {
    std::filesystem::path path;
    std::uint64_t signature_len = 0;
  };
  struct UnsupportedEntitlement {
    std::string key_path;
  };
  struct Cms {
    std::string message;
  };
  struct ProvisioningProfile {
    std::string message;
  };
  struct SignatureTooLarge {
    std::uint64_t actual = 0;
    std::uint64_t reserved = 0;
  };
  // Signing `path` would add `bytes` to the build past what signing may add
  // to a build of its size (its growth account).
  struct GrowthRefused {
    std::filesystem::path path;
    std::uint64_t bytes = 0;
  };
  // The step the signing belonged to was cut short (its time limit passed or
  // it was cancelled): the work stopped at the next file or slice.
  struct CutShort {};

  using Variant = std::variant<Io, Plist, MissingInfoPlist, MissingInfoString, InvalidBundlePath,
                               MachO, NeedsCodeSignatureAllocation, UnsupportedEntitlement, Cms,
                               ProvisioningProfile, SignatureTooLarge, CutShort, GrowthRefused>;
  Variant value;

  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
};

std::string to_string(const CodeSignError& e);

// The error as a chain: the CodeSignError on top and, for Io and Plist, the
// operating system's or the property-list library's error as its cause.
ErrorChain to_chain(CodeSignError e);

template <class V>
requires std::is_constructible_v<CodeSignError::Variant, V> std::unexpected<ErrorChain> sign_fail(
    V variant) {
  return std::unexpected<ErrorChain>(to_chain(CodeSignError{std::move(variant)}));
}

// A file operation on `path` failed with `ec`.
inline std::unexpected<ErrorChain> io_fail(const std::filesystem::path& path, std::error_code ec) {
  return sign_fail(CodeSignError::Io{path, ec});
}

// The CodeSignError at the top of a chain, if the chain is one.
const CodeSignError* code_sign_error(const ErrorChain& chain);

// Whether the signer refused the build for what it is: its Mach-O files,
// its names, paths and Info.plist keys, or what signing it would add (a
// file system's answer about the build's own paths, such as a path too
// long, included; a failing disk is not). Signing the
// same build again fails the same way, so trying again cannot help (unlike
// a failure of this computer's files, the signing key or Apple's profile).
bool refuses_the_build(const ErrorChain& chain);

}  // namespace zovazizor::signing
