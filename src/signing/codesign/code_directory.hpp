// Page hashes and the two CodeDirectories (SHA-1 primary, SHA-256 alternate)
// of one Mach-O slice.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/plist.hpp"

namespace zovazizor::signing {

enum class DigestKind { Sha1, Sha256 };

inline constexpr std::size_t kPageSize = 4096;
// Code limits above this many bytes are hashed in parallel chunks.
inline constexpr std::uint64_t kParallelHashThreshold = 7 * kPageSize;
inline constexpr std::size_t kPagesPerChunk = 64;

constexpr std::size_t digest_size(DigestKind k) {
  return k == DigestKind::Sha1 ? 20 : 32;
}

std::vector<std::uint8_t> digest_bytes(DigestKind kind, std::span<const std::uint8_t> bytes);

// SHA-1 and SHA-256 of every page below the code limit, filled in one pass.
struct PageHashTable {
  std::size_t pages = 0;
  std::vector<std::uint8_t> sha1;    // 20 bytes per page
  std::vector<std::uint8_t> sha256;  // 32 bytes per page

  std::span<const std::uint8_t> hashes(DigestKind kind) const {
    return kind == DigestKind::Sha1 ? std::span<const std::uint8_t>(sha1)
                                    : std::span<const std::uint8_t>(sha256);
  }
};

Result<PageHashTable> hash_code_pages(std::span<const std::uint8_t> slice,
                                      std::uint64_t code_limit);

// The bytes of page `page` of an image held in pieces: a view into the image
// where the page lies within one piece, else `scratch` filled with it. A page
// is kPageSize bytes, the last one up to the code limit.
using PageReader = std::function<std::span<const std::uint8_t>(
    std::size_t page, std::span<std::uint8_t, kPageSize> scratch)>;

// The same table for an image read page by page; called from several threads.
PageHashTable hash_code_pages(std::uint64_t code_limit, const PageReader& read);

// What both CodeDirectories of a slice are made from. Spans point into
// buffers owned by the caller.
struct CodeDirectoryInput {
  std::string_view identifier;
  std::string_view team_id;
  std::span<const std::uint8_t> slice;
  std::uint64_t code_limit = 0;
  // The page hashes below code_limit when the caller has them already;
  // `slice` is then not read.
  const PageHashTable* pages = nullptr;
  std::span<const std::uint8_t> requirements;
  std::span<const std::uint8_t> entitlements;
  std::optional<std::span<const std::uint8_t>> der_entitlements;
  std::optional<std::span<const std::uint8_t>> info_plist;
  std::optional<std::span<const std::uint8_t>> code_resources;
  std::uint64_t exec_seg_base = 0;
  std::uint64_t exec_seg_limit = 0;
  std::uint64_t exec_seg_flags = 0;
  bool executable = false;
};

Result<std::vector<std::uint8_t>> build_code_directory(const CodeDirectoryInput& input,
                                                       DigestKind kind, const PageHashTable& pages);

// Both CodeDirectories, SHA-1 first; built concurrently when the slice or the
// CodeResources file is large enough to pay for it.
Result<std::array<std::vector<std::uint8_t>, 2>> build_code_directories(
    const CodeDirectoryInput& input, const PageHashTable& pages);

std::uint64_t exec_seg_flags_for(const plist::Dict& entitlements, bool executable);

}  // namespace zovazizor::signing
