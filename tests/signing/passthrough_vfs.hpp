// A file system for tests that passes every call to the operating system's,
// so that a test overrides only the one call (or the one file operation) it
// makes fail.
#pragma once

#include <memory>

#include "signing/vfs.hpp"

namespace zovazizor::signing::testing {

// An open file that passes every operation to the file it wraps.
class PassthroughFile : public VfsFile {
 public:
  explicit PassthroughFile(VfsFilePtr inner) : inner_(std::move(inner)) {}
  Result<std::size_t> read(std::span<std::uint8_t> d) override { return inner_->read(d); }
  Status write(std::span<const std::uint8_t> d) override { return inner_->write(d); }
  Status flush() override { return inner_->flush(); }
  Result<std::uint64_t> seek(std::int64_t o, VfsSeek f) override { return inner_->seek(o, f); }
  Status set_len(std::uint64_t n) override { return inner_->set_len(n); }
  Result<VfsMetadata> metadata() override { return inner_->metadata(); }
  Status set_permissions(std::filesystem::perms p) override { return inner_->set_permissions(p); }
  Status sync() override { return inner_->sync(); }

 protected:
  VfsFilePtr inner_;
};

class PassthroughVfs : public Vfs {
 public:
  Result<VfsFilePtr> open_file(const std::filesystem::path& path, VfsOpenOptions options) override {
    auto file = os_vfs().open_file(path, options);
    if (!file) return file;
    return wrap(path, std::move(*file));
  }
  Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& p) override {
    return os_vfs().read_file(p);
  }
  Status rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return os_vfs().rename(a, b);
  }
  Status remove_file(const std::filesystem::path& p) override { return os_vfs().remove_file(p); }
  Status remove_dir_all(const std::filesystem::path& p) override {
    return os_vfs().remove_dir_all(p);
  }
  Status create_dir_all(const std::filesystem::path& p) override {
    return os_vfs().create_dir_all(p);
  }
  Result<std::filesystem::path> canonicalize(const std::filesystem::path& p) override {
    return os_vfs().canonicalize(p);
  }
  Result<VfsMetadata> metadata(const std::filesystem::path& p) override {
    return os_vfs().metadata(p);
  }
  Result<VfsMetadata> symlink_metadata(const std::filesystem::path& p) override {
    return os_vfs().symlink_metadata(p);
  }
  Result<std::vector<std::string>> read_dir(const std::filesystem::path& p) override {
    return os_vfs().read_dir(p);
  }
  Result<std::filesystem::path> temp_dir() override { return os_vfs().temp_dir(); }

 protected:
  // What open_file hands out for a file the operating system opened.
  virtual VfsFilePtr wrap(const std::filesystem::path&, VfsFilePtr file) { return file; }
};

}  // namespace zovazizor::signing::testing
