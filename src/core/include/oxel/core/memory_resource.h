#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>

#include "oxel/core/non_copyable.h"

namespace oxel::memory {

// What a resource has taken from the global heap.
struct MemoryResourceStatistics {
  uint64_t allocation_count = 0;  // allocations not yet given back
  uint64_t reserved = 0;          // no operation changes it
  uint64_t bytes_in_use = 0;
};

// A polymorphic memory resource that reports its use of the heap.
class IMemoryResource : public std::pmr::memory_resource {
 public:
  ~IMemoryResource() override = default;
  // With `reset`, the allocation count starts again from 0; bytes in use are never reset.
  virtual MemoryResourceStatistics GetStatistics(bool reset) = 0;
  // True when the resource may be used from several threads at once.
  virtual bool IsSynchronized() const = 0;
};

// Passes allocations to the global allocator and counts them. Thread safe.
class SynchronizedMemoryResource final : public IMemoryResource, core::NonCopyable {
 public:
  SynchronizedMemoryResource() = default;

  MemoryResourceStatistics GetStatistics(bool reset) override;
  bool IsSynchronized() const override { return true; }

 private:
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void* address, size_t bytes, size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::pmr::memory_resource* upstream_ = std::pmr::new_delete_resource();
  std::atomic<int64_t> allocation_count_{0};
  std::atomic<int64_t> reserved_{0};
  std::atomic<int64_t> bytes_in_use_{0};
};

// Pools over a monotonic buffer that starts in a preallocated, zero-filled block and draws further
// memory from the heap through a counting resource. Freed blocks go back to the pools; nothing goes back
// to the heap before destruction. Thread safe when `PoolResource` is (the default).
template <typename PoolResource = std::pmr::synchronized_pool_resource,
          typename CountingResource = SynchronizedMemoryResource>
class PoolMemoryResource final : public IMemoryResource, core::NonCopyable {
 public:
  static constexpr size_t kDefaultInitialSize = 1024 * 1024;

  // An initial size of 0 selects kDefaultInitialSize.
  PoolMemoryResource(size_t initial_size, const std::pmr::pool_options& options)
      : initial_size_(initial_size ? initial_size : kDefaultInitialSize),
        initial_buffer_(std::make_unique<std::byte[]>(initial_size_)),
        monotonic_(initial_buffer_.get(), initial_size_, &counting_),
        pool_(options, &monotonic_) {}

  // Heap draws beyond the initial buffer, and bytes in use including it.
  MemoryResourceStatistics GetStatistics(bool reset) override {
    MemoryResourceStatistics statistics = counting_.GetStatistics(reset);
    statistics.bytes_in_use += initial_size_;
    return statistics;
  }
  bool IsSynchronized() const override { return counting_.IsSynchronized(); }

 private:
  void* do_allocate(size_t bytes, size_t alignment) override { return pool_.allocate(bytes, alignment); }
  void do_deallocate(void* address, size_t bytes, size_t alignment) override {
    pool_.deallocate(address, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  // Declaration order is construction order: the pool is destroyed first, the buffer last.
  const size_t initial_size_;
  std::unique_ptr<std::byte[]> initial_buffer_;
  CountingResource counting_;
  std::pmr::monotonic_buffer_resource monotonic_;
  PoolResource pool_;
};

}  // namespace oxel::memory
