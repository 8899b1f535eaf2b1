// The resource seal of a bundle: "_CodeSignature/CodeResources", listing
// every resource file with its SHA-1 and SHA-256 digests and the fixed rules.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/plist.hpp"
#include "signing/codesign/bundle_walk.hpp"

namespace zovazizor::signing {

struct ResourceEntry {
  std::string path;  // relative to the sealing bundle, joined with "/"
  std::array<std::uint8_t, 20> sha1{};
  std::array<std::uint8_t, 32> sha256{};
  bool optional = false;
};

struct ResourceSeal {
  plist::Dict files;
  plist::Dict files2;
  // Every entry ever added, also those neither dictionary lists; a parent
  // bundle folds them into its own seal instead of hashing again.
  std::vector<ResourceEntry> entries;
  // What the entries hold in memory, charged to the build's budget
  // (hold_seal_memory) for as long as the seal lives.
  plist::ReadBudget::Hold held;
};

struct NestedBundleResult {
  std::filesystem::path path;
  std::string relative_path;
  std::string executable;
  ResourceSeal seal;
};

// A bundle's own files, each named relative to the bundle, its parts joined
// with "/" as the seal names them: one piece of text however deep the file
// lies (a path kept as parsed parts costs kilobytes at depth).
struct BundleFiles {
  BundleFiles() = default;
  BundleFiles(BundleFiles&&) noexcept = default;
  // The hold is given back before the budget it came from may go.
  BundleFiles& operator=(BundleFiles&& other) noexcept {
    resources = std::move(other.resources);
    libraries = std::move(other.libraries);
    held = std::move(other.held);
    own_budget = std::move(other.own_budget);
    return *this;
  }

  std::vector<std::string> resources;
  std::vector<std::string> libraries;
  // The scan's own budget when it was given none: it lives as long as the
  // lists and the hold on it (a budget on the scan's stack would be gone by
  // the time the lists give back what they held).
  std::unique_ptr<plist::ReadBudget> own_budget;
  // What the lists hold, charged to the build's budget while they live.
  plist::ReadBudget::Hold held;
};

// Files of 1 MiB and more get their two digests computed concurrently.
inline constexpr std::uint64_t kConcurrentDigestThreshold = 0x100000;

// Component by component, each compared by its bytes.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);
// The same order for relative paths held as text ("/" between parts).
bool relative_path_less(std::string_view a, std::string_view b);

Result<std::string> relative_bundle_path(const std::filesystem::path& root,
                                         const std::filesystem::path& path);

// Walks the bundle once, without following symbolic links and without
// entering the nested bundle directories; both lists sorted with
// relative_path_less. The bundle's executable is in neither: it is signed
// once, as the executable. What the lists hold is charged to `budget` (the
// build's; absent, one of the scan's own) as they grow; past it the scan is
// refused as a build that is no real app (SideloadError::InvalidBundle).
// Ends with CodeSignError::CutShort at the next folder once `stop` is
// requested.
Result<BundleFiles> scan_bundle_files(const std::filesystem::path& root,
                                      std::string_view executable,
                                      const std::vector<std::filesystem::path>& nested,
                                      std::stop_token stop = {},
                                      plist::ReadBudget* budget = nullptr);

// The seal's entry for the file `relative` (as scan_bundle_files names it)
// of the bundle at `root`.
Result<ResourceEntry> hash_bundle_file(const std::filesystem::path& root, std::string relative);
Result<ResourceEntry> hash_resource(const std::filesystem::path& root,
                                    const std::filesystem::path& file);

void add_resource(ResourceSeal& seal, ResourceEntry entry);

// What one entry of a seal holds in memory: the entry, and its path's heap
// block when the text is too long to live inside the string.
constexpr std::uint64_t entry_memory_bytes(std::uint64_t path_size) {
  constexpr std::uint64_t kInline = 15;
  const std::uint64_t block = (path_size + 1 + 8 + 15) / 16 * 16;
  return sizeof(ResourceEntry) + (path_size > kInline ? std::max<std::uint64_t>(block, 32) : 0);
}
// What the rendering holds per entry beside it: its place in the lookup of
// repeated names (a node and a bucket).
inline constexpr std::uint64_t kRenderLookupPerEntry = 64;

// What making a seal of `count` entries holds at its largest phase: its
// entries (`entry_bytes`, entry_memory_bytes summed) beside either the lists
// they are gathered from (as many entries again, moved, their texts not
// copied) or, while it is rendered, the lookup of repeated names and the
// document at its most (`document_most`). Never the sum of the phases.
constexpr std::uint64_t seal_memory_bytes(std::uint64_t count, std::uint64_t entry_bytes,
                                          std::uint64_t document_most) {
  return entry_bytes + std::max<std::uint64_t>(count * sizeof(ResourceEntry),
                                               count * kRenderLookupPerEntry + document_most);
}

// Holds `bytes` (seal_memory_bytes) in the seal's hold on `budget`, what it
// already holds counted: before the seal is gathered. False, changing
// nothing, when that is not left: the seal of a build of that many names is
// larger than any real app's.
bool hold_seal_memory(ResourceSeal& seal, plist::ReadBudget& budget, std::uint64_t bytes);

// The most the document of a seal of these entries writes (the frame, and
// each entry's most), and the same for the paths of a bundle's own files.
std::uint64_t most_seal_document_bytes(std::span<const ResourceEntry> entries);

// The most memory making the part of a seal that a bundle's own files make
// holds beside the scan's lists (`listed`: what the lists hold), at the
// larger of its phases: hashed (the lists, and each entry as it is made
// and gathered) or rendered (as seal_memory_bytes, the lists gone). Known
// from the scan, before any file is hashed.
std::uint64_t own_seal_memory_bytes(const BundleFiles& files, std::uint64_t listed);

// What the seal of `files` writes at the least, known before any file is
// hashed: each resource's path and digests in Base64 under the keys of
// "files" and "files2" that add_resource gives it, whatever the layout
// around them.
std::uint64_t least_seal_bytes(const BundleFiles& files);

// The most one entry of a seal writes, both lists' (an optional file's, with
// its digests), for a path that takes `escaped` bytes as an XML key
// (plist::xml_text_size): at every level that folds it in, the path is a
// tail of its path below the app, so no longer.
constexpr std::uint64_t most_seal_entry_bytes(std::uint64_t escaped) {
  // Each list: its key line, two tabs deep. "files": a <dict> of the SHA-1
  // and "optional"; "files2": the same with the SHA-256 beside it.
  constexpr std::uint64_t kKeyLine = 2 + 5 + 7;
  constexpr std::uint64_t kInFiles = 9 + 19 + 53 + 23 + 11 + 10;
  constexpr std::uint64_t kInFiles2 = kInFiles + 20 + 69;
  return 2 * (kKeyLine + escaped) + kInFiles + kInFiles2;
}
// What a seal writes besides its entries: the header, the rules and the
// lists around the entries.
std::uint64_t seal_frame_bytes();
Status add_nested_bundle(ResourceSeal& seal, const std::filesystem::path& root,
                         const NestedBundleResult& nested);
// The same into a list of entries alone (no lists made).
Status fold_nested_bundle(std::vector<ResourceEntry>& entries, const std::filesystem::path& root,
                          const NestedBundleResult& nested);
// The same, taking the nested seal's entries over (each text made anew at
// its prefixed size, the old one given back) and what its hold holds into
// `held`.
Status fold_nested_bundle(std::vector<ResourceEntry>& entries, plist::ReadBudget::Hold& held,
                          const std::filesystem::path& root, NestedBundleResult&& nested);

// Fails with CodeSignError::Plist when the writer refuses the seal. The
// seal is written from what the build unpacked to, each nested bundle's
// files again at every level above it: with a budget, the document is
// charged to it (the build's, shared with its property lists).
Result<std::vector<std::uint8_t>> render_code_resources(const ResourceSeal& seal,
                                                        plist::ReadBudget* budget = nullptr);
// The same seal, byte for byte, made from its entries alone (in the order
// they were added) without its two lists: each item is written as it is
// put, so the signer holds the entries and the document, never the lists
// (some 600 bytes more a file). Charged as above.
Result<std::vector<std::uint8_t>> render_code_resources(std::span<const ResourceEntry> entries,
                                                        plist::ReadBudget* budget = nullptr);

}  // namespace zovazizor::signing
