#include "oxel/core/command_processor.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

#include "oxel/core/spin_lock.h"
#include "oxel/core/system_info.h"
#include "oxel/core/thread.h"
#include "oxel/core/time.h"

namespace oxel::threading {

// The worker and its hand-over with the producers. While the worker runs it holds a reference to the
// implementation, so the implementation outlives every outside owner; the last reference may therefore
// be dropped on the worker itself, which then lets go of its own thread instead of joining it.
class CommandProcessor::Impl : public std::enable_shared_from_this<Impl>, core::NonCopyable {
 public:
  Impl(std::shared_ptr<memory::ICommandQueue> command_queue, CommandCallback callback,
       std::chrono::milliseconds idle_timeout, std::chrono::milliseconds wait_slice, std::chrono::nanoseconds watch);
  ~Impl();

  void Publish(const memory::CommandIterator& begin, const memory::CommandIterator& end);
  memory::CommandRange Reserve(uint64_t count);
  bool Start();
  void Stop();
  uint64_t GetThreadId() const { return thread_id_; }
  memory::CommandQueueStatistics GetStatistics(bool reset);
  void ReleaseFreeBlocks();
  uint64_t GetWakeUps() const { return wake_ups_.load(std::memory_order_relaxed); }

 private:
  // How long a worker that has just run commands watches for more before it parks: longer than the
  // gaps of a steady stream, so that such a stream never pays for a wake-up.
  static constexpr int64_t kWatchNs = 50'000;
  // A worker whose last wait ended within this time is trading: it watches this long after each run,
  // so that the answer to the order it has just sent (an engine's round trip away) and the client's
  // next request find it awake. Waking a parked thread costs tens of microseconds, more on a virtual
  // machine, and the waker pays much of it. A quiet worker (timer steps 100 ms apart) keeps the short
  // watch, so an idle process stays idle.
  static constexpr int64_t kTradingWatchNs = 500'000;
  // The long watch only where the workers do not take the CPUs of the threads that feed them.
  static constexpr uint32_t kCpusForTradingWatch = 4;
  // The first part of a watch spins: a command published back to back with the last run is taken
  // within a look, at the price of a few microseconds of one core.
  static constexpr int64_t kSpinNs = 5'000;
  // Pauses between two looks meanwhile, so that the worker does not pull the slot a producer is
  // writing away from it on every instruction. A pause lasts about 20 ns on current x86 processors
  // (a few ns on older ones): 8 keep a look every 200 ns or so; 32 left a command waiting half of
  // 700 ns on average for the next look.
  static constexpr int kPausesBetweenLooks = 8;
  // The rest of the watch spins in slices of this length and gives the core away between them: a
  // thread that waits for it (a producer that feeds this worker, most likely, when every CPU is busy)
  // runs first, while a command published on an idle machine is still taken within a look rather
  // than after a system call. A yield that returns this late has seen another thread take the core.
  // One such yield is the feeder doing its part of the work (an engine's answer on its way); several
  // in one watch mean the CPUs are contended, and for a while the worker parks right after the spin,
  // since a parked thread that is woken runs ahead of the busy ones, while a yielding one waits
  // behind them for the rest of their time slice.
  static constexpr int64_t kSpinSliceNs = 20'000;
  static constexpr int64_t kLateYieldNs = 20'000;
  static constexpr int kLateYieldsOfAContendedWatch = 3;
  static constexpr int64_t kContendedForNs = 20'000'000;

  static void ThreadBody(void* context, const CancellationToken* cancellation_token);
  void Run(const CancellationToken& cancellation_token);

  // The next published range, waiting for one when there is none: watching for publications for a
  // while after a run, then parked until a publication, Stop, the end of the wait slice or
  // `wake_by`, whichever comes first. Empty when nothing came, or at once when nothing is published
  // and the token is set.
  memory::CommandRange WaitForCommands(const CancellationToken& cancellation_token, bool after_run,
                                       std::chrono::steady_clock::time_point wake_by);
  // The watch of WaitForCommands: empty when nothing came before it ended.
  memory::CommandRange Watch(const CancellationToken& cancellation_token);
  // The park of WaitForCommands.
  memory::CommandRange ParkUntilCommands(const CancellationToken& cancellation_token,
                                         std::chrono::steady_clock::time_point wake_by);
  // Takes the worker's announcement and wakes it when it was parked (or about to park).
  void Unpark();

  std::shared_ptr<Impl> self_;  // from Start until the worker's loop ends; guarded by mutex_
  std::mutex mutex_;
  // Read by every publication, written only when the worker parks or wakes: a cache line of its own,
  // so the producers keep it in their caches while the worker runs. 1 from the worker's announcement
  // that it parks (before its last look) until a publication or Stop takes it; the futex word the
  // worker sleeps on.
  alignas(64) std::atomic<uint32_t> parked_{0};
  alignas(64) std::shared_ptr<memory::ICommandQueue> command_queue_;
  CommandCallback callback_;
  int64_t idle_timeout_ms_;
  std::chrono::milliseconds wait_slice_;
  int64_t watch_ns_;  // < 0: the automatic watch
  std::unique_ptr<Thread> thread_;  // guarded by mutex_; taken by the first Stop
  uint64_t thread_id_ = Thread::kUnknownThreadId;
  // The worker's own: when it last ran out of commands, how long its last wait lasted until commands
  // came, and whether the process may use enough CPUs for the long watch.
  int64_t idle_since_ns_ = 0;
  int64_t last_wait_ns_ = std::numeric_limits<int64_t>::max();
  bool trading_watch_allowed_ = false;
  int64_t contended_until_ns_ = 0;  // the worker's own: no yields before then
  std::atomic<uint64_t> wake_ups_{0};  // publications that woke the parked worker
};

namespace {

// The full barrier between a side's store and its look in the park handshake (a publication, then
// the look for a parked worker; the worker's announcement, then its last look for commands): with it
// on both sides, at least one of the two sees the other's store. A publication pays for it, about as
// much as one uncontended atomic add and no system call; a heavier barrier kept off the publication
// (membarrier, which interrupts every CPU the process runs on) cost each park more than the work it
// waited for once several workers parked and woke under load.
void StoreLoadFence() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not model fences; a sequentially consistent read-modify-write of one word is
  // a full barrier on the machines it runs on, and one it sees.
  static std::atomic<int> fence_word{0};
  fence_word.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Sleeps while `*word` holds `expected`, at most `timeout_ns` (< 0: no limit); a wake-up, a signal or
// a changed word end it early.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeout_ns) {
  timespec timeout{};
  timespec* limit = nullptr;
  if (timeout_ns >= 0) {
    timeout.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
    limit = &timeout;
  }
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

CommandProcessor::Impl::Impl(std::shared_ptr<memory::ICommandQueue> command_queue, CommandCallback callback,
                             std::chrono::milliseconds idle_timeout, std::chrono::milliseconds wait_slice,
                             std::chrono::nanoseconds watch)
    : command_queue_(std::move(command_queue)),
      callback_(std::move(callback)),
      idle_timeout_ms_(idle_timeout.count()),
      wait_slice_(wait_slice),
      watch_ns_(watch.count()) {
  (void)OXEL_CHECK_FAILED(!command_queue_);
  (void)OXEL_CHECK_FAILED(!callback_);
  trading_watch_allowed_ = core::UsableProcessorCount() >= kCpusForTradingWatch;
  thread_ = std::make_unique<Thread>(&Impl::ThreadBody, this);
  thread_id_ = thread_->GetThreadId();
}

CommandProcessor::Impl::~Impl() { Stop(); }

// The fences order the publication against the worker's last look before it parks: a worker that has
// announced its park before that look either sees this publication or is seen parked here, and is
// then woken. Only the first publication after the announcement wakes it (the others find the
// announcement taken), and a worker that is awake costs a publication no lock, no system call and
// one barrier of its own thread.
void CommandProcessor::Impl::Publish(const memory::CommandIterator& begin, const memory::CommandIterator& end) {
  if (!command_queue_) return;
  command_queue_->Publish(begin, end);
  StoreLoadFence();
  if (parked_.load(std::memory_order_relaxed) != 0 && parked_.exchange(0) != 0) {
    wake_ups_.fetch_add(1, std::memory_order_relaxed);
    FutexWake(parked_);
  }
}

// The futex compares the word and sleeps as one step against this wake: a worker that reads the word
// after the exchange does not sleep, and one that sleeps before it is woken. The exchange also orders
// what the caller did before (Stop's token) ahead of the worker's next announcement, which is an
// exchange too, and so ahead of the look that follows it.
void CommandProcessor::Impl::Unpark() {
  parked_.exchange(0);
  FutexWake(parked_);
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
  }
  Unpark();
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
    // Back from a park that ended with nothing to run: publishers need not wake it any more.
    if (parked_.load(std::memory_order_relaxed) != 0) parked_.store(0, std::memory_order_relaxed);
    if (!after_run) last_wait_ns_ = core::MonotonicNanoseconds() - idle_since_ns_;
    return range;
  }
  if (cancellation_token) return range;

  // Right after a run more commands are likely on their way: watch for them before paying for a park
  // and a wake-up.
  if (after_run) {
    idle_since_ns_ = core::MonotonicNanoseconds();
    range = Watch(cancellation_token);
    if (range.first != range.second) {
      last_wait_ns_ = core::MonotonicNanoseconds() - idle_since_ns_;
      return range;
    }
  }
  range = ParkUntilCommands(cancellation_token, wake_by);
  if (range.first != range.second) last_wait_ns_ = core::MonotonicNanoseconds() - idle_since_ns_;
  return range;
}

memory::CommandRange CommandProcessor::Impl::Watch(const CancellationToken& cancellation_token) {
  int64_t watch = watch_ns_;
  if (watch < 0) watch = trading_watch_allowed_ && last_wait_ns_ <= kTradingWatchNs ? kTradingWatchNs : kWatchNs;
  const int64_t spin_until = idle_since_ns_ + std::min(watch, kSpinNs);
  const int64_t give_up = idle_since_ns_ < contended_until_ns_ ? spin_until : idle_since_ns_ + watch;
  memory::CommandRange range;
  int64_t now = idle_since_ns_;
  int64_t slice_end = spin_until;
  int late_yields = 0;
  while (now < give_up && !cancellation_token) {
    if (now < slice_end) {
      for (int i = 0; i < kPausesBetweenLooks; ++i) CpuRelax();
      range = command_queue_->GetPublished();
      now = core::MonotonicNanoseconds();
    } else {
      ::sched_yield();
      range = command_queue_->GetPublished();
      const int64_t before = now;
      now = core::MonotonicNanoseconds();
      if (now - before > kLateYieldNs && ++late_yields == kLateYieldsOfAContendedWatch) {
        contended_until_ns_ = now + kContendedForNs;
        break;
      }
      slice_end = now + kSpinSliceNs;
    }
    if (range.first != range.second) return range;
  }
  return range;
}

memory::CommandRange CommandProcessor::Impl::ParkUntilCommands(const CancellationToken& cancellation_token,
                                                               std::chrono::steady_clock::time_point wake_by) {
  // The announcement stays up across parks that end with nothing to run, so an idle worker pays for
  // the barrier once, not on every wake-up. An idle worker wakes only for a publication, Stop or its
  // idle report: each wake-up costs a sleeping process CPU time.
  if (parked_.load(std::memory_order_relaxed) == 0) {
    parked_.exchange(1);
    StoreLoadFence();
  }
  memory::CommandRange range = command_queue_->GetPublished();
  if (range.first == range.second && !cancellation_token) {
    const auto now = std::chrono::steady_clock::now();
    // Compared in the slice's unit: the default slice, milliseconds::max(), has no nanosecond form.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(wake_by - now) > wait_slice_) {
      wake_by = now + wait_slice_;
    }
    const int64_t timeout_ns =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wake_by - now).count());
    FutexWait(parked_, 1, timeout_ns);
    range = command_queue_->GetPublished();
  }
  if (range.first != range.second || cancellation_token) parked_.store(0, std::memory_order_relaxed);
  return range;
}

void CommandProcessor::Impl::Run(const CancellationToken& cancellation_token) {
  // Named so that a profile or a look at the process's threads tells the workers apart.
  ::pthread_setname_np(::pthread_self(), "worker");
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
                                   std::chrono::milliseconds idle_timeout, std::chrono::milliseconds wait_slice,
                                   std::chrono::nanoseconds watch)
    : impl_(std::make_shared<Impl>(std::move(command_queue), std::move(callback), idle_timeout, wait_slice, watch)) {}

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

uint64_t CommandProcessor::GetWakeUps() const { return impl_->GetWakeUps(); }

}  // namespace oxel::threading
