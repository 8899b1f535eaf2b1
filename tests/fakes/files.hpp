#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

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

}  // namespace zovazizor::testing
