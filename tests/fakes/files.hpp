#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"

namespace zovazizor::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Save faults that fail `step` of the next save that reaches it, and no
// other (a file that cannot be saved once).
inline SaveFaults fail_once_at(SaveStep step) {
  auto left = std::make_shared<std::atomic<int>>(1);
  return [left, step](SaveStep s) {
    if (s != step || left->fetch_sub(1) <= 0) return std::error_code();
    return std::make_error_code(std::errc::io_error);
  };
}

// The temporaries of saves of `target` now beside it (one while a save of a
// single-writer file, such as a settings save, runs).
inline std::vector<std::filesystem::path> save_temporaries_of(const std::filesystem::path& target) {
  std::vector<std::filesystem::path> found;
  const std::string start = "." + target.filename().string() + ".";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(start) && is_save_temporary(name) &&
        name.size() == start.size() + std::string_view("XXXXXX.tmp").size())
      found.push_back(e.path());
  }
  return found;
}

// A file of `size` bytes that holds no block of the disk (every byte reads
// as zero), as a fault may leave a record: false where the file system holds
// no file that large.
inline bool make_sparse_file(const std::filesystem::path& p, std::uintmax_t size) {
  spit(p, "");
  std::error_code ec;
  std::filesystem::resize_file(p, size, ec);
  return !ec;
}

// Past the largest allocation the address sanitizer makes (1 TiB), so that a
// reading that asks room for the whole file fails at once rather than filling
// the memory.
inline constexpr std::uintmax_t kHugeSparseSize = std::uintmax_t{2} << 40;

// The names in a folder (not below it).
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zovazizor::testing
