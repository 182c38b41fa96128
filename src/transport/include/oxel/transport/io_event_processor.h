#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "oxel/core/time.h"

namespace oxel::io {

// One device (a file descriptor) driven by the I/O event processor: its key (the key of its events and
// in its worker's registry), the worker it is attached to, and what the worker calls on it.
// Thread safety: every call comes from the thread of the worker the context is attached to, except
// Shutdown, which may also come from the thread that destroys the processor after that worker ended.
class IIoContext {
 public:
  virtual ~IIoContext() = default;
  virtual int GetDevice() const = 0;
  virtual uint64_t GetKey() const = 0;
  virtual int32_t GetWorkerIndex() const = 0;
  // The device is ready (`ready_events` as epoll reports them) or failed (`flags` has kIoEventFailed).
  virtual void OnCompletion(uint64_t bytes_transferred, uint32_t flags, uint32_t ready_events) = 0;
  // Once a second, while the context is not finished.
  virtual void OnTimer(core::TimePoint now) = 0;
  // True once the context wants to be shut down and dropped.
  virtual bool IsFinished() const = 0;
  virtual void Shutdown() = 0;
};

// Marks an event of a failed device (error or hang-up).
inline constexpr uint32_t kIoEventFailed = 4;

struct IoEvent {
  uint64_t bytes_transferred = 0;
  IIoContext* io_context = nullptr;
  uint32_t flags = 0;
  uint32_t ready_events = 0;
};

// The contexts of one worker, by key. Thread safety: all operations may be called from any thread.
class IIoContextCollection {
 public:
  virtual ~IIoContextCollection() = default;
  // Shuts down and drops each finished context; gives every other one its timer step.
  virtual void OnTimer(core::TimePoint now) = 0;
  // False (logged) without a context or for a key already present.
  virtual bool Add(std::shared_ptr<IIoContext> io_context) = 0;
  virtual std::shared_ptr<IIoContext> Find(uint64_t key) const = 0;
  virtual size_t Count() const = 0;
  // Shuts down and drops every context.
  virtual void Shutdown() = 0;
};

// Results of ICompletionQueue::GetEvents.
inline constexpr int32_t kGetEventsFilled = 0;   // events were filled, or the queue was stopped
inline constexpr int32_t kGetEventsNone = 1;     // the wait ended without an event
inline constexpr int32_t kGetEventsFailed = 2;   // refused or failed (logged)

// One worker's readiness queue (epoll) over its collection.
// Thread safety: GetEvents belongs to the worker's thread; Register and Stop may be called from any thread.
class ICompletionQueue {
 public:
  static constexpr size_t kMaxEventsCount = 1024;
  static constexpr int kWaitMs = 100;
  static constexpr int64_t kTickMs = 1000;

  virtual ~ICompletionQueue() = default;
  virtual bool IsValid() const = 0;
  // Watches the context's device for readiness, under the context's key.
  virtual bool Register(const IIoContext& io_context) = 0;
  // Waits up to kWaitMs for up to `event_count` events and fills them; `event_count` becomes the number
  // filled. Calls the collection's OnTimer once kTickMs has passed since the last tick. Once stopped,
  // shuts the collection down and returns kGetEventsFilled with no event.
  virtual int32_t GetEvents(IoEvent* events, size_t& event_count) = 0;
  virtual std::shared_ptr<IIoContextCollection> GetIoContextCollection() const = 0;
  // The worker's next GetEvents sees the stop at once.
  virtual void Stop() = 0;
};

// A small engine of worker threads, each waiting on its own queue and stepping its registry of I/O
// contexts once a second. Workers run from construction until the processor is destroyed, which stops
// and joins them. Thread safety: all operations may be called from any thread.
class IIoEventProcessor {
 public:
  virtual ~IIoEventProcessor() = default;
  // True when at least one worker runs.
  virtual bool IsValid() const = 0;
  virtual size_t GetWorkerCount() const = 0;
  // The queue and the collection of the worker `io_context` is attached to; none (logged) for an
  // index beyond the workers.
  virtual std::shared_ptr<ICompletionQueue> GetCompletionQueue(const IIoContext& io_context) const = 0;
  virtual std::shared_ptr<IIoContextCollection> GetIoContextCollection(const IIoContext& io_context) const = 0;
  // The index of the worker whose collection holds the fewest contexts (the first on ties); -1 without workers.
  virtual int32_t AttachToWorkerThread() const = 0;
};

std::shared_ptr<IIoContextCollection> CreateIoContextCollection();
std::shared_ptr<ICompletionQueue> CreateCompletionQueue(std::shared_ptr<IIoContextCollection> io_context_collection);
// `worker_count` 0 means the number of hardware threads.
std::shared_ptr<IIoEventProcessor> CreateIoEventProcessor(size_t worker_count);

}  // namespace oxel::io
