#include "signing/codesign/macho_signer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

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

// Room kept behind a slice's bytes for the signature region, so reserving it
// does not move the slice: about 52 bytes per 4 KiB page, the blobs and the
// CMS reservation.
std::size_t signature_slack(std::size_t slice_size, std::uint64_t reservation) {
  return slice_size / 64 + 65536 +
         static_cast<std::size_t>(std::min<std::uint64_t>(reservation, 1u << 24));
}

// An empty buffer with room for `capacity` bytes. Large buffers ask for
// transparent huge pages before they are first touched: filling hundreds of
// megabytes page by page costs more in page faults than hashing them.
Bytes make_buffer(std::size_t capacity) {
  Bytes b;
  b.reserve(capacity);
  constexpr std::size_t kHuge = 2u << 20;
  if (capacity >= 2 * kHuge) {
    const auto begin = reinterpret_cast<std::uintptr_t>(b.data());
    const std::uintptr_t first = (begin + 4095) & ~std::uintptr_t{4095};
    const std::uintptr_t last = (begin + capacity) & ~std::uintptr_t{4095};
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  return b;
}

std::unexpected<ErrorChain> macho_fail(const fs::path& path, std::string message) {
  return sign_fail(CodeSignError::MachO{path, std::move(message)});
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
  return info;
}

// The blobs that stay the same across reservation attempts.
struct FixedBlobs {
  Bytes requirements;
  Bytes entitlements;
  std::optional<Bytes> der_entitlements;
};

class SliceSigner {
 public:
  SliceSigner(const fs::path& path, Bytes& slice, SliceInfo& info, const MachoSignRequest& request,
              const FixedBlobs& blobs)
      : path_(path), b_(slice), info_(info), req_(request), blobs_(blobs) {}

  bool executable() const { return info_.filetype == kMhExecute; }

  std::uint64_t padding_limit() const {
    if (info_.lowest_section_offset && *info_.lowest_section_offset > info_.lc_end) {
      return std::min<std::uint64_t>(*info_.lowest_section_offset, b_.size());
    }
    return b_.size();
  }

  // The exact SuperBlob length apart from the CMS bytes, which count at the
  // full reservation.
  std::uint64_t estimate(std::uint64_t reservation) const {
    // A command without a region yet gets one at the end of __LINKEDIT, which
    // lies within the slice; the slice length bounds the pages to hash.
    std::uint64_t code_limit = b_.size();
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
      ZV_TRY(ensure_available(path_, "code signature", end, b_.size()));
      ZV_TRY(check_outside_load_commands(dataoff));
      std::fill(b_.begin() + dataoff, b_.begin() + end, 0);
      return {};
    }
    if (end < b_.size()) {
      return macho_fail(path_,
                        "cannot grow a code signature that is not at the end of the Mach-O slice");
    }
    if (!info_.linkedit_cmd)
      return macho_fail(path_, "missing __LINKEDIT segment for code signature");
    // The region is cut at its start below, so that start has to be inside
    // the slice and past the load commands it would otherwise destroy.
    ZV_TRY(ensure_available(path_, "code signature", dataoff, b_.size()));
    ZV_TRY(check_outside_load_commands(dataoff));
    ZV_TRY(grow_linkedit(estimate - datasize));
    if (estimate > kU32Max) return macho_fail(path_, "code signature size exceeds u32");
    b_.resize(dataoff);
    b_.resize(dataoff + estimate, 0);
    ByteWriter(b_).le32(cs + 12, static_cast<std::uint32_t>(estimate));
    return {};
  }

  // Builds the SuperBlob for the reserved region and copies it in.
  Status embed(std::uint64_t reservation) {
    if (!info_.code_signature_cmd)
      return macho_fail(path_, "missing LC_CODE_SIGNATURE after reserve");
    const std::size_t cs = *info_.code_signature_cmd;
    const std::uint64_t dataoff = le32_at(b_, cs + 8);
    const std::uint64_t datasize = le32_at(b_, cs + 12);
    const bool exec = executable();

    CodeDirectoryInput input;
    input.identifier = req_.identifier;
    input.team_id = req_.team_id;
    input.slice = b_;
    input.code_limit = dataoff;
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
    if (superblob.size() > datasize) {
      return macho_fail(path_, "encoded signature exceeded reserved LC_CODE_SIGNATURE size");
    }
    std::copy(superblob.begin(), superblob.end(), b_.begin() + dataoff);
    std::fill(b_.begin() + dataoff + superblob.size(), b_.begin() + dataoff + datasize, 0);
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
    if (end > b_.size()) return macho_fail(path_, "__LINKEDIT extends beyond the Mach-O slice");
    // Everything after the segment's end is cut off below; the load commands
    // must not be among it.
    if (end < info_.lc_end) return macho_fail(path_, "__LINKEDIT ends inside the load commands");
    const std::uint64_t dataoff = round_up(end, 16);
    const std::uint64_t growth =
        ZV_TRY(span_end(path_, "__LINKEDIT code signature growth", dataoff - end, estimate));
    ZV_TRY(grow_linkedit(growth));
    if (dataoff > kU32Max) return macho_fail(path_, "code signature offset exceeds u32");
    if (estimate > kU32Max) return macho_fail(path_, "code signature size exceeds u32");
    b_.resize(end);
    b_.resize(dataoff + estimate, 0);
    ByteWriter w(b_);
    w.le32(*info_.code_signature_cmd + 8, static_cast<std::uint32_t>(dataoff));
    w.le32(*info_.code_signature_cmd + 12, static_cast<std::uint32_t>(estimate));
    return {};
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
  Bytes& b_;
  SliceInfo& info_;
  const MachoSignRequest& req_;
  const FixedBlobs& blobs_;
};

std::uint64_t grown_reservation(std::uint64_t actual, std::uint64_t reservation) {
  std::uint64_t r = std::max(actual, reservation > kU64Max / 2 ? kU64Max : 2 * reservation);
  if (r < 16385) r = 16384;
  return round_up(r, 4096);
}

// A read-only view of a whole file: mapped where the system allows it,
// else read into memory.
class FileView {
 public:
  FileView() = default;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  ~FileView() {
    if (map_) ::munmap(map_, size_);
  }

  static Result<std::unique_ptr<FileView>> open(const fs::path& path) {
    auto io_fail = [&](int err) {
      return sign_fail(CodeSignError::Io{path, std::error_code(err, std::system_category())});
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_fail(errno);
    auto view = std::make_unique<FileView>();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return io_fail(err);
    }
    view->size_ = static_cast<std::size_t>(st.st_size);
    if (view->size_ > 0) {
      // Populated up front: one call instead of a page fault per few pages.
      void* p = ::mmap(nullptr, view->size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p != MAP_FAILED) view->map_ = p;
    }
    if (!view->map_ && view->size_ > 0) {
      view->copy_.resize(view->size_);
      std::size_t done = 0;
      while (done < view->copy_.size()) {
        const ssize_t n = ::read(fd, view->copy_.data() + done, view->copy_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          const int err = errno;
          ::close(fd);
          return io_fail(err);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
      }
      view->copy_.resize(done);
      view->size_ = done;
    }
    ::close(fd);
    return view;
  }

  std::span<const std::uint8_t> bytes() const {
    if (map_) return {static_cast<const std::uint8_t*>(map_), size_};
    return copy_;
  }

 private:
  void* map_ = nullptr;
  std::size_t size_ = 0;
  Bytes copy_;
};

// Writes the new content beside the file and renames it over, so a crash or
// a full disk never leaves a half-written executable; the mode bits (the
// executable bit above all) are kept. The parts go out in one gathering
// write. No fsync: the files signed are the scratch copy unpacked for this
// run, which a power cut makes worthless anyway.
Status replace_file(const fs::path& path, std::span<const std::span<const std::uint8_t>> parts) {
  auto io_fail = [&](int err) {
    return sign_fail(CodeSignError::Io{path, std::error_code(err, std::system_category())});
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_fail(errno);
  std::string tmp = path.string() + ".zvsign-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return io_fail(errno);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return io_fail(err);
  };
  std::vector<iovec> iov;
  for (const auto& p : parts) {
    if (!p.empty()) iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
  }
  std::size_t next = 0;
  while (next < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - next, IOV_MAX));
    const ssize_t n = ::writev(fd, &iov[next], count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    // Skip what was written; a short write resumes inside an iovec.
    auto left = static_cast<std::size_t>(n);
    while (next < iov.size() && left >= iov[next].iov_len) left -= iov[next++].iov_len;
    if (left > 0) {
      iov[next].iov_base = static_cast<std::uint8_t*>(iov[next].iov_base) + left;
      iov[next].iov_len -= left;
    }
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) return abandon(errno);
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

// A signed file as the parts that make it up: a thin image, or a fat header
// with each slice at its offset and zero bytes between.
struct SignedFile {
  Bytes header;  // the thin image, or the fat header and table
  std::vector<SignedSlice> slices;
  std::vector<std::uint64_t> offsets;
  std::uint64_t total = 0;

  // The file's bytes in order, gaps as views of `zeros`.
  std::vector<std::span<const std::uint8_t>> parts(std::span<const std::uint8_t> zeros) const {
    std::vector<std::span<const std::uint8_t>> out{header};
    std::uint64_t at = header.size();
    for (std::size_t i = 0; i < slices.size(); ++i) {
      for (std::uint64_t gap = offsets[i] - at; gap > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(gap, zeros.size()));
        out.push_back(zeros.first(n));
        gap -= n;
      }
      out.push_back(slices[i].bytes);
      at = offsets[i] + slices[i].bytes.size();
    }
    return out;
  }

  Bytes assemble() && {
    if (slices.empty()) return std::move(header);
    Bytes out = make_buffer(total);
    out.resize(total);
    std::copy(header.begin(), header.end(), out.begin());
    for (std::size_t i = 0; i < slices.size(); ++i) {
      std::copy(slices[i].bytes.begin(), slices[i].bytes.end(), out.begin() + offsets[i]);
    }
    return out;
  }
};

Result<SignedFile> sign_fat(const fs::path& path, std::span<const std::uint8_t> b,
                            const MachoSignRequest& request) {
  ZV_TRY(ensure_available(path, "fat header", 8, b.size()));
  const std::uint64_t n = be32_at(b, 4);
  const std::uint64_t table_end = 8 + 20 * n;
  ZV_TRY(ensure_available(path, "fat architecture table", table_end, b.size()));
  struct Arch {
    std::uint64_t offset, size;
    std::uint32_t align;
  };
  std::vector<Arch> arches;
  arches.reserve(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::size_t e = 8 + 20 * j;
    Arch a{be32_at(b, e + 8), be32_at(b, e + 12), be32_at(b, e + 16)};
    ZV_TRY(ensure_available(path, "fat architecture slice", a.offset + a.size, b.size()));
    arches.push_back(a);
  }
  // Each slice is copied and signed on its own; slices that share bytes with
  // each other or with the table are not a valid fat file, and an absurd
  // number of them pointing at one region would multiply the memory used.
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

  SignedFile out;
  out.slices = ZV_TRY(parallel_map<SignedSlice>(arches.size(), [&](std::size_t i) {
    const auto& a = arches[i];
    Bytes copy = make_buffer(a.size + signature_slack(a.size, request.reservation));
    copy.assign(b.begin() + a.offset, b.begin() + a.offset + a.size);
    return sign_macho_slice(path, std::move(copy), request);
  }));

  std::uint64_t end = table_end;
  for (std::size_t i = 0; i < arches.size(); ++i) {
    if (arches[i].align > 63) {
      return macho_fail(path, fmt::format("invalid fat arch alignment {}", arches[i].align));
    }
    const std::uint64_t off = round_up(end, std::uint64_t{1} << arches[i].align);
    out.offsets.push_back(off);
    end = ZV_TRY(span_end(path, "fat Mach-O data", off, out.slices[i].bytes.size()));
  }
  if (end > kU32Max) return macho_fail(path, "fat Mach-O exceeds 32-bit offsets");
  out.total = end;

  out.header.assign(table_end, 0);
  ByteWriter w(out.header);
  w.be32(0, 0xcafebabe);
  w.be32(4, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < arches.size(); ++i) {
    const std::size_t e = 8 + 20 * i;
    const auto& s = out.slices[i];
    w.be32(e, s.cputype);
    w.be32(e + 4, s.cpusubtype);
    w.be32(e + 8, static_cast<std::uint32_t>(out.offsets[i]));
    w.be32(e + 12, static_cast<std::uint32_t>(s.bytes.size()));
    w.be32(e + 16, arches[i].align);
  }
  return out;
}

// `owned`, when given, holds the same bytes as `view` and is signed in
// place for a thin file; otherwise a thin file is copied first.
Result<SignedFile> sign_file(const fs::path& path, std::span<const std::uint8_t> view, Bytes* owned,
                             const MachoSignRequest& request) {
  if (view.size() <= 3) return macho_fail(path, "file is too small");
  const std::uint32_t magic = be32_at(view, 0);
  if (magic == 0xcafebabe) return sign_fat(path, view, request);
  if (magic == 0xcafebabf) {
    return macho_fail(path, "64-bit fat Mach-O headers are not supported yet");
  }
  Bytes bytes;
  if (owned) {
    bytes = std::move(*owned);
  } else {
    bytes = make_buffer(view.size() + signature_slack(view.size(), request.reservation));
    bytes.assign(view.begin(), view.end());
  }
  SignedSlice slice = ZV_TRY(sign_macho_slice(path, std::move(bytes), request));
  SignedFile out;
  out.header = std::move(slice.bytes);
  out.total = out.header.size();
  return out;
}

}  // namespace

Result<SignedSlice> sign_macho_slice(const fs::path& path, std::vector<std::uint8_t> bytes,
                                     const MachoSignRequest& request) {
  SliceInfo info = ZV_TRY(parse_slice(path, bytes));
  FixedBlobs blobs;
  blobs.requirements = build_requirements_blob();
  blobs.entitlements = build_entitlements_blob(ZV_TRY(entitlements_to_xml(request.entitlements)));
  if (info.filetype == kMhExecute) {
    blobs.der_entitlements = ZV_TRY(build_der_entitlements_blob(request.entitlements));
  }

  SliceSigner signer(path, bytes, info, request, blobs);
  std::uint64_t reservation = request.reservation;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    ZV_TRY(signer.reserve(signer.estimate(reservation)));
    auto embedded = signer.embed(reservation);
    if (embedded) return SignedSlice{std::move(bytes), info.cputype, info.cpusubtype};
    const CodeSignError* e = code_sign_error(embedded.error());
    const auto* too_large = e ? e->get<CodeSignError::SignatureTooLarge>() : nullptr;
    if (!too_large) return std::unexpected(std::move(embedded).error());
    reservation = grown_reservation(too_large->actual, reservation);
  }
  return macho_fail(path, "CMS signature did not fit after repeated reservation growth");
}

Result<std::vector<std::uint8_t>> sign_macho_bytes(const fs::path& path,
                                                   std::vector<std::uint8_t> bytes,
                                                   const MachoSignRequest& request) {
  SignedFile file = ZV_TRY(sign_file(path, bytes, &bytes, request));
  return std::move(file).assemble();
}

Status sign_macho(const fs::path& path, const MachoSignRequest& request) {
  const auto view = ZV_TRY(FileView::open(path));
  const SignedFile file = ZV_TRY(sign_file(path, view->bytes(), nullptr, request));
  static const Bytes kZeros(1 << 16, 0);
  return replace_file(path, file.parts(kZeros));
}

}  // namespace zovazizor::signing
