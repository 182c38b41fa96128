#include "oxel/core/read_mostly_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace oxel::threading {
namespace {

// Writers keep two plain counters equal; a reader that ever sees them differ saw a write half done.
TEST(ReadMostlySharedMutex, ReadersNeverSeeAWriteHalfDone) {
  ReadMostlySharedMutex mutex;
  uint64_t first = 0;
  uint64_t second = 0;
  std::atomic<bool> torn{false};
  std::atomic<bool> stop{false};
  constexpr int kReaders = 6;
  constexpr int kWriters = 2;
  constexpr int kWritesEach = 500;
  std::barrier start(kReaders + kWriters);

  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        std::shared_lock lock(mutex);
        if (first != second) torn = true;
      }
    });
  }
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int n = 0; n < kWritesEach; ++n) {
        std::unique_lock lock(mutex);
        ++first;
        std::this_thread::yield();
        ++second;
      }
    });
  }
  for (int i = kReaders; i < kReaders + kWriters; ++i) threads[i].join();
  stop = true;
  for (int i = 0; i < kReaders; ++i) threads[i].join();

  EXPECT_FALSE(torn);
  EXPECT_EQ(first, uint64_t{kWriters * kWritesEach});
  EXPECT_EQ(second, first);
}

TEST(ReadMostlySharedMutex, TryLocksRefuseWhileTheOtherKindIsHeld) {
  ReadMostlySharedMutex mutex;

  mutex.lock_shared();
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_TRUE(mutex.try_lock_shared());  // readers share
  mutex.unlock_shared();
  mutex.unlock_shared();

  ASSERT_TRUE(mutex.try_lock());
  std::thread other([&] {
    EXPECT_FALSE(mutex.try_lock_shared());
    EXPECT_FALSE(mutex.try_lock());
  });
  other.join();
  mutex.unlock();

  std::thread after([&] {
    ASSERT_TRUE(mutex.try_lock_shared());
    mutex.unlock_shared();
  });
  after.join();
}

// A writer that waits for a reader holds back readers that come after it, so a stream of readers
// cannot starve it.
TEST(ReadMostlySharedMutex, AWaitingWriterHoldsBackNewReaders) {
  ReadMostlySharedMutex mutex;
  mutex.lock_shared();

  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    writer_done = true;
  });
  // Wait until the writer has announced itself: a new reader is then refused.
  std::thread probe([&] {
    for (;;) {
      if (!mutex.try_lock_shared()) return;
      mutex.unlock_shared();
      std::this_thread::yield();
    }
  });
  probe.join();
  EXPECT_FALSE(writer_done);

  std::atomic<bool> late_reader_done{false};
  std::thread late_reader([&] {
    std::shared_lock lock(mutex);
    EXPECT_TRUE(writer_done);  // it got in only after the writer
    late_reader_done = true;
  });

  mutex.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_TRUE(late_reader_done);
}

}  // namespace
}  // namespace oxel::threading
