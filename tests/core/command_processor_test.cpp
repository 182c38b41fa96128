#include "oxel/core/command_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "oxel/core/command_queue.h"
#include "oxel/core/spin_lock.h"
#include "oxel/platform/process.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::threading {
namespace {

using namespace std::chrono_literals;

struct Numbered {
  int producer;
  int number;
};

// What the worker saw: each command's number and last flag, in the order it ran them.
class Recorder {
 public:
  CommandCallback Callback() {
    return [this](void* command, uint64_t size, bool last) {
      auto* c = static_cast<Numbered*>(command);
      std::lock_guard lock(mutex_);
      seen_.push_back({*c, last, size});
      c->~Numbered();
      condition_.notify_all();
    };
  }
  struct Entry {
    Numbered command;
    bool last;
    uint64_t size;
  };
  std::vector<Entry> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return condition_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Entry> seen_;
};

std::shared_ptr<memory::ICommandQueue> NewQueue() { return std::make_shared<memory::CommandQueue>(sizeof(Numbered)); }

TEST(CommandProcessor, RunsCommandsPublishedBeforeStartInOneRunInOrder) {
  Recorder recorder;
  CommandProcessor processor(NewQueue(), recorder.Callback());
  for (int i = 0; i < 3; ++i) processor.Publish<Numbered>(0, i);
  ASSERT_TRUE(processor.Start());
  ASSERT_TRUE(recorder.WaitFor(3));
  const auto seen = recorder.Seen();
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].command.number, i);
    EXPECT_EQ(seen[i].last, i == 2);
    EXPECT_EQ(seen[i].size, sizeof(Numbered));
  }
}

TEST(CommandProcessor, StopReturnsOnlyAfterEveryPublishedCommandHasRun) {
  Recorder recorder;
  CommandProcessor processor(NewQueue(), recorder.Callback());
  ASSERT_TRUE(processor.Start());
  for (int i = 0; i < 1000; ++i) processor.Publish<Numbered>(0, i);
  processor.Stop();
  const auto seen = recorder.Seen();
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i].command.number, i);
  EXPECT_TRUE(seen.back().last);
}

TEST(CommandProcessor, StoppedBeforeStartStillRunsWhatWasPublished) {
  Recorder recorder;
  CommandProcessor processor(NewQueue(), recorder.Callback());
  processor.Publish<Numbered>(0, 7);
  processor.Stop();
  ASSERT_EQ(recorder.Seen().size(), 1u);
}

TEST(CommandProcessor, RunsEveryProducersCommandsOnceAndInTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  Recorder recorder;
  auto processor = std::make_shared<CommandProcessor>(NewQueue(), recorder.Callback());
  ASSERT_TRUE(processor->Start());
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) processor->Publish<Numbered>(p, i);
    });
  for (auto& t : producers) t.join();
  processor->Stop();
  std::vector<int> next(kProducers, 0);
  for (const auto& e : recorder.Seen()) EXPECT_EQ(e.command.number, next[e.command.producer]++);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
  EXPECT_EQ(processor->GetStatistics(false).removed_commands, uint64_t{kProducers * kPerProducer});
}

// A sleeping worker is woken by the publication itself, not by the end of its wait slice: with a slice
// of an hour, one lost wake-up leaves a command unrun and the test fails at its deadline.
TEST(CommandProcessor, EveryPublicationWakesASleepingWorker) {
  Recorder recorder;
  CommandProcessor processor(NewQueue(), recorder.Callback(), CommandProcessor::kIdleTimeout, std::chrono::hours(1),
                             std::chrono::nanoseconds(0));
  ASSERT_TRUE(processor.Start());
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(200us);  // long enough for the worker to stop watching and sleep
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) producers.emplace_back([&, p] { processor.Publish<Numbered>(p, round); });
    for (auto& t : producers) t.join();
    ASSERT_TRUE(recorder.WaitFor(2 * (round + 1))) << "round " << round;
  }
  processor.Stop();
}

// A producer races the worker's park, round after round: the worker parks at once after every run (no
// watch), and the producer publishes the next command as soon as it sees the last one run, after a
// pause that differs from round to round, so that across the rounds the publication lands on every
// step of the park: before the worker's announcement, between it and its last look, and on the
// parked worker. With a wait slice of an hour, one lost wake-up leaves a command unrun and the round
// fails at its deadline.
TEST(CommandProcessor, NoPublicationRacingTheWorkersParkIsLost) {
  constexpr int kRounds = 5000;
  std::atomic<int> ran{0};
  CommandProcessor processor(
      NewQueue(), [&](void*, uint64_t, bool) { ran.fetch_add(1, std::memory_order_release); },
      CommandProcessor::kIdleTimeout, std::chrono::hours(1), std::chrono::nanoseconds(0));
  ASSERT_TRUE(processor.Start());
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < (round * 7) % 256; ++i) CpuRelax();
    processor.Publish<Numbered>(0, round);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ran.load(std::memory_order_acquire) <= round) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "round " << round << ": the worker was not woken";
      std::this_thread::yield();
    }
  }
  // The race reached the park: publications found the worker parked and woke it.
  EXPECT_GT(processor.GetWakeUps(), 0u);
  processor.Stop();
}

// Stop wakes a parked worker at once, whenever it comes: an hour's wait slice and idle report leave
// no other way out.
TEST(CommandProcessor, StopRacingTheWorkersParkEndsTheWorker) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ran{0};
    CommandProcessor processor(
        NewQueue(), [&](void*, uint64_t, bool) { ran.fetch_add(1, std::memory_order_release); },
        std::chrono::hours(1), std::chrono::hours(1), std::chrono::nanoseconds(0));
    ASSERT_TRUE(processor.Start());
    processor.Publish<Numbered>(0, round);
    while (ran.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    for (int i = 0; i < (round * 13) % 512; ++i) CpuRelax();
    processor.Stop();  // a lost wake-up hangs here, and the test with it
  }
}

TEST(CommandProcessor, SecondStartIsRefusedAndTheWorkerKeepsRunning) {
  testing::ScopedLogCapture capture;
  Recorder recorder;
  CommandProcessor processor(NewQueue(), recorder.Callback());
  const uint64_t id = processor.GetThreadId();
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, ~uint64_t{0});
  ASSERT_TRUE(processor.Start());
  EXPECT_FALSE(processor.Start());
  EXPECT_TRUE(capture->Contains("checks failed ['!can_start_.exchange(false)']"));
  EXPECT_TRUE(capture->Contains("Start() failed"));
  EXPECT_EQ(processor.GetThreadId(), id);
  processor.Publish<Numbered>(0, 1);
  EXPECT_TRUE(recorder.WaitFor(1));
}

TEST(CommandProcessor, RunsCommandsOnItsOwnThread) {
  std::atomic<int32_t> ran_on{0};
  CommandProcessor processor(NewQueue(), [&](void*, uint64_t, bool) { ran_on = platform::CurrentThreadId(); });
  ASSERT_TRUE(processor.Start());
  processor.Publish<Numbered>(0, 0);
  processor.Stop();
  EXPECT_EQ(static_cast<uint64_t>(ran_on.load()), processor.GetThreadId());
}

TEST(CommandProcessor, WithoutQueueOrCallbackRefusesToStart) {
  testing::ScopedLogCapture capture;
  CommandProcessor no_queue(nullptr, [](void*, uint64_t, bool) {});
  EXPECT_TRUE(capture->Contains("checks failed ['!command_queue_']"));
  EXPECT_FALSE(no_queue.Start());
  const auto statistics = no_queue.GetStatistics(false);
  EXPECT_EQ(statistics.free_memory + statistics.used_memory + statistics.removed_commands, 0u);
  const auto [begin, end] = no_queue.Reserve(1);
  EXPECT_TRUE(begin == end);
  EXPECT_EQ(begin.Get(), nullptr);
  no_queue.Publish<Numbered>(0, 0);
  EXPECT_TRUE(capture->Contains("checks failed ['begin == end']"));
  EXPECT_TRUE(capture->Contains("oxel::threading::ICommandProcessor::Publish"));

  CommandProcessor no_callback(NewQueue(), CommandCallback{});
  EXPECT_TRUE(capture->Contains("checks failed ['!callback_']"));
  EXPECT_FALSE(no_callback.Start());
}

TEST(CommandProcessor, ReportsIdlenessOncePerIdlePeriod) {
  testing::ScopedLogCapture capture;
  CommandProcessor processor(NewQueue(), [](void*, uint64_t, bool) {}, 100ms);
  ASSERT_TRUE(processor.Start());
  std::this_thread::sleep_for(350ms);
  processor.Stop();
  const size_t reports = capture->Count("event processing event timeout [100 milliseconds]");
  EXPECT_GE(reports, 2u);
  EXPECT_LE(reports, 3u);
}

// A command may stop its own processor: the worker lets go of its thread instead of joining itself,
// and still runs what was published before.
TEST(CommandProcessor, CommandMayStopItsOwnProcessor) {
  Recorder recorder;
  auto record = recorder.Callback();
  std::shared_ptr<CommandProcessor> processor;
  processor = std::make_shared<CommandProcessor>(NewQueue(), [&](void* command, uint64_t size, bool last) {
    if (static_cast<Numbered*>(command)->number == 0) processor->Stop();
    record(command, size, last);
  });
  for (int i = 0; i < 3; ++i) processor->Publish<Numbered>(0, i);
  ASSERT_TRUE(processor->Start());
  ASSERT_TRUE(recorder.WaitFor(3));
  EXPECT_EQ(recorder.Seen().size(), 3u);
}

// The last owner may let go of the processor from one of its own commands: the implementation then
// ends on the worker and must touch nothing freed (ASan watches).
TEST(CommandProcessor, LastReferenceMayBeDroppedOnTheWorker) {
  // Shared with the callback, which the worker destroys last, after this test may have returned.
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<ICommandProcessor> processor;
    bool released = false;
  };
  auto shared = std::make_shared<Shared>();
  shared->processor = std::make_shared<CommandProcessor>(NewQueue(), [shared](void*, uint64_t, bool) {
    std::lock_guard lock(shared->mutex);
    shared->processor.reset();
    shared->released = true;
  });
  {
    std::lock_guard lock(shared->mutex);
    shared->processor->Publish<Numbered>(0, 0);
    ASSERT_TRUE(shared->processor->Start());
  }
  for (;;) {
    std::lock_guard lock(shared->mutex);
    if (shared->released) break;
  }
  std::this_thread::sleep_for(100ms);  // let the detached worker wind down while ASan watches
}

}  // namespace
}  // namespace oxel::threading
