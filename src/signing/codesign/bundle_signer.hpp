// Signs one unpacked, prepared bundle tree in place: nested bundles, loose
// libraries, the resource seal, then the main executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/plist.hpp"
#include "signing/codesign/code_resources.hpp"
#include "signing/codesign/macho_signer.hpp"

namespace zovazizor::signing {

struct SigningBundle {
  std::filesystem::path path;
  plist::Dict info;
};

struct SignOptions {
  std::string team_id;
  plist::Dict main_entitlements;
  std::map<std::string, plist::Dict> entitlements_by_id;
  CmsSigner signer;
  std::optional<std::vector<std::uint8_t>> main_profile;
  std::map<std::string, std::vector<std::uint8_t>> profiles_by_id;
  std::uint64_t reservation = kDefaultCmsReservation;
  // The tree is this run's own unpacked copy: executables may be written in
  // place (MachoSignRequest::overwrite_in_place).
  bool scratch_copy = false;
  // The build's budget for its property lists (the nested bundles' readings
  // and every Info.plist written); absent, each reading has its own.
  std::shared_ptr<plist::ReadBudget> plist_budget;
  // What signing may add to the build on disk (and so send the phone): each
  // slice's signature region, a fat file's alignment padding, each seal and
  // embedded profile are taken from it before they are laid out or written,
  // and the signing is refused (CodeSignError::GrowthRefused) past it.
  // Sized once from the build; absent, nothing is charged.
  std::shared_ptr<plist::ReadBudget> growth;
  // The signing step's stop: once requested, no further file is signed or
  // hashed, and the signing ends with CodeSignError::CutShort.
  std::stop_token stop;
};

Result<SigningBundle> read_info_plist(const std::filesystem::path& dir);
Result<SigningBundle> read_info_plist(const std::filesystem::path& dir, plist::ReadBudget& budget);

// Names taken from Info.plist (CFBundleExecutable) must be one plain file
// name inside the bundle; symbolic links are never signed or written through.
Result<ResourceSeal> sign_bundle(const SigningBundle& bundle, const SignOptions& options,
                                 bool is_main);

}  // namespace zovazizor::signing
