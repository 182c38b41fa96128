#pragma once

#include <chrono>
#include <cstdint>

namespace oxel::core {

// Points in time of the gateway: 100-nanosecond ticks of the system clock since 1970-01-01 UTC.
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Ticks>;

inline constexpr int64_t kTicksPerSecond = 10'000'000;
inline constexpr int64_t kTicksPerMillisecond = 10'000;

// The system clock now, in ticks.
inline TimePoint Now() { return std::chrono::time_point_cast<Ticks>(std::chrono::system_clock::now()); }
inline int64_t NowTicks() { return Now().time_since_epoch().count(); }

// A monotonic counter in nanoseconds, for intervals and latencies; unaffected by clock steps.
inline int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace oxel::core
