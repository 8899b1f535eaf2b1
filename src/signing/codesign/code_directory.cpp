/*
 * Hashes the pages of a Mach-O slice and lays out the CodeDirectories that carry those hashes. The
 * page table comes first: one pass over the code fills the SHA-1 and SHA-256 rows, in parallel for
 * larger code. Each directory is then built from that same table, with the digests of the
 * entitlements, resources and other sealed parts placed just before the page hashes. The builders
 * only read the input and the table, which is why both directories can be built at the same time.
 * All offsets are computed before anything is written, so the buffer never grows.
 */
#include "signing/codesign/code_directory.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <array>
#include <cstring>
#include <memory>

#include "signing/codesign/byte_io.hpp"
#include "signing/codesign/code_sign_error.hpp"

namespace zovazizor::signing {
namespace {

constexpr std::uint32_t kCodeDirectoryMagic = 0xfade0c02;
constexpr std::uint32_t kCodeDirectoryVersion = 0x20400;
// The last header field starts at offset 80 and takes 8 bytes; the identifier follows directly.
constexpr std::size_t kHeaderSize = 88;
constexpr std::uint64_t kLargeCodeResources = 65536;

// Fetched once: an implicit fetch on every digest init costs more than
// hashing a 4 KiB page.
const EVP_MD* md_for(DigestKind kind) {
  // Thread-safe static initialisation, and never freed, as hashing threads use both throughout.
  static const EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return kind == DigestKind::Sha1 ? sha1 : sha256;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// `out` must have room for the whole digest, 20 or 32 bytes. The init call resets the context, so
// one context serves many digests in turn.
void digest_into(EVP_MD_CTX* ctx, DigestKind kind, const std::uint8_t* data, std::size_t len,
                 std::uint8_t* out) {
  // With a fetched digest and a valid context these calls cannot fail short
  // of memory exhaustion, which aborts elsewhere anyway.
  EVP_DigestInit_ex2(ctx, md_for(kind), nullptr);
  EVP_DigestUpdate(ctx, data, len);
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
}

// Writes only the rows from `first` up to but not including `last`, so calls on separate ranges
// can share one table without a lock. The table must already have its full size. Context and
// scratch page belong to the call and are never shared.
void hash_pages(const PageReader& read, std::size_t first, std::size_t last, PageHashTable& table) {
  MdCtx ctx(EVP_MD_CTX_new());
  alignas(64) std::array<std::uint8_t, kPageSize> scratch;
  for (std::size_t i = first; i < last; ++i) {
    // The view may point into `scratch`, which the next read overwrites, so both digests are taken
    // before moving on.
    const auto page = read(i, scratch);
    digest_into(ctx.get(), DigestKind::Sha1, page.data(), page.size(), &table.sha1[i * 20]);
    digest_into(ctx.get(), DigestKind::Sha256, page.data(), page.size(), &table.sha256[i * 32]);
  }
}

std::uint64_t pages_for(std::uint64_t code_limit) {
  // Rounds up: 0 bytes give 0 pages, 4096 give 1 and 4097 give 2.
  return (code_limit + kPageSize - 1) / kPageSize;
}

}  // namespace

std::vector<std::uint8_t> digest_bytes(DigestKind kind, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(digest_size(kind));
  MdCtx ctx(EVP_MD_CTX_new());
  digest_into(ctx.get(), kind, bytes.data(), bytes.size(), out.data());
  return out;
}

Result<PageHashTable> hash_code_pages(std::span<const std::uint8_t> slice,
                                      std::uint64_t code_limit) {
  if (code_limit > slice.size()) {
    return sign_fail(CodeSignError::MachO{
        "<memory>",
        fmt::format("code limit {} exceeds Mach-O length {}", code_limit, slice.size())});
  }
  const auto code = slice.first(code_limit);
  return hash_code_pages(code_limit, [code](std::size_t page, std::span<std::uint8_t, kPageSize>) {
    const std::size_t begin = page * kPageSize;
    // The last page is hashed at its real length, without padding. With a limit of 10000, page 2
    // starts at 8192 and has 1808 bytes.
    return code.subspan(begin, std::min(kPageSize, code.size() - begin));
  });
}

PageHashTable hash_code_pages(std::uint64_t code_limit, const PageReader& read) {
  PageHashTable table;
  table.pages = pages_for(code_limit);
  table.sha1.resize(table.pages * 20);
  table.sha256.resize(table.pages * 32);
  // Up to 28672 bytes, seven pages, are hashed on the calling thread.
  if (code_limit <= kParallelHashThreshold) {
    hash_pages(read, 0, table.pages, table);
    return table;
  }
  // Rounds up, and the last chunk is cut at the page count: 130 pages make 3 chunks, of 64, 64 and
  // 2 pages.
  const std::size_t chunks = (table.pages + kPagesPerChunk - 1) / kPagesPerChunk;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t c = r.begin(); c != r.end(); ++c) {
                        hash_pages(read, c * kPagesPerChunk,
                                   std::min(table.pages, (c + 1) * kPagesPerChunk), table);
                      }
                    });
  return table;
}

Result<std::vector<std::uint8_t>> build_code_directory(const CodeDirectoryInput& in,
                                                       DigestKind kind,
                                                       const PageHashTable& pages) {
  if (in.executable && !in.der_entitlements) {
    return sign_fail(
        CodeSignError::MachO{"<memory>", "executable signatures require DER entitlements"});
  }
  const std::size_t n = digest_size(kind);
  const std::size_t special = in.executable ? 7 : 5;
  const std::size_t ident_off = kHeaderSize;
  const std::size_t team_off = ident_off + in.identifier.size() + 1;
  // Points at the hash of page 0; special slot k lies k * n bytes before it. For an executable
  // with a 3-character identifier, a 10-character team and SHA-1, `team_off` is 92 and this is 92
  // + 11 + 140 = 243.
  const std::size_t hash_off = team_off + in.team_id.size() + 1 + special * n;
  const std::size_t total = hash_off + pages.pages * n;

  // The zero fill is relied on: it ends both strings, leaves absent slots empty and covers header
  // fields not written below.
  std::vector<std::uint8_t> out(total, 0);
  ByteWriter w(out);
  w.be32(0, kCodeDirectoryMagic);
  w.be32(4, static_cast<std::uint32_t>(total));
  w.be32(8, kCodeDirectoryVersion);
  w.be32(12, 0);  // flags
  w.be32(16, static_cast<std::uint32_t>(hash_off));
  w.be32(20, static_cast<std::uint32_t>(ident_off));
  w.be32(24, static_cast<std::uint32_t>(special));
  w.be32(28, static_cast<std::uint32_t>(pages.pages));
  // A limit of 4 GiB or more does not fit the 32-bit field, which then holds 0 while the 64-bit
  // field at offset 56 carries the value.
  const bool small_limit = in.code_limit < (std::uint64_t{1} << 32);
  w.be32(32, small_limit ? static_cast<std::uint32_t>(in.code_limit) : 0);
  out[36] = static_cast<std::uint8_t>(n);
  out[37] = kind == DigestKind::Sha1 ? 1 : 2;
  out[38] = 0;   // platform
  out[39] = 12;  // log2 of the page size
  w.be32(48, static_cast<std::uint32_t>(team_off));
  w.be64(56, small_limit ? 0 : in.code_limit);
  w.be64(64, in.exec_seg_base);
  w.be64(72, in.exec_seg_limit);
  w.be64(80, in.exec_seg_flags);
  std::copy(in.identifier.begin(), in.identifier.end(), out.begin() + ident_off);
  std::copy(in.team_id.begin(), in.team_id.end(), out.begin() + team_off);

  // Special slots run from the highest number down to slot 1; absent inputs
  // and the unused slots 4 and 6 stay zero.
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t at = team_off + in.team_id.size() + 1;
  // Moves on by one slot even when there is nothing to hash; otherwise every later digest would
  // land in the wrong slot.
  auto slot = [&](std::optional<std::span<const std::uint8_t>> bytes) {
    if (bytes) digest_into(ctx.get(), kind, bytes->data(), bytes->size(), &out[at]);
    at += n;
  };
  // Slots 7 and 6 exist only for an executable; the calls after this block fill 5 down to 1, so
  // their order must not change.
  if (in.executable) {
    slot(in.der_entitlements);
    slot(std::nullopt);
  }
  slot(in.entitlements);
  slot(std::nullopt);
  slot(in.code_resources);
  slot(in.requirements);
  slot(in.info_plist);

  const auto hashes = pages.hashes(kind);
  // With no pages, `hash_off` equals the buffer's size and indexing there would be out of range.
  if (!hashes.empty()) std::memcpy(&out[hash_off], hashes.data(), hashes.size());
  return out;
}

Result<std::array<std::vector<std::uint8_t>, 2>> build_code_directories(
    const CodeDirectoryInput& input, const PageHashTable& pages) {
  const bool parallel = pages.pages > 7 || (input.code_resources &&
                                            input.code_resources->size() >= kLargeCodeResources);
  // Each task fills only its own result, so the two need no lock. If both fail, the SHA-1 error is
  // the one returned.
  std::optional<Result<std::vector<std::uint8_t>>> sha1, sha256;
  auto one = [&] { sha1.emplace(build_code_directory(input, DigestKind::Sha1, pages)); };
  auto two = [&] { sha256.emplace(build_code_directory(input, DigestKind::Sha256, pages)); };
  if (parallel) {
    tbb::parallel_invoke(one, two);
  } else {
    one();
    two();
  }
  if (!*sha1) return std::unexpected(std::move(*sha1).error());
  if (!*sha256) return std::unexpected(std::move(*sha256).error());
  return std::array<std::vector<std::uint8_t>, 2>{std::move(**sha1), std::move(**sha256)};
}

std::uint64_t exec_seg_flags_for(const plist::Dict& entitlements, bool executable) {
  static constexpr std::pair<std::string_view, std::uint64_t> kFlags[] = {
      {"get-task-allow", 0x10},
      {"run-unsigned-code", 0x10},
      {"com.apple.private.cs.debugger", 0x20},
      {"dynamic-codesigning", 0x40},
      {"com.apple.private.skip-library-validation", 0x80},
      {"com.apple.private.amfi.can-load-cdhash", 0x100},
      {"com.apple.private.amfi.can-execute-cdhash", 0x200},
  };
  // An executable with "get-task-allow" true gets 0x1 | 0x10 = 0x11. Two keys share 0x10, and
  // setting both changes nothing more. Entitlement flags are added even when `executable` is
  // false.
  std::uint64_t flags = executable ? 0x1 : 0;
  for (const auto& [key, flag] : kFlags) {
    if (entitlements.get_bool(key) == true) flags |= flag;
  }
  return flags;
}

}  // namespace zovazizor::signing
