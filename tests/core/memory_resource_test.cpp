/*
 * Checks the counters that two memory resources report as blocks are taken and given back. The
 * pool tests size the initial buffer against the requests, so a heap draw shows up as a change in
 * allocation_count. The last test shares one counting resource between threads and expects its
 * totals to balance.
 */
#include "oxel/core/memory_resource.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <thread>
#include <vector>

namespace oxel::memory {
namespace {

// The standard reads these as at most 128 blocks per chunk and 512 bytes as the largest pooled
// block, so the requests of 64 KiB and more below are too big for a pool.
const std::pmr::pool_options kGatewayPools{128, 512};

TEST(PoolMemoryResource, StartsWithItsInitialBufferAndNoHeapDraws) {
  PoolMemoryResource<> pool(8 * 1024 * 1024, kGatewayPools);
  const auto statistics = pool.GetStatistics(false);
  EXPECT_EQ(statistics.allocation_count, 0u);
  EXPECT_EQ(statistics.reserved, 0u);
  EXPECT_EQ(statistics.bytes_in_use, 8'388'608u);
  EXPECT_TRUE(pool.IsSynchronized());

  // A size of 0 selects the default initial buffer of 1 MiB.
  PoolMemoryResource<> default_pool(0, kGatewayPools);
  EXPECT_EQ(default_pool.GetStatistics(false).bytes_in_use, 1'048'576u);
}

TEST(PoolMemoryResource, DrawsOnTheHeapOnlyWhenTheInitialBufferIsUsedUp) {
  PoolMemoryResource<> pool(64 * 1024, kGatewayPools);
  std::vector<void*> small;
  for (int i = 0; i < 16; ++i) small.push_back(pool.allocate(64, 8));
  EXPECT_EQ(pool.GetStatistics(false).allocation_count, 0u);

  void* large = pool.allocate(256 * 1024, 16);  // more than the whole initial buffer
  EXPECT_EQ(pool.GetStatistics(false).allocation_count, 1u);
  // The bound is 65536 + 262144 - 1 = 327679, so at least the buffer plus the large block must be
  // counted.
  EXPECT_GT(pool.GetStatistics(false).bytes_in_use, 64u * 1024 + 256 * 1024 - 1);

  pool.deallocate(large, 256 * 1024, 16);
  for (void* p : small) pool.deallocate(p, 64, 8);
  // A freed pooled block is reused without new draws.
  void* again = pool.allocate(64, 8);
  EXPECT_EQ(pool.GetStatistics(false).allocation_count, 1u);
  pool.deallocate(again, 64, 8);
}

TEST(PoolMemoryResource, ResetClearsTheCountButKeepsBytesInUse) {
  PoolMemoryResource<> pool(4096, kGatewayPools);
  void* large = pool.allocate(64 * 1024, 16);
  // Passing true returns the count as it stood and then clears it, hence 1 here and 0 in the next
  // call.
  const auto before = pool.GetStatistics(true);
  EXPECT_EQ(before.allocation_count, 1u);
  const auto after = pool.GetStatistics(false);
  EXPECT_EQ(after.allocation_count, 0u);
  EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
  pool.deallocate(large, 64 * 1024, 16);
}

TEST(SynchronizedMemoryResource, CountsAllocationsFromManyThreads) {
  SynchronizedMemoryResource counting;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counting] {
      std::pmr::vector<int> values(&counting);
      for (int i = 0; i < 1000; ++i) {
        void* p = counting.allocate(32, 8);
        counting.deallocate(p, 32, 8);
      }
    });
  }
  void* kept = counting.allocate(100, 8);
  for (auto& thread : threads) thread.join();
  const auto statistics = counting.GetStatistics(false);
  // The 4000 blocks taken in the threads were all given back, so only the kept one of 100 bytes
  // still counts.
  EXPECT_EQ(statistics.allocation_count, 1u);
  EXPECT_EQ(statistics.bytes_in_use, 100u);
  counting.deallocate(kept, 100, 8);
  EXPECT_EQ(counting.GetStatistics(false).bytes_in_use, 0u);
}

}  // namespace
}  // namespace oxel::memory
