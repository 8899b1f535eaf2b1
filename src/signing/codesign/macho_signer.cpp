#include "signing/codesign/macho_signer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "signing/codesign/byte_io.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/codesign/parallel.hpp"

namespace zovazizor::signing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kMhMagic = 0xfeedface;
constexpr std::uint32_t kMhMagic64 = 0xfeedfacf;
constexpr std::uint32_t kLcSegment = 0x1;
constexpr std::uint32_t kLcSegment64 = 0x19;
constexpr std::uint32_t kLcCodeSignature = 0x1d;
constexpr std::uint32_t kMhExecute = 2;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr int kMaxAttempts = 8;
// A fat file holds one slice per kind of processor its app runs on: a few.
constexpr std::uint64_t kMaxFatArchitectures = 16;
// 16 KiB, the phones' page size.
constexpr std::uint32_t kMaxFatAlign = 14;
// The load commands of real images take tens of kilobytes at most (a few
// hundred libraries named, a few dozen segments); they are copied to be
// edited, so a size far past that is refused.
constexpr std::uint32_t kMaxLoadCommandsSize = 1u << 20;

std::unexpected<ErrorChain> macho_fail(const fs::path& path, std::string message) {
  return sign_fail(CodeSignError::MachO{path, std::move(message)});
}

// Seen before each slice is begun, so that a step cut short starts no more
// work than the slices already under way.
Status check_not_stopped(const MachoSignRequest& request) {
  if (request.stop.stop_requested()) return sign_fail(CodeSignError::CutShort{});
  return {};
}

Status ensure_available(const fs::path& path, std::string_view item, std::uint64_t need,
                        std::uint64_t have) {
  if (need > have) {
    return macho_fail(path,
                      fmt::format("{} requires {} bytes, file only has {}", item, need, have));
  }
  return {};
}

Result<std::uint64_t> span_end(const fs::path& path, std::string_view item, std::uint64_t offset,
                               std::uint64_t len) {
  if (offset > kU64Max - len) return macho_fail(path, fmt::format("{} offset overflow", item));
  return offset + len;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

// Rounds up to a multiple of a power of two, stopping at the largest such
// multiple below 2^64.
std::uint64_t round_up(std::uint64_t v, std::uint64_t pow2) {
  if (v > kU64Max - (pow2 - 1)) return kU64Max & ~(pow2 - 1);
  return (v + pow2 - 1) & ~(pow2 - 1);
}

bool segment_named(std::span<const std::uint8_t> b, std::size_t at, std::string_view name) {
  const auto* p = reinterpret_cast<const char*>(&b[at]);
  return std::string_view(p, strnlen(p, 16)) == name;
}

// Sections whose type says they occupy no file bytes. (0x11 is thread-local
// data with file contents; the thread-local zero-fill type is 0x12.)
bool is_zerofill(std::uint32_t flags) {
  const std::uint32_t type = flags & 0xff;
  return type == 0x01 || type == 0x0c || type == 0x12;
}

struct SliceInfo {
  std::uint32_t header_size = 0;
  std::uint32_t cputype = 0;
  std::uint32_t cpusubtype = 0;
  std::uint32_t filetype = 0;
  std::uint64_t lc_end = 0;
  std::optional<std::size_t> code_signature_cmd;
  std::optional<std::size_t> linkedit_cmd;
  std::uint64_t text_start = 0;
  std::uint64_t text_end = 0;
  std::optional<std::uint64_t> lowest_section_offset;

  void offer_section_offset(std::uint64_t off) {
    if (!lowest_section_offset || off < *lowest_section_offset) lowest_section_offset = off;
  }
};

Status read_segment_32(const fs::path& path, std::span<const std::uint8_t> b, std::size_t at,
                       std::uint32_t cmdsize, SliceInfo& info) {
  if (cmdsize < 56) return macho_fail(path, "LC_SEGMENT is too small");
  if (segment_named(b, at + 8, "__LINKEDIT")) info.linkedit_cmd = at;
  const std::uint64_t fileoff = le32_at(b, at + 32);
  const std::uint64_t filesize = le32_at(b, at + 36);
  if (segment_named(b, at + 8, "__TEXT")) {
    info.text_start = fileoff;
    info.text_end = fileoff + filesize;
  }
  const std::uint64_t nsects = le32_at(b, at + 48);
  if (56 + 68 * nsects > cmdsize) return macho_fail(path, "LC_SEGMENT sections exceed cmdsize");
  for (std::uint64_t k = 0; k < nsects; ++k) {
    const std::size_t s = at + 56 + 68 * k;
    const std::uint32_t size = le32_at(b, s + 36);
    const std::uint32_t offset = le32_at(b, s + 40);
    if (size != 0 && offset != 0 && !is_zerofill(le32_at(b, s + 56))) {
      info.offer_section_offset(offset);
    }
  }
  if (nsects == 0 && fileoff != 0 && filesize != 0) info.offer_section_offset(fileoff);
  return {};
}

Status read_segment_64(const fs::path& path, std::span<const std::uint8_t> b, std::size_t at,
                       std::uint32_t cmdsize, SliceInfo& info) {
  if (cmdsize < 72) return macho_fail(path, "LC_SEGMENT_64 is too small");
  if (segment_named(b, at + 8, "__LINKEDIT")) info.linkedit_cmd = at;
  const std::uint64_t fileoff = le64_at(b, at + 40);
  const std::uint64_t filesize = le64_at(b, at + 48);
  if (segment_named(b, at + 8, "__TEXT")) {
    info.text_start = fileoff;
    info.text_end = fileoff + filesize;  // wraps only for nonsense input, and is then only copied
  }
  const std::uint64_t nsects = le32_at(b, at + 64);
  if (72 + 80 * nsects > cmdsize) return macho_fail(path, "LC_SEGMENT_64 sections exceed cmdsize");
  for (std::uint64_t k = 0; k < nsects; ++k) {
    const std::size_t s = at + 72 + 80 * k;
    const std::uint64_t size = le64_at(b, s + 40);
    const std::uint32_t offset = le32_at(b, s + 48);
    if (size != 0 && offset != 0 && !is_zerofill(le32_at(b, s + 64))) {
      info.offer_section_offset(offset);
    }
  }
  if (nsects == 0 && fileoff != 0 && filesize != 0) info.offer_section_offset(fileoff);
  return {};
}

Result<SliceInfo> parse_slice(const fs::path& path, std::span<const std::uint8_t> b) {
  SliceInfo info;
  ZV_TRY(ensure_available(path, "Mach-O header", 28, b.size()));
  const std::uint32_t magic = le32_at(b, 0);
  if (magic == kMhMagic) {
    info.header_size = 28;
  } else if (magic == kMhMagic64) {
    info.header_size = 32;
  } else {
    return macho_fail(path, fmt::format("unsupported Mach-O magic 0x{:08x}", magic));
  }
  ZV_TRY(ensure_available(path, "Mach-O header", info.header_size, b.size()));
  info.cputype = le32_at(b, 4);
  info.cpusubtype = le32_at(b, 8);
  info.filetype = le32_at(b, 12);
  const std::uint32_t ncmds = le32_at(b, 16);
  const std::uint32_t sizeofcmds = le32_at(b, 20);
  if (sizeofcmds > kMaxLoadCommandsSize) {
    return macho_fail(path, fmt::format("load commands take {} bytes, more than the {} a Mach-O "
                                        "image needs",
                                        sizeofcmds, kMaxLoadCommandsSize));
  }
  info.lc_end = ZV_TRY(span_end(path, "load commands", info.header_size, sizeofcmds));
  ZV_TRY(ensure_available(path, "load commands", info.lc_end, b.size()));

  // Every command lies inside the load-command area, which lies inside the
  // data, so the reads below stay in bounds; each step advances at least 8
  // bytes, so an absurd ncmds ends at the area's end.
  std::uint64_t at = info.header_size;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    ZV_TRY(ensure_available(path, "load command", at + 8, b.size()));
    const std::uint32_t cmd = le32_at(b, at);
    const std::uint32_t cmdsize = le32_at(b, at + 4);
    if (cmdsize < 8) return macho_fail(path, "load command is smaller than 8 bytes");
    const std::uint64_t end = ZV_TRY(span_end(path, "load command", at, cmdsize));
    if (end > info.lc_end) return macho_fail(path, "load command extends beyond sizeofcmds");
    switch (cmd) {
      case kLcSegment:
        ZV_TRY(read_segment_32(path, b, at, cmdsize, info));
        break;
      case kLcSegment64:
        ZV_TRY(read_segment_64(path, b, at, cmdsize, info));
        break;
      case kLcCodeSignature:
        if (cmdsize < 16) return macho_fail(path, "LC_CODE_SIGNATURE is too small");
        info.code_signature_cmd = at;
        break;
      default:
        break;
    }
    at = end;
  }
  // The area is copied whole to be edited: what the commands leave of it
  // would be copied for nothing (and no linker leaves any).
  if (at != info.lc_end) return macho_fail(path, "load commands do not fill sizeofcmds");
  return info;
}

// A slice being signed. The original bytes stay where they are (for a file,
// its read-only mapping) and are hashed and copied from there; only the
// load-command area is copied to be edited, and the signature region is new.
// The signed slice is `head`, then source bytes up to `keep_end`, then zeros
// up to `region_offset`, then `region`, then `region_zeros` zero bytes, then
// source bytes [tail_begin, tail_end) (a signature region that was large
// enough stays in place, with whatever followed it; past what the signature
// can take it is zeros that are never held in memory).
struct SliceImage {
  std::span<const std::uint8_t> source;
  Bytes head;
  std::uint64_t keep_end = 0;
  std::uint64_t region_offset = 0;
  Bytes region;
  std::uint64_t region_zeros = 0;
  std::uint64_t tail_begin = 0;
  std::uint64_t tail_end = 0;

  SliceImage(std::span<const std::uint8_t> src, std::uint64_t head_size)
      : source(src),
        head(src.begin(), src.begin() + std::min<std::uint64_t>(head_size, src.size())),
        keep_end(src.size()),
        region_offset(src.size()) {}

  std::uint64_t size() const {
    const std::uint64_t region_end = region_offset + region.size() + region_zeros;
    if (tail_end > tail_begin) return region_end + (tail_end - tail_begin);
    return region.empty() ? keep_end : region_end;
  }

  // Cuts the slice at `at` (at least the head's end or shortening the head)
  // and puts a zeroed region of `length` bytes at `offset` >= `at`.
  void cut_and_reserve(std::uint64_t at, std::uint64_t offset, std::uint64_t length) {
    if (at < head.size()) head.resize(at);
    keep_end = std::max<std::uint64_t>(std::min(keep_end, at), head.size());
    region_offset = offset;
    region.assign(length, 0);
    region_zeros = 0;
    tail_begin = tail_end = 0;
  }

  // Reuses the region [offset, offset + length) in place, zeroed; only its
  // first `held` bytes are held to be written.
  void reserve_in_place(std::uint64_t offset, std::uint64_t length, std::uint64_t held) {
    const std::uint64_t old_size = size();
    if (offset < head.size()) head.resize(offset);
    keep_end = std::max<std::uint64_t>(std::min(keep_end, offset), head.size());
    region_offset = offset;
    region.assign(std::min(held, length), 0);
    region_zeros = length - region.size();
    tail_begin = offset + length;
    tail_end = std::max(old_size, tail_begin);
  }

  struct Piece {
    std::uint64_t at = 0;  // offset in the slice
    std::uint64_t length = 0;
    const std::uint8_t* bytes = nullptr;         // null: zeros
    std::optional<std::uint64_t> source_offset;  // bytes taken from the source
  };

  // The slice as consecutive pieces, empty ones left out.
  std::vector<Piece> pieces() const {
    std::vector<Piece> out;
    auto add = [&](std::uint64_t at, std::uint64_t length, const std::uint8_t* bytes,
                   std::optional<std::uint64_t> src) {
      if (length > 0) out.push_back({at, length, bytes, src});
    };
    add(0, head.size(), head.data(), std::nullopt);
    const std::uint64_t kept_begin = head.size();
    if (keep_end > kept_begin) {
      add(kept_begin, keep_end - kept_begin, source.data() + kept_begin, kept_begin);
    }
    const std::uint64_t zero_begin = std::max<std::uint64_t>(keep_end, head.size());
    if (region_offset > zero_begin) add(zero_begin, region_offset - zero_begin, nullptr, {});
    add(region_offset, region.size(), region.data(), std::nullopt);
    add(region_offset + region.size(), region_zeros, nullptr, std::nullopt);
    if (tail_end > tail_begin) {
      add(region_offset + region.size() + region_zeros, tail_end - tail_begin,
          source.data() + tail_begin, tail_begin);
    }
    return out;
  }

  Bytes materialize() const {
    Bytes out(size(), 0);
    for (const auto& p : pieces()) {
      if (p.bytes) std::memcpy(out.data() + p.at, p.bytes, p.length);
    }
    return out;
  }
};

// Maps in the pages of a file's bytes that are about to be read, in one call
// instead of a fault per few pages. Only those: a build's file may be far
// larger than what its signing reads of it. (Bytes in memory are there
// already; the call changes nothing for them.)
void populate(std::span<const std::uint8_t> bytes) {
#ifdef MADV_POPULATE_READ
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.size()) & ~(page - 1);
  // Only a hint: a kernel without it leaves the pages to fault in.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
#else
  (void)bytes;
#endif
}

// Page `page` of the pieces: a view where it lies in one piece, else copied
// into `scratch` (zero pieces as zeros).
std::span<const std::uint8_t> read_page(const std::vector<SliceImage::Piece>& pieces,
                                        std::uint64_t code_limit, std::size_t page,
                                        std::span<std::uint8_t, kPageSize> scratch) {
  const std::uint64_t begin = std::uint64_t{page} * kPageSize;
  const std::uint64_t end = std::min<std::uint64_t>(begin + kPageSize, code_limit);
  auto it = std::upper_bound(pieces.begin(), pieces.end(), begin,
                             [](std::uint64_t v, const SliceImage::Piece& p) { return v < p.at; });
  if (it != pieces.begin()) --it;
  if (it != pieces.end() && it->bytes && it->at <= begin && end <= it->at + it->length) {
    return {it->bytes + (begin - it->at), static_cast<std::size_t>(end - begin)};
  }
  std::memset(scratch.data(), 0, kPageSize);
  for (; it != pieces.end() && it->at < end; ++it) {
    const std::uint64_t from = std::max(begin, it->at);
    const std::uint64_t to = std::min(end, it->at + it->length);
    if (to > from && it->bytes) {
      std::memcpy(scratch.data() + (from - begin), it->bytes + (from - it->at), to - from);
    }
  }
  return scratch.first(static_cast<std::size_t>(end - begin));
}

// The blobs that stay the same across reservation attempts.
struct FixedBlobs {
  Bytes requirements;
  Bytes entitlements;
  std::optional<Bytes> der_entitlements;
};

class SliceSigner {
 public:
  SliceSigner(const fs::path& path, SliceImage& slice, SliceInfo& info,
              const MachoSignRequest& request, const FixedBlobs& blobs)
      : path_(path), s_(slice), b_(slice.head), info_(info), req_(request), blobs_(blobs) {}

  bool executable() const { return info_.filetype == kMhExecute; }

  std::uint64_t padding_limit() const {
    if (info_.lowest_section_offset && *info_.lowest_section_offset > info_.lc_end) {
      return std::min<std::uint64_t>(*info_.lowest_section_offset, s_.size());
    }
    return s_.size();
  }

  // The exact SuperBlob length apart from the CMS bytes, which count at the
  // full reservation.
  std::uint64_t estimate(std::uint64_t reservation) const {
    // A command without a region yet gets one at the end of __LINKEDIT, which
    // lies within the slice; the slice length bounds the pages to hash.
    std::uint64_t code_limit = s_.size();
    if (info_.code_signature_cmd && le32_at(b_, *info_.code_signature_cmd + 12) != 0) {
      code_limit = le32_at(b_, *info_.code_signature_cmd + 8);
    }
    const std::uint64_t pages = (code_limit + kPageSize - 1) / kPageSize;
    const std::uint64_t special = executable() ? 7 : 5;
    const std::uint64_t entries = 5 - (req_.signer ? 0 : 1) + (executable() ? 1 : 0);
    std::uint64_t e =
        12 + 8 * entries + 2 * (88 + 2) + 2 * (req_.identifier.size() + req_.team_id.size()) +
        blobs_.requirements.size() + blobs_.entitlements.size() + 52 * (special + pages);
    if (executable() && blobs_.der_entitlements) e += blobs_.der_entitlements->size();
    if (req_.signer) e = saturating_add(e, reservation);
    return e;
  }

  Status reserve(std::uint64_t estimate) {
    if (!info_.code_signature_cmd) {
      ZV_TRY(add_code_signature_command(estimate));
      return reserve_at_linkedit_end(estimate);
    }
    const std::size_t cs = *info_.code_signature_cmd;
    const std::uint64_t dataoff = le32_at(b_, cs + 8);
    const std::uint64_t datasize = le32_at(b_, cs + 12);
    if (datasize == 0) return reserve_at_linkedit_end(estimate);

    const std::uint64_t end = ZV_TRY(span_end(path_, "code signature", dataoff, datasize));
    if (datasize >= estimate) {
      ZV_TRY(ensure_available(path_, "code signature", end, s_.size()));
      ZV_TRY(check_outside_load_commands(dataoff));
      // A region larger than the signature can take, at the end of the slice
      // and of __LINKEDIT, is cut to the estimate: the layout a first signing
      // makes. Elsewhere it stays, its excess zeros written but never held.
      if (datasize > estimate && end == s_.size() && linkedit_ends_at(end, datasize - estimate)) {
        shrink_linkedit(datasize - estimate);
        s_.cut_and_reserve(dataoff, dataoff, estimate);
        ByteWriter(b_).le32(cs + 12, static_cast<std::uint32_t>(estimate));
        return {};
      }
      s_.reserve_in_place(dataoff, datasize, estimate);
      return {};
    }
    if (end < s_.size()) {
      return macho_fail(path_,
                        "cannot grow a code signature that is not at the end of the Mach-O slice");
    }
    if (!info_.linkedit_cmd)
      return macho_fail(path_, "missing __LINKEDIT segment for code signature");
    // The region is cut at its start below, so that start has to be inside
    // the slice and past the load commands it would otherwise destroy.
    ZV_TRY(ensure_available(path_, "code signature", dataoff, s_.size()));
    ZV_TRY(check_outside_load_commands(dataoff));
    ZV_TRY(grow_linkedit(estimate - datasize));
    if (estimate > kU32Max) return macho_fail(path_, "code signature size exceeds u32");
    s_.cut_and_reserve(dataoff, dataoff, estimate);
    ByteWriter(b_).le32(cs + 12, static_cast<std::uint32_t>(estimate));
    return {};
  }

  // The code pages of the reserved layout, hashed from the pieces where they
  // lie: the edited head, the source bytes in place, the zeros before the region.
  Result<PageHashTable> hash_pages() const {
    if (!info_.code_signature_cmd)
      return macho_fail(path_, "missing LC_CODE_SIGNATURE after reserve");
    const std::uint64_t dataoff = le32_at(b_, *info_.code_signature_cmd + 8);
    populate(s_.source.first(std::min<std::uint64_t>(dataoff, s_.source.size())));
    const auto pieces = s_.pieces();
    return hash_code_pages(dataoff,
                           [&](std::size_t page, std::span<std::uint8_t, kPageSize> scratch) {
                             return read_page(pieces, dataoff, page, scratch);
                           });
  }

  // Builds the SuperBlob for the reserved region, whose code pages `pages`
  // holds, and copies it in.
  Status embed(std::uint64_t reservation, const PageHashTable& pages) {
    if (!info_.code_signature_cmd)
      return macho_fail(path_, "missing LC_CODE_SIGNATURE after reserve");
    const std::size_t cs = *info_.code_signature_cmd;
    const std::uint64_t dataoff = le32_at(b_, cs + 8);
    const std::uint64_t datasize = le32_at(b_, cs + 12);
    const bool exec = executable();

    CodeDirectoryInput input;
    input.identifier = req_.identifier;
    input.team_id = req_.team_id;
    input.code_limit = dataoff;
    input.pages = &pages;
    input.requirements = blobs_.requirements;
    input.entitlements = blobs_.entitlements;
    if (blobs_.der_entitlements) input.der_entitlements = *blobs_.der_entitlements;
    if (req_.info_plist) input.info_plist = *req_.info_plist;
    if (req_.code_resources) input.code_resources = *req_.code_resources;
    input.exec_seg_base = info_.text_start;
    input.exec_seg_limit = info_.text_end;
    input.exec_seg_flags = exec_seg_flags_for(req_.entitlements, exec);
    input.executable = exec;

    const Bytes superblob = ZV_TRY(build_signature_superblob(input, req_.signer, reservation));
    if (superblob.size() > s_.region.size() || s_.region_offset != dataoff ||
        s_.region.size() + s_.region_zeros != datasize) {
      return macho_fail(path_, "encoded signature exceeded reserved LC_CODE_SIGNATURE size");
    }
    std::copy(superblob.begin(), superblob.end(), s_.region.begin());
    std::fill(s_.region.begin() + superblob.size(), s_.region.end(), 0);
    return {};
  }

 private:
  Status check_outside_load_commands(std::uint64_t dataoff) {
    if (dataoff < info_.lc_end)
      return macho_fail(path_, "code signature overlaps the load commands");
    return {};
  }

  Status add_code_signature_command(std::uint64_t estimate) {
    const std::uint64_t at = info_.lc_end;
    const std::uint32_t sizeofcmds = le32_at(b_, 20);
    const bool fits =
        at + 16 <= padding_limit() && sizeofcmds <= kU32Max - 16 &&
        std::all_of(b_.begin() + at, b_.begin() + at + 16, [](std::uint8_t c) { return c == 0; });
    if (!fits) return sign_fail(CodeSignError::NeedsCodeSignatureAllocation{path_, estimate});
    ByteWriter w(b_);
    w.le32(at, kLcCodeSignature);
    w.le32(at + 4, 16);
    w.le32(at + 8, 0);
    w.le32(at + 12, 0);
    w.le32(16, le32_at(b_, 16) + 1);
    w.le32(20, sizeofcmds + 16);
    info_.code_signature_cmd = at;
    info_.lc_end += 16;
    return {};
  }

  Status reserve_at_linkedit_end(std::uint64_t estimate) {
    if (!info_.linkedit_cmd)
      return macho_fail(path_, "missing __LINKEDIT segment for code signature");
    const std::size_t lk = *info_.linkedit_cmd;
    std::uint64_t end = 0;
    switch (le32_at(b_, lk)) {
      case kLcSegment:
        end = ZV_TRY(span_end(path_, "__LINKEDIT end", le32_at(b_, lk + 32), le32_at(b_, lk + 36)));
        break;
      case kLcSegment64: {
        const std::uint64_t fileoff = le64_at(b_, lk + 40);
        const std::uint64_t filesize = le64_at(b_, lk + 48);
        if (fileoff > kU64Max - filesize) return macho_fail(path_, "__LINKEDIT end overflow");
        end = fileoff + filesize;
        break;
      }
      default:
        return macho_fail(path_, "__LINKEDIT command was not a segment command");
    }
    if (end > s_.size()) return macho_fail(path_, "__LINKEDIT extends beyond the Mach-O slice");
    // Everything after the segment's end is cut off below; the load commands
    // must not be among it.
    if (end < info_.lc_end) return macho_fail(path_, "__LINKEDIT ends inside the load commands");
    const std::uint64_t dataoff = round_up(end, 16);
    const std::uint64_t growth =
        ZV_TRY(span_end(path_, "__LINKEDIT code signature growth", dataoff - end, estimate));
    ZV_TRY(grow_linkedit(growth));
    if (dataoff > kU32Max) return macho_fail(path_, "code signature offset exceeds u32");
    if (estimate > kU32Max) return macho_fail(path_, "code signature size exceeds u32");
    s_.cut_and_reserve(end, dataoff, estimate);
    ByteWriter w(b_);
    w.le32(*info_.code_signature_cmd + 8, static_cast<std::uint32_t>(dataoff));
    w.le32(*info_.code_signature_cmd + 12, static_cast<std::uint32_t>(estimate));
    return {};
  }

  // Whether __LINKEDIT ends at `end` and holds at least its last `g` bytes.
  bool linkedit_ends_at(std::uint64_t end, std::uint64_t g) const {
    if (!info_.linkedit_cmd) return false;
    const std::size_t lk = *info_.linkedit_cmd;
    std::uint64_t fileoff = 0, filesize = 0;
    switch (le32_at(b_, lk)) {
      case kLcSegment:
        fileoff = le32_at(b_, lk + 32);
        filesize = le32_at(b_, lk + 36);
        break;
      case kLcSegment64:
        fileoff = le64_at(b_, lk + 40);
        filesize = le64_at(b_, lk + 48);
        break;
      default:
        return false;
    }
    return fileoff <= kU64Max - filesize && fileoff + filesize == end && filesize >= g;
  }

  // Only where linkedit_ends_at(the region's end, g); the memory size stays.
  void shrink_linkedit(std::uint64_t g) {
    const std::size_t lk = *info_.linkedit_cmd;
    ByteWriter w(b_);
    if (le32_at(b_, lk) == kLcSegment) {
      w.le32(lk + 36, static_cast<std::uint32_t>(le32_at(b_, lk + 36) - g));
    } else {
      w.le64(lk + 48, le64_at(b_, lk + 48) - g);
    }
  }

  Status grow_linkedit(std::uint64_t g) {
    const std::size_t lk = *info_.linkedit_cmd;
    ByteWriter w(b_);
    switch (le32_at(b_, lk)) {
      case kLcSegment: {
        const std::uint64_t filesize =
            ZV_TRY(span_end(path_, "__LINKEDIT filesize", le32_at(b_, lk + 36), g));
        if (filesize > kU32Max) return macho_fail(path_, "__LINKEDIT filesize exceeds u32");
        if (filesize + 16383 > kU32Max) return macho_fail(path_, "__LINKEDIT vmsize exceeds u32");
        const std::uint64_t vmsize =
            std::max<std::uint64_t>(le32_at(b_, lk + 28), round_up(filesize, 16384));
        w.le32(lk + 36, static_cast<std::uint32_t>(filesize));
        w.le32(lk + 28, static_cast<std::uint32_t>(vmsize));
        return {};
      }
      case kLcSegment64: {
        const std::uint64_t old = le64_at(b_, lk + 48);
        if (old > kU64Max - g) return macho_fail(path_, "__LINKEDIT filesize overflow");
        const std::uint64_t filesize = old + g;
        w.le64(lk + 48, filesize);
        w.le64(lk + 32, std::max(le64_at(b_, lk + 32), round_up(filesize, 16384)));
        return {};
      }
      default:
        return macho_fail(path_, "__LINKEDIT command was not a segment command");
    }
  }

  const fs::path& path_;
  SliceImage& s_;
  Bytes& b_;  // the load-command area, edited in place
  SliceInfo& info_;
  const MachoSignRequest& req_;
  const FixedBlobs& blobs_;
};

std::uint64_t grown_reservation(std::uint64_t actual, std::uint64_t reservation) {
  std::uint64_t r = std::max(actual, reservation > kU64Max / 2 ? kU64Max : 2 * reservation);
  if (r < 16385) r = 16384;
  return round_up(r, 4096);
}

// One slice on its way: laid out and hashed by prepare_slice, signed by
// finish_slice. Heap-held: the signer refers into it.
struct PreparedSlice {
  std::unique_ptr<SliceImage> image;
  SliceInfo info;
  FixedBlobs blobs;
  std::uint64_t reservation = 0;
  std::optional<PageHashTable> pages;
};

Result<std::unique_ptr<PreparedSlice>> prepare_slice(const fs::path& path,
                                                     std::span<const std::uint8_t> source,
                                                     const MachoSignRequest& request) {
  ZV_TRY(check_not_stopped(request));
  auto s = std::make_unique<PreparedSlice>();
  s->info = ZV_TRY(parse_slice(path, source));
  s->blobs.requirements = build_requirements_blob();
  s->blobs.entitlements =
      build_entitlements_blob(ZV_TRY(entitlements_to_xml(request.entitlements)));
  if (s->info.filetype == kMhExecute) {
    s->blobs.der_entitlements = ZV_TRY(build_der_entitlements_blob(request.entitlements));
  }
  // The head covers the load commands and room for one more.
  s->image = std::make_unique<SliceImage>(source, saturating_add(s->info.lc_end, 16));
  s->reservation = request.reservation;
  SliceSigner signer(path, *s->image, s->info, request, s->blobs);
  // The whole region and the 16-byte step before it are charged, also
  // where a region large enough is reused: a slice re-signed in place adds
  // nothing, but its region is held here.
  const std::uint64_t estimate = signer.estimate(s->reservation);
  ZV_TRY(charge_growth(request.growth, path, saturating_add(estimate, 15)));
  ZV_TRY(signer.reserve(estimate));
  s->pages = ZV_TRY(signer.hash_pages());
  return s;
}

// `request` is the one the slice was prepared with, its special-slot inputs
// (Info.plist, CodeResources) now filled in.
Status finish_slice(const fs::path& path, PreparedSlice& s, const MachoSignRequest& request) {
  ZV_TRY(check_not_stopped(request));
  SliceSigner signer(path, *s.image, s.info, request, s.blobs);
  for (int attempt = 1;; ++attempt) {
    if (!s.pages) s.pages = ZV_TRY(signer.hash_pages());
    auto embedded = signer.embed(s.reservation, *s.pages);
    if (embedded) return {};
    const CodeSignError* e = code_sign_error(embedded.error());
    const auto* too_large = e ? e->get<CodeSignError::SignatureTooLarge>() : nullptr;
    if (!too_large) return std::unexpected(std::move(embedded).error());
    if (attempt >= kMaxAttempts) {
      return macho_fail(path, "CMS signature did not fit after repeated reservation growth");
    }
    const std::uint64_t grown = grown_reservation(too_large->actual, s.reservation);
    ZV_TRY(charge_growth(request.growth, path, grown > s.reservation ? grown - s.reservation : 0));
    s.reservation = grown;
    ZV_TRY(signer.reserve(signer.estimate(s.reservation)));
    s.pages.reset();
  }
}

// A read-only view of a whole file: mapped where the system allows it,
// else read into memory. The descriptor stays open for copying from it.
class FileView {
 public:
  FileView() = default;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  ~FileView() {
    if (map_) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
  }

  static Result<std::unique_ptr<FileView>> open(const fs::path& path) {
    auto io_fail = [&](int err) {
      return sign_fail(CodeSignError::Io{path, std::error_code(err, std::system_category())});
    };
    auto view = std::make_unique<FileView>();
    view->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (view->fd_ < 0) return io_fail(errno);
    struct stat st {};
    if (::fstat(view->fd_, &st) != 0) return io_fail(errno);
    view->mode_ = st.st_mode;
    view->dev_ = st.st_dev;
    view->ino_ = st.st_ino;
    view->size_ = static_cast<std::size_t>(st.st_size);
    if (view->size_ > 0) {
      // Not populated here: only what signing reads of it is (`populate`).
      void* p = ::mmap(nullptr, view->size_, PROT_READ, MAP_PRIVATE, view->fd_, 0);
      if (p != MAP_FAILED) view->map_ = p;
    }
    if (!view->map_ && view->size_ > 0) {
      view->copy_.resize(view->size_);
      std::size_t done = 0;
      while (done < view->copy_.size()) {
        const ssize_t n = ::read(view->fd_, view->copy_.data() + done, view->copy_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_fail(errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
      }
      view->copy_.resize(done);
      view->size_ = done;
    }
    return view;
  }

  std::span<const std::uint8_t> bytes() const {
    if (map_) return {static_cast<const std::uint8_t*>(map_), size_};
    return copy_;
  }
  // -1 when the bytes are a private copy (copying from the file could then
  // see other bytes than those signed).
  int fd() const { return map_ ? fd_ : -1; }
  mode_t mode() const { return mode_; }
  // Whether `path` itself (not through a link) is still this file.
  bool is_at(const fs::path& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev_ &&
           st.st_ino == ino_;
  }

 private:
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t size_ = 0;
  mode_t mode_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Bytes copy_;
};

// A file being signed: a thin image, or a fat file whose header is rebuilt
// with each slice at its offset and zero bytes between.
struct PreparedFile {
  bool fat = false;
  std::vector<std::uint32_t> aligns;  // per slice, for a fat file
  std::vector<std::unique_ptr<PreparedSlice>> slices;
  // Set by finish_file:
  Bytes header;  // the fat header and table; empty for a thin file
  std::vector<std::uint64_t> offsets;
  std::uint64_t total = 0;

  // Every piece of the file at its file offset.
  std::vector<SliceImage::Piece> pieces() const {
    std::vector<SliceImage::Piece> out;
    if (!header.empty()) out.push_back({0, header.size(), header.data(), std::nullopt});
    for (std::size_t i = 0; i < slices.size(); ++i) {
      for (auto p : slices[i]->image->pieces()) {
        p.at += offsets[i];
        out.push_back(p);
      }
    }
    return out;
  }

  Bytes assemble() const {
    Bytes out(total, 0);
    for (const auto& p : pieces()) {
      if (p.bytes) std::memcpy(out.data() + p.at, p.bytes, p.length);
    }
    return out;
  }
};

// Where the source lies on disk, unchanged bytes are copied by the kernel
// (which may share the blocks instead); false when it cannot, and the caller
// writes them itself.
bool copy_range(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset,
                std::uint64_t length) {
  auto in = static_cast<loff_t>(from_offset);
  auto out = static_cast<loff_t>(to_offset);
  while (length > 0) {
    const ssize_t n = ::copy_file_range(from, &in, to, &out, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// 0, or the errno of the failed write.
int write_all_at(int fd, const std::uint8_t* data, std::uint64_t length, std::uint64_t at) {
  while (length > 0) {
    const ssize_t n =
        ::pwrite(fd, data, std::min<std::uint64_t>(length, 1u << 30), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    at += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Makes the signed file beside the original and renames it over, so a crash
// or a full disk never leaves a half-written executable; the mode bits (the
// executable bit above all) are kept. Unchanged bytes are copied from the
// original file, then only the new ones written. No fsync: the files signed
// are the scratch copy unpacked for this run, which a power cut makes
// worthless anyway.
// Writes the signed layout into the original file itself: only the pieces
// that are not the original bytes at their own offset (the edited load
// commands, the signature, zeros), then the new length. False when the layout
// moves original bytes (a fat file whose slices grew past each other), which
// needs the new file of replace_file.
bool fits_in_place(const fs::path& path, const FileView& original, const PreparedFile& file) {
  if (original.fd() < 0 || !original.is_at(path)) return false;
  const auto source = original.bytes();
  for (const auto& p : file.pieces()) {
    if (p.source_offset && static_cast<std::uint64_t>(p.bytes - source.data()) != p.at)
      return false;
  }
  return true;
}

Status overwrite_file(const fs::path& path, const FileView& original, const PreparedFile& file) {
  auto io_fail = [&](int err) {
    return sign_fail(CodeSignError::Io{path, std::error_code(err, std::system_category())});
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return io_fail(errno);
  auto abandon = [&](int err) {
    ::close(fd);
    return io_fail(err);
  };
  const std::uint64_t old_size = original.bytes().size();
  // Growing first, so the new tail reads as zeros without being written.
  if (file.total > old_size && ::ftruncate(fd, static_cast<off_t>(file.total)) != 0)
    return abandon(errno);
  // Zeros over what the original had there (a zero piece, or the gap before
  // a fat file's slice); past its old end they already are.
  static constexpr std::array<std::uint8_t, 65536> kZeros{};
  auto zero = [&](std::uint64_t from, std::uint64_t to) {
    to = std::min(to, old_size);
    for (std::uint64_t at = from; at < to; at += kZeros.size()) {
      const auto n = std::min<std::uint64_t>(kZeros.size(), to - at);
      if (const int err = write_all_at(fd, kZeros.data(), n, at)) return err;
    }
    return 0;
  };
  std::uint64_t cursor = 0;
  for (const auto& p : file.pieces()) {
    if (const int err = zero(cursor, p.at)) return abandon(err);
    cursor = p.at + p.length;
    if (p.source_offset) continue;
    const int err = p.bytes ? write_all_at(fd, p.bytes, p.length, p.at) : zero(p.at, cursor);
    if (err) return abandon(err);
  }
  if (file.total < old_size && ::ftruncate(fd, static_cast<off_t>(file.total)) != 0)
    return abandon(errno);
  if (::close(fd) != 0) return io_fail(errno);
  return {};
}

Status replace_file(const fs::path& path, const FileView& original, const PreparedFile& file) {
  auto io_fail = [&](int err) {
    return sign_fail(CodeSignError::Io{path, std::error_code(err, std::system_category())});
  };
  std::string tmp = path.string() + ".zvsign-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return io_fail(errno);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return io_fail(err);
  };
  // Zero pieces are left as holes of the final length.
  if (::ftruncate(fd, static_cast<off_t>(file.total)) != 0) return abandon(errno);
  const auto source = original.bytes();
  bool kernel_copy = original.fd() >= 0;
  for (const auto& p : file.pieces()) {
    if (!p.bytes) continue;
    if (p.source_offset && kernel_copy) {
      // Slice offsets inside the source file.
      const auto file_offset = static_cast<std::uint64_t>(p.bytes - source.data());
      if (copy_range(original.fd(), file_offset, fd, p.at, p.length)) continue;
      kernel_copy = false;  // e.g. another file system: write the rest
    }
    if (const int err = write_all_at(fd, p.bytes, p.length, p.at)) return abandon(err);
  }
  if (::fchmod(fd, original.mode() & 07777) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return io_fail(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return io_fail(err);
  }
  return {};
}

Result<PreparedFile> prepare_fat(const fs::path& path, std::span<const std::uint8_t> b,
                                 const MachoSignRequest& request) {
  ZV_TRY(ensure_available(path, "fat header", 8, b.size()));
  // Every check of the table comes before any slice is prepared: each slice
  // costs its own signature room, and the count and the layout are what
  // bound the signed file by the build's own size.
  const std::uint64_t n = be32_at(b, 4);
  if (n > kMaxFatArchitectures) {
    return macho_fail(path, fmt::format("fat Mach-O lists {} architectures, more than the {} a "
                                        "fat file holds",
                                        n, kMaxFatArchitectures));
  }
  const std::uint64_t table_end = 8 + 20 * n;
  ZV_TRY(ensure_available(path, "fat architecture table", table_end, b.size()));
  struct Arch {
    std::uint64_t offset, size;
    std::uint32_t align;
  };
  std::vector<Arch> arches;
  arches.reserve(n);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> kinds;
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::size_t e = 8 + 20 * j;
    // The loader picks a slice by its type and subtype, the subtype's top
    // byte (capability bits) aside: a second slice of one kind is never run.
    const std::pair<std::uint32_t, std::uint32_t> kind{be32_at(b, e),
                                                       be32_at(b, e + 4) & 0x00ffffff};
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) {
      return macho_fail(path, fmt::format("fat Mach-O lists architecture {:#x}/{:#x} twice",
                                          kind.first, kind.second));
    }
    kinds.push_back(kind);
    // The phones' page size is the coarsest alignment a slice needs to be
    // mapped; a larger one the build asks for only pads the signed file.
    Arch a{be32_at(b, e + 8), be32_at(b, e + 12), std::min(be32_at(b, e + 16), kMaxFatAlign)};
    ZV_TRY(ensure_available(path, "fat architecture slice", a.offset + a.size, b.size()));
    arches.push_back(a);
  }
  // Slices that share bytes with each other or with the table are not a
  // valid fat file.
  {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& a : arches) ranges.emplace_back(a.offset, a.offset + a.size);
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t prev_end = table_end;
    for (const auto& [start, end] : ranges) {
      if (start < prev_end) return macho_fail(path, "fat architecture slices overlap");
      prev_end = end;
    }
  }
  // Laid out as the signed file will be, before the slices grow by their
  // signatures (checked again once they have).
  {
    std::uint64_t end = table_end;
    for (const auto& a : arches) end = round_up(end, std::uint64_t{1} << a.align) + a.size;
    if (end > kU32Max) return macho_fail(path, "fat Mach-O exceeds 32-bit offsets");
  }
  // Each slice may start at its own boundary once the one before it grew:
  // that padding is charged in full before any slice is prepared. (Slices
  // packed tight at a declared 2^14 once each took 16 KiB more, times the
  // slices, times the files.)
  {
    std::uint64_t padding = 0;
    for (const auto& a : arches) padding += (std::uint64_t{1} << a.align) - 1;
    ZV_TRY(charge_growth(request.growth, path, padding));
  }
  PreparedFile out;
  out.fat = true;
  for (const auto& a : arches) out.aligns.push_back(a.align);
  out.slices =
      ZV_TRY(parallel_map<std::unique_ptr<PreparedSlice>>(arches.size(), [&](std::size_t i) {
        return prepare_slice(path, b.subspan(arches[i].offset, arches[i].size), request);
      }));
  return out;
}

Result<PreparedFile> prepare_file(const fs::path& path, std::span<const std::uint8_t> view,
                                  const MachoSignRequest& request) {
  if (view.size() <= 3) return macho_fail(path, "file is too small");
  const std::uint32_t magic = be32_at(view, 0);
  if (magic == 0xcafebabe) return prepare_fat(path, view, request);
  if (magic == 0xcafebabf) {
    return macho_fail(path, "64-bit fat Mach-O headers are not supported yet");
  }
  PreparedFile out;
  out.slices.push_back(ZV_TRY(prepare_slice(path, view, request)));
  return out;
}

// Signs every slice and lays the file out.
Status finish_file(const fs::path& path, PreparedFile& file, const MachoSignRequest& request) {
  ZV_TRY(parallel_map<bool>(file.slices.size(), [&](std::size_t i) -> Result<bool> {
    ZV_TRY(finish_slice(path, *file.slices[i], request));
    return true;
  }));
  file.offsets.clear();
  if (!file.fat) {
    file.offsets.push_back(0);
    file.total = file.slices[0]->image->size();
    return {};
  }
  const std::uint64_t n = file.slices.size();
  const std::uint64_t table_end = 8 + 20 * n;
  std::uint64_t end = table_end;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t off = round_up(end, std::uint64_t{1} << file.aligns[i]);
    file.offsets.push_back(off);
    end = ZV_TRY(span_end(path, "fat Mach-O data", off, file.slices[i]->image->size()));
  }
  if (end > kU32Max) return macho_fail(path, "fat Mach-O exceeds 32-bit offsets");
  file.total = end;

  file.header.assign(table_end, 0);
  ByteWriter w(file.header);
  w.be32(0, 0xcafebabe);
  w.be32(4, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t e = 8 + 20 * i;
    const auto& s = *file.slices[i];
    w.be32(e, s.info.cputype);
    w.be32(e + 4, s.info.cpusubtype);
    w.be32(e + 8, static_cast<std::uint32_t>(file.offsets[i]));
    w.be32(e + 12, static_cast<std::uint32_t>(s.image->size()));
    w.be32(e + 16, file.aligns[i]);
  }
  return {};
}

}  // namespace

Status charge_growth(plist::ReadBudget* account, const fs::path& path, std::uint64_t bytes) {
  if (!account || account->take(bytes)) return {};
  return sign_fail(CodeSignError::GrowthRefused{path, bytes});
}

struct MachoSigning::State {
  fs::path path;
  std::unique_ptr<FileView> view;
  PreparedFile file;
};

MachoSigning::MachoSigning(std::unique_ptr<State> state) : state_(std::move(state)) {}
MachoSigning::MachoSigning(MachoSigning&&) noexcept = default;
MachoSigning& MachoSigning::operator=(MachoSigning&&) noexcept = default;
MachoSigning::~MachoSigning() = default;

Result<MachoSigning> MachoSigning::prepare(const fs::path& path, const MachoSignRequest& request) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->view = ZV_TRY(FileView::open(path));
  state->file = ZV_TRY(prepare_file(path, state->view->bytes(), request));
  return MachoSigning(std::move(state));
}

Status MachoSigning::finish(const MachoSignRequest& request) {
  ZV_TRY(finish_file(state_->path, state_->file, request));
  if (request.overwrite_in_place && fits_in_place(state_->path, *state_->view, state_->file))
    return overwrite_file(state_->path, *state_->view, state_->file);
  return replace_file(state_->path, *state_->view, state_->file);
}

Result<SignedSlice> sign_macho_slice(const fs::path& path, std::vector<std::uint8_t> bytes,
                                     const MachoSignRequest& request) {
  auto slice = ZV_TRY(prepare_slice(path, bytes, request));
  ZV_TRY(finish_slice(path, *slice, request));
  return SignedSlice{slice->image->materialize(), slice->info.cputype, slice->info.cpusubtype};
}

Result<std::vector<std::uint8_t>> sign_macho_bytes(const fs::path& path,
                                                   std::vector<std::uint8_t> bytes,
                                                   const MachoSignRequest& request) {
  PreparedFile file = ZV_TRY(prepare_file(path, bytes, request));
  ZV_TRY(finish_file(path, file, request));
  return file.assemble();
}

Status sign_macho(const fs::path& path, const MachoSignRequest& request) {
  ZV_TRY(check_not_stopped(request));
  MachoSigning signing = ZV_TRY(MachoSigning::prepare(path, request));
  return signing.finish(request);
}

}  // namespace zovazizor::signing
