#include "oxel/core/command_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "oxel/support/capturing_logger.h"

namespace oxel::memory {
namespace {

// The size of the publish port's event union, the queue's main use.
constexpr uint64_t kEventSize = 5792;
constexpr uint64_t kEventSlotSize = 5888;
constexpr uint64_t kEventSlotsPerBlock = 2849;  // the last one is the sentinel
constexpr uint64_t kEventCommandsPerBlock = kEventSlotsPerBlock - 1;
constexpr uint64_t kEventBlockBytes = 16'774'912;

// A performance counter that moves only when a test says so.
std::atomic<int64_t> g_fake_counter{0};
int64_t FakeCounter() { return g_fake_counter.load(); }

uint64_t Length(const CommandRange& range) {
  uint64_t length = 0;
  for (CommandIterator it = range.first; it != range.second; ++it) ++length;
  return length;
}

const CommandSlotHeader& HeaderOf(const CommandIterator& it) {
  return *reinterpret_cast<const CommandSlotHeader*>(it.GetSlot());
}

// Reserves, writes `value` into every command, and publishes.
CommandRange ReserveAndPublish(ICommandQueue& queue, uint64_t count, uint32_t value = 0) {
  const CommandRange range = queue.Reserve(count);
  for (CommandIterator it = range.first; it != range.second; ++it) std::memcpy(it.Get(), &value, sizeof(value));
  queue.Publish(range.first, range.second);
  return range;
}

uint32_t ValueOf(const CommandIterator& it) {
  uint32_t value;
  std::memcpy(&value, it.Get(), sizeof(value));
  return value;
}

std::vector<uint32_t> Values(const CommandRange& range) {
  std::vector<uint32_t> values;
  for (CommandIterator it = range.first; it != range.second; ++it) values.push_back(ValueOf(it));
  return values;
}

// Takes and removes everything published; returns how many commands that was.
uint64_t Drain(ICommandQueue& queue) {
  uint64_t drained = 0;
  for (CommandRange range = queue.GetPublished(); range.first != range.second; range = queue.GetPublished()) {
    drained += Length(range);
    queue.Remove(range.first, range.second);
  }
  return drained;
}

TEST(CommandQueue, NewQueueHoldsOneFreeBlockUntilTheFirstReservation) {
  CommandQueue queue(kEventSize);
  CommandQueueStatistics statistics = queue.GetStatistics(false);
  EXPECT_EQ(statistics.used_memory, 0u);
  EXPECT_EQ(statistics.free_memory, kEventBlockBytes);

  queue.Reserve(1);
  statistics = queue.GetStatistics(false);
  EXPECT_EQ(statistics.used_memory, kEventBlockBytes);
  EXPECT_EQ(statistics.free_memory, 0u);
}

// A block added up front is the one the first wrap moves on to: the wrap builds none.
TEST(CommandQueue, AnAddedFreeBlockIsTheOneTheFirstWrapTakes) {
  CommandQueue queue(kEventSize);
  queue.AddFreeBlock();
  EXPECT_EQ(queue.GetStatistics(false).free_memory, 2 * kEventBlockBytes);
  const CommandRange first = queue.Reserve(kEventCommandsPerBlock);
  const CommandRange second = queue.Reserve(1);
  EXPECT_NE(second.first.GetMemoryBlock(), first.first.GetMemoryBlock());
  const CommandQueueStatistics statistics = queue.GetStatistics(false);
  EXPECT_EQ(statistics.used_memory, 2 * kEventBlockBytes);
  EXPECT_EQ(statistics.free_memory, 0u) << "the wrap took the added block rather than building one";
}

TEST(CommandQueue, SizesSlotsAndBlocksFromTheCommandSize) {
  struct Case {
    uint64_t command_size;
    uint64_t slot_size;
    uint64_t block_bytes;
  };
  const Case cases[] = {
      {1, 128, 16'777'216},
      {64, 128, 16'777'216},
      {65, 192, 16'777'152},  // 87381 slots
      {kEventSize, kEventSlotSize, kEventBlockBytes},
      {200'000, 200'064, 25'608'192},  // fewer than 128 slots fit: 128 all the same
  };
  for (const auto& c : cases) {
    CommandQueue queue(c.command_size);
    EXPECT_EQ(queue.GetStatistics(false).free_memory, c.block_bytes) << c.command_size;
    const CommandRange range = queue.Reserve(2);
    ASSERT_EQ(Length(range), 2u) << c.command_size;
    CommandIterator second = range.first;
    ++second;
    EXPECT_EQ(static_cast<uint64_t>(second.GetSlot() - range.first.GetSlot()), c.slot_size) << c.command_size;
    EXPECT_EQ(range.first.GetCommandSize(), c.command_size);
    EXPECT_EQ(HeaderOf(range.first).slot_size, c.slot_size);
  }
}

// The stamp is the reservation's time, however late the publication comes; the consumer reads it.
TEST(CommandQueue, StampsEachSlotAndPlacesTheCommandOnACacheLineAfterItsHeader) {
  g_fake_counter = 12345;
  CommandQueue queue(kEventSize, &FakeCounter);
  const CommandRange range = queue.Reserve(3);
  for (CommandIterator it = range.first; it != range.second; ++it) EXPECT_EQ(HeaderOf(it).committed, 0u);
  g_fake_counter = 20000;
  queue.Publish(range.first, range.second);
  ASSERT_EQ(Length(queue.GetPublished()), 3u);
  for (CommandIterator it = range.first; it != range.second; ++it) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(it.GetSlot()) % 64, 0u);
    EXPECT_EQ(static_cast<uint8_t*>(it.Get()), it.GetSlot() + 64);
    EXPECT_EQ(HeaderOf(it).timestamp, 12345);
    EXPECT_EQ(HeaderOf(it).command_size, kEventSize);
    EXPECT_EQ(HeaderOf(it).next, it.GetSlot() + kEventSlotSize);
    // The rest of the header stays zero.
    for (size_t i = sizeof(CommandSlotHeader); i < kCommandSlotHeaderSize; ++i) EXPECT_EQ(it.GetSlot()[i], 0);
    EXPECT_EQ(it.GetMemoryBlock(), range.first.GetMemoryBlock());
  }
}

TEST(CommandQueue, ReservingNothingAndPublishedOfNothingAreEmpty) {
  CommandQueue queue(kEventSize);
  EXPECT_TRUE(queue.GetPublished().first == queue.GetPublished().second);
  const CommandRange none = queue.Reserve(0);
  EXPECT_TRUE(none.first == none.second);
  EXPECT_EQ(Length(queue.GetPublished()), 0u);

  // Reserved but not yet published holds nothing for the consumer either.
  const CommandRange reserved = queue.Reserve(2);
  EXPECT_EQ(Length(queue.GetPublished()), 0u);
  queue.Publish(reserved.first, reserved.second);
  EXPECT_EQ(Length(queue.GetPublished()), 2u);
}

TEST(CommandQueue, ReservationNeverSpansTwoBlocks) {
  CommandQueue queue(kEventSize);
  const CommandRange most = queue.Reserve(kEventCommandsPerBlock - 8);
  EXPECT_EQ(Length(most), kEventCommandsPerBlock - 8);

  const CommandRange rest = queue.Reserve(20);
  EXPECT_EQ(Length(rest), 8u);
  EXPECT_EQ(rest.first.GetMemoryBlock(), most.first.GetMemoryBlock());
  // The last slot of a block is its sentinel: the range ends there and there is no stepping past it.
  CommandIterator sentinel = rest.second;
  EXPECT_THROW(++sentinel, std::bad_cast);

  const CommandRange next = queue.Reserve(20);
  EXPECT_EQ(Length(next), 20u);
  EXPECT_NE(next.first.GetMemoryBlock(), most.first.GetMemoryBlock());
  EXPECT_EQ(queue.GetStatistics(false).used_memory, 2 * kEventBlockBytes);
}

TEST(CommandQueue, TheFirstReservationPastABlocksCapacityOpensASecondBlock) {
  CommandQueue queue(kEventSize);
  ICommandQueueMemoryBlock* first_block = queue.Reserve(1).first.GetMemoryBlock();
  for (uint64_t reservation = 2; reservation <= kEventCommandsPerBlock; ++reservation) {
    ASSERT_EQ(queue.Reserve(1).first.GetMemoryBlock(), first_block) << reservation;
  }
  const CommandRange reservation_2849 = queue.Reserve(1);
  EXPECT_EQ(Length(reservation_2849), 1u);
  EXPECT_NE(reservation_2849.first.GetMemoryBlock(), first_block);
}

TEST(CommandQueue, OutOfTurnPublicationWaitsForTheEarliestSlot) {
  CommandQueue queue(kEventSize);
  const CommandRange a = queue.Reserve(1);
  const CommandRange b = queue.Reserve(1);
  const CommandRange c = queue.Reserve(1);
  std::memcpy(a.first.Get(), "A", 2);
  std::memcpy(b.first.Get(), "B", 2);
  std::memcpy(c.first.Get(), "C", 2);

  queue.Publish(c.first, c.second);
  EXPECT_EQ(Length(queue.GetPublished()), 0u);
  queue.Publish(b.first, b.second);
  EXPECT_EQ(Length(queue.GetPublished()), 0u);
  queue.Publish(a.first, a.second);

  const CommandRange published = queue.GetPublished();
  std::string order;
  for (CommandIterator it = published.first; it != published.second; ++it) order += static_cast<char*>(it.Get());
  EXPECT_EQ(order, "ABC");
}

TEST(CommandQueue, AnUnpublishedSlotHoldsBackOnlyWhatFollowsIt) {
  CommandQueue queue(kEventSize);
  const CommandRange a = queue.Reserve(1);
  const CommandRange b = queue.Reserve(1);
  const CommandRange c = queue.Reserve(1);
  queue.Publish(a.first, a.second);
  queue.Publish(c.first, c.second);
  EXPECT_TRUE(queue.GetPublished().second == b.first);

  const CommandRange first_run = queue.GetPublished();
  queue.Remove(first_run.first, first_run.second);
  queue.Publish(b.first, b.second);
  const CommandRange second_run = queue.GetPublished();
  EXPECT_TRUE(second_run.first == b.first);
  EXPECT_TRUE(second_run.second == c.second);
}

TEST(CommandQueue, AConsumedFullBlockIsFreedAndReusedFirst) {
  CommandQueue queue(kEventSize);
  const CommandRange full = ReserveAndPublish(queue, kEventCommandsPerBlock);
  ICommandQueueMemoryBlock* first_block = full.first.GetMemoryBlock();
  const CommandRange second = ReserveAndPublish(queue, kEventCommandsPerBlock);
  ASSERT_NE(second.first.GetMemoryBlock(), first_block);

  const CommandRange published = queue.GetPublished();
  EXPECT_EQ(Length(published), kEventCommandsPerBlock);
  queue.Remove(published.first, published.second);
  CommandQueueStatistics statistics = queue.GetStatistics(false);
  EXPECT_EQ(statistics.used_memory, kEventBlockBytes);
  EXPECT_EQ(statistics.free_memory, kEventBlockBytes);

  // The second block is full: the next reservation takes the block just freed, from its first slot.
  const CommandRange reused = queue.Reserve(1);
  EXPECT_EQ(reused.first.GetMemoryBlock(), first_block);
  EXPECT_TRUE(reused.first == full.first);
  EXPECT_EQ(queue.GetStatistics(false).free_memory, 0u);
}

TEST(CommandQueue, ABlockNotYetFullStaysInUseWhenTheConsumerCatchesUp) {
  CommandQueue queue(kEventSize);
  const CommandRange first = ReserveAndPublish(queue, 10, 1);
  EXPECT_EQ(Drain(queue), 10u);
  const CommandRange next = ReserveAndPublish(queue, 1, 2);
  EXPECT_EQ(next.first.GetMemoryBlock(), first.first.GetMemoryBlock());
  EXPECT_TRUE(next.first == first.second);
  EXPECT_EQ(Values(queue.GetPublished()), std::vector<uint32_t>{2});
}

TEST(CommandQueue, ReleaseFreeBlocksKeepsOneFreeBlock) {
  CommandQueue queue(kEventSize);
  for (int block = 0; block < 5; ++block) ReserveAndPublish(queue, kEventCommandsPerBlock);
  // One run per full block; each block goes to the free list when its run is removed.
  for (int block = 0; block < 5; ++block) {
    const CommandRange run = queue.GetPublished();
    ASSERT_EQ(Length(run), kEventCommandsPerBlock);
    queue.Remove(run.first, run.second);
  }
  EXPECT_EQ(queue.GetStatistics(false).free_memory, 5 * kEventBlockBytes);
  EXPECT_EQ(queue.GetStatistics(false).used_memory, 0u);

  queue.ReleaseFreeBlocks();
  EXPECT_EQ(queue.GetStatistics(false).free_memory, kEventBlockBytes);
  queue.ReleaseFreeBlocks();
  EXPECT_EQ(queue.GetStatistics(false).free_memory, kEventBlockBytes);
}

TEST(CommandQueue, ReleaseFreeBlocksWithoutFreeBlocksDoesNothing) {
  CommandQueue queue(kEventSize);
  const CommandRange range = ReserveAndPublish(queue, 3, 7);
  queue.ReleaseFreeBlocks();
  const CommandQueueStatistics statistics = queue.GetStatistics(false);
  EXPECT_EQ(statistics.free_memory, 0u);
  EXPECT_EQ(statistics.used_memory, kEventBlockBytes);
  EXPECT_EQ(Values(queue.GetPublished()), (std::vector<uint32_t>{7, 7, 7}));
  EXPECT_TRUE(queue.GetPublished().first == range.first);
}

TEST(CommandQueue, StatisticsReportLatencyUntilReset) {
  CommandQueue queue(kEventSize, &FakeCounter);
  g_fake_counter = 100;
  ReserveAndPublish(queue, 3);
  g_fake_counter = 1000;
  ReserveAndPublish(queue, 1);
  g_fake_counter = 400;  // removal of the first run: latencies 300, 300, 300
  CommandRange run = queue.GetPublished();
  CommandIterator after_third = run.first;
  for (int i = 0; i < 3; ++i) ++after_third;
  queue.Remove(run.first, after_third);
  g_fake_counter = 2000;  // the fourth: 1000
  run = queue.GetPublished();
  queue.Remove(run.first, run.second);

  const CommandQueueStatistics statistics = queue.GetStatistics(true);
  EXPECT_EQ(statistics.removed_commands, 4u);
  EXPECT_EQ(statistics.average_latency_ns, (900u + 1000u) / 4);
  EXPECT_EQ(statistics.max_latency_ns, 1000u);
  EXPECT_EQ(statistics.used_memory, kEventBlockBytes);

  const CommandQueueStatistics after_reset = queue.GetStatistics(false);
  EXPECT_EQ(after_reset.removed_commands, 0u);
  EXPECT_EQ(after_reset.average_latency_ns, 0u);
  EXPECT_EQ(after_reset.max_latency_ns, 0u);
  EXPECT_EQ(after_reset.used_memory, kEventBlockBytes);
  EXPECT_EQ(after_reset.free_memory, 0u);
}

// A range published by a thread that did not reserve it, or by its reserver after a later claim of
// its own, carries the time of its publication: never a stamp left in the slot from an earlier round.
TEST(CommandQueue, StampsARangePublishedAwayFromItsClaimWithThePublicationsTime) {
  CommandQueue queue(kEventSize, &FakeCounter);
  g_fake_counter = 100;
  const CommandRange handed_over = queue.Reserve(1);
  g_fake_counter = 500;
  std::thread([&] { queue.Publish(handed_over.first, handed_over.second); }).join();
  g_fake_counter = 600;
  CommandRange run = queue.GetPublished();
  queue.Remove(run.first, run.second);
  EXPECT_EQ(queue.GetStatistics(true).max_latency_ns, 100u);

  g_fake_counter = 1000;
  const CommandRange earlier = queue.Reserve(1);
  g_fake_counter = 1200;
  const CommandRange later = queue.Reserve(1);
  g_fake_counter = 1500;
  queue.Publish(earlier.first, earlier.second);  // stamped 1500
  queue.Publish(later.first, later.second);      // its reservation's 1200
  g_fake_counter = 2000;
  run = queue.GetPublished();
  ASSERT_EQ(Length(run), 2u);
  queue.Remove(run.first, run.second);
  const CommandQueueStatistics statistics = queue.GetStatistics(false);
  EXPECT_EQ(statistics.max_latency_ns, 800u);
  EXPECT_EQ(statistics.average_latency_ns, (500u + 800u) / 2);
}

TEST(CommandQueue, MeasuresLatenciesFarBeyondWhatANanosecondProductHolds) {
  struct Case {
    int64_t latency_ns;
  };
  // (counter difference) x 10^9 leaves 64 bits after about 18.4 s.
  const Case cases[] = {
      {18'000'000'000}, {18'446'744'074}, {20'000'000'005}, {86'400'000'000'000}, {365LL * 86'400'000'000'000}};
  for (const auto& c : cases) {
    CommandQueue queue(kEventSize, &FakeCounter);
    g_fake_counter = 5'000'000'000;
    ReserveAndPublish(queue, 1);
    g_fake_counter = 5'000'000'000 + c.latency_ns;
    const CommandRange run = queue.GetPublished();
    queue.Remove(run.first, run.second);
    const CommandQueueStatistics statistics = queue.GetStatistics(false);
    EXPECT_EQ(statistics.max_latency_ns, static_cast<uint64_t>(c.latency_ns));
    EXPECT_EQ(statistics.average_latency_ns, static_cast<uint64_t>(c.latency_ns));
  }
}

// The queue's own counter may tick at another rate than the clock (the processor's time-stamp
// counter): its latencies still come out in nanoseconds of the monotonic clock.
TEST(CommandQueue, ReportsLatenciesOfItsOwnCounterInNanoseconds) {
  CommandQueue queue(kEventSize);
  constexpr int64_t kHeldNs = 20'000'000;
  const auto before = std::chrono::steady_clock::now();
  ReserveAndPublish(queue, 1);
  std::this_thread::sleep_for(std::chrono::nanoseconds(kHeldNs));
  const CommandRange run = queue.GetPublished();
  queue.Remove(run.first, run.second);
  const int64_t bound_ns = std::chrono::nanoseconds(std::chrono::steady_clock::now() - before).count();

  // Between the time the command was certainly held and the time the whole test took, give or take
  // the counter's measured rate (a few parts in 10^5; 1 % allowed).
  const CommandQueueStatistics statistics = queue.GetStatistics(false);
  EXPECT_GE(statistics.max_latency_ns, static_cast<uint64_t>(kHeldNs * 99 / 100));
  EXPECT_LE(statistics.max_latency_ns, static_cast<uint64_t>(bound_ns * 101 / 100));
}

TEST(CommandQueue, ClearDropsPendingCommandsAndFreesEveryBlock) {
  CommandQueue queue(kEventSize);
  ReserveAndPublish(queue, kEventCommandsPerBlock);
  ReserveAndPublish(queue, kEventCommandsPerBlock);
  ReserveAndPublish(queue, 5);
  queue.Reserve(2);  // reserved, never published

  queue.Clear();
  CommandQueueStatistics statistics = queue.GetStatistics(false);
  EXPECT_EQ(statistics.used_memory, 0u);
  EXPECT_EQ(statistics.free_memory, 3 * kEventBlockBytes);
  EXPECT_EQ(statistics.removed_commands, 0u);
  EXPECT_EQ(Length(queue.GetPublished()), 0u);

  // Cleared blocks start over.
  ReserveAndPublish(queue, 2, 9);
  EXPECT_EQ(Values(queue.GetPublished()), (std::vector<uint32_t>{9, 9}));
}

// A reservation dropped by Clear whose block has since given its memory back: publishing it late is
// refused, though the slots were the publishing thread's own last claim.
TEST(CommandQueue, RefusesAPublicationIntoABlockReleasedMeanwhile) {
  CommandQueue queue(kEventSize);
  const CommandRange late = queue.Reserve(2);
  // Another thread fills the rest of the first block and opens a second one.
  std::thread([&] {
    ReserveAndPublish(queue, kEventCommandsPerBlock - 2);
    ReserveAndPublish(queue, 1);
  }).join();
  queue.Clear();
  ASSERT_EQ(queue.GetStatistics(false).free_memory, 2 * kEventBlockBytes);
  queue.ReleaseFreeBlocks();  // the first block goes; the second stays as the free one

  oxel::testing::ScopedLogCapture capture;
  queue.Publish(late.first, late.second);
  EXPECT_TRUE(capture->Contains(
      "checks failed ['reinterpret_cast<uintptr_t>(end.Get()) > reinterpret_cast<uintptr_t>(write_.Get())']"));
  ReserveAndPublish(queue, 1, 4);
  EXPECT_EQ(Values(queue.GetPublished()), std::vector<uint32_t>{4});
}

TEST(CommandQueue, RefusesCommandSizesTheSlotHeaderCannotCarry) {
  struct Case {
    uint64_t command_size;
    std::vector<std::string> lines;
  };
  const std::string end_check =
      "checks failed ['!buffer_ || buffer_size_ < command_buffer_size_ || !command_buffer_size_ || !command_size_']";
  const std::string begin_check = "checks failed ['!buffer_ || !command_buffer_size_ || !command_size_']";
  const Case cases[] = {
      {0, {end_check, begin_check, "checks failed ['!command_size_']"}},
      {kMaxCommandSize + 1, {"checks failed ['command_size_ > kMaxCommandSize']", end_check, begin_check}},
      {UINT64_MAX, {"checks failed ['command_size_ > kMaxCommandSize']", end_check, begin_check}},
  };
  for (const auto& c : cases) {
    oxel::testing::ScopedLogCapture capture;
    CommandQueue queue(c.command_size);
    const auto texts = capture->Texts();
    ASSERT_EQ(texts.size(), c.lines.size()) << c.command_size;
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_NE(texts[i].find(c.lines[i]), std::string::npos) << texts[i];
    }
    // No slots, no allocation, and no growth however often it is asked.
    for (int i = 0; i < 3; ++i) {
      const CommandRange range = queue.Reserve(1);
      EXPECT_EQ(range.first.Get(), nullptr);
      EXPECT_TRUE(range.first == range.second);
      EXPECT_EQ(queue.GetPublished().first.Get(), nullptr);
    }
    const CommandQueueStatistics statistics = queue.GetStatistics(false);
    EXPECT_EQ(statistics.used_memory, 0u);
    EXPECT_EQ(statistics.free_memory, 0u);
    EXPECT_EQ(capture->Texts().size(), c.lines.size());
  }
}

TEST(CommandIterator, NullIteratorsAreEqualAndEmpty) {
  const CommandIterator a, b;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_EQ(a.Get(), nullptr);
  EXPECT_EQ(a.GetMemoryBlock(), nullptr);
  EXPECT_EQ(a.GetCommandSize(), 0u);
  CommandIterator c;
  EXPECT_THROW(++c, std::bad_cast);
}

TEST(CommandIterator, PositionsOfDifferentBlocksDoNotCompare) {
  CommandQueue queue(kEventSize);
  const CommandRange first = queue.Reserve(kEventCommandsPerBlock);
  const CommandRange second = queue.Reserve(1);
  EXPECT_THROW((void)(first.first == second.first), std::bad_cast);
  EXPECT_THROW((void)(first.first != CommandIterator()), std::bad_cast);
}

// Every refused call logs its check line and leaves the queue as it was.
TEST(CommandQueue, RefusesCallsOutsideTheCallingOrder) {
  CommandQueue queue(kEventSize, &FakeCounter);
  const CommandRange full = ReserveAndPublish(queue, kEventCommandsPerBlock, 1);
  const CommandRange second = ReserveAndPublish(queue, 2, 2);
  const CommandRange unpublished = queue.Reserve(2);
  const CommandIterator beyond_write(unpublished.second.GetSlot() + kEventSlotSize,
                                     unpublished.second.GetMemoryBlock());
  CommandIterator full_third = full.first;
  ++full_third;
  ++full_third;
  CommandIterator second_middle = second.first;
  ++second_middle;

  struct Case {
    const char* name;
    bool publish;  // else remove
    CommandIterator begin;
    CommandIterator end;
    const char* line;
  };
  const Case cases[] = {
      {"publish across blocks", true, full.first, second.second,
       "checks failed ['!memory_block || memory_block != end.GetMemoryBlock()']"},
      {"publish of null iterators", true, CommandIterator(), CommandIterator(),
       "checks failed ['!memory_block || memory_block != end.GetMemoryBlock()']"},
      {"publish reversed", true, unpublished.second, unpublished.first,
       "checks failed ['reinterpret_cast<uintptr_t>(end.Get()) < reinterpret_cast<uintptr_t>(begin.Get())']"},
      {"publish past the reserved slots", true, unpublished.first, beyond_write,
       "checks failed ['reinterpret_cast<uintptr_t>(end.Get()) > reinterpret_cast<uintptr_t>(write_.Get())']"},
      {"remove from a block that is not the front", false, second.first, second.second,
       "checks failed ['!memory_block || memory_block != end.GetMemoryBlock() || memory_block != "
       "used_memory_blocks_.front()']"},
      {"remove across blocks", false, full.first, second.second,
       "checks failed ['!memory_block || memory_block != end.GetMemoryBlock() || memory_block != "
       "used_memory_blocks_.front()']"},
      {"remove of null iterators", false, CommandIterator(), CommandIterator(),
       "checks failed ['!memory_block || memory_block != end.GetMemoryBlock() || memory_block != "
       "used_memory_blocks_.front()']"},
      {"remove reversed", false, full_third, full.first,
       "checks failed ['reinterpret_cast<uintptr_t>(end.Get()) < reinterpret_cast<uintptr_t>(begin.Get())']"},
  };
  for (const auto& c : cases) {
    oxel::testing::ScopedLogCapture capture;
    if (c.publish) {
      queue.Publish(c.begin, c.end);
    } else {
      queue.Remove(c.begin, c.end);
    }
    EXPECT_EQ(capture->Texts().size(), 1u) << c.name;
    EXPECT_TRUE(capture->Contains(c.line)) << c.name;
  }
  // Nothing changed: the first block's run is still there, whole, and nothing was counted.
  const CommandRange published = queue.GetPublished();
  EXPECT_TRUE(published.first == full.first);
  EXPECT_TRUE(published.second == full.second);
  EXPECT_EQ(queue.GetStatistics(false).removed_commands, 0u);

  // A range of the second block reaching past its reserved slots, once that block is the front.
  queue.Remove(published.first, published.second);
  const CommandIterator past_write(unpublished.second.GetSlot() + kEventSlotSize, second.first.GetMemoryBlock());
  {
    oxel::testing::ScopedLogCapture capture;
    queue.Remove(second.first, past_write);
    EXPECT_TRUE(capture->Contains(
        "checks failed ['reinterpret_cast<uintptr_t>(end.Get()) > reinterpret_cast<uintptr_t>(write_.Get())']"));
  }
  {
    // Reserved but unpublished slots are still being built: they cannot be removed.
    oxel::testing::ScopedLogCapture capture;
    queue.Remove(second.first, unpublished.second);
    EXPECT_TRUE(capture->Contains(
        "checks failed ['reinterpret_cast<uintptr_t>(end.Get()) > reinterpret_cast<uintptr_t>(committed_.Get())']"));
  }
  queue.Remove(second.first, second_middle);
  {
    // Removing a run again, or a run that does not start at the oldest command, is refused.
    oxel::testing::ScopedLogCapture capture;
    queue.Remove(second.first, second_middle);
    queue.Remove(second.second, second.second);
    EXPECT_EQ(capture->Count("checks failed ['begin != read_']"), 2u);
  }
  EXPECT_EQ(queue.GetStatistics(false).removed_commands, kEventCommandsPerBlock + 1);
  EXPECT_EQ(Values(queue.GetPublished()), std::vector<uint32_t>{2});
}

// A command of the concurrent tests: who produced it and its place in that producer's order.
struct ProducedCommand {
  uint32_t producer;
  uint32_t sequence;
};

// What the one consumer of a concurrent test saw.
struct Consumed {
  bool in_order = true;          // each producer's commands came in the order it reserved them
  bool foreign = false;          // a command named a producer that does not exist
  std::vector<uint32_t> counts;  // commands per producer
};

// Takes and removes runs until `producers` x `per_producer` commands came; `after_run` follows every
// look at the queue.
Consumed ConsumeAll(ICommandQueue& queue, uint32_t producers, uint32_t per_producer,
                    const std::function<void()>& after_run = {}) {
  Consumed consumed;
  consumed.counts.assign(producers, 0);
  uint64_t received = 0;
  while (received < uint64_t{producers} * per_producer) {
    const CommandRange range = queue.GetPublished();
    for (CommandIterator it = range.first; it != range.second; ++it) {
      ProducedCommand command;
      std::memcpy(&command, it.Get(), sizeof(command));
      if (command.producer >= producers) {
        consumed.foreign = true;
        return consumed;
      }
      consumed.in_order = consumed.in_order && command.sequence == consumed.counts[command.producer];
      ++consumed.counts[command.producer];
      ++received;
    }
    if (range.first != range.second) {
      queue.Remove(range.first, range.second);
    } else {
      std::this_thread::yield();
    }
    if (after_run) after_run();
  }
  return consumed;
}

// Producers reserve, build and publish concurrently, some out of turn; one consumer drains. Every
// command arrives exactly once and each producer's commands arrive in the order it reserved them.
TEST(CommandQueue, ManyProducersOneConsumerLoseAndReorderNothing) {
  using Command = ProducedCommand;
  constexpr uint32_t kProducers = 4;
  constexpr uint32_t kPerProducer = 6000;  // about eight blocks in all, so blocks are recycled
  CommandQueue queue(kEventSize);
  std::atomic<uint32_t> ready{0};

  auto build = [](const CommandRange& range, uint32_t producer, uint32_t& sequence) {
    for (CommandIterator it = range.first; it != range.second; ++it) {
      const Command command{producer, sequence++};
      std::memcpy(it.Get(), &command, sizeof(command));
    }
  };
  std::vector<std::thread> producers;
  for (uint32_t producer = 0; producer < kProducers; ++producer) {
    producers.emplace_back([&, producer] {
      ready.fetch_add(1);
      while (ready.load() < kProducers + 1) std::this_thread::yield();
      uint32_t sequence = 0;
      uint32_t round = 0;
      while (sequence < kPerProducer) {
        const uint32_t want = 1 + round++ % 3;
        const CommandRange first = queue.Reserve(std::min(want, kPerProducer - sequence));
        build(first, producer, sequence);
        if (sequence < kPerProducer && round % 2 == 0) {
          // A second reservation published before the first.
          const CommandRange second = queue.Reserve(std::min(want, kPerProducer - sequence));
          build(second, producer, sequence);
          queue.Publish(second.first, second.second);
        }
        queue.Publish(first.first, first.second);
      }
    });
  }

  ready.fetch_add(1);
  const Consumed consumed = ConsumeAll(queue, kProducers, kPerProducer);
  for (auto& thread : producers) thread.join();

  EXPECT_FALSE(consumed.foreign);
  EXPECT_TRUE(consumed.in_order);
  for (uint32_t producer = 0; producer < kProducers; ++producer) EXPECT_EQ(consumed.counts[producer], kPerProducer);
  EXPECT_EQ(Length(queue.GetPublished()), 0u);
  EXPECT_EQ(queue.GetStatistics(false).removed_commands, uint64_t{kProducers} * kPerProducer);
}

// Producers claim slots without the lock, so one may still hold a block that the consumer has
// meanwhile emptied and the queue has freed, released or handed out again. Releasing the free blocks
// after every run, while two producers fill one block after another, loses and reorders nothing.
TEST(CommandQueue, ReleasingFreeBlocksUnderRunningProducersLosesNothing) {
  constexpr uint32_t kProducers = 2;
  constexpr uint32_t kPerProducer = 4 * kEventCommandsPerBlock;
  CommandQueue queue(kEventSize);
  std::atomic<uint32_t> ready{0};
  std::vector<std::thread> producers;
  for (uint32_t producer = 0; producer < kProducers; ++producer) {
    producers.emplace_back([&, producer] {
      ready.fetch_add(1);
      while (ready.load() < kProducers + 1) std::this_thread::yield();
      for (uint32_t sequence = 0; sequence < kPerProducer; ++sequence) {
        const CommandRange range = queue.Reserve(1);
        const ProducedCommand command{producer, sequence};
        std::memcpy(range.first.Get(), &command, sizeof(command));
        queue.Publish(range.first, range.second);
      }
    });
  }

  ready.fetch_add(1);
  const Consumed consumed = ConsumeAll(queue, kProducers, kPerProducer, [&] { queue.ReleaseFreeBlocks(); });
  for (auto& thread : producers) thread.join();

  EXPECT_FALSE(consumed.foreign);
  EXPECT_TRUE(consumed.in_order);
  for (uint32_t producer = 0; producer < kProducers; ++producer) EXPECT_EQ(consumed.counts[producer], kPerProducer);
  EXPECT_EQ(Length(queue.GetPublished()), 0u);
  EXPECT_EQ(queue.GetStatistics(false).removed_commands, uint64_t{kProducers} * kPerProducer);
}

}  // namespace
}  // namespace oxel::memory
