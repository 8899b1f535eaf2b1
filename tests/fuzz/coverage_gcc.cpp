// GCC's coverage hooks for libFuzzer: GCC calls __sanitizer_cov_trace_pc at
// every basic block of the instrumented code; a hash of the caller's
// address picks one of libFuzzer's extra counters. The comparison hooks of
// integers are libFuzzer's own; those of floating-point values, which it
// does not define, are dropped here.
#include <cstdint>

extern "C" {
__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t zv_fuzz_counters[1 << 16];

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& c = zv_fuzz_counters[(pc ^ (pc >> 16)) & 0xffff];
  if (c != 255) ++c;
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
