/*
 * Routes each vfs_ call to the file system in force: the provider in a process-wide slot, or the
 * POSIX implementation when the slot is empty. with_vfs holds the slot's lock shared until the
 * operation returns, and replacing the provider takes it exclusively, so a swap waits for running
 * calls and later calls see the new provider. An open file lies outside that lock: its reads and
 * writes go straight to the object that opened it, even after a swap. System failures come back as
 * values that name a path, not as exceptions.
 */
#include "signing/vfs.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bounded_read.hpp"
#include "base/errors.hpp"
#include "base/remove_tree.hpp"

namespace zovazizor::signing {

namespace fs = std::filesystem;

namespace {

// Failures name the path and the system's reason; callers add what they were doing.
std::unexpected<ErrorChain> os_error(int err, const fs::path& path) {
  // errno values belong to the generic category, which lets the code compare equal to std::errc
  // constants.
  return fail_file_io(std::error_code(err, std::generic_category()), path.string());
}
// For std::filesystem calls, whose error_code already carries its own category.
std::unexpected<ErrorChain> os_error(std::error_code ec, const fs::path& path) {
  return fail_file_io(ec, path.string());
}

VfsMetadata from_stat(const struct stat& st) {
  VfsMetadata m;
  m.is_dir = S_ISDIR(st.st_mode);
  m.is_symlink = S_ISLNK(st.st_mode);
  // Whatever is neither a folder nor a link counts as a file, so FIFOs, sockets and devices do
  // too. Only a stat made with lstat can report a link.
  m.is_file = !m.is_dir && !m.is_symlink;
  m.len = static_cast<std::uint64_t>(st.st_size);
  // Drops the file-type bits: 0100644 becomes 0644, with setuid, setgid and sticky kept.
  m.permissions = static_cast<fs::perms>(st.st_mode & 07777);
  return m;
}

// Owns the descriptor. The path serves error messages only and stays the one used at opening, even
// if the file is renamed meanwhile.
class OsFile final : public VfsFile {
 public:
  OsFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~OsFile() override { ::close(fd_); }

  Result<std::size_t> read(std::span<std::uint8_t> data) override {
    for (;;) {
      const ssize_t n = ::read(fd_, data.data(), data.size());
      // A short read is passed on as it is; callers loop until 0.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return os_error(errno, path_);
    }
  }

  Status write(std::span<const std::uint8_t> data) override {
    // The system may take only part of the data: if 4 of 10 bytes go in, the loop continues with
    // the other 6. After an error the part already written stays in the file.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno, path_);
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Writes go straight to the descriptor; nothing is buffered here.
  Status flush() override { return {}; }

  Result<std::uint64_t> seek(std::int64_t offset, VfsSeek from) override {
    const int whence = from == VfsSeek::Start ? SEEK_SET
                       : from == VfsSeek::End ? SEEK_END
                                              : SEEK_CUR;
    // The offset may be negative except from Start: -4 from End in a 100-byte file gives 96.
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (at < 0) return os_error(errno, path_);
    return static_cast<std::uint64_t>(at);
  }

  Status set_len(std::uint64_t len) override {
    // Cuts the file or extends it with zero bytes; the read and write position does not move.
    if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return os_error(errno, path_);
    return {};
  }

  Result<VfsMetadata> metadata() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return os_error(errno, path_);
    return from_stat(st);
  }

  Status set_permissions(fs::perms perms) override {
    if (::fchmod(fd_, static_cast<mode_t>(perms) & 07777) != 0) return os_error(errno, path_);
    return {};
  }

  Status sync() override {
    if (::fsync(fd_) != 0) return os_error(errno, path_);
    return {};
  }

 private:
  int fd_;
  fs::path path_;
};

// Holds no data of its own, so one instance can serve all threads at once.
class OsVfs final : public Vfs {
 public:
  Result<VfsFilePtr> open_file(const fs::path& path, VfsOpenOptions o) override {
    // The usual rules: append implies write; create and truncate need write.
    const bool write = o.write || o.append;
    // Contradictory options fail with EINVAL before the disk is touched; read with create but no
    // write, for example, is refused on the next line.
    if (!o.read && !write) return os_error(EINVAL, path);
    if ((o.create || o.create_new || o.truncate) && !write) return os_error(EINVAL, path);
    // O_CLOEXEC keeps the descriptor from passing to programs the process starts.
    int flags = O_CLOEXEC | (o.read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    if (o.append) flags |= O_APPEND;
    if (o.create_new) {
      // O_EXCL makes the open fail when the name exists, even as a dangling link. This branch
      // comes first, so create_new wins over create.
      flags |= O_CREAT | O_EXCL;
    } else if (o.create) {
      flags |= O_CREAT;
    }
    // Append wins over truncate: with both set, the existing content stays.
    if (o.truncate && !o.append) flags |= O_TRUNC;
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error(errno, path);
    return std::make_unique<OsFile>(fd, path);
  }

  Result<std::vector<std::uint8_t>> read_file(const fs::path& path) override {
    auto file = ZV_TRY(open_file(path, VfsOpenOptions::read_only()));
    ReadBound whole;
    // The length is only a hint: if the metadata call fails, the read goes ahead without one.
    if (auto m = file->metadata(); m && m->is_file) whole.expected = m->len;
    return read_bounded<std::vector<std::uint8_t>>(
        [&](std::span<std::uint8_t> data) { return file->read(data); }, whole,
        "reading " + path.string());
  }

  Status rename(const fs::path& from, const fs::path& to) override {
    // An existing file at `to` is replaced in one step. The error names `from` even when `to` is
    // the cause.
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno, from);
    return {};
  }

  Status remove_file(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) return os_error(errno, path);
    return {};
  }

  Status remove_dir_all(const fs::path& path) override {
    // A link is removed itself, never followed; a missing path or a plain
    // file is an error, as for the removal of one directory.
    const auto m = ZV_TRY(symlink_metadata(path));
    if (m.is_symlink) return remove_file(path);
    if (!m.is_dir) return os_error(ENOTDIR, path);
    return remove_tree(path);
  }

  Status create_dir_all(const fs::path& path) override {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return os_error(ec, path);
    // Checks the outcome itself: a path that exists but is no folder gives EEXIST, unless the
    // check failed with a code of its own.
    if (!fs::is_directory(path, ec)) return os_error(ec ? ec.value() : EEXIST, path);
    return {};
  }

  Result<fs::path> canonicalize(const fs::path& path) override {
    std::error_code ec;
    auto p = fs::canonical(path, ec);
    if (ec) return os_error(ec, path);
    return p;
  }

  Result<VfsMetadata> metadata(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_error(errno, path);
    return from_stat(st);
  }

  Result<VfsMetadata> symlink_metadata(const fs::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_error(errno, path);
    return from_stat(st);
  }

  Result<std::vector<std::string>> read_dir(const fs::path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return os_error(errno, path);
    std::vector<std::string> out;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (!e) {
        // Saved first, since closedir may overwrite errno.
        const int err = errno;
        ::closedir(dir);
        if (err != 0) return os_error(err, path);
        return out;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Copied because the entry's memory may be reused by the next readdir.
      out.emplace_back(name);
    }
  }

  Result<fs::path> temp_dir() override {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The folder is not checked for existence.
    if (env && *env) return fs::path(env);
    return fs::path("/tmp");
  }
};

// `lock` guards both other fields; a null provider means the operating system.
struct Slot {
  std::shared_mutex lock;
  std::shared_ptr<Vfs> provider;
  bool poisoned = false;
};

Slot& slot() {
  // Built on first use, so calls made during static initialisation find it ready.
  static Slot s;
  return s;
}

// Runs `op` on the installed provider or on the operating system, under the
// slot's read lock for the length of the call.
template <class Op>
auto with_vfs(Op&& op) -> decltype(op(os_vfs())) {
  auto& s = slot();
  // Held while `op` runs. A provider must therefore not call the vfs_ functions from inside an
  // operation, as locking a shared_mutex twice on one thread is undefined; it can pass work on
  // through os_vfs(), which takes no lock.
  std::shared_lock guard(s.lock);
  // Tested before the provider, so a poisoned slot also stops calls that would have gone to the
  // operating system.
  if (s.poisoned) return fail_file_io({}, "VFS lock poisoned");
  if (s.provider) return op(*s.provider);
  return op(os_vfs());
}

}  // namespace

Vfs& os_vfs() {
  static OsVfs vfs;
  return vfs;
}

Result<VfsFilePtr> vfs_open_file(const fs::path& path, VfsOpenOptions options) {
  return with_vfs([&](Vfs& v) { return v.open_file(path, options); });
}
Result<std::vector<std::uint8_t>> vfs_read_file(const fs::path& path) {
  return with_vfs([&](Vfs& v) { return v.read_file(path); });
}
Status vfs_rename(const fs::path& from, const fs::path& to) {
  return with_vfs([&](Vfs& v) { return v.rename(from, to); });
}
Status vfs_remove_file(const fs::path& path) {
  return with_vfs([&](Vfs& v) { return v.remove_file(path); });
}
Status vfs_remove_dir_all(const fs::path& path) {
  return with_vfs([&](Vfs& v) { return v.remove_dir_all(path); });
}
Status vfs_create_dir_all(const fs::path& path) {
  return with_vfs([&](Vfs& v) { return v.create_dir_all(path); });
}
Result<fs::path> vfs_canonicalize(const fs::path& path) {
  return with_vfs([&](Vfs& v) { return v.canonicalize(path); });
}
Result<VfsMetadata> vfs_metadata(const fs::path& path) {
  return with_vfs([&](Vfs& v) { return v.metadata(path); });
}
Result<VfsMetadata> vfs_symlink_metadata(const fs::path& path) {
  return with_vfs([&](Vfs& v) { return v.symlink_metadata(path); });
}
Result<std::vector<std::string>> vfs_read_dir(const fs::path& path) {
  return with_vfs([&](Vfs& v) { return v.read_dir(path); });
}
Result<fs::path> vfs_temp_dir() {
  return with_vfs([&](Vfs& v) { return v.temp_dir(); });
}

void replace_vfs_provider(
    const std::function<std::shared_ptr<Vfs>(std::shared_ptr<Vfs> current)>& change) {
  auto& s = slot();
  std::unique_lock guard(s.lock);
  try {
    // `change` runs under the exclusive lock, so it must not call vfs_ functions or replace the
    // provider again. It gets a copy of the pointer, so the old provider stays in place if it
    // throws.
    s.provider = change(s.provider);
  } catch (...) {
    s.poisoned = true;
    throw;
  }
}

// Clearing the flag brings back the provider the slot holds. Replacing the provider does not clear
// it.
void vfs_clear_poison() {
  auto& s = slot();
  std::unique_lock guard(s.lock);
  s.poisoned = false;
}

// Saves the old provider and installs the new one under a single lock, so no other swap can come
// between. Nested scopes must end in reverse order, since each puts back what it found.
ScopedVfsProvider::ScopedVfsProvider(std::shared_ptr<Vfs> provider) {
  replace_vfs_provider([&](std::shared_ptr<Vfs> current) {
    previous_ = std::move(current);
    return std::move(provider);
  });
}

ScopedVfsProvider::~ScopedVfsProvider() {
  // The lock is taken exclusively, so calls still running on the outgoing provider finish before
  // it is let go.
  replace_vfs_provider([&](std::shared_ptr<Vfs>) { return std::move(previous_); });
}

}  // namespace zovazizor::signing
