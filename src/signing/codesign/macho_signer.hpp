// Embedded code signatures for Mach-O files: thin images and fat files with
// 32-bit offsets, signed in place on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/plist.hpp"
#include "signing/codesign/signature_blobs.hpp"

namespace zovazizor::signing {

inline constexpr std::uint64_t kDefaultCmsReservation = 16384;

struct MachoSignRequest {
  std::string identifier;
  std::string team_id;
  plist::Dict entitlements;
  std::optional<std::vector<std::uint8_t>> info_plist;
  std::optional<std::vector<std::uint8_t>> code_resources;
  CmsSigner signer;  // empty: no signature blob
  std::uint64_t reservation = kDefaultCmsReservation;
  // The file is this run's own scratch copy (an app unpacked for signing).
  // Where the signed layout keeps every original byte at its offset, only the
  // changed bytes are written into the file itself instead of a new copy
  // renamed over it; a write that fails part-way then leaves the file
  // unusable, which for a scratch copy only fails the signing.
  bool overwrite_in_place = false;
  // The step's stop: seen before each slice is prepared or signed, it ends
  // the signing with CodeSignError::CutShort and leaves the file as it was.
  std::stop_token stop;
  // The build's growth account (see SignOptions::growth): each slice's
  // signature region and a fat file's alignment padding are taken from it
  // before they are laid out; absent, nothing is charged.
  plist::ReadBudget* growth = nullptr;
};

// Takes `bytes` that signing `path` adds to the build from `account` (when
// there is one), or refuses with CodeSignError::GrowthRefused, taking none.
Status charge_growth(plist::ReadBudget* account, const std::filesystem::path& path,
                     std::uint64_t bytes);

struct SignedSlice {
  std::vector<std::uint8_t> bytes;
  std::uint32_t cputype = 0;
  std::uint32_t cpusubtype = 0;
};

// Signs the file at `path` and replaces it; on failure the file is unchanged
// (but see `overwrite_in_place`).
Status sign_macho(const std::filesystem::path& path, const MachoSignRequest& request);

// The same in two steps, so the code pages are hashed while other work (an
// app's resource seal) still runs: `prepare` reads the file, lays out each
// slice's signature space and hashes the code pages; `finish` builds the
// signature and replaces the file. `finish` takes the request `prepare` had,
// its Info.plist and CodeResources now filled in. Unfinished, the file is
// left as it was.
class MachoSigning {
 public:
  static Result<MachoSigning> prepare(const std::filesystem::path& path,
                                      const MachoSignRequest& request);
  Status finish(const MachoSignRequest& request);

  MachoSigning(MachoSigning&&) noexcept;
  MachoSigning& operator=(MachoSigning&&) noexcept;
  ~MachoSigning();

 private:
  struct State;
  explicit MachoSigning(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The signed form of a whole file's bytes (thin or fat); `path` only names the
// file in errors.
Result<std::vector<std::uint8_t>> sign_macho_bytes(const std::filesystem::path& path,
                                                   std::vector<std::uint8_t> bytes,
                                                   const MachoSignRequest& request);

// Signs one thin image held in memory; `path` only names the file in errors.
Result<SignedSlice> sign_macho_slice(const std::filesystem::path& path,
                                     std::vector<std::uint8_t> bytes,
                                     const MachoSignRequest& request);

}  // namespace zovazizor::signing
