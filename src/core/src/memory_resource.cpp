/*
 * Forwards allocations to an upstream resource while keeping atomic tallies of outstanding blocks
 * and bytes, which a statistics call reads and can partly reset.
 */
#include "oxel/core/memory_resource.h"

namespace oxel::memory {

void* SynchronizedMemoryResource::do_allocate(size_t bytes, size_t alignment) {
  allocation_count_.fetch_add(1, std::memory_order_relaxed);
  bytes_in_use_.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  return upstream_->allocate(bytes, alignment);
}

void SynchronizedMemoryResource::do_deallocate(void* address, size_t bytes, size_t alignment) {
  allocation_count_.fetch_sub(1, std::memory_order_relaxed);
  // The size must be the one passed at allocation, or the tally drifts: after allocating 64 and 32
  // bytes, freeing the 32 leaves 64.
  bytes_in_use_.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  upstream_->deallocate(address, bytes, alignment);
}

MemoryResourceStatistics SynchronizedMemoryResource::GetStatistics(bool reset) {
  MemoryResourceStatistics statistics;
  statistics.bytes_in_use = static_cast<uint64_t>(bytes_in_use_.load(std::memory_order_relaxed));
  if (reset) {
    // Exchange reads and zeroes in one step, so an update from another thread is not lost in
    // between.
    statistics.allocation_count = static_cast<uint64_t>(allocation_count_.exchange(0));
    statistics.reserved = static_cast<uint64_t>(reserved_.exchange(0));
  } else {
    statistics.allocation_count = static_cast<uint64_t>(allocation_count_.load(std::memory_order_relaxed));
    statistics.reserved = static_cast<uint64_t>(reserved_.load(std::memory_order_relaxed));
  }
  return statistics;
}

}  // namespace oxel::memory
