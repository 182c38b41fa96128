#pragma once

// Fetching a cache line ahead of a write that will come: the write then finds the line at hand
// instead of waiting for it. For lines another thread read last, such as a queue's slots.

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace oxel::core {

namespace detail {
#if defined(__x86_64__)
inline bool HasPrefetchForWrite() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & (1u << 8)) != 0;
}
inline const bool kHasPrefetchForWrite = HasPrefetchForWrite();
#endif
}  // namespace detail

// Asks for a line in the state a write needs. A plain prefetch may get the line shared while the
// consumer still looks at it, and the write then waits for the other copy to go all the same.
inline void PrefetchForWrite(const void* line) {
#if defined(__x86_64__)
  if (detail::kHasPrefetchForWrite) {
    asm volatile("prefetchw %0" : : "m"(*static_cast<const uint8_t*>(line)));
    return;
  }
#endif
  __builtin_prefetch(line, 1);
}

}  // namespace oxel::core
