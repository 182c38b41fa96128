#include "oxel/core/command_processor.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "asymmetric_barrier.h"
#include "oxel/core/spin_lock.h"
#include "oxel/core/thread.h"
#include "oxel/core/time.h"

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
  // How long a worker that has just run commands watches for more before it sleeps: longer than the
  // gaps of a steady stream, so that such a stream never pays for a wake-up.
  static constexpr int64_t kSpinBeforeSleepNs = 50'000;
  // A worker whose last wait ended within this time is trading: it watches this long after each run,
  // so that the answer to the order it has just sent (an engine's round trip away) and the client's
  // next request find it awake. Waking a sleeping thread costs tens of microseconds, more on a virtual
  // machine, and the waker pays much of it. A quiet worker (timer steps 100 ms apart) keeps the short
  // watch, so an idle process stays idle; a worker whose commands come 500 us apart or closer is busy
  // at most until the next one.
  static constexpr int64_t kTradingSpinNs = 500'000;
  // The long watch only where the workers do not take the CPUs of the threads that feed them.
  static constexpr int kCpusForTradingSpin = 4;
  // Pauses between two looks meanwhile, so that the worker does not pull the slot a producer is
  // writing away from it on every instruction.
  static constexpr int kPausesBetweenLooks = 32;

  static void ThreadBody(void* context, const CancellationToken* cancellation_token);
  void Run(const CancellationToken& cancellation_token);
  // When a wake-up may have been missed (see AsymmetricBarrier::Heavy), the sleeping worker looks at
  // the queue on its own at least this often.
  static constexpr std::chrono::milliseconds kUncertainWakeUpSlice{50};

  // The next published range, waiting for one when there is none: watching for publications for a
  // while after a run, then asleep until a publication, Stop, the end of the wait slice or
  // `wake_by`, whichever comes first. Empty when nothing came, or at once when nothing is published
  // and the token is set.
  memory::CommandRange WaitForCommands(const CancellationToken& cancellation_token, bool after_run,
                                       std::chrono::steady_clock::time_point wake_by);
  // The sleep of WaitForCommands.
  memory::CommandRange SleepUntilCommands(const CancellationToken& cancellation_token,
                                          std::chrono::steady_clock::time_point wake_by);

  std::shared_ptr<Impl> self_;  // from Start until the worker's loop ends; guarded by mutex_
  std::mutex mutex_;
  std::condition_variable condition_;
  // Read by every publication, written only when the worker goes to sleep or wakes: a cache line of
  // its own, so the producers keep it in their caches while the worker runs.
  alignas(64) std::atomic<bool> worker_sleeping_{false};  // set under mutex_ before the worker's last look
  alignas(64) std::shared_ptr<memory::ICommandQueue> command_queue_;
  CommandCallback callback_;
  int64_t idle_timeout_ms_;
  std::chrono::milliseconds wait_slice_;
  std::unique_ptr<Thread> thread_;  // guarded by mutex_; taken by the first Stop
  uint64_t thread_id_ = Thread::kUnknownThreadId;
  bool wake_up_certain_ = true;  // the worker's own: whether its last announcement's barrier held
  // The worker's own: when it last ran out of commands, how long its last wait lasted until commands
  // came, and whether the process may use enough CPUs for the long watch.
  int64_t idle_since_ns_ = 0;
  int64_t last_wait_ns_ = std::numeric_limits<int64_t>::max();
  bool trading_spin_allowed_ = false;
};

namespace {

int UsableCpuCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 1;
  return CPU_COUNT(&cpus);
}

}  // namespace

CommandProcessor::Impl::Impl(std::shared_ptr<memory::ICommandQueue> command_queue, CommandCallback callback,
                             std::chrono::milliseconds idle_timeout, std::chrono::milliseconds wait_slice)
    : command_queue_(std::move(command_queue)),
      callback_(std::move(callback)),
      idle_timeout_ms_(idle_timeout.count()),
      wait_slice_(wait_slice) {
  (void)OXEL_CHECK_FAILED(!command_queue_);
  (void)OXEL_CHECK_FAILED(!callback_);
  AsymmetricBarrier::Prepare();
  trading_spin_allowed_ = UsableCpuCount() >= kCpusForTradingSpin;
  thread_ = std::make_unique<Thread>(&Impl::ThreadBody, this);
  thread_id_ = thread_->GetThreadId();
}

CommandProcessor::Impl::~Impl() { Stop(); }

// The barriers order the publication against the worker's last look before it sleeps: a worker that
// has announced its sleep before that look either sees this publication or is seen sleeping here, and
// is then woken under the mutex it holds until it waits. Only the first publication after the
// announcement wakes it (the others find the announcement taken), and a worker that is awake costs a
// publication no lock, no system call and no full barrier.
void CommandProcessor::Impl::Publish(const memory::CommandIterator& begin, const memory::CommandIterator& end) {
  if (!command_queue_) return;
  command_queue_->Publish(begin, end);
  AsymmetricBarrier::Light();
  if (worker_sleeping_.load(std::memory_order_relaxed) && worker_sleeping_.exchange(false)) {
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

memory::CommandRange CommandProcessor::Impl::WaitForCommands(const CancellationToken& cancellation_token,
                                                             bool after_run,
                                                             std::chrono::steady_clock::time_point wake_by) {
  memory::CommandRange range = command_queue_->GetPublished();
  if (range.first != range.second) {
    // Back from a sleep that ended with nothing to run: publishers need not wake it any more.
    if (worker_sleeping_.load(std::memory_order_relaxed)) worker_sleeping_.store(false, std::memory_order_relaxed);
    if (!after_run) last_wait_ns_ = core::MonotonicNanoseconds() - idle_since_ns_;
    return range;
  }
  if (cancellation_token) return range;

  // Right after a run more commands are likely on their way: watch for them before paying for a sleep
  // and a wake-up.
  if (after_run) {
    idle_since_ns_ = core::MonotonicNanoseconds();
    const bool trading = trading_spin_allowed_ && last_wait_ns_ <= kTradingSpinNs;
    const int64_t give_up = idle_since_ns_ + (trading ? kTradingSpinNs : kSpinBeforeSleepNs);
    int64_t now = idle_since_ns_;
    do {
      for (int i = 0; i < kPausesBetweenLooks; ++i) CpuRelax();
      range = command_queue_->GetPublished();
      now = core::MonotonicNanoseconds();
      if (range.first != range.second) {
        last_wait_ns_ = now - idle_since_ns_;
        return range;
      }
    } while (!cancellation_token && now < give_up);
  }
  range = SleepUntilCommands(cancellation_token, wake_by);
  if (range.first != range.second) last_wait_ns_ = core::MonotonicNanoseconds() - idle_since_ns_;
  return range;
}

memory::CommandRange CommandProcessor::Impl::SleepUntilCommands(const CancellationToken& cancellation_token,
                                                                std::chrono::steady_clock::time_point wake_by) {
  // The announcement stays up across sleeps that end with nothing to run, so an idle worker pays for
  // the barrier once, not on every wake-up. An idle worker wakes only for a publication, Stop or its
  // idle report: each wake-up costs a sleeping process CPU time.
  std::unique_lock lock(mutex_);
  memory::CommandRange range;
  if (!worker_sleeping_.load(std::memory_order_relaxed)) {
    worker_sleeping_.store(true, std::memory_order_relaxed);
    wake_up_certain_ = AsymmetricBarrier::Heavy();
  }
  range = command_queue_->GetPublished();
  if (range.first == range.second && !cancellation_token) {
    const auto now = std::chrono::steady_clock::now();
    const auto slice = wake_up_certain_ ? wait_slice_ : std::min(wait_slice_, kUncertainWakeUpSlice);
    // Compared in the slice's unit: the default slice, milliseconds::max(), has no nanosecond form.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(wake_by - now) > slice) wake_by = now + slice;
    condition_.wait_until(lock, wake_by);
    range = command_queue_->GetPublished();
  }
  if (range.first != range.second || cancellation_token) worker_sleeping_.store(false, std::memory_order_relaxed);
  return range;
}

void CommandProcessor::Impl::Run(const CancellationToken& cancellation_token) {
  if (command_queue_ && callback_) {
    const auto idle_timeout = std::chrono::milliseconds(idle_timeout_ms_);
    auto deadline = std::chrono::steady_clock::now() + idle_timeout;
    bool after_run = false;
    for (;;) {
      const memory::CommandRange range = WaitForCommands(cancellation_token, after_run, deadline);
      after_run = false;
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
      }
      command_queue_->Remove(range.first, range.second);
      after_run = true;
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
