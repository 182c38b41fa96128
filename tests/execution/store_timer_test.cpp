/*
 * Hands two recording stores to a PendingExecutionManager and checks that a call of the manager's
 * OnTimer reaches the OnTimer of both, with the caller's time unchanged, since that step is where
 * the stores flush.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "oxel/execution/mt_trade_context_collection.h"
#include "oxel/execution/pending_execution_manager.h"
#include "oxel/execution/placed_pending_order_collection.h"

namespace oxel::mt5 {
namespace {

// Stores that only note the times their flush step is driven at.
class TimedTradeContexts final : public metatrader::IMtTradeContextCollection {
 public:
  bool IsValid() const override { return true; }
  bool Get(uint64_t, metatrader::Mt5TradeContext&) override { return false; }
  void Add(const metatrader::Mt5TradeContext&) override {}
  void Update(const metatrader::Mt5TradeContext&) override {}
  void Remove(uint64_t) override {}
  void OnTimer(int64_t now) override { ticks.push_back(now); }
  std::vector<int64_t> ticks;
};

// Mutations report success and lookups find nothing, so the double holds no state but the noted
// times.
class TimedPlacedOrders final : public metatrader::IPlacedPendingOrderCollection {
 public:
  bool IsValid() const override { return true; }
  bool Add(const PlacedPendingOrder&) override { return true; }
  bool Fill(const ecn::ExecutionReportMessage&) override { return true; }
  bool Modify(const ecn::ExecutionReportMessage&) override { return true; }
  bool SetOrderId(uint64_t, uint64_t) override { return true; }
  bool Remove(const metatrader::IMatchingEngine&, const ecn::Symbol&) override { return true; }
  bool Remove(const metatrader::IMatchingEngine&) override { return true; }
  bool Remove(uint64_t) override { return true; }
  void Traverse(const std::function<void(const PlacedPendingOrder&)>&) override {}
  bool Get(uint64_t, PlacedPendingOrder&) override { return false; }
  void OnTimer(int64_t now) override { ticks.push_back(now); }
  std::vector<int64_t> ticks;
};

TEST(PendingExecutionManagerTimer, DrivesTheFlushOfBothStores) {
  auto placed = std::make_shared<TimedPlacedOrders>();
  auto contexts = std::make_shared<TimedTradeContexts>();
  // The other collaborators are null, so the test also needs construction and the timer step to
  // get by without them.
  PendingExecutionManager manager(nullptr, nullptr, placed, nullptr, nullptr, nullptr, nullptr, contexts);
  manager.OnTimer(1000);
  manager.OnTimer(2000);
  // Comparing whole vectors catches a skipped, repeated, reordered or altered time: two calls must
  // leave exactly two entries in each store.
  EXPECT_EQ(placed->ticks, (std::vector<int64_t>{1000, 2000}));
  EXPECT_EQ(contexts->ticks, (std::vector<int64_t>{1000, 2000}));
}

}  // namespace
}  // namespace oxel::mt5
