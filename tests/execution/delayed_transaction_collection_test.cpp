/*
 * Runs a DelayedTransactionCollection against a recording callback and a clock that moves only
 * when a test advances it. A test queues requests with a delay in milliseconds and a target, moves
 * the nanosecond clock, then waits for the collection's worker to hand them on. The callback and
 * the test thread share the record under one mutex, while the clock is atomic. Waits use real
 * time, so a test must wait for a dispatch or a full pass before it checks results.
 */
#include "oxel/execution/delayed_transaction_collection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <algorithm>
#include <vector>

#include "execution_test_support.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using namespace std::chrono_literals;
using oxel::testing::ScopedLogCapture;

using test_support::kDeadline;

// What reached the publish port, in order, with a fake monotonic clock the test moves.
class DelayedTransactionTest : public ::testing::Test {
 protected:
  struct Dispatched {
    int32_t target;
    uint32_t request_id;
    int64_t at;  // the fake clock when it was handed on
  };

  // Both callbacks capture the fixture, so the collection must be destroyed before it; the tests
  // ensure this by holding it in a local variable.
  std::unique_ptr<DelayedTransactionCollection> Make() {
    return std::make_unique<DelayedTransactionCollection>(
        [this](int32_t target, const Mt5Request& request) {
          // Targets 0 to 8 are accepted; false for any other is what leads to the refusal tested
          // with target 9.
          if (target < 0 || target > 8) return false;
          {
            std::lock_guard lock(mutex_);
            dispatched_.push_back({target, request.request_id, now_.load()});
          }
          changed_.notify_all();
          return true;
        },
        std::make_shared<Mt5GatewayApi>(api_.Api()), [this] { return now_.load(); });
  }
  static Mt5Request Request(uint32_t id) {
    Mt5Request request;
    request.request_id = id;
    return request;
  }
  bool WaitForDispatched(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return dispatched_.size() >= count; });
  }
  // Waits for a whole pass of the worker after the clock moved, so that nothing more is due.
  static void WaitForPass(const DelayedTransactionCollection& collection) {
    const uint64_t seen = collection.GetPassCount();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // One more pass is not enough: if the count was 7, pass 8 may have read the clock before it
    // moved, but pass 9 began afterwards. A timeout returns without failing.
    while (collection.GetPassCount() < seen + 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<Dispatched> Got() {
    std::lock_guard lock(mutex_);
    return dispatched_;
  }

  ScopedLogCapture log_;
  test_support::StandInApi api_;
  std::atomic<int64_t> now_{1'000'000'000};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Dispatched> dispatched_;
};

TEST_F(DelayedTransactionTest, RequestsLeaveInTheOrderOfTheirDueTimesNeverEarly) {
  const auto collection = Make();
  ASSERT_TRUE(collection->IsValid());
  ASSERT_TRUE(collection->Queue(Request(1), 300, 0));
  ASSERT_TRUE(collection->Queue(Request(2), 100, 2));
  ASSERT_TRUE(collection->Queue(Request(3), 100, 3));  // same due time: after the one queued first

  // 99 ms, one short of the earliest delay of 100 ms.
  now_ += 99'000'000;
  WaitForPass(*collection);
  EXPECT_TRUE(Got().empty());

  now_ += 1'000'000;
  ASSERT_TRUE(WaitForDispatched(2));
  // Now 300 ms in total, exactly the due time of request 1.
  now_ += 200'000'000;
  ASSERT_TRUE(WaitForDispatched(3));
  const auto got = Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].request_id, 2u);
  EXPECT_EQ(got[0].target, 2);
  EXPECT_EQ(got[1].request_id, 3u);
  EXPECT_EQ(got[2].request_id, 1u);
  EXPECT_EQ(got[2].target, 0);
  EXPECT_GE(got[2].at, 1'000'000'000 + 300'000'000);
}

TEST_F(DelayedTransactionTest, AZeroDelayIsDueAtOnce) {
  const auto collection = Make();
  ASSERT_TRUE(collection->Queue(Request(5), 0, 1));
  ASSERT_TRUE(WaitForDispatched(1));
  EXPECT_EQ(Got()[0].request_id, 5u);
}

TEST_F(DelayedTransactionTest, AnUnknownTargetIsRefusedToMt5) {
  const auto collection = Make();
  ASSERT_TRUE(collection->Queue(Request(9), 0, 9));
  // Request 10 is due at the same time but queued later, so its arrival shows that 9 was already
  // handled and the confirmation can be read without another wait.
  ASSERT_TRUE(collection->Queue(Request(10), 0, 1));
  ASSERT_TRUE(WaitForDispatched(1));
  EXPECT_EQ(Got()[0].request_id, 10u);
  EXPECT_TRUE(log_->Contains("Unknown delayed transaction target : 9"));
  const auto confirms = mt5server::Control().Confirms();
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].id, 9u);
  EXPECT_EQ(confirms[0].retcode, 10006u);
}

TEST_F(DelayedTransactionTest, DestructionHandsOnWhatStillWaits) {
  auto collection = Make();
  // An hour on a clock that never moves, so only destruction can hand these on.
  ASSERT_TRUE(collection->Queue(Request(1), 3'600'000, 5));
  ASSERT_TRUE(collection->Queue(Request(2), 3'600'000, 6));
  collection.reset();
  const auto got = Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].request_id, 1u);
  EXPECT_EQ(got[1].request_id, 2u);
}

TEST_F(DelayedTransactionTest, ManyProducersLoseNothing) {
  const auto collection = Make();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      // Ids run from 0 to 799 without overlap: thread 2 at i = 5 queues id 405 with a delay of 2
      // ms.
      for (int i = 0; i < kEach; ++i) collection->Queue(Request(static_cast<uint32_t>(t * kEach + i)), i % 3, 0);
    });
  }
  for (auto& producer : producers) producer.join();
  now_ += 10'000'000;
  ASSERT_TRUE(WaitForDispatched(kThreads * kEach));
  // Marks ids rather than counting arrivals, so a duplicate cannot hide a lost request.
  std::vector<bool> seen(kThreads * kEach);
  for (const auto& d : Got()) seen[d.request_id] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach);
}

TEST_F(DelayedTransactionTest, WithoutAValidApiNothingIsQueued) {
  DelayedTransactionCollection collection([](int32_t, const Mt5Request&) { return true; }, nullptr);
  EXPECT_FALSE(collection.IsValid());
  EXPECT_FALSE(collection.Queue(Request(1), 10, 0));
}

}  // namespace
}  // namespace oxel::mt5
