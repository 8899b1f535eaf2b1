// The most memory that the calling thread's allocations held at once while
// a meter ran, through the sanitizer's allocation hooks (AddressSanitizer
// builds only: elsewhere the meter reads 0).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, std::size_t),
                                              void (*on_free)(const volatile void*));
}
#endif

namespace zovazizor::testing {

class PeakMemory {
 public:
  // The exit status of a process whose meter passed its ceiling.
  static constexpr int kOverCeiling = 99;

  static bool available() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
  }
  // With a ceiling (for a child process only) the process ends with
  // kOverCeiling as soon as the thread holds more than that, so that a
  // reading that would take gigabytes fails the test cheaply.
  explicit PeakMemory(std::int64_t ceiling = 0) : ceiling_(ceiling) {
#if defined(__SANITIZE_ADDRESS__)
    static std::once_flag installed;
    std::call_once(installed,
                   [] { __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free); });
    current_ = this;
#endif
  }
  ~PeakMemory() {
    current_ = nullptr;
  }
  PeakMemory(const PeakMemory&) = delete;
  PeakMemory& operator=(const PeakMemory&) = delete;
  std::int64_t peak() const {
    return peak_;
  }

 private:
#if defined(__SANITIZE_ADDRESS__)
  static void on_malloc(const volatile void*, std::size_t size) {
    if (PeakMemory* m = current_) {
      m->live_ += static_cast<std::int64_t>(size);
      m->peak_ = std::max(m->peak_, m->live_);
      if (m->ceiling_ > 0 && m->live_ > m->ceiling_) ::_exit(kOverCeiling);
    }
  }
  static void on_free(const volatile void* p) {
    if (PeakMemory* m = current_; m && p)
      m->live_ -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
  }
#endif
  static inline thread_local PeakMemory* current_ = nullptr;
  std::int64_t ceiling_ = 0;
  std::int64_t live_ = 0;
  std::int64_t peak_ = 0;
};

}  // namespace zovazizor::testing
