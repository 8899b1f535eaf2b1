#pragma once

#include <chrono>

namespace zovazizor {

// A point in UTC wall time (nanosecond precision on Linux).
using UtcTime = std::chrono::system_clock::time_point;
// A point on the monotonic clock.
using MonoTime = std::chrono::steady_clock::time_point;

}  // namespace zovazizor
