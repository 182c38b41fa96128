/*
 * Runs a set of worker threads that wait for device readiness and pass it to I/O contexts. Each
 * worker owns one epoll queue and one collection of contexts, so a context is served by a single
 * worker, the one its worker index names. AttachToWorkerThread proposes that index, the collection
 * keeps the context alive, and Register ties its device to the queue by the context's key. The
 * worker loop then alternates between GetEvents, which also drives timers and shutdown, and the
 * OnCompletion calls.
 */
#include "oxel/transport/io_event_processor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "oxel/core/logger.h"
#include "oxel/core/thread.h"

namespace oxel::io {
namespace {

constexpr int kInvalidHandleValue = -1;
// The key of the queue's own wake-up descriptor; no context may use it.
constexpr uint64_t kWakeUpKey = ~uint64_t{0};

int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class IoContextCollection final : public IIoContextCollection {
 public:
  // Contexts are called with the mutex held, and it is not recursive: a context must not call back
  // into this collection from OnTimer or Shutdown. A finished context is shut down and dropped
  // here instead of getting its tick.
  void OnTimer(core::TimePoint now) override {
    std::lock_guard lock(mutex_);
    for (auto it = io_contexts_.begin(); it != io_contexts_.end();) {
      if (it->second->IsFinished()) {
        it->second->Shutdown();
        it = io_contexts_.erase(it);
      } else {
        it->second->OnTimer(now);
        ++it;
      }
    }
  }

  bool Add(std::shared_ptr<IIoContext> io_context) override {
    if (OXEL_CHECK_FAILED(!io_context)) return false;
    std::lock_guard lock(mutex_);
    const uint64_t key = io_context->GetKey();
    // A key that is already present keeps its old context, and the new one is refused.
    if (!io_contexts_.emplace(key, std::move(io_context)).second) {
      OXEL_LOG_ERROR("insert() failed");
      return false;
    }
    return true;
  }

  std::shared_ptr<IIoContext> Find(uint64_t key) const override {
    std::lock_guard lock(mutex_);
    const auto it = io_contexts_.find(key);
    return it == io_contexts_.end() ? nullptr : it->second;
  }

  size_t Count() const override {
    std::lock_guard lock(mutex_);
    return io_contexts_.size();
  }

  void Shutdown() override {
    std::lock_guard lock(mutex_);
    for (auto& [key, io_context] : io_contexts_) io_context->Shutdown();
    io_contexts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<IIoContext>> io_contexts_;
};

// The epoll form of a completion port: readiness of the registered devices, waited for in 100 ms
// slices, at most 1024 events per wait. An eventfd lets Stop end a wait at once.
class EpollCompletionQueue final : public ICompletionQueue {
 public:
  explicit EpollCompletionQueue(std::shared_ptr<IIoContextCollection> io_context_collection)
      : io_context_collection_(std::move(io_context_collection)) {
    if (OXEL_CHECK_FAILED(!io_context_collection_)) return;
    handle_ = epoll_create1(EPOLL_CLOEXEC);
    if (handle_ == kInvalidHandleValue) {
      OXEL_LOG_ERROR("epoll_create1() failed with error %d", errno);
      return;
    }
    // Registered without edge triggering and never read, so once Stop has written to it, it stays
    // readable and no later wait can block.
    wake_up_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = kWakeUpKey;
    if (wake_up_ < 0 || epoll_ctl(handle_, EPOLL_CTL_ADD, wake_up_, &event) != 0) {
      OXEL_LOG_ERROR("eventfd() failed with error %d", errno);
      return;
    }
    // Set before the worker starts and afterwards used only inside GetEvents, so it needs no lock
    // as long as one thread runs that call.
    next_tick_ms_ = SteadyMilliseconds() + kTickMs;
    valid_ = true;
  }

  ~EpollCompletionQueue() override {
    if (wake_up_ >= 0) close(wake_up_);
    if (handle_ != kInvalidHandleValue && close(handle_) != 0)
      OXEL_LOG_ERROR("CloseHandle() failed with error %u", static_cast<unsigned>(errno));
  }

  bool IsValid() const override { return valid_; }

  bool Register(const IIoContext& io_context) override {
    if (OXEL_CHECK_FAILED(handle_ == kInvalidHandleValue)) return false;
    if (OXEL_CHECK_FAILED(io_context.GetKey() == kWakeUpKey)) return false;
    epoll_event event = {};
    // Edge triggering reports a change of readiness once. The context must therefore read or write
    // until the call would block, or it may wait for an event that does not come.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = io_context.GetKey();
    if (epoll_ctl(handle_, EPOLL_CTL_ADD, io_context.GetDevice(), &event) != 0) {
      OXEL_LOG_ERROR("CreateIoCompletionPort() failed with error %u [device = %lld]", static_cast<unsigned>(errno),
                     static_cast<long long>(io_context.GetDevice()));
      return false;
    }
    return true;
  }

  int32_t GetEvents(IoEvent* events, size_t& event_count) override {
    if (OXEL_CHECK_FAILED(handle_ == kInvalidHandleValue)) return kGetEventsFailed;
    if (OXEL_CHECK_FAILED(!io_context_collection_)) return kGetEventsFailed;
    // The upper limit protects the fixed entries array below, which epoll_wait fills up to the
    // requested count.
    if (OXEL_CHECK_FAILED(!events || !event_count || event_count > ICompletionQueue::kMaxEventsCount)) {
      return kGetEventsFailed;
    }
    std::array<epoll_event, kMaxEventsCount> entries;
    const int actual_entry_count = epoll_wait(handle_, entries.data(), static_cast<int>(event_count), kWaitMs);
    // An interrupted wait is no failure: the count of -1 skips the fill loop, but the stop and
    // timer checks still run.
    if (actual_entry_count < 0 && errno != EINTR) {
      OXEL_LOG_ERROR("GetQueuedCompletionStatusEx failed with error %u", static_cast<unsigned>(errno));
      event_count = 0;
      return kGetEventsFailed;
    }
    // The contexts are shut down on the worker's own thread, so this cannot overlap one of its
    // OnCompletion calls. A filled result with zero events is the sign on which Run ends.
    if (stop_.load(std::memory_order_acquire)) {
      io_context_collection_->Shutdown();
      event_count = 0;
      return kGetEventsFilled;
    }
    const int64_t now_ms = SteadyMilliseconds();
    if (now_ms >= next_tick_ms_) {
      // Ticks come before the events are filled because they can erase finished contexts; erased
      // ones are then no longer found below.
      io_context_collection_->OnTimer(core::Now());
      // Counted from now and not from the missed due time, so a long delay leads to one late tick
      // and not a burst.
      next_tick_ms_ = now_ms + kTickMs;
    }
    if (OXEL_CHECK_FAILED(actual_entry_count > static_cast<int>(event_count))) {
      event_count = 0;
      return kGetEventsFailed;
    }
    size_t filled = 0;
    for (int i = 0; i < actual_entry_count; ++i) {
      const epoll_event& entry = entries[static_cast<size_t>(i)];
      if (entry.data.u64 == kWakeUpKey) continue;
      const std::shared_ptr<IIoContext> io_context = io_context_collection_->Find(entry.data.u64);
      // The event of an unknown key is dropped, and edge triggering does not repeat it. A context
      // should thus be in the collection before its device is registered.
      if (!io_context) continue;
      IoEvent& event = events[filled++];
      // Epoll reports readiness, not finished transfers, so the context does its own reading and
      // writing, guided by ready_events.
      event.bytes_transferred = 0;
      // A raw pointer: the collection's reference keeps the context alive while Run handles the
      // batch, since this queue removes contexts only in a later GetEvents call.
      event.io_context = io_context.get();
      // A peer closing only its sending side (EPOLLRDHUP) is not marked as failed; it shows up in
      // ready_events alone.
      event.flags = (entry.events & (EPOLLERR | EPOLLHUP)) ? kIoEventFailed : 0;
      event.ready_events = entry.events;
    }
    event_count = filled;
    return filled ? kGetEventsFilled : kGetEventsNone;
  }

  std::shared_ptr<IIoContextCollection> GetIoContextCollection() const override { return io_context_collection_; }

  void Stop() override {
    // The flag is stored before the wake-up write, so a worker woken by it finds the flag set.
    stop_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    if (wake_up_ >= 0 && write(wake_up_, &one, sizeof(one)) < 0) {
      // The flag alone ends the worker within one wait slice.
    }
  }

 private:
  int handle_ = kInvalidHandleValue;
  int wake_up_ = -1;
  std::shared_ptr<IIoContextCollection> io_context_collection_;
  std::atomic<bool> stop_{false};
  int64_t next_tick_ms_ = 0;
  bool valid_ = false;
};

// One worker: its queue and the thread that runs the loop over it.
class IoEventProcessorThread {
 public:
  explicit IoEventProcessorThread(std::shared_ptr<ICompletionQueue> completion_queue)
      : completion_queue_(std::move(completion_queue)) {
    if (OXEL_CHECK_FAILED(!completion_queue_ || !completion_queue_->IsValid())) return;
    try {
      thread_ = std::make_unique<threading::Thread>(
          [this](void* context, const threading::CancellationToken*) { Run(context); }, this);
    } catch (const std::exception& e) {
      OXEL_LOG_ERROR("Start() failed [%s]", e.what());
      return;
    }
    if (!thread_->Start()) OXEL_LOG_ERROR("Start() failed");
  }

  ~IoEventProcessorThread() {
    // Stop must come first: the loop has no other regular end, and destroying the thread waits for
    // it.
    if (completion_queue_) completion_queue_->Stop();
    thread_.reset();
  }

  bool IsValid() const { return thread_ && thread_->IsRunning(); }
  const std::shared_ptr<ICompletionQueue>& GetCompletionQueue() const { return completion_queue_; }

 private:
  void Run(void* context) {
    if (OXEL_CHECK_FAILED(!context)) return;
    if (OXEL_CHECK_FAILED(!completion_queue_)) return;
    std::vector<IoEvent> events(ICompletionQueue::kMaxEventsCount);
    for (;;) {
      // Set anew each round, because GetEvents takes it as the capacity and overwrites it with the
      // number of events filled.
      size_t event_count = events.size();
      const int32_t result = completion_queue_->GetEvents(events.data(), event_count);
      if (event_count == 0) {
        // An empty wait goes on; any other result without events ends the worker for good,
        // silently after a stop and with a log line after a failure.
        if (result == kGetEventsNone) continue;
        if (result != kGetEventsFilled) OXEL_LOG_ERROR("GetEvents() failed");
        return;
      }
      for (size_t i = 0; i < event_count; ++i) {
        const IoEvent& event = events[i];
        if (OXEL_CHECK_FAILED(!event.io_context)) continue;
        event.io_context->OnCompletion(event.bytes_transferred, event.flags, event.ready_events);
      }
    }
  }

  std::shared_ptr<ICompletionQueue> completion_queue_;
  std::unique_ptr<threading::Thread> thread_;
};

class IoEventProcessor final : public IIoEventProcessor {
 public:
  explicit IoEventProcessor(size_t worker_count) {
    // hardware_concurrency may itself return 0; there are then no workers and IsValid is false.
    if (worker_count == 0) worker_count = std::thread::hardware_concurrency();
    for (size_t i = 0; i < worker_count; ++i) {
      auto thread = std::make_shared<IoEventProcessorThread>(CreateCompletionQueue(CreateIoContextCollection()));
      // Failed workers are left out, so indexes stay dense: if one of four fails, the other three
      // are 0 to 2.
      if (OXEL_CHECK_FAILED(!thread->IsValid())) continue;
      threads_.push_back(std::move(thread));
    }
  }

  // Each worker is stopped and joined by its own destructor.
  ~IoEventProcessor() override = default;

  bool IsValid() const override { return !threads_.empty(); }
  size_t GetWorkerCount() const override { return threads_.size(); }

  std::shared_ptr<ICompletionQueue> GetCompletionQueue(const IIoContext& io_context) const override {
    const auto thread_index = static_cast<size_t>(io_context.GetWorkerIndex());
    // A negative index, such as the -1 of a failed AttachToWorkerThread, becomes a huge unsigned
    // number and is caught here too.
    if (OXEL_CHECK_FAILED(thread_index >= threads_.size())) return nullptr;
    return threads_[thread_index]->GetCompletionQueue();
  }

  std::shared_ptr<IIoContextCollection> GetIoContextCollection(const IIoContext& io_context) const override {
    const std::shared_ptr<ICompletionQueue> completion_queue = GetCompletionQueue(io_context);
    if (OXEL_CHECK_FAILED(!completion_queue)) return nullptr;
    return completion_queue->GetIoContextCollection();
  }

  // Picks the worker with the fewest contexts, the lowest index on a tie: counts of 3, 1 and 1
  // give index 1. Nothing is reserved, so two calls made before either context is added can return
  // the same worker.
  int32_t AttachToWorkerThread() const override {
    if (OXEL_CHECK_FAILED(threads_.empty())) return -1;
    int32_t best = -1;
    size_t fewest = 0;
    for (size_t i = 0; i < threads_.size(); ++i) {
      const std::shared_ptr<IoEventProcessorThread>& thread = threads_[i];
      if (OXEL_CHECK_FAILED(!thread)) continue;
      const std::shared_ptr<IIoContextCollection> io_context_collection =
          thread->GetCompletionQueue()->GetIoContextCollection();
      if (OXEL_CHECK_FAILED(!io_context_collection)) continue;
      const size_t count = io_context_collection->Count();
      if (best < 0 || count < fewest) {
        best = static_cast<int32_t>(i);
        fewest = count;
      }
    }
    return best;
  }

 private:
  std::vector<std::shared_ptr<IoEventProcessorThread>> threads_;
};

}  // namespace

std::shared_ptr<IIoContextCollection> CreateIoContextCollection() { return std::make_shared<IoContextCollection>(); }

// A queue whose setup failed is still returned, so the caller has to ask IsValid before using it.
std::shared_ptr<ICompletionQueue> CreateCompletionQueue(std::shared_ptr<IIoContextCollection> io_context_collection) {
  return std::make_shared<EpollCompletionQueue>(std::move(io_context_collection));
}

std::shared_ptr<IIoEventProcessor> CreateIoEventProcessor(size_t worker_count) {
  return std::make_shared<IoEventProcessor>(worker_count);
}

}  // namespace oxel::io
