// The stores' once-a-second data sync waits for the disk; the worker whose timer step finds it due
// must not. Every fdatasync of this program goes through the stand-in below, which can hold it as a
// slow disk would.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "oxel/core/time.h"
#include "oxel/execution/mt_trade_context_collection.h"
#include "oxel/execution/placed_pending_order_collection.h"
#include "oxel/support/poll.h"
#include "oxel/support/temp_dir.h"

namespace {

std::atomic<bool> g_hold_syncs{false};
std::atomic<int> g_syncs_begun{0};
std::mutex g_sync_mutex;
std::condition_variable g_syncs_released;

}  // namespace

// Takes the place of the C library's: counts each sync and, while syncs are held, waits.
extern "C" int fdatasync(int fd) {
  g_syncs_begun.fetch_add(1);
  {
    std::unique_lock lock(g_sync_mutex);
    g_syncs_released.wait(lock, [] { return !g_hold_syncs.load(); });
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace oxel::metatrader {
namespace {

using namespace std::chrono_literals;

void ReleaseSyncs() {
  {
    std::lock_guard lock(g_sync_mutex);
    g_hold_syncs.store(false);
  }
  g_syncs_released.notify_all();
}

// With the disk held: the timer step that finds the flush due returns, the sync begins on another
// thread, and the store goes on taking records meanwhile. `add(n)` stores record n.
template <typename Store, typename Add>
void ExpectTheTimerStepNotToWaitForTheDisk(Store& store, Add add) {
  add(1);
  const int begun = g_syncs_begun.load();
  g_hold_syncs.store(true);
  auto step = std::async(std::launch::async, [&] { store->OnTimer(core::NowTicks() + 10 * core::kTicksPerSecond); });
  const bool returned = step.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the timer step waited for the disk";
  EXPECT_TRUE(oxel::testing::PollUntil([&] { return g_syncs_begun.load() > begun; }, 5s)) << "no sync began";
  auto more = std::async(std::launch::async, [&] { add(2); });
  EXPECT_EQ(more.wait_for(5s), std::future_status::ready) << "the store waited for the disk";
  ReleaseSyncs();
}

TEST(StoreSync, TheTradeContextStoresTimerStepDoesNotWaitForTheDisk) {
  oxel::testing::TempDir dir;
  auto store = CreateMtTradeContextCollection(dir.File("gateway.pos"), nullptr);
  ASSERT_TRUE(store->IsValid());
  ExpectTheTimerStepNotToWaitForTheDisk(store, [&](uint64_t id) {
    Mt5TradeContext context;
    context.id = id;
    store->Add(context);
  });
  Mt5TradeContext out;
  EXPECT_TRUE(store->Get(2, out));
}

TEST(StoreSync, ThePlacedOrderStoresTimerStepDoesNotWaitForTheDisk) {
  oxel::testing::TempDir dir;
  auto store = CreatePlacedPendingOrderCollection(dir.File("gateway.dat"));
  ASSERT_TRUE(store->IsValid());
  ExpectTheTimerStepNotToWaitForTheDisk(store, [&](uint64_t id) {
    PlacedPendingOrder order;
    order.originator_order_id = id;
    order.ecn_symbol = ecn::Symbol("EURUSD");
    EXPECT_TRUE(store->Add(order));
  });
  PlacedPendingOrder out;
  EXPECT_TRUE(store->Get(2, out));
}

}  // namespace
}  // namespace oxel::metatrader
