#include "oxel/core/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "oxel/support/capturing_logger.h"

namespace oxel::core {
namespace {

using namespace std::chrono_literals;

// Collects the tick times one timer sees and lets a test wait for a number of them.
class TickLog {
 public:
  TimerCallback Callback() {
    return [this](TimePoint now) {
      std::lock_guard lock(mutex_);
      ticks_.push_back(now);
      arrived_.push_back(std::chrono::steady_clock::now());
      condition_.notify_all();
    };
  }
  // False when `count` ticks did not come within `limit`.
  bool WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return condition_.wait_for(lock, limit, [&] { return ticks_.size() >= count; });
  }
  std::vector<TimePoint> Ticks() {
    std::lock_guard lock(mutex_);
    return ticks_;
  }
  std::vector<std::chrono::steady_clock::time_point> Arrivals() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<TimePoint> ticks_;
  std::vector<std::chrono::steady_clock::time_point> arrived_;
};

// The first timer fixes the period: a later, much longer period is ignored, so the second timer ticks
// within a time that its own period would never allow.
TEST(Timer, FirstTimerFixesThePeriodForAll) {
  TickLog fast, slow;
  Timer first(fast.Callback(), 10);
  Timer second(slow.Callback(), 60'000);
  EXPECT_TRUE(slow.WaitFor(3, 10s));
}

TEST(Timer, LongFirstPeriodHoldsBackAShortLaterOne) {
  TickLog slow, fast;
  Timer first(slow.Callback(), 60'000);
  Timer second(fast.Callback(), 10);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fast.Ticks().empty());
}

TEST(Timer, PeriodOfZeroFirstMeansNoTicksUntilAllTimersAreGone) {
  TickLog log;
  {
    Timer first([](TimePoint) {}, 0);
    Timer second(log.Callback(), 10);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(log.Ticks().empty());
  }
  // The last timer gone, the next one starts a new thread with its own period.
  TickLog again;
  Timer fresh(again.Callback(), 10);
  EXPECT_TRUE(again.WaitFor(2, 10s));
}

TEST(Timer, AllCallbacksOfARoundSeeTheSameTimeAndRoundsAdvanceByAtLeastThePeriod) {
  TickLog a, b;
  Timer first(a.Callback(), 20);
  Timer second(b.Callback(), 20);
  ASSERT_TRUE(a.WaitFor(4, 10s));
  ASSERT_TRUE(b.WaitFor(4, 10s));
  // Taken in this order, every round of `b` but possibly its last is complete in `a`.
  const auto ticks_b = b.Ticks();
  const auto ticks_a = a.Ticks();
  for (size_t i = 0; i + 1 < ticks_b.size(); ++i)
    EXPECT_NE(std::find(ticks_a.begin(), ticks_a.end(), ticks_b[i]), ticks_a.end()) << "round " << i;
  for (size_t i = 1; i < ticks_a.size(); ++i) EXPECT_GE(ticks_a[i] - ticks_a[i - 1], Ticks(20 * kTicksPerMillisecond));
}

// The next tick is due one full period after the previous round ended: slow callbacks stretch the gap.
TEST(Timer, SlowCallbacksDelayTheNextTick) {
  TickLog log;
  auto record = log.Callback();
  Timer timer(
      [&](TimePoint now) {
        record(now);
        std::this_thread::sleep_for(15ms);
      },
      20);
  ASSERT_TRUE(log.WaitFor(4, 10s));
  const auto arrivals = log.Arrivals();
  for (size_t i = 1; i < arrivals.size(); ++i) EXPECT_GE(arrivals[i] - arrivals[i - 1], 35ms);
}

TEST(Timer, CallbackIsNotCalledAfterItsTimerIsDestroyed) {
  TickLog keeper;
  Timer keep(keeper.Callback(), 1);
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> destroyed{false};
    std::atomic<bool> called_after{false};
    auto timer = std::make_unique<Timer>(
        [&](TimePoint) {
          if (destroyed) called_after = true;
        },
        1);
    std::this_thread::sleep_for(2ms);
    timer.reset();
    destroyed = true;
    std::this_thread::sleep_for(3ms);
    EXPECT_FALSE(called_after);
  }
}

TEST(Timer, RefusesAnEmptyCallback) {
  testing::ScopedLogCapture capture;
  Timer timer(TimerCallback{}, 100);
  EXPECT_FALSE(timer.IsValid());
  EXPECT_TRUE(capture->Contains("checks failed ['!on_timer_callback || !context']"));
  EXPECT_TRUE(capture->Contains("checks failed ['!impl_']"));
}

}  // namespace
}  // namespace oxel::core
