// How much of an app the signer and the upload take on: every count of what
// is signed and sent is capped near what real apps hold, so that a build of
// a few kilobytes cannot make them sign, seal or send without end.
#pragma once

#include <cstddef>
#include <filesystem>

#include "base/error.hpp"
#include "base/plist.hpp"

namespace zovazizor::signing {

struct BundleLimits {
  // Large games ship their assets loose and hold some tens of thousands of
  // files; the upload makes a round trip for each.
  std::size_t files = 150'000;
  // Such apps hold a few thousand folders; each is a round trip too.
  std::size_t folders = 50'000;
  // Every one signed grows by a signature room of 16 KiB: apps that bundle
  // every Swift library in each extension hold a few hundred.
  std::size_t macho_files = 4'000;
  // Frameworks and extensions, nested ones included: the largest apps hold
  // around a hundred.
  std::size_t bundles = 500;
  // An extension with its own frameworks is two levels below the app; each
  // level folds every seal below it into its own.
  std::size_t depth = 8;
  // Each one costs Apple requests (an App ID, a group, a profile): real apps
  // have a few dozen at most.
  std::size_t extensions = 100;
};

// What the count walk saw of what the signer signs and seals, each entry
// taken as the signer takes it (classify_bundle_entry).
struct BundleCounts {
  // The bytes of the files the signer signs as libraries, the "SC_Info" it
  // deletes left out.
  std::uint64_t library_bytes = 0;
  // The bytes of every bundle's executable, as its Info.plist names it.
  std::uint64_t executable_bytes = 0;
  // The most every seal writes: each file a seal lists, in its bundle's seal
  // and again in each seal above; files sealed nowhere count for nothing.
  // Linear in the names the app holds, times the depth each lies at.
  std::uint64_t seal_bytes = 0;
  // What the build holds of what is signed and sent: each file's bytes and
  // each file's and folder's name (its path below the app). Each bundle's
  // "SC_Info" (deleted), the seals (written anew) and links (never sent)
  // count for nothing.
  std::uint64_t listing_bytes = 0;
};

// What a build's seals may come to, from its listing alone: each file at
// a depth is written again in every seal above it, so nothing else bounds
// their total. A file's entry takes at most 367 bytes and twice its path
// (most_seal_entry_bytes) in each seal that lists it. Real apps' seals are
// a fraction of what they hold, their bytes in executables and assets; the
// most real-shaped apps come near is a game's loose assets at the file cap:
// 16-byte files at 70-byte paths come to six times their listing, and
// 120,000 files of a few bytes at 40-byte paths to ten; the former in a
// framework, sealed twice, to ten. Twelve allows them all. Empty files
// nested eight bundles deep come to more than eighteen times their listing
// however long their names (at the 213-byte paths below eight nested
// frameworks, over thirty). The floor is a small app's seal frames and
// profiles, whatever few bytes it holds.
inline constexpr std::uint64_t kSealBytesPerListingByte = 12;
inline constexpr std::uint64_t kSealBytesFloor = std::uint64_t{1} << 20;
constexpr std::uint64_t most_seal_bytes(std::uint64_t listing_bytes) {
  constexpr std::uint64_t kMost = ~std::uint64_t{0};
  if (listing_bytes > (kMost - kSealBytesFloor) / kSealBytesPerListingByte) return kMost;
  return kSealBytesFloor + kSealBytesPerListingByte * listing_bytes;
}

// What the signer would sign and the upload send of the app folder: its
// files and folders, Mach-O files (bundle executables and libraries), the
// bundles nested in "Frameworks" and "PlugIns" and their depth, and the
// extensions directly in the app's "PlugIns" and "Extensions". Links are
// neither followed nor counted (neither sealed nor sent), nor is each
// bundle's "SC_Info" (deleted before signing). Each bundle's Info.plist is
// read for the executable it names, which must be a regular file of the
// bundle. The walk stops at the first count past its limit, or a bundle
// without its executable, with a SideloadError::InvalidBundle naming it;
// so does a build whose seals would come to more than most_seal_bytes of
// its listing, once the walk has seen it all;
// the folders waiting to be listed are held as text, charged to `budget`
// (the build's; absent, one of the walk's own), and past it the app is
// refused the same way.
Result<BundleCounts> check_bundle_counts(const std::filesystem::path& app_dir,
                                         const BundleLimits& limits = {},
                                         plist::ReadBudget* budget = nullptr);

}  // namespace zovazizor::signing
