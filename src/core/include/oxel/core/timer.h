#pragma once

#include <cstdint>
#include <functional>

#include "oxel/core/non_copyable.h"
#include "oxel/core/time.h"

namespace oxel::core {

// Called once per tick with the tick's time on the system clock.
using TimerCallback = std::function<void(TimePoint now)>;

// A periodic callback on the one timer thread of the process. The first Timer alive starts the thread
// and fixes the period for every Timer (later periods are ignored); the last one destroyed stops it.
// Callbacks run one after the other on the timer thread with its lock held: they must return quickly
// and must not create or destroy a Timer. The wait between ticks runs on the monotonic clock, so a
// step of the wall clock neither stalls nor rushes the ticks.
// Thread safety: Timers may be created and destroyed on any thread (except the timer thread); once
// the destructor has returned, its callback is not called again.
class Timer : NonCopyable {
 public:
  class Impl;

  Timer(TimerCallback on_timer_callback, int64_t period_ms);
  ~Timer();

  // False when the registration failed: such a Timer never ticks.
  bool IsValid() const { return impl_ != nullptr; }

 private:
  Impl* impl_ = nullptr;
};

}  // namespace oxel::core
