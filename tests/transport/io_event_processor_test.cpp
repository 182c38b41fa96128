/*
 * Runs real worker threads over small test contexts to check how the event processor delivers
 * readiness and timer ticks and how it lets contexts go. A context is given a worker index, added
 * to that worker's collection and then registered with its completion queue. From then on the
 * worker thread calls it while the test thread watches its atomic counters. The last test calls
 * collection and queue directly to check what they refuse.
 */
#include "oxel/transport/io_event_processor.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "oxel/support/capturing_logger.h"
#include "tcp_test_support.h"

namespace oxel::io {
namespace {

using oxel::testing::ScopedLogCapture;
using tcp::test_support::BaselineThreadCount;
using tcp::test_support::ThreadCount;
using tcp::test_support::WaitUntil;

// A context over an eventfd that counts what the worker calls on it.
class CountingContext final : public IIoContext {
 public:
  CountingContext(uint64_t key, int32_t worker_index) : key_(key), worker_index_(worker_index) {
    // The device must be non-blocking, or the reading loop in OnCompletion would hang once the
    // counter is empty.
    device_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~CountingContext() override { close(device_); }

  void Signal() const {
    // An eventfd takes writes of eight bytes, and the value is added to its counter, which makes
    // the device readable.
    const uint64_t one = 1;
    EXPECT_EQ(write(device_, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
  }

  int GetDevice() const override { return device_; }
  uint64_t GetKey() const override { return key_; }
  int32_t GetWorkerIndex() const override { return worker_index_; }
  void OnCompletion(uint64_t, uint32_t flags, uint32_t ready_events) override {
    if (flags & kIoEventFailed) ++failed;
    if (!(ready_events & EPOLLIN)) return;
    ++readable;
    uint64_t value = 0;
    // The first read returns the counter and resets it to zero; the next one fails because nothing
    // is left, which ends the loop.
    while (read(device_, &value, sizeof(value)) > 0) {
    }
  }
  void OnTimer(core::TimePoint) override { ++ticks; }
  bool IsFinished() const override { return finished; }
  void Shutdown() override { ++shutdowns; }

  // These are written on the worker thread and read on the test thread, or the other way round for
  // finished, so they have to be atomic.
  std::atomic<int> readable{0};
  std::atomic<int> failed{0};
  std::atomic<int> ticks{0};
  std::atomic<int> shutdowns{0};
  std::atomic<bool> finished{false};

 private:
  int device_ = -1;
  uint64_t key_;
  int32_t worker_index_;
};

std::shared_ptr<CountingContext> Attach(IIoEventProcessor& processor, uint64_t key) {
  // The worker index comes first because the two lookups below use it to find the right collection
  // and queue. The context joins the collection before it is registered, so it is already known
  // there when its first event can arrive.
  auto context = std::make_shared<CountingContext>(key, processor.AttachToWorkerThread());
  EXPECT_TRUE(processor.GetIoContextCollection(*context)->Add(context));
  EXPECT_TRUE(processor.GetCompletionQueue(*context)->Register(*context));
  return context;
}

TEST(IoEventProcessor, RunsItsWorkersUntilDestroyed) {
  // Taken before the processor exists, as the later checks count threads relative to it.
  const size_t threads_before = BaselineThreadCount();
  std::shared_ptr<IIoEventProcessor> processor = CreateIoEventProcessor(2);
  EXPECT_TRUE(processor->IsValid());
  EXPECT_EQ(processor->GetWorkerCount(), 2u);
  EXPECT_EQ(ThreadCount(), threads_before + 2);
  processor.reset();
  // There is no waiting here, so destroying the processor must not return before its two threads
  // have ended.
  EXPECT_EQ(ThreadCount(), threads_before);
}

TEST(IoEventProcessor, DeliversReadinessTicksContextsAndDropsFinishedOnes) {
  std::shared_ptr<IIoEventProcessor> processor = CreateIoEventProcessor(2);
  std::shared_ptr<CountingContext> first = Attach(*processor, 1);
  std::shared_ptr<CountingContext> second = Attach(*processor, 2);
  // Both workers start with no contexts. The first context makes one of them busier, so the second
  // has to go to the other.
  EXPECT_NE(first->GetWorkerIndex(), second->GetWorkerIndex()) << "the worker with the fewest contexts is chosen";

  first->Signal();
  ASSERT_TRUE(WaitUntil([&] { return first->readable >= 1; }));
  ASSERT_TRUE(WaitUntil([&] { return first->ticks >= 1 && second->ticks >= 1; }));

  first->finished = true;
  ASSERT_TRUE(WaitUntil([&] { return first->shutdowns == 1; }));
  // The removal is waited for separately, as it may follow the shutdown by a moment. The test's
  // own shared pointer keeps the context alive, so its counters can still be read.
  EXPECT_TRUE(WaitUntil([&] { return processor->GetIoContextCollection(*first)->Count() == 0; }));

  processor.reset();
  EXPECT_EQ(second->shutdowns, 1) << "stopping a worker shuts its contexts down";
  // Still 1: a context that was dropped earlier is not shut down a second time when its worker
  // stops.
  EXPECT_EQ(first->shutdowns, 1);
}

TEST(IoEventProcessor, RefusesWhatItCannotServe) {
  ScopedLogCapture capture;
  std::shared_ptr<IIoEventProcessor> processor = CreateIoEventProcessor(1);
  // With one worker the only valid index is 0, so index 5 has no queue.
  CountingContext beyond(7, 5);
  EXPECT_EQ(processor->GetCompletionQueue(beyond), nullptr);
  EXPECT_TRUE(capture->Contains("checks failed ['thread_index >= threads_.size()']"));

  std::shared_ptr<IIoContextCollection> collection = CreateIoContextCollection();
  EXPECT_FALSE(collection->Add(nullptr));
  EXPECT_TRUE(capture->Contains("checks failed ['!io_context']"));
  EXPECT_TRUE(collection->Add(std::make_shared<CountingContext>(3, 0)));
  // A different object with the same key 3 is refused, since the key identifies a context within
  // its collection.
  EXPECT_FALSE(collection->Add(std::make_shared<CountingContext>(3, 0)));
  EXPECT_TRUE(capture->Contains("insert() failed"));

  std::shared_ptr<ICompletionQueue> queue = CreateCompletionQueue(collection);
  IoEvent events[2];
  // These are the counts just outside the valid range. The array has room for two events only, so
  // the larger count must be refused before anything is written to it.
  for (size_t count : {size_t{0}, ICompletionQueue::kMaxEventsCount + 1}) {
    EXPECT_EQ(queue->GetEvents(events, count), kGetEventsFailed);
  }
  EXPECT_TRUE(capture->Contains(
      "checks failed ['!events || !event_count || event_count > ICompletionQueue::kMaxEventsCount']"));
}

}  // namespace
}  // namespace oxel::io
