#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace oxel::testing {

// Bytes the process holds allocated now: the sanitizer allocator's count in a sanitized build,
// malloc's otherwise (exact only without its per-thread caches: see NoMallocCachesForChildren). Only
// differences within one process mean anything.
size_t HeldHeapBytes();

// While it lives, the processes this one starts (a death test's child) run with malloc's per-thread
// caches off. Malloc's statistics count a block freed into such a cache as held, so with them on
// HeldHeapBytes would drift upwards as the caches of long-lived threads fill.
class NoMallocCachesForChildren {
 public:
  NoMallocCachesForChildren();
  ~NoMallocCachesForChildren();
  NoMallocCachesForChildren(const NoMallocCachesForChildren&) = delete;
  NoMallocCachesForChildren& operator=(const NoMallocCachesForChildren&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Initialises the crypto library, then its random generators, in the order of thread-local slots in
// which the library's own release at thread exit finds a thread's generators already cleared: the
// generators' slots come before the releasing slot, and the C library runs (and clears) the slots of
// an ending thread in their order. For a fresh process (a death test's child) that has not used the
// crypto library yet; false, with the reason on stderr, when it had.
bool InitialiseCryptoInTheLeakingSlotOrder();

}  // namespace oxel::testing
