// The detached CMS SignedData of every Mach-O signature: signs the primary
// CodeDirectory with the person's identity and carries the hashes of all
// CodeDirectories of the slice as signed attributes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "signing/codesign/signature_blobs.hpp"

namespace zovazizor::signing {

// 100-nanosecond units since 1601-01-01 UTC.
using FileTime = std::uint64_t;
FileTime to_filetime(std::chrono::system_clock::time_point t);

// Key, certificates and signing time of one app's signatures. Read-only once
// made, so one state serves every slice on every pool thread.
class CmsSignerState {
 public:
  // `key` is PEM or DER (PKCS#8 or PKCS#1 RSA); certificates are PEM or DER.
  // `chain` is included in list order before the signing certificate.
  static Result<std::shared_ptr<const CmsSignerState>> create(
      std::span<const std::uint8_t> key, std::span<const std::uint8_t> certificate,
      const std::vector<std::vector<std::uint8_t>>& chain, std::optional<FileTime> signing_time);

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

Result<std::vector<std::uint8_t>> build_cms_signature(const CmsSignerState& state,
                                                      std::span<const CodeDirectory> directories);

// The signer callback of MachoSignRequest over a shared state.
CmsSigner make_cms_signer(std::shared_ptr<const CmsSignerState> state);

// DER of the Apple certificates every development certificate chains up to,
// compiled into the program.
std::vector<std::uint8_t> apple_root_ca_der();
std::vector<std::uint8_t> apple_wwdr_g3_der();

}  // namespace zovazizor::signing
