// The parser sources of the test build call GCC's coverage hooks at every
// basic block and comparison; outside the fuzz targets (whose runtime and
// coverage_gcc.cpp define them for real) they do nothing. Weak, so the real
// ones win wherever they are linked.
#include <cstdint>

#define ZV_HOOK extern "C" __attribute__((weak, no_sanitize_coverage)) void

ZV_HOOK __sanitizer_cov_trace_pc() {}
ZV_HOOK __sanitizer_cov_trace_cmp1(std::uint8_t, std::uint8_t) {}
ZV_HOOK __sanitizer_cov_trace_cmp2(std::uint16_t, std::uint16_t) {}
ZV_HOOK __sanitizer_cov_trace_cmp4(std::uint32_t, std::uint32_t) {}
ZV_HOOK __sanitizer_cov_trace_cmp8(std::uint64_t, std::uint64_t) {}
ZV_HOOK __sanitizer_cov_trace_const_cmp1(std::uint8_t, std::uint8_t) {}
ZV_HOOK __sanitizer_cov_trace_const_cmp2(std::uint16_t, std::uint16_t) {}
ZV_HOOK __sanitizer_cov_trace_const_cmp4(std::uint32_t, std::uint32_t) {}
ZV_HOOK __sanitizer_cov_trace_const_cmp8(std::uint64_t, std::uint64_t) {}
ZV_HOOK __sanitizer_cov_trace_cmpf(float, float) {}
ZV_HOOK __sanitizer_cov_trace_cmpd(double, double) {}
ZV_HOOK __sanitizer_cov_trace_switch(std::uint64_t, std::uint64_t*) {}
