/*
 * Tunes glibc's allocator for the whole process and reads the process's memory use from /proc.
 */
#include "base/heap.hpp"

#include <malloc.h>

#include <fstream>
#include <string>

namespace zovazizor::heap {

void share_one_arena() {
  ::mallopt(M_ARENA_MAX, 1);
}

void give_back() {
  ::malloc_trim(0);
}

Resident resident() {
  Resident r;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Both prefixes have 6 characters, as substr(6) needs. Then stoull skips blanks and stops at
    // the unit: "VmRSS: 2048 kB" gives 2097152.
    unsigned long long* field = line.starts_with("VmRSS:")   ? &r.now
                                : line.starts_with("VmHWM:") ? &r.peak
                                                             : nullptr;
    if (!field) continue;
    try {
      *field = std::stoull(line.substr(6)) * 1024;
    } catch (const std::exception&) {
      *field = 0;
    }
  }
  return r;
}

}  // namespace zovazizor::heap
