#include "base/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/plist.hpp"

namespace zovazizor::zip {

namespace fs = std::filesystem;

namespace {

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> data) override {
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(data.size(), bytes_.size() - offset);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, data.begin());
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> data) override {
    for (;;) {
      const ssize_t n = ::pread(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR)
        return fail_file_io(std::error_code(errno, std::generic_category()), "reading the archive");
    }
  }

 private:
  int fd_;
  std::uint64_t size_;
};

ErrorChain zip_failure(std::string what, zip_error_t* e) {
  return ErrorChain::message(fmt::format("{}: {}", what, zip_error_strerror(e)));
}

// A libzip source over our Source: libzip reads the archive through it, as
// it is shown (see Archive::open): the archive's bytes up to the end of the
// directory chosen, zeros, and an end record of our own naming that
// directory alone. A read once the work is stopped fails, so libzip gives up
// its reading of a directory, or of an entry, at once.
struct Reader {
  Source* source = nullptr;
  std::uint64_t real_end = 0;
  std::vector<std::uint8_t> end_record;
  std::uint64_t size = 0;
  std::stop_token stop;
  std::uint64_t offset = 0;
  zip_error_t error;

  Result<std::size_t> read_at(std::uint64_t at, std::span<std::uint8_t> data) const {
    if (at < real_end)
      return source->read_at(at, data.first(std::min<std::uint64_t>(data.size(), real_end - at)));
    if (at >= size) return std::size_t{0};
    const std::uint64_t record_at = size - end_record.size();
    if (at < record_at) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), record_at - at));
      std::fill_n(data.begin(), n, 0);
      return n;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), size - at));
    std::copy_n(end_record.begin() + static_cast<std::ptrdiff_t>(at - record_at), n, data.begin());
    return n;
  }
};

zip_int64_t reader_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* r = static_cast<Reader*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      r->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (r->stop.stop_requested()) {
        zip_error_set(&r->error, ZIP_ER_CANCELLED, 0);
        return -1;
      }
      auto n = r->read_at(r->offset, std::span(static_cast<std::uint8_t*>(data), len));
      if (!n) {
        zip_error_set(&r->error, ZIP_ER_READ, EIO);
        return -1;
      }
      r->offset += *n;
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = r->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&r->error, data, len);
    case ZIP_SOURCE_SEEK: {
      zip_int64_t to = zip_source_seek_compute_offset(r->offset, r->size, data, len, &r->error);
      if (to < 0) return -1;
      r->offset = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(r->offset);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&r->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// A link's target is a path; anything longer is not one.
constexpr std::uint64_t kMaxLinkTarget = 4096;

std::uint64_t little_endian(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads exactly data.size() bytes at `offset`, or fails.
bool read_exactly(Source& source, std::uint64_t offset, std::span<std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = source.read_at(offset + done, data.subspan(done));
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

// A central directory as an end record describes it: a classic record's
// fields, or those of the ZIP64 record that a locator right before the
// classic one points at (which libzip then reads alone).
struct DirectoryClaim {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // From a ZIP64 record, whose count is whole; a classic record's may be the
  // count modulo 65,536, as some writers keep it.
  bool wide = false;
};

// A real archive has one end record; its comment (64 KiB) can hold
// thousands, each naming a directory to walk. At most this many are weighed,
// from the archive's last back.
constexpr std::size_t kMaxEndRecords = 16;

// The end records in the archive's tail that name a directory lying before
// them (on disk 0, their two counts alike, their comment within the
// archive), from the last back, of the last kMaxEndRecords signatures.
std::vector<DirectoryClaim> end_records(Source& source) {
  constexpr std::uint64_t kEocd = 22;
  constexpr std::uint64_t kTail = kEocd + 0xFFFF;
  const std::uint64_t size = source.size();
  if (size < kEocd) return {};
  const std::uint64_t start = size > kTail ? size - kTail : 0;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(size - start));
  if (!read_exactly(source, start, tail)) return {};
  std::vector<DirectoryClaim> claims;
  std::size_t weighed = 0;
  for (std::size_t at = tail.size() - kEocd + 1; at-- > 0 && weighed < kMaxEndRecords;) {
    const std::uint8_t* r = tail.data() + at;
    if (r[0] != 'P' || r[1] != 'K' || r[2] != 5 || r[3] != 6) continue;
    ++weighed;
    if (little_endian(r + 4, 4) != 0 || little_endian(r + 8, 2) != little_endian(r + 10, 2) ||
        little_endian(r + 20, 2) > tail.size() - at - kEocd)
      continue;
    const std::uint64_t place = start + at;
    DirectoryClaim claim{.entries = little_endian(r + 10, 2),
                         .offset = little_endian(r + 16, 4),
                         .size = little_endian(r + 12, 4)};
    std::uint8_t locator[20];
    if (place >= sizeof locator && read_exactly(source, place - sizeof locator, locator) &&
        little_endian(locator, 4) == 0x07064b50) {
      std::uint8_t eocd64[56];
      const std::uint64_t wide_at = little_endian(locator + 8, 8);
      if (place < sizeof locator + sizeof eocd64 ||
          wide_at > place - sizeof locator - sizeof eocd64 ||
          !read_exactly(source, wide_at, eocd64) || little_endian(eocd64, 4) != 0x06064b50 ||
          little_endian(eocd64 + 16, 8) != 0 ||
          little_endian(eocd64 + 24, 8) != little_endian(eocd64 + 32, 8))
        continue;
      claim = {.entries = little_endian(eocd64 + 32, 8),
               .offset = little_endian(eocd64 + 48, 8),
               .size = little_endian(eocd64 + 40, 8),
               .wide = true};
    }
    if (claim.offset > place || claim.size > place - claim.offset) continue;
    claims.push_back(claim);
  }
  return claims;
}

// Reads forward through the archive a window at a time, so that a walk over
// a directory of megabytes costs a few reads.
class Window {
 public:
  explicit Window(Source& source) : source_(source), bytes_(kSize) {}
  // The `n` bytes at `at` (n at most 64 KiB), or null when they cannot be
  // read.
  const std::uint8_t* at(std::uint64_t at, std::size_t n) {
    if (at < start_ || at - start_ > length_ || n > length_ - (at - start_)) {
      const std::uint64_t size = source_.size();
      if (at > size || n > size - at) return nullptr;
      length_ = static_cast<std::size_t>(std::min<std::uint64_t>(kSize, size - at));
      if (!read_exactly(source_, at, std::span(bytes_.data(), length_))) {
        length_ = 0;
        return nullptr;
      }
      start_ = at;
    }
    return bytes_.data() + (at - start_);
  }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 17;
  Source& source_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

// What libzip (1.7.3, Debian 12's) holds for each directory record it has
// read beside the allocations of its name, comment and extra fields: the
// entry, its record, its name's record and the name's place in libzip's
// table of names. Measured with glibc's allocator (mallinfo2's heap and
// mapped bytes before and after zip_open_from_source) over directories of
// 1,000 to 200,000 entries: 267 to 278 bytes with ZIP_CHECKCONS, 253
// without it, as it is opened now (238 under AddressSanitizer, which
// counts only what was asked for).
constexpr std::uint64_t kLibzipPerEntry = 288;
// Each piece of text or data that libzip or the entries' list allocates
// (a name, a comment, an extra field's data) costs the allocator's header
// and rounding beside its bytes: at most this much.
constexpr std::uint64_t kPerAllocation = 32;
// libzip keeps each extra field as a record of its own (measured 32 bytes
// each, four bytes of them in the directory: an archive of empty fields
// makes eight times its directory), a comment, or a name or comment given
// again as UTF-8 in an extra field, as a record like a name's.
constexpr std::uint64_t kLibzipPerField = 32;
constexpr std::uint64_t kLibzipPerString = 48;
// Extra fields that give an entry's name or comment again, as UTF-8.
constexpr std::uint64_t kUnicodeName = 0x7075;
constexpr std::uint64_t kUnicodeComment = 0x6375;

// What walking one directory found: its records, up to the first that does
// not fit or one past the most allowed; whether they fill it exactly, as
// libzip asks of a directory; and what reading them holds, libzip's and the
// entries' list.
struct Reckoning {
  std::uint64_t entries = 0;
  bool fills = false;
  std::uint64_t library = 0;
  std::uint64_t list = 0;
};

// Where an entry's local header lies, as its directory record says, and
// what of the record the check of that header needs beside libzip's
// reading of it.
struct LocalRef {
  std::uint64_t offset = 0;
  std::uint32_t index = 0;
  std::uint16_t name_size = 0;
};

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool is_ascii(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t c) { return c < 0x80; });
}

std::unexpected<ErrorChain> open_stopped() {
  return fail_msg("the opening of the archive was stopped");
}

// The local header offset a directory record gives (`fields`: its 46
// bytes): its own, or when that is all ones, the one in its ZIP64 extra
// field (the sizes, then the offset, each there only when the record's own
// field is all ones); UINT64_MAX when that is not there.
std::uint64_t local_offset(const std::uint8_t* fields, const std::uint8_t* extra,
                           std::size_t size) {
  const std::uint64_t offset = little_endian(fields + 42, 4);
  if (offset != 0xFFFFFFFF) return offset;
  const std::size_t skip = (little_endian(fields + 24, 4) == 0xFFFFFFFF ? 8 : 0) +
                           (little_endian(fields + 20, 4) == 0xFFFFFFFF ? 8 : 0);
  for (std::size_t i = 0; size - i >= 4;) {
    const auto field = static_cast<std::size_t>(little_endian(extra + i + 2, 2));
    if (field > size - i - 4) break;
    if (little_endian(extra + i, 2) == 0x0001 && field >= skip + 8)
      return little_endian(extra + i + 4 + skip, 8);
    i += 4 + field;
  }
  return UINT64_MAX;
}

// Walks the `size` bytes of directory records at `offset` as libzip reads
// them, up to the first that does not fit (where libzip gives up the archive
// and what it held) or past `max_entries` of them, reckoning what reading
// them holds; each record's local header is added to `locals` when given.
// A name not marked UTF-8 that is not ASCII is spelled out from CP437 by
// libzip, which keeps that too (up to three bytes for each), and the entry's
// name is that spelling.
Result<Reckoning> reckon(Source& source, std::uint64_t offset, std::uint64_t size,
                         std::uint64_t max_entries, const std::stop_token& stop,
                         std::vector<LocalRef>* locals = nullptr) {
  constexpr std::uint64_t kRecord = 46;
  Reckoning r;
  if (offset > source.size() || size > source.size() - offset) return r;
  const std::uint64_t end = offset + size;
  Window window(source);
  const auto failed = [] { return fail_msg("reading the archive's directory failed"); };
  const auto spelled = [](const std::uint8_t* p, std::size_t n, bool utf8) -> std::uint64_t {
    return utf8 || is_ascii(p, n) ? n : 3 * std::uint64_t{n};
  };
  std::uint64_t at = offset;
  while (end - at >= kRecord && r.entries <= max_entries) {
    if (r.entries % 1024 == 0 && stop.stop_requested()) return open_stopped();
    const std::uint8_t* window_h = window.at(at, kRecord);
    if (!window_h) return failed();
    // Kept: the window moves on for the name and the extra area.
    std::uint8_t h[kRecord];
    std::copy_n(window_h, kRecord, h);
    if (little_endian(h, 4) != 0x02014b50) break;
    const auto flags = static_cast<std::uint16_t>(little_endian(h + 8, 2));
    const bool utf8 = flags & (1u << 11);
    const auto name_size = static_cast<std::size_t>(little_endian(h + 28, 2));
    const auto extra_size = static_cast<std::size_t>(little_endian(h + 30, 2));
    const auto comment_size = static_cast<std::size_t>(little_endian(h + 32, 2));
    const std::uint64_t record = kRecord + name_size + extra_size + comment_size;
    if (record > end - at) break;
    ++r.entries;
    const std::uint8_t* name = window.at(at + kRecord, name_size);
    if (!name) return failed();
    std::uint64_t name_text = spelled(name, name_size, utf8);
    r.library += kLibzipPerEntry + name_size + kPerAllocation;
    if (name_text != name_size) r.library += name_text + kPerAllocation;
    const std::uint8_t* extra = window.at(at + kRecord + name_size, extra_size);
    if (!extra) return failed();
    for (std::size_t i = 0; extra_size - i >= 4;) {
      const std::uint64_t id = little_endian(extra + i, 2);
      const auto field = static_cast<std::size_t>(little_endian(extra + i + 2, 2));
      r.library += kLibzipPerField + (field > 0 ? field + kPerAllocation : 0);
      if (id == kUnicodeName || id == kUnicodeComment)
        r.library += kLibzipPerString + field + kPerAllocation;
      if (id == kUnicodeName) name_text = std::max<std::uint64_t>(name_text, field);
      if (field > extra_size - i - 4) break;
      i += 4 + field;
    }
    if (locals)
      locals->push_back({.offset = local_offset(h, extra, extra_size),
                         .index = static_cast<std::uint32_t>(r.entries - 1),
                         .name_size = static_cast<std::uint16_t>(name_size)});
    r.list += sizeof(Entry) + name_text + kPerAllocation;
    if (comment_size > 0) {
      const std::uint8_t* comment = window.at(at + kRecord + name_size + extra_size, comment_size);
      if (!comment) return failed();
      const std::uint64_t comment_text = spelled(comment, comment_size, utf8);
      r.library += kLibzipPerString + comment_size + kPerAllocation;
      if (comment_text != comment_size) r.library += comment_text + kPerAllocation;
    }
    at += record;
  }
  r.fills = at == end && r.entries <= max_entries;
  return r;
}

// The parts of a '/'-separated path, empty parts and "." left out: views
// into `path`.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// The entry name as a relative path, its parts joined by single '/': one
// piece of text however deep it lies. Empty when it is not one.
std::string safe_relative(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return {};
  std::string out;
  out.reserve(name.size());
  const std::string_view all = name;
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t end = all.find('/', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view part = all.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Whether `name` is already the text safe_relative makes of it (a folder's
// with a '/' after it), as nearly every name is: the path is then a view of
// the name, which is held once.
bool is_plain_path(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  for (std::size_t start = 0;;) {
    const std::size_t end = name.find('/', start);
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The folder a relative path lies in ("" for the root): a view into it.
std::string_view folder_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// What an extraction holds per entry beside its name (which the archive
// holds and charges): its path, a view, and its place in the set that finds
// names given twice.
constexpr std::uint64_t kHeldPerEntry = 96;
// A path spelled otherwise than its name ("a//b", "./a") is text of its own,
// in a list of them, beside its bytes.
constexpr std::uint64_t kHeldPerRespelled = 64;
// Per folder made: its place in the set of folders made.
constexpr std::uint64_t kHeldPerFolder = 64;

ErrorChain holds_too_much() {
  return ErrorChain::message("the archive's names take more memory than is left to hold them");
}

std::unexpected<ErrorChain> stopped() {
  return fail_msg("the extraction was stopped");
}

// The folders made below the extraction's root (or found there, real
// folders), by their relative text: views into the entries' names, which
// outlive it. Each is made, or looked at, once however many entries lie in
// it; what the set holds is charged to the extraction's hold.
class MadeFolders {
 public:
  MadeFolders(const fs::path& root, plist::ReadBudget::Hold& held, std::size_t max)
      : root_(root.native()), held_(held), max_(max) {}
  ~MadeFolders() {
    if (open_ >= 0) ::close(open_);
  }
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;

  bool contains(std::string_view rel) const { return rel.empty() || made_.contains(rel); }
  std::string full(std::string_view rel) const {
    std::string path = root_;
    path += '/';
    path += rel;
    return path;
  }

  // Makes `rel` and each folder above it not made yet; an existing one must
  // be a real folder (never a link).
  Status make(std::string_view rel) {
    if (contains(rel)) return {};
    ZV_TRY(make(folder_of(rel)));
    if (made_.size() >= max_)
      return fail_msg(fmt::format("the archive makes more than {} folders", max_));
    if (!held_.grow(kHeldPerFolder)) return fail(holds_too_much());
    const std::string path = full(rel);
    if (::mkdir(path.c_str(), 0755) != 0) {
      const int err = errno;
      struct stat st {};
      if (err != EEXIST || ::lstat(path.c_str(), &st) != 0)
        return fail_file_io(std::error_code(err, std::generic_category()), "creating " + path);
      if (!S_ISDIR(st.st_mode)) return fail_msg(fmt::format("{} is not a folder", path));
    }
    made_.insert(rel);
    return {};
  }

  // Creates the new file `rel` (its folder made) for writing: through the
  // folder last written to when it lies there, as most of an archive's
  // files do, so the walk down a deep path is not made again for each.
  Result<int> create(std::string_view rel, mode_t mode) {
    const std::string_view folder = folder_of(rel);
    if (open_ < 0 || folder != open_folder_) {
      ZV_TRY(make(folder));
      if (open_ >= 0) ::close(open_);
      open_ = ::open(full(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (open_ < 0)
        return fail_file_io(std::error_code(errno, std::generic_category()),
                            "opening " + full(folder));
      open_folder_ = folder;
    }
    const std::string_view name = folder.empty() ? rel : rel.substr(folder.size() + 1);
    const int fd = ::openat(open_, std::string(name).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
      return fail_file_io(std::error_code(errno, std::generic_category()), "creating " + full(rel));
    return fd;
  }

 private:
  std::string root_;
  std::unordered_set<std::string_view> made_;
  plist::ReadBudget::Hold& held_;
  std::size_t max_;
  // The folder files were last created in, open.
  std::string_view open_folder_;
  int open_ = -1;
};

}  // namespace

std::unique_ptr<Source> memory_source(std::vector<std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

Result<std::unique_ptr<Source>> file_source(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail_file_io(std::error_code(errno, std::generic_category()),
                        "opening " + path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return fail_file_io(std::error_code(err, std::generic_category()), "opening " + path.string());
  }
  return std::unique_ptr<Source>(
      std::make_unique<FileSource>(fd, static_cast<std::uint64_t>(st.st_size)));
}

namespace {

// Where the link `link` (relative to the root) leads with `target`: the
// target must name an existing file or folder below the root, not the root
// itself, reached through real folders only. It is resolved against the
// folders as they are on disk, where the links extracted before it already
// lie, so a target that goes through a link, names one, or names something
// not (yet) there is refused: a chain of links cannot add up to a way out,
// and no later write can land where a dangling link points. A folder the
// extraction made is a real folder without a look at the disk.
Status check_link_target(const MadeFolders& folders, std::string_view link,
                         const std::string& target) {
  const auto refused = [&](std::string_view why) {
    return fail_msg(fmt::format("link \"{}\" {}", link, why));
  };
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos)
    return refused("points outside the archive");
  // "name/" and "name/." can only be a folder: on a file such a link dangles.
  const bool names_folder = target.back() == '/' || target == "." || target.ends_with("/.");
  const std::vector<std::string_view> parts = path_parts(target);
  // The link's own folders were made as real folders.
  std::string at(folder_of(link));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (at.empty()) return refused("points outside the archive");
      at.resize(folder_of(at).size());
      continue;
    }
    if (!at.empty()) at += '/';
    at += parts[i];
    if (folders.contains(at)) continue;
    struct stat st {};
    if (::lstat(folders.full(at).c_str(), &st) != 0) return refused("points at nothing");
    if (S_ISLNK(st.st_mode)) return refused("points through another link");
    if (i + 1 < parts.size() && !S_ISDIR(st.st_mode)) return refused("points at nothing");
  }
  if (at.empty()) return refused("points at the archive's own folder");
  // A link to a folder it lies in makes a loop: a walk through it never ends.
  if (at.size() < link.size() && link.starts_with(at) && link[at.size()] == '/')
    return refused("points at a folder it lies in");
  if (names_folder && !folders.contains(at)) {
    struct stat st {};
    if (::lstat(folders.full(at).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return refused("points at nothing");
  }
  return {};
}

}  // namespace

namespace {

// libzip looks for end records in the last 64 KiB of what it is shown (it
// reads the last 65,578 bytes); the zeros before our own are more.
constexpr std::uint64_t kShownGap = std::uint64_t{1} << 17;

// The end record that names `records` directory records of `size` bytes at
// `offset`, to lie at `at`: a classic one where its fields hold them, else a
// ZIP64 record, its locator and a classic one.
std::vector<std::uint8_t> shown_end_record(std::uint64_t records, std::uint64_t offset,
                                           std::uint64_t size, std::uint64_t at) {
  std::vector<std::uint8_t> out;
  const auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const bool wide = records >= 0xFFFF || offset >= 0xFFFFFFFF || size >= 0xFFFFFFFF;
  if (wide) {
    put(0x06064b50, 4);
    put(44, 8);
    put(45, 2);
    put(45, 2);
    put(0, 8);  // disks
    put(records, 8);
    put(records, 8);
    put(size, 8);
    put(offset, 8);
    put(0x07064b50, 4);
    put(0, 4);
    put(at, 8);
    put(1, 4);
  }
  put(0x06054b50, 4);
  put(0, 4);
  put(wide ? 0xFFFF : records, 2);
  put(wide ? 0xFFFF : records, 2);
  put(wide ? 0xFFFFFFFF : size, 4);
  put(wide ? 0xFFFFFFFF : offset, 4);
  put(0, 2);
  return out;
}

// Whether the signature of an end record appears in `record` before its own
// classic record (a ZIP64 record's fields could spell one).
bool names_one_directory(const std::vector<std::uint8_t>& record) {
  const std::uint8_t signature[] = {'P', 'K', 5, 6};
  const auto found =
      std::search(record.begin(), record.end(), std::begin(signature), std::end(signature));
  return found == record.end() - 22;
}

// Opened without libzip's consistency checks, libzip reads of an entry's
// local header only the lengths of its name and extra area, to find the data
// (of an empty entry, nothing). Those checks read every header whole and keep
// its extra fields beside the directory's for as long as the archive is open:
// gigabytes from an archive of a few hundred kilobytes. So each header is
// checked here instead, read once, in the order the headers lie: its
// signature, and its name, method, CRC-32 and sizes as its directory record
// gives them (the last three may be zero when a data descriptor follows the
// data), the whole entry before the directory.
Status check_local_headers(Source& source, zip_t* archive, std::vector<LocalRef>& locals,
                           std::uint64_t directory, const std::stop_token& stop) {
  constexpr std::uint64_t kHeader = 30;
  std::sort(locals.begin(), locals.end(),
            [](const LocalRef& a, const LocalRef& b) { return a.offset < b.offset; });
  Window window(source);
  for (std::size_t n = 0; n < locals.size(); ++n) {
    if (n % 1024 == 0 && stop.stop_requested()) return open_stopped();
    const LocalRef& local = locals[n];
    zip_stat_t st;
    if (zip_stat_index(archive, local.index, 0, &st) != 0)
      return fail(zip_failure("reading an entry", zip_get_error(archive)));
    const auto refused = [&](std::string_view why) {
      return fail_msg(fmt::format("entry \"{}\" {}", st.name ? st.name : "", why));
    };
    if (local.offset >= directory || directory - local.offset < kHeader)
      return refused("has no local header before the directory");
    const std::uint8_t* at = window.at(local.offset, kHeader);
    if (!at) return fail_msg("reading the archive failed");
    std::uint8_t h[kHeader];
    std::copy_n(at, kHeader, h);
    if (little_endian(h, 4) != 0x04034b50) return refused("has no local header");
    const auto name_size = static_cast<std::size_t>(little_endian(h + 26, 2));
    const auto extra_size = static_cast<std::size_t>(little_endian(h + 28, 2));
    const std::uint64_t data = local.offset + kHeader + name_size + extra_size;
    if (data > directory || st.comp_size > directory - data)
      return refused("runs into the directory");
    const char* raw = zip_get_name(archive, local.index, ZIP_FL_ENC_RAW);
    const std::uint8_t* name = window.at(local.offset + kHeader, name_size);
    if (!name) return fail_msg("reading the archive failed");
    if (!raw || name_size != local.name_size || !std::equal(name, name + name_size, raw))
      return refused("is named otherwise in its local header");
    if (little_endian(h + 8, 2) != st.comp_method)
      return refused("is compressed otherwise in its local header");
    std::uint64_t size = little_endian(h + 22, 4);
    std::uint64_t compressed = little_endian(h + 18, 4);
    if (size == 0xFFFFFFFF || compressed == 0xFFFFFFFF) {
      // The sizes are in its ZIP64 field, each there when the header's own
      // is all ones.
      const std::uint8_t* extra = window.at(local.offset + kHeader + name_size, extra_size);
      if (!extra) return fail_msg("reading the archive failed");
      std::vector<std::uint64_t*> wide;
      for (std::uint64_t* field : {&size, &compressed})
        if (*field == 0xFFFFFFFF) wide.push_back(field);
      for (std::size_t i = 0; extra_size - i >= 4;) {
        const auto field = static_cast<std::size_t>(little_endian(extra + i + 2, 2));
        if (field > extra_size - i - 4) break;
        if (little_endian(extra + i, 2) == 0x0001 && field >= 8 * wide.size()) {
          for (std::size_t k = 0; k < wide.size(); ++k)
            *wide[k] = little_endian(extra + i + 4 + 8 * k, 8);
          break;
        }
        i += 4 + field;
      }
    }
    const std::uint64_t crc = little_endian(h + 14, 4);
    const bool described_after =
        (little_endian(h + 6, 2) & 8) && crc == 0 && size == 0 && compressed == 0;
    if (!described_after && (crc != st.crc || size != st.size || compressed != st.comp_size))
      return refused("has other sizes or CRC-32 in its local header");
  }
  return {};
}

// libzip opened without its checks takes a name given twice (its table of
// names finds the first): an archive of 4,000 records of one name opened.
Status check_names_once(const std::vector<Entry>& entries) {
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  if (auto twice = std::adjacent_find(names.begin(), names.end()); twice != names.end())
    return fail_msg(fmt::format("entry \"{}\" appears twice", *twice));
  return {};
}

}  // namespace

struct Archive::Impl {
  // The archive's own budget, when it was given none.
  std::unique_ptr<plist::ReadBudget> own_budget;
  // What reading the directory holds, for as long as the archive lives.
  plist::ReadBudget::Hold held;
  std::unique_ptr<Source> source;
  Reader reader;
  zip_t* archive = nullptr;
  std::vector<Entry> entries;

  // Hands entry `index` to `sink` piece by piece. libzip reads on to the end
  // of the compressed stream whatever the directory says, so the reading
  // stops, failed, at the first byte past the declared size or past
  // `limit`; a CRC-32 or a short size fails at the end.
  template <class Sink>
  Status stream(std::size_t index, std::uint64_t limit, Sink&& sink) const {
    const std::string& name = entries[index].name;
    if (entries[index].size > limit)
      return fail_msg(fmt::format("{} is larger than {} bytes", name, limit));
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (!file) return fail(zip_failure("opening " + name, zip_get_error(archive)));
    const std::uint64_t declared = entries[index].size;
    // No larger than the entry needs: most entries of an app are small, and
    // zeroing a whole piece for each cost more than reading them.
    std::vector<std::uint8_t> buf(declared < (1 << 16) ? declared + 1 : 1 << 16);
    std::uint64_t got = 0;
    for (;;) {
      // One byte more than is left shows an entry that runs on.
      const std::uint64_t left = declared - got;
      const std::uint64_t want = left >= buf.size() ? buf.size() : left + 1;
      const zip_int64_t n = zip_fread(file, buf.data(), want);
      if (n < 0) {
        auto e = zip_failure("reading " + name, zip_file_get_error(file));
        zip_fclose(file);
        return fail(std::move(e));
      }
      if (n == 0) break;
      got += static_cast<std::uint64_t>(n);
      if (got > declared) {
        zip_fclose(file);
        return fail_msg("reading " + name + ": more data than the directory declares");
      }
      if (auto s = sink(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
          !s) {
        zip_fclose(file);
        return s;
      }
    }
    // Closing reports a CRC mismatch noticed at the end.
    if (int rc = zip_fclose(file); rc != 0) {
      zip_error_t e;
      zip_error_init_with_code(&e, rc);
      auto err = zip_failure("reading " + name, &e);
      zip_error_fini(&e);
      return fail(std::move(err));
    }
    if (got != declared) return fail_msg("reading " + name + ": size differs from the directory");
    return {};
  }

  // Writes entry `index` into `fd`, adding to `written`; fails once
  // `written` would pass `max`, or at the next piece once `stop` is asked.
  Status copy_to(std::size_t index, int fd, std::uint64_t& written, std::uint64_t max,
                 const std::stop_token& stop) const {
    const std::string& name = entries[index].name;
    return stream(index, max, [&](std::span<const std::uint8_t> data) -> Status {
      if (stop.stop_requested()) return stopped();
      if (data.size() > max - std::min(written, max))
        return fail_msg(fmt::format("the archive unpacks to more than {} bytes", max));
      written += data.size();
      std::size_t done = 0;
      while (done < data.size()) {
        const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail_file_io(std::error_code(errno, std::generic_category()), "writing " + name);
        }
        done += static_cast<std::size_t>(w);
      }
      return {};
    });
  }

  ~Impl() {
    if (archive) zip_discard(archive);
    zip_error_fini(&reader.error);
  }
};

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Result<Archive> Archive::open(std::unique_ptr<Source> source, std::size_t max_entries,
                              plist::ReadBudget* budget, std::stop_token stop) {
  const std::vector<DirectoryClaim> claims = end_records(*source);
  for (const auto& claim : claims)
    if (claim.entries > max_entries)
      return fail_msg(
          fmt::format("the archive declares {} entries, more than {}", claim.entries, max_entries));
  // The directory is the last end record's whose records fill it, as many as
  // it counts (a classic record, modulo 65,536). One directory is walked
  // once, whatever counts its end records claim.
  struct Walked {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    Reckoning reckoning;
  };
  std::vector<Walked> walked;
  std::optional<Walked> chosen;
  for (const auto& claim : claims) {
    auto it = std::find_if(walked.begin(), walked.end(), [&](const Walked& w) {
      return w.offset == claim.offset && w.size == claim.size;
    });
    if (it == walked.end()) {
      const Reckoning r = ZV_TRY(reckon(*source, claim.offset, claim.size, max_entries, stop));
      if (r.entries > max_entries)
        return fail_msg(fmt::format("the archive holds more than {} entries", max_entries));
      it = walked.insert(walked.end(), {claim.offset, claim.size, r});
    }
    const std::uint64_t records = it->reckoning.entries;
    if (it->reckoning.fills &&
        (claim.wide ? records == claim.entries : records % 0x10000 == claim.entries)) {
      chosen = *it;
      break;
    }
  }
  if (!chosen) return fail_msg("not a readable ZIP archive: no end record names a whole directory");
  const std::uint64_t records = chosen->reckoning.entries;

  auto impl = std::make_unique<Impl>();
  zip_error_init(&impl->reader.error);
  if (!budget) {
    impl->own_budget = std::make_unique<plist::ReadBudget>();
    budget = impl->own_budget.get();
  }
  // libzip's reading and the entries' list for as long as the archive
  // lives; while it opens, the checks' list of local headers and of names.
  const std::uint64_t kept = saturated_sum(chosen->reckoning.library, chosen->reckoning.list);
  const std::uint64_t checking = records * (sizeof(LocalRef) + sizeof(std::string_view));
  impl->held = budget->hold(saturated_sum(kept, checking));
  if (!impl->held)
    return fail_msg(fmt::format(
        "reading the archive's directory takes {} bytes of memory, more than is left", kept));
  impl->source = std::move(source);
  // libzip weighs every end record in the last 64 KiB it is shown and, once
  // it finds two directories, checks each against its entries' local
  // headers, keeping their extra fields, whatever it was opened with; so it
  // is shown the archive up to the directory's end and, after zeros, an end
  // record that names the directory alone, as many records as were walked.
  Reader& reader = impl->reader;
  reader.source = impl->source.get();
  reader.stop = stop;
  reader.real_end = chosen->offset + chosen->size;
  reader.end_record =
      shown_end_record(records, chosen->offset, chosen->size, reader.real_end + kShownGap);
  reader.size = reader.real_end + kShownGap + reader.end_record.size();
  if (!names_one_directory(reader.end_record))
    return fail_msg("the archive's directory cannot be shown alone");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(reader_callback, &reader, &error);
  if (!src) {
    auto e = zip_failure("cannot read the archive", &error);
    zip_error_fini(&error);
    return fail(std::move(e));
  }
  impl->archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!impl->archive) {
    zip_source_free(src);
    if (stop.stop_requested()) {
      zip_error_fini(&error);
      return open_stopped();
    }
    auto e = zip_failure("not a readable ZIP archive", &error);
    zip_error_fini(&error);
    return fail(std::move(e));
  }
  zip_error_fini(&error);
  const zip_int64_t n = zip_get_num_entries(impl->archive, 0);
  if (n < 0 || static_cast<std::uint64_t>(n) != records)
    return fail_msg(fmt::format("the archive holds {} entries where {} were read", n, records));
  impl->entries.reserve(static_cast<std::size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(impl->archive, static_cast<zip_uint64_t>(i), 0, &st) != 0)
      return fail(zip_failure("reading an entry", zip_get_error(impl->archive)));
    Entry e;
    e.name = st.name ? st.name : "";
    e.size = st.size;
    e.is_dir = !e.name.empty() && e.name.back() == '/';
    zip_uint8_t os = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(impl->archive, static_cast<zip_uint64_t>(i), 0, &os,
                                         &attributes) == 0 &&
        os == ZIP_OPSYS_UNIX) {
      e.unix_mode = attributes >> 16;
      e.is_symlink = S_ISLNK(e.unix_mode);
      e.is_dir = e.is_dir || S_ISDIR(e.unix_mode);
    }
    impl->entries.push_back(std::move(e));
  }
  ZV_TRY(check_names_once(impl->entries));
  {
    std::vector<LocalRef> locals;
    locals.reserve(static_cast<std::size_t>(records));
    ZV_TRY(reckon(*impl->source, chosen->offset, chosen->size, max_entries, stop, &locals));
    if (locals.size() != records) return fail_msg("the archive's directory changed as it was read");
    ZV_TRY(check_local_headers(*impl->source, impl->archive, locals, chosen->offset, stop));
  }
  impl->held.resize(kept);
  return Archive(std::move(impl));
}

const std::vector<Entry>& Archive::entries() const {
  return impl_->entries;
}

Result<std::vector<std::uint8_t>> Archive::read(std::size_t index, std::uint64_t max) const {
  std::vector<std::uint8_t> out;
  ZV_TRY(impl_->stream(index, max, [&](std::span<const std::uint8_t> data) -> Status {
    out.insert(out.end(), data.begin(), data.end());
    return {};
  }));
  return out;
}

Status Archive::extract_to(const fs::path& dir, const ExtractLimits& limits,
                           const ExtractControl& control) const {
  const auto& entries = impl_->entries;
  if (entries.size() > limits.max_entries)
    return fail_msg(fmt::format("the archive holds {} entries, more than {}", entries.size(),
                                limits.max_entries));
  plist::ReadBudget own;
  plist::ReadBudget& budget = control.budget ? *control.budget : own;
  plist::ReadBudget::Hold held = budget.hold(entries.size() * kHeldPerEntry);
  if (!held) return fail(holds_too_much());

  // Check every name before anything is written.
  std::vector<std::string_view> paths(entries.size());
  std::deque<std::string> respelled;
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    if (is_plain_path(name)) {
      paths[i] = std::string_view(name).substr(0, name.size() - (name.back() == '/'));
    } else if (std::string text = safe_relative(name); !text.empty()) {
      if (!held.grow(text.size() + kHeldPerRespelled)) return fail(holds_too_much());
      paths[i] = respelled.emplace_back(std::move(text));
    }
    const std::string_view rel = paths[i];
    if (rel.empty()) {
      if (entries[i].is_dir && safe_relative(name + "x") == "x") continue;
      return fail_msg(fmt::format("unsafe entry name \"{}\"", name));
    }
    // Folders above the entry (a folder entry counts itself).
    const std::size_t depth =
        static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + entries[i].is_dir;
    if (depth > limits.max_depth)
      return fail_msg(
          fmt::format("entry \"{}\" lies deeper than {} folders", name, limits.max_depth));
    if (!entries[i].is_dir && !seen.insert(rel).second)
      return fail_msg(fmt::format("entry \"{}\" appears twice", name));
  }

  MadeFolders folders(dir, held, limits.max_folders);
  std::vector<std::size_t> links;
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (control.stop.stop_requested()) return stopped();
    const std::string_view rel = paths[i];
    if (rel.empty()) continue;
    if (entries[i].is_symlink) {
      links.push_back(i);
      continue;
    }
    if (entries[i].is_dir) {
      ZV_TRY(folders.make(rel));
      continue;
    }
    const mode_t mode = (entries[i].unix_mode & 0111) ? 0755 : 0644;
    const int fd = ZV_TRY(folders.create(rel, mode));
    auto copied = impl_->copy_to(i, fd, written, limits.max_bytes, control.stop);
    const int close_err = ::close(fd) != 0 ? errno : 0;
    if (!copied) return copied;
    if (close_err != 0)
      return fail_file_io(std::error_code(close_err, std::generic_category()),
                          "writing " + folders.full(rel));
  }

  // Links last, so nothing is ever written through one; each is checked
  // against the tree as it stands, links made before it included.
  for (std::size_t i : links) {
    if (control.stop.stop_requested()) return stopped();
    auto bytes = ZV_TRY(read(i, kMaxLinkTarget));
    const std::string target(bytes.begin(), bytes.end());
    ZV_TRY(folders.make(folder_of(paths[i])));
    ZV_TRY(check_link_target(folders, paths[i], target));
    const std::string link = folders.full(paths[i]);
    if (::symlink(target.c_str(), link.c_str()) != 0)
      return fail_file_io(std::error_code(errno, std::generic_category()), "creating link " + link);
  }
  return {};
}

Status write_tree(const fs::path& out, const fs::path& dir, const std::string& prefix) {
  int code = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    auto err = zip_failure("creating " + out.string(), &e);
    zip_error_fini(&e);
    return fail(std::move(err));
  }
  std::vector<std::unique_ptr<std::string>> link_targets;  // read by libzip at close
  auto abandon = [&](ErrorChain e) {
    zip_discard(z);
    return fail(std::move(e));
  };
  std::error_code ec;
  std::vector<fs::path> items;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    items.push_back(it->path());
  if (ec) return abandon(ErrorChain::message("listing " + dir.string() + ": " + ec.message()));
  std::sort(items.begin(), items.end());
  if (!prefix.empty() && zip_dir_add(z, prefix.c_str(), ZIP_FL_ENC_UTF_8) < 0)
    return abandon(zip_failure("adding " + prefix, zip_get_error(z)));
  for (const auto& path : items) {
    // Lexically: a link must be named where it lies, not where it points.
    const std::string name = prefix + path.lexically_relative(dir).generic_string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return abandon(ErrorChain::message("reading " + path.string()));
    zip_int64_t index = -1;
    std::uint32_t mode = st.st_mode;
    if (S_ISLNK(st.st_mode)) {
      auto target = std::make_unique<std::string>(fs::read_symlink(path, ec).string());
      zip_source_t* src = zip_source_buffer(z, target->data(), target->size(), 0);
      index = src ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      if (index < 0 && src) zip_source_free(src);
      link_targets.push_back(std::move(target));
    } else if (S_ISDIR(st.st_mode)) {
      index = zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else if (S_ISREG(st.st_mode)) {
      zip_source_t* src = zip_source_file(z, path.c_str(), 0, -1);
      index = src ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      if (index < 0 && src) zip_source_free(src);
    } else {
      continue;
    }
    if (index < 0 || zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0,
                                                      ZIP_OPSYS_UNIX, mode << 16) != 0)
      return abandon(zip_failure("adding " + name, zip_get_error(z)));
  }
  if (zip_close(z) != 0) return abandon(zip_failure("writing " + out.string(), zip_get_error(z)));
  return {};
}

}  // namespace zovazizor::zip
