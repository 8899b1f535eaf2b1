// A fresh folder under the system temp folder, removed with its contents.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace zovazizor::testing {

class TempDir {
 public:
  // In memory (/dev/shm, where there is one) for tests of tens of thousands
  // of files: the disk's own pace at making and removing them is not what
  // they try.
  enum class Where { Temp, Memory };

  explicit TempDir(Where where = Where::Temp) {
    std::random_device rd;
    std::error_code ec;
    const bool in_memory = where == Where::Memory && std::filesystem::is_directory("/dev/shm", ec);
    path_ =
        (in_memory ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
        ("zv-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zovazizor::testing
