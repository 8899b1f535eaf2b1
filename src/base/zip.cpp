#include "base/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/errors.hpp"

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

// The entry name as relative path components; empty when it is not one.
std::vector<std::string> safe_components(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return {};
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return {};
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

fs::path join(const fs::path& dir, const std::vector<std::string>& parts) {
  fs::path p = dir;
  for (const auto& part : parts) p /= part;
  return p;
}

// Makes each missing folder of `parts` below `dir`; an existing component
// must be a real folder (never a link).
Status make_dirs(const fs::path& dir, const std::vector<std::string>& parts) {
  fs::path p = dir;
  for (const auto& part : parts) {
    p /= part;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail_msg(fmt::format("{} is not a folder", p.string()));
      continue;
    }
    if (::mkdir(p.c_str(), 0755) != 0)
      return fail_file_io(std::error_code(errno, std::generic_category()),
                          "creating " + p.string());
  }
  return {};
}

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

struct Archive::Impl {
  std::unique_ptr<Source> source;
  Reader reader;
  zip_t* archive = nullptr;
  std::vector<Entry> entries;

  // Streams entry `index` into `fd`, adding to `written`; fails once
  // `written` would pass `max`, or on a CRC or size mismatch.
  Status copy_to(std::size_t index, int fd, std::uint64_t& written, std::uint64_t max) {
    const std::string& name = entries[index].name;
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (!file) return fail(zip_failure("opening " + name, zip_get_error(archive)));
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint64_t entry_bytes = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(file, buf.data(), buf.size());
      if (n < 0) {
        auto e = zip_failure("reading " + name, zip_file_get_error(file));
        zip_fclose(file);
        return fail(std::move(e));
      }
      if (n == 0) break;
      entry_bytes += static_cast<std::uint64_t>(n);
      if (static_cast<std::uint64_t>(n) > max - std::min(written, max)) {
        zip_fclose(file);
        return fail_msg(fmt::format("the archive unpacks to more than {} bytes", max));
      }
      written += static_cast<std::uint64_t>(n);
      std::size_t done = 0;
      while (done < static_cast<std::size_t>(n)) {
        const ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n) - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          const int err = errno;
          zip_fclose(file);
          return fail_file_io(std::error_code(err, std::generic_category()), "writing " + name);
        }
        done += static_cast<std::size_t>(w);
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
    if (entry_bytes != entries[index].size)
      return fail_msg("reading " + name + ": size differs from the directory");
    return {};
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

Result<Archive> Archive::open(std::unique_ptr<Source> source) {
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  impl->reader.source = impl->source.get();
  zip_error_init(&impl->reader.error);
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

Result<std::vector<std::uint8_t>> Archive::read(std::size_t index) const {
  zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
  if (!file)
    return fail(
        zip_failure("opening " + impl_->entries[index].name, zip_get_error(impl_->archive)));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      auto e = zip_failure("reading " + impl_->entries[index].name, zip_file_get_error(file));
      zip_fclose(file);
      return fail(std::move(e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  // Closing reports a CRC mismatch noticed at the end.
  if (int rc = zip_fclose(file); rc != 0) {
    zip_error_t e;
    zip_error_init_with_code(&e, rc);
    auto err = zip_failure("reading " + impl_->entries[index].name, &e);
    zip_error_fini(&e);
    return fail(std::move(err));
  }
  if (out.size() != impl_->entries[index].size)
    return fail_msg("reading " + impl_->entries[index].name + ": size differs from the directory");
  return out;
}

Status Archive::extract_to(const fs::path& dir, const ExtractLimits& limits) const {
  const auto& entries = impl_->entries;
  if (entries.size() > limits.max_entries)
    return fail_msg(fmt::format("the archive holds {} entries, more than {}", entries.size(),
                                limits.max_entries));
  // Check every name before anything is written.
  std::vector<std::vector<std::string>> paths(entries.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    paths[i] = safe_components(entries[i].name);
    if (paths[i].empty()) {
      if (entries[i].is_dir && safe_components(entries[i].name + "x").size() == 1) continue;
      return fail_msg(fmt::format("unsafe entry name \"{}\"", entries[i].name));
    }
    std::string key;
    for (const auto& p : paths[i]) key += p + "/";
    if (!entries[i].is_dir && !seen.insert(key).second)
      return fail_msg(fmt::format("entry \"{}\" appears twice", entries[i].name));
  }

  std::vector<std::size_t> links;
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (paths[i].empty()) continue;
    if (entries[i].is_symlink) {
      links.push_back(i);
      continue;
    }
    if (entries[i].is_dir) {
      ZV_TRY(make_dirs(dir, paths[i]));
      continue;
    }
    ZV_TRY(make_dirs(dir, std::vector<std::string>(paths[i].begin(), paths[i].end() - 1)));
    const fs::path target = join(dir, paths[i]);
    const mode_t mode = (entries[i].unix_mode & 0111) ? 0755 : 0644;
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
      return fail_file_io(std::error_code(errno, std::generic_category()),
                          "creating " + target.string());
    auto copied = impl_->copy_to(i, fd, written, limits.max_bytes);
    const int close_err = ::close(fd) != 0 ? errno : 0;
    if (!copied) return copied;
    if (close_err != 0)
      return fail_file_io(std::error_code(close_err, std::generic_category()),
                          "writing " + target.string());
  }

  for (std::size_t i : links) {
    if (entries[i].size > kMaxLinkTarget)
      return fail_msg(fmt::format("link \"{}\" has an overlong target", entries[i].name));
    auto bytes = ZV_TRY(read(i));
    const std::string target(bytes.begin(), bytes.end());
    // The target, seen from the link's folder, must stay inside `dir`.
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos)
      return fail_msg(fmt::format("link \"{}\" points outside the archive", entries[i].name));
    int depth = static_cast<int>(paths[i].size()) - 1;
    std::size_t start = 0;
    while (start <= target.size()) {
      std::size_t end = target.find('/', start);
      if (end == std::string::npos) end = target.size();
      const std::string part = target.substr(start, end - start);
      if (part == "..")
        --depth;
      else if (!part.empty() && part != ".")
        ++depth;
      if (depth < 0)
        return fail_msg(fmt::format("link \"{}\" points outside the archive", entries[i].name));
      start = end + 1;
    }
    ZV_TRY(make_dirs(dir, std::vector<std::string>(paths[i].begin(), paths[i].end() - 1)));
    const fs::path link = join(dir, paths[i]);
    if (::symlink(target.c_str(), link.c_str()) != 0)
      return fail_file_io(std::error_code(errno, std::generic_category()),
                          "creating link " + link.string());
  }
  // A chain of links can still lead out ("a" -> "b/..", "b" -> ".."): resolve
  // each one and take them all away when one does.
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  for (std::size_t i : links) {
    const fs::path resolved = fs::weakly_canonical(join(dir, paths[i]), ec);
    auto [r, p] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (ec || r != root.end()) {
      for (std::size_t j : links) fs::remove(join(dir, paths[j]), ec);
      return fail_msg(fmt::format("link \"{}\" points outside the archive", entries[i].name));
    }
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
