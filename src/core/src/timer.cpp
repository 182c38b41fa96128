/*
 * Calls the callbacks of all Timer objects from one shared thread. The first Timer creates and
 * starts the Impl, later ones add their callback under their own address, and the last one to go
 * stops the thread and deletes the Impl. Where both locks are needed, process_mutex_ is taken
 * before mutex_. Callbacks run with mutex_ held, so they must not create or destroy a Timer, and a
 * slow one delays the others.
 */
#include "oxel/core/timer.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "oxel/core/logger.h"
#include "oxel/core/thread.h"

namespace oxel::core {

// The process-wide timer thread and the callbacks it calls. One instance at most, created by the first
// Timer and destroyed with the last; the process-wide mutex guards the instance and its user count.
class Timer::Impl : NonCopyable {
 public:
  // Only the creating Timer's period counts: if the first asks for 1000 ms and a second for 100
  // ms, both are called at the first one's pace.
  static Impl* Create(TimerCallback on_timer_callback, const void* context, int64_t period_ms);
  static void Free(const void* context);

  ~Impl() = default;

 private:
  explicit Impl(int64_t period_ms);

  static void Register(TimerCallback on_timer_callback, const void* context);
  static void Unregister(const void* context);
  static void ThreadBodyWrapper(void* context, const threading::CancellationToken* cancellation_token);

  void Start();
  void Stop();
  void OnTimer();

  std::unordered_map<const void*, TimerCallback> callbacks_;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool stopped_ = true;
  std::unique_ptr<threading::Thread> thread_;
  std::chrono::milliseconds period_;

  // std::mutex is constant-initialised: it exists before any static constructor can create a Timer.
  static std::mutex process_mutex_;
  static Impl* instance_;
  static int32_t usage_counter_;
};

std::mutex Timer::Impl::process_mutex_;
Timer::Impl* Timer::Impl::instance_ = nullptr;
int32_t Timer::Impl::usage_counter_ = 0;

// The thread receives this before period_ is set, which works because its body waits for Start.
Timer::Impl::Impl(int64_t period_ms)
    : thread_(std::make_unique<threading::Thread>(&Impl::ThreadBodyWrapper, this)), period_(period_ms) {}

Timer::Impl* Timer::Impl::Create(TimerCallback on_timer_callback, const void* context, int64_t period_ms) {
  if (OXEL_CHECK_FAILED(!on_timer_callback || !context)) return nullptr;
  std::lock_guard lock(process_mutex_);
  if (instance_) {
    if (OXEL_CHECK_FAILED(usage_counter_ <= 0)) return nullptr;
    ++usage_counter_;
  } else {
    if (OXEL_CHECK_FAILED(usage_counter_ != 0)) return nullptr;
    auto instance = std::unique_ptr<Impl>(new Impl(period_ms));
    instance->Start();
    instance_ = instance.release();
    usage_counter_ = 1;
  }
  Register(std::move(on_timer_callback), context);
  return instance_;
}

void Timer::Impl::Free(const void* context) {
  if (OXEL_CHECK_FAILED(!context)) return;
  std::lock_guard lock(process_mutex_);
  if (OXEL_CHECK_FAILED(!instance_)) return;
  if (OXEL_CHECK_FAILED(usage_counter_ <= 0)) return;
  // Waits for mutex_, so once it returns the callback is neither running nor going to be called
  // again.
  Unregister(context);
  // Compares the count before the decrement: 1 means this was the last user, while 3 just becomes
  // 2.
  if (usage_counter_-- == 1) {
    instance_->Stop();
    delete instance_;
    instance_ = nullptr;
  }
}

void Timer::Impl::Register(TimerCallback on_timer_callback, const void* context) {
  if (OXEL_CHECK_FAILED(!on_timer_callback || !context)) return;
  std::lock_guard lock(instance_->mutex_);
  if (!instance_->callbacks_.emplace(context, std::move(on_timer_callback)).second) OXEL_LOG_ERROR("insert() failed");
}

void Timer::Impl::Unregister(const void* context) {
  std::lock_guard lock(instance_->mutex_);
  if (OXEL_CHECK_FAILED(!context)) return;
  auto& callbacks_ = instance_->callbacks_;
  const auto iter = callbacks_.find(context);
  if (OXEL_CHECK_FAILED(iter == callbacks_.cend())) return;
  callbacks_.erase(iter);
}

void Timer::Impl::Start() {
  // Held across the thread's start, so OnTimer cannot read stopped_ before it is cleared and
  // return at once.
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(!stopped_)) return;
  if (thread_->Start()) {
    stopped_ = false;
  } else {
    OXEL_LOG_ERROR("cannot start thread");
  }
}

void Timer::Impl::Stop() {
  {
    // Setting the flag under the mutex keeps the wake-up from being lost. The lock must be
    // released before Join, because the thread needs it to leave its wait.
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(stopped_)) return;
    stopped_ = true;
  }
  condition_.notify_all();
  thread_->Join();
}

void Timer::Impl::ThreadBodyWrapper(void* context, const threading::CancellationToken*) {
  if (OXEL_CHECK_FAILED(!context)) return;
  static_cast<Impl*>(context)->OnTimer();
}

void Timer::Impl::OnTimer() {
  // A period of zero or less ends the thread without a single tick.
  if (period_.count() <= 0) return;
  // The wait runs on the monotonic clock; the callbacks are told the system time the tick was due.
  auto deadline = std::chrono::steady_clock::now() + period_;
  TimePoint tick_time = Now() + period_;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) return;
    // True means stopped; false means the deadline passed and a tick is due.
    if (condition_.wait_until(lock, deadline, [this] { return stopped_; })) return;
    for (const auto& v : callbacks_) {
      if (OXEL_CHECK_FAILED(!v.second)) continue;
      v.second(tick_time);
    }
    lock.unlock();
    // The next period starts after the callbacks have finished, so late ticks do not pile up: with
    // a period of 1000 ms and 200 ms of callbacks, ticks come about 1200 ms apart.
    deadline = std::chrono::steady_clock::now() + period_;
    tick_time = Now() + period_;
    lock.lock();
  }
}

Timer::Timer(TimerCallback on_timer_callback, int64_t period_ms)
    : impl_(Impl::Create(std::move(on_timer_callback), this, period_ms)) {
  if (OXEL_CHECK_FAILED(!impl_)) return;
}

Timer::~Timer() {
  if (!impl_) return;
  Impl::Free(this);
  impl_ = nullptr;
}

}  // namespace oxel::core
