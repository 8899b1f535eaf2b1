// The file operations of the app-preparation code (unpacking, the bundle
// reader and writer, the upload to the phone) go through this small layer, so
// a replacement file system can be put under them. With no provider installed
// (the program never installs one) every call reaches the operating system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zovazizor::signing {

struct VfsOpenOptions {
  bool read = false;
  bool write = false;
  bool create = false;
  bool create_new = false;
  bool append = false;
  bool truncate = false;

  static VfsOpenOptions read_only() { return {.read = true}; }
  // Creates the file, or empties an existing one.
  static VfsOpenOptions create_for_writing() {
    return {.write = true, .create = true, .truncate = true};
  }
};

// What a path leads to. `metadata` follows symbolic links (is_symlink is then
// false); `symlink_metadata` describes a link itself.
struct VfsMetadata {
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
  std::uint64_t len = 0;
  std::filesystem::perms permissions = std::filesystem::perms::none;
};

enum class VfsSeek { Start, Current, End };

// An open file; closed when destroyed.
class VfsFile {
 public:
  virtual ~VfsFile() = default;
  // Up to data.size() bytes; 0 at the end of the file.
  virtual Result<std::size_t> read(std::span<std::uint8_t> data) = 0;
  // All of `data`, or an error.
  virtual Status write(std::span<const std::uint8_t> data) = 0;
  virtual Status flush() = 0;
  // The new position from the start.
  virtual Result<std::uint64_t> seek(std::int64_t offset, VfsSeek from) = 0;
  virtual Status set_len(std::uint64_t len) = 0;
  virtual Result<VfsMetadata> metadata() = 0;
  virtual Status set_permissions(std::filesystem::perms perms) = 0;
  // Writes the file's data through to the storage device.
  virtual Status sync() = 0;
};
using VfsFilePtr = std::unique_ptr<VfsFile>;

// A replacement file system. Every failure is an I/O error chain.
class Vfs {
 public:
  virtual ~Vfs() = default;
  virtual Result<VfsFilePtr> open_file(const std::filesystem::path& path,
                                       VfsOpenOptions options) = 0;
  virtual Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) = 0;
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual Status remove_file(const std::filesystem::path& path) = 0;
  virtual Status remove_dir_all(const std::filesystem::path& path) = 0;
  virtual Status create_dir_all(const std::filesystem::path& path) = 0;
  virtual Result<std::filesystem::path> canonicalize(const std::filesystem::path& path) = 0;
  virtual Result<VfsMetadata> metadata(const std::filesystem::path& path) = 0;
  virtual Result<VfsMetadata> symlink_metadata(const std::filesystem::path& path) = 0;
  // The names in the folder, "." and ".." left out, in the order the file
  // system lists them: each one piece of text, however deep the folder lies
  // (a listing of full paths held each path again as parsed parts).
  virtual Result<std::vector<std::string>> read_dir(const std::filesystem::path& path) = 0;
  virtual Result<std::filesystem::path> temp_dir() = 0;
};

// The operating system's file system, which the calls below use when no
// provider is installed.
Vfs& os_vfs();

Result<VfsFilePtr> vfs_open_file(const std::filesystem::path& path, VfsOpenOptions options);
Result<std::vector<std::uint8_t>> vfs_read_file(const std::filesystem::path& path);
Status vfs_rename(const std::filesystem::path& from, const std::filesystem::path& to);
Status vfs_remove_file(const std::filesystem::path& path);
Status vfs_remove_dir_all(const std::filesystem::path& path);
Status vfs_create_dir_all(const std::filesystem::path& path);
Result<std::filesystem::path> vfs_canonicalize(const std::filesystem::path& path);
Result<VfsMetadata> vfs_metadata(const std::filesystem::path& path);
Result<VfsMetadata> vfs_symlink_metadata(const std::filesystem::path& path);
Result<std::vector<std::string>> vfs_read_dir(const std::filesystem::path& path);
Result<std::filesystem::path> vfs_temp_dir();

// Replaces the process-wide provider under the slot's write lock: `change`
// gets the current one (null = the operating system) and returns the new one.
// When `change` throws, the slot stays poisoned and every call above fails
// with "VFS lock poisoned" until vfs_clear_poison.
void replace_vfs_provider(
    const std::function<std::shared_ptr<Vfs>(std::shared_ptr<Vfs> current)>& change);
void vfs_clear_poison();

// Installs a provider for one scope and puts the previous one back.
class ScopedVfsProvider {
 public:
  explicit ScopedVfsProvider(std::shared_ptr<Vfs> provider);
  ~ScopedVfsProvider();
  ScopedVfsProvider(const ScopedVfsProvider&) = delete;
  ScopedVfsProvider& operator=(const ScopedVfsProvider&) = delete;

 private:
  std::shared_ptr<Vfs> previous_;
};

}  // namespace zovazizor::signing
