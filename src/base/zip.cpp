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

// A libzip source over our Source: libzip reads the archive through it.
struct Reader {
  Source* source = nullptr;
  std::uint64_t offset = 0;
  zip_error_t error;
};

zip_int64_t reader_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* r = static_cast<Reader*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      r->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto n = r->source->read_at(r->offset, std::span(static_cast<std::uint8_t*>(data), len));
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
      st->size = r->source->size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&r->error, data, len);
    case ZIP_SOURCE_SEEK: {
      zip_int64_t to =
          zip_source_seek_compute_offset(r->offset, r->source->size(), data, len, &r->error);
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

// A central directory as one end-of-central-directory record describes it.
struct DirectoryClaim {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const DirectoryClaim&, const DirectoryClaim&) = default;
};

// An end-of-central-directory record: what its own fields claim, and what
// the ZIP64 record that a locator before it names claims.
struct EndRecord {
  DirectoryClaim classic;
  std::optional<DirectoryClaim> zip64;
};

// Every end record in the archive's tail. libzip reads the directory that
// each one names while it opens the archive (a comment can hold a record of
// its own), so the archive is judged from these few bytes before that.
std::vector<EndRecord> end_records(Source& source) {
  constexpr std::uint64_t kEocd = 22;
  constexpr std::uint64_t kTail = kEocd + 0xFFFF;
  const std::uint64_t size = source.size();
  if (size < kEocd) return {};
  const std::uint64_t start = size > kTail ? size - kTail : 0;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(size - start));
  if (!read_exactly(source, start, tail)) return {};
  std::vector<EndRecord> records;
  for (std::size_t at = 0; at + kEocd <= tail.size(); ++at) {
    const std::uint8_t* r = tail.data() + at;
    if (r[0] != 'P' || r[1] != 'K' || r[2] != 5 || r[3] != 6) continue;
    EndRecord& record = records.emplace_back();
    record.classic = {.entries = std::max(little_endian(r + 8, 2), little_endian(r + 10, 2)),
                      .offset = little_endian(r + 16, 4),
                      .size = little_endian(r + 12, 4)};
    // The ZIP64 locator sits right before the classic record.
    const std::uint64_t place = start + at;
    std::uint8_t locator[20];
    if (place < sizeof locator || !read_exactly(source, place - sizeof locator, locator) ||
        little_endian(locator, 4) != 0x07064b50)
      continue;
    std::uint8_t eocd64[56];
    if (!read_exactly(source, little_endian(locator + 8, 8), eocd64) ||
        little_endian(eocd64, 4) != 0x06064b50)
      continue;
    record.zip64 = {
        .entries = std::max(little_endian(eocd64 + 24, 8), little_endian(eocd64 + 32, 8)),
        .offset = little_endian(eocd64 + 48, 8),
        .size = little_endian(eocd64 + 40, 8)};
  }
  return records;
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
// mapped bytes before and after zip_open_from_source with ZIP_CHECKCONS)
// over directories of 1,000 to 200,000 entries: 267 to 278 bytes (238
// under AddressSanitizer, which counts only what was asked for).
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
// libzip's table of entries is made as long as the end record says before
// a record is read: a place in it that no record fills.
constexpr std::uint64_t kLibzipPerPlace = 32;
// Extra fields that give an entry's name or comment again, as UTF-8.
constexpr std::uint64_t kUnicodeName = 0x7075;
constexpr std::uint64_t kUnicodeComment = 0x6375;

// What reading one claimed directory holds: libzip's and the entries' list.
struct Reckoning {
  std::uint64_t entries = 0;
  std::uint64_t library = 0;
  std::uint64_t list = 0;
};

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool is_ascii(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t c) { return c < 0x80; });
}

// Walks the directory records of `claim` as libzip reads them, up to the
// first that does not fit (where libzip gives up the archive and what it
// held) or past `max_entries` of them, reckoning what reading them holds.
// The count is the records', not the end record's: libzip reads records on
// past a classic record's count (which some writers keep modulo 65,536).
// A name not marked UTF-8 that is not ASCII is spelled out from CP437 by
// libzip, which keeps that too (up to three bytes for each), and the entry's
// name is that spelling.
Result<Reckoning> reckon(Source& source, const DirectoryClaim& claim, std::uint64_t max_entries) {
  constexpr std::uint64_t kRecord = 46;
  Reckoning r;
  const std::uint64_t size = source.size();
  if (claim.offset > size) return r;
  const std::uint64_t end = claim.offset + std::min(claim.size, size - claim.offset);
  Window window(source);
  const auto failed = [] { return fail_msg("reading the archive's directory failed"); };
  const auto spelled = [](const std::uint8_t* p, std::size_t n, bool utf8) -> std::uint64_t {
    return utf8 || is_ascii(p, n) ? n : 3 * std::uint64_t{n};
  };
  for (std::uint64_t at = claim.offset; end - at >= kRecord && r.entries <= max_entries;) {
    const std::uint8_t* h = window.at(at, kRecord);
    if (!h) return failed();
    if (little_endian(h, 4) != 0x02014b50) break;
    const bool utf8 = little_endian(h + 8, 2) & (1u << 11);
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
  if (const std::uint64_t unfilled = claim.entries - std::min(claim.entries, r.entries);
      unfilled > 0)
    r.library = unfilled > UINT64_MAX / kLibzipPerPlace
                    ? UINT64_MAX
                    : saturated_sum(r.library, unfilled * kLibzipPerPlace);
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
                              plist::ReadBudget* budget) {
  const std::vector<EndRecord> records = end_records(*source);
  for (const auto& record : records) {
    const std::uint64_t declared =
        std::max(record.classic.entries, record.zip64 ? record.zip64->entries : 0);
    if (declared > max_entries)
      return fail_msg(
          fmt::format("the archive declares {} entries, more than {}", declared, max_entries));
  }
  // Each record's directory is read as libzip reads it (the ZIP64 one and
  // the classic fields' alike, the larger counting), each directory once.
  std::vector<std::pair<DirectoryClaim, Reckoning>> reckoned;
  const auto reckoning = [&](const DirectoryClaim& claim) -> Result<Reckoning> {
    for (const auto& [seen, r] : reckoned)
      if (seen == claim) return r;
    const Reckoning r = ZV_TRY(reckon(*source, claim, max_entries));
    if (r.entries > max_entries)
      return fail_msg(fmt::format("the archive holds more than {} entries", max_entries));
    reckoned.emplace_back(claim, r);
    return r;
  };
  // libzip keeps the better of two directories while it reads the next, so
  // it holds two at once; the entries' list is made of the one it keeps.
  std::uint64_t largest = 0, second = 0, list = 0;
  for (const auto& record : records) {
    Reckoning r = ZV_TRY(reckoning(record.classic));
    if (record.zip64) {
      const Reckoning wide = ZV_TRY(reckoning(*record.zip64));
      r.library = std::max(r.library, wide.library);
      r.list = std::max(r.list, wide.list);
    }
    if (r.library > largest) {
      second = largest;
      largest = r.library;
    } else {
      second = std::max(second, r.library);
    }
    list = std::max(list, r.list);
  }
  auto impl = std::make_unique<Impl>();
  zip_error_init(&impl->reader.error);
  if (!budget) {
    impl->own_budget = std::make_unique<plist::ReadBudget>();
    budget = impl->own_budget.get();
  }
  const std::uint64_t held = saturated_sum(saturated_sum(largest, second), list);
  impl->held = budget->hold(held);
  if (!impl->held)
    return fail_msg(fmt::format(
        "reading the archive's directory takes {} bytes of memory, more than is left", held));
  impl->source = std::move(source);
  impl->reader.source = impl->source.get();
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(reader_callback, &impl->reader, &error);
  if (!src) {
    auto e = zip_failure("cannot read the archive", &error);
    zip_error_fini(&error);
    return fail(std::move(e));
  }
  impl->archive = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!impl->archive) {
    zip_source_free(src);
    auto e = zip_failure("not a readable ZIP archive", &error);
    zip_error_fini(&error);
    return fail(std::move(e));
  }
  zip_error_fini(&error);
  const zip_int64_t n = zip_get_num_entries(impl->archive, 0);
  if (n < 0 || static_cast<std::uint64_t>(n) > max_entries)
    return fail_msg(fmt::format("the archive holds {} entries, more than {}", n, max_entries));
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
