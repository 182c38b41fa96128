#include "oxel/threading/command_processor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "oxel/core/time.h"
#include "oxel/threading/spin_lock.h"
#include "oxel/threading/thread.h"

namespace oxel::threading {

// The worker and its hand-over with the producers. While the worker runs it holds a reference to the
// implementation, so the implementation outlives every outside owner; the last reference may therefore
// be dropped on the worker itself, which then lets go of its own thread instead of joining it.
class CommandProcessor::Impl : public std::enable_shared_from_this<Impl>, core::NonCopyable {
 public:
  Impl(std::shared_ptr<memory::ICommandQueue> command_queue, CommandCallback callback,
       std::chrono::milliseconds idle_timeout, std::chrono::milliseconds wait_slice);
  ~Impl();

  void Publish(const memory::CommandIterator& begin, const memory::CommandIterator& end);
  memory::CommandRange Reserve(uint64_t count);
  bool Start();
  void Stop();
  uint64_t GetThreadId() const { return thread_id_; }
  memory::CommandQueueStatistics GetStatistics(bool reset);
  void ReleaseFreeBlocks();

 private:
  // How long a worker that has just run commands watches for more before it sleeps.
  static constexpr int64_t kSpinBeforeSleepNs = 20'000;
  // How often it looks for a publication meanwhile.
  static constexpr int64_t kPollIntervalNs = 2'000;
  // Runs shorter than this make the worker wait a poll interval before it looks again.
  static constexpr uint64_t kShortRun = 16;

  static void ThreadBody(void* context, const CancellationToken* cancellation_token);
  void Run(const CancellationToken& cancellation_token);
  // The next published range, waiting for one when there is none: watching for publications for a
  // while after a run, then asleep for at most the wait slice. Empty when nothing came, or at once when
  // nothing is published and the token is set.
  memory::CommandRange WaitForCommands(const CancellationToken& cancellation_token, uint64_t last_run);
  // True when the publication count moved on from `seen` within the spin time.
  bool AwaitPublication(uint64_t seen) const;
  // Busy-waits without touching anything the producers write.
  static void Pause(int64_t nanoseconds);

  std::shared_ptr<Impl> self_;  // from Start until the worker's loop ends; guarded by mutex_
  std::mutex mutex_;
  std::condition_variable condition_;
  // Written by every publication and watched by the worker: a cache line of its own.
  struct alignas(64) Publications {
    std::atomic<uint64_t> count{0};
    std::atomic<bool> worker_sleeping{false};  // announced under mutex_ before the worker's last look
  } publications_;
  std::shared_ptr<memory::ICommandQueue> command_queue_;
  CommandCallback callback_;
  int64_t idle_timeout_ms_;
  std::chrono::milliseconds wait_slice_;
  std::unique_ptr<Thread> thread_;  // guarded by mutex_; taken by the first Stop
  uint64_t thread_id_ = Thread::kUnknownThreadId;
};

CommandProcessor::Impl::Impl(std::shared_ptr<memory::ICommandQueue> command_queue, CommandCallback callback,
                             std::chrono::milliseconds idle_timeout, std::chrono::milliseconds wait_slice)
    : command_queue_(std::move(command_queue)),
      callback_(std::move(callback)),
      idle_timeout_ms_(idle_timeout.count()),
      wait_slice_(wait_slice) {
  (void)OXEL_CHECK_FAILED(!command_queue_);
  (void)OXEL_CHECK_FAILED(!callback_);
  thread_ = std::make_unique<Thread>(&Impl::ThreadBody, this);
  thread_id_ = thread_->GetThreadId();
}

CommandProcessor::Impl::~Impl() { Stop(); }

// The queue's lock orders the publication against the worker's last look before it sleeps: a worker
// that has announced its sleep before that look either sees this publication or is seen sleeping here,
// and is then woken under the mutex it holds until it waits. Only the first publication after the
// announcement wakes it (the others find the announcement taken), and a worker that is running costs
// a publication no lock of the processor and no wake-up.
void CommandProcessor::Impl::Publish(const memory::CommandIterator& begin, const memory::CommandIterator& end) {
  if (!command_queue_) return;
  command_queue_->Publish(begin, end);
  publications_.count.fetch_add(1, std::memory_order_release);
  if (publications_.worker_sleeping.load(std::memory_order_relaxed) && publications_.worker_sleeping.exchange(false)) {
    std::lock_guard lock(mutex_);
    condition_.notify_all();
  }
}

memory::CommandRange CommandProcessor::Impl::Reserve(uint64_t count) {
  if (!command_queue_) return {};
  return command_queue_->Reserve(count);
}

bool CommandProcessor::Impl::Start() {
  if (OXEL_CHECK_FAILED(!command_queue_)) return false;
  if (OXEL_CHECK_FAILED(!callback_)) return false;
  std::lock_guard lock(mutex_);
  // The worker drops self_ under the same mutex when its loop ends, so a refused start can put back
  // what was there without racing it.
  std::shared_ptr<Impl> previous = std::exchange(self_, shared_from_this());
  if (!thread_ || !thread_->Start()) {
    self_ = std::move(previous);
    OXEL_LOG_ERROR("Start() failed");
    return false;
  }
  return true;
}

void CommandProcessor::Impl::Stop() {
  std::unique_ptr<Thread> thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
    if (thread) thread->Cancel();
    condition_.notify_all();
  }
  if (!thread) return;
  if (thread->IsCurrentThread()) {
    thread->Detach();
  } else {
    thread->Join();
  }
}

memory::CommandQueueStatistics CommandProcessor::Impl::GetStatistics(bool reset) {
  if (!command_queue_) return {};
  return command_queue_->GetStatistics(reset);
}

void CommandProcessor::Impl::ReleaseFreeBlocks() {
  if (command_queue_) command_queue_->ReleaseFreeBlocks();
}

void CommandProcessor::Impl::ThreadBody(void* context, const CancellationToken* cancellation_token) {
  if (OXEL_CHECK_FAILED(!context || !cancellation_token)) return;
  static_cast<Impl*>(context)->Run(*cancellation_token);
}

void CommandProcessor::Impl::Pause(int64_t nanoseconds) {
  const int64_t until = core::MonotonicNanoseconds() + nanoseconds;
  while (core::MonotonicNanoseconds() < until) CpuRelax();
}

// Looks at the publication count only once per poll interval: a worker that read it in a tight loop
// would pull its cache line away from the producers on every publication, and taking the commands as
// soon as each arrives would bounce the queue's lock between them and the worker on every command.
// Waiting a moment between looks lets a stream of commands gather into one run.
bool CommandProcessor::Impl::AwaitPublication(uint64_t seen) const {
  const int64_t give_up = core::MonotonicNanoseconds() + kSpinBeforeSleepNs;
  for (;;) {
    const int64_t now = core::MonotonicNanoseconds();
    Pause(kPollIntervalNs);
    if (publications_.count.load(std::memory_order_acquire) != seen) return true;
    if (now > give_up) return false;
  }
}

memory::CommandRange CommandProcessor::Impl::WaitForCommands(const CancellationToken& cancellation_token,
                                                             uint64_t last_run) {
  const uint64_t seen = publications_.count.load(std::memory_order_acquire);
  // A short run means the worker is keeping pace with its producers: looking again at once would take
  // the queue's lock from them for a command or two each time. A moment lets the next run gather.
  if (last_run > 0 && last_run < kShortRun) Pause(kPollIntervalNs);
  memory::CommandRange range = command_queue_->GetPublished();
  if (range.first != range.second || cancellation_token) return range;

  // Right after a run more commands are likely on their way: watch for them briefly before paying
  // for a sleep and a wake-up.
  if (last_run > 0 && AwaitPublication(seen)) {
    range = command_queue_->GetPublished();
    if (range.first != range.second) return range;
  }

  std::unique_lock lock(mutex_);
  publications_.worker_sleeping.store(true, std::memory_order_seq_cst);
  range = command_queue_->GetPublished();
  if (range.first == range.second && !cancellation_token) {
    condition_.wait_for(lock, wait_slice_);
    range = command_queue_->GetPublished();
  }
  publications_.worker_sleeping.store(false, std::memory_order_relaxed);
  return range;
}

void CommandProcessor::Impl::Run(const CancellationToken& cancellation_token) {
  if (command_queue_ && callback_) {
    const auto idle_timeout = std::chrono::milliseconds(idle_timeout_ms_);
    auto deadline = std::chrono::steady_clock::now() + idle_timeout;
    uint64_t last_run = 0;  // commands in the previous run
    for (;;) {
      const memory::CommandRange range = WaitForCommands(cancellation_token, last_run);
      last_run = 0;
      const auto now = std::chrono::steady_clock::now();
      if (range.first == range.second) {
        // The token is looked at only when nothing is left to run: every command published before
        // Stop runs before the worker ends.
        if (cancellation_token) break;
        if (now > deadline) {
          OXEL_LOG_ERROR("event processing event timeout [%d milliseconds]", static_cast<int>(idle_timeout_ms_));
          deadline = now + idle_timeout;
        }
        continue;
      }
      const uint64_t command_size = range.first.GetCommandSize();
      for (auto it = range.first; it != range.second;) {
        void* command = it.Get();
        ++it;
        callback_(command, command_size, it == range.second);
        ++last_run;
      }
      command_queue_->Remove(range.first, range.second);
      deadline = now + idle_timeout;
    }
  }
  // Dropping the last reference destroys this object: nothing of it may be touched afterwards.
  std::shared_ptr<Impl> self;
  {
    std::lock_guard lock(mutex_);
    self = std::move(self_);
  }
}

CommandProcessor::CommandProcessor(std::shared_ptr<memory::ICommandQueue> command_queue, CommandCallback callback,
                                   std::chrono::milliseconds idle_timeout, std::chrono::milliseconds wait_slice)
    : impl_(std::make_shared<Impl>(std::move(command_queue), std::move(callback), idle_timeout, wait_slice)) {}

CommandProcessor::~CommandProcessor() { impl_->Stop(); }

void CommandProcessor::Publish(const memory::CommandIterator& begin, const memory::CommandIterator& end) {
  impl_->Publish(begin, end);
}

memory::CommandRange CommandProcessor::Reserve(uint64_t count) { return impl_->Reserve(count); }

bool CommandProcessor::Start() { return impl_->Start(); }

void CommandProcessor::Stop() { impl_->Stop(); }

uint64_t CommandProcessor::GetThreadId() const { return impl_->GetThreadId(); }

memory::CommandQueueStatistics CommandProcessor::GetStatistics(bool reset) { return impl_->GetStatistics(reset); }

void CommandProcessor::ReleaseFreeBlocks() { impl_->ReleaseFreeBlocks(); }

}  // namespace oxel::threading
