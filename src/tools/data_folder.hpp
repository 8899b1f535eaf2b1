// The data folder of a probe's run: the one given, or a private temporary
// one that goes at the end. Before it goes (and before a given one is left
// to the next run), the keyring lane's file work in it ends, bounded: a
// thread of the lane still saving its pending removals would write into a
// folder already removed, or run on while the process ends.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/errors.hpp"
#include "platform/keyring_lane.hpp"

namespace zovazizor::tools {

class DataFolder {
 public:
  // `given`, or else a new private folder under the temporary folder whose
  // name starts with `prefix`.
  static Result<DataFolder> open(const std::optional<std::filesystem::path>& given,
                                 std::string_view prefix) {
    if (given) return DataFolder(*given, false);
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
      return fail_io(std::error_code(errno, std::generic_category()),
                     "making a temporary data folder");
    return DataFolder(std::move(pattern), true);
  }

  DataFolder(DataFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), temporary_(other.temporary_) {}
  DataFolder& operator=(DataFolder&&) = delete;
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;
  ~DataFolder() { close(); }

  const std::filesystem::path& path() const { return path_; }

  // What the destructor does, sooner.
  void close() {
    if (path_.empty()) return;
    (void)platform::end_pending_files_in(path_);
    if (temporary_) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
    path_.clear();
  }

 private:
  DataFolder(std::filesystem::path path, bool temporary)
      : path_(std::move(path)), temporary_(temporary) {}

  std::filesystem::path path_;
  bool temporary_ = false;
};

}  // namespace zovazizor::tools
