// The depth-of-market book against a baseline model of the same book (a std::map of price levels, each
// a std::list of orders, and a std::unordered_map from order id to its place), on books of 10, 100 and
// 1,000 levels with four orders per level on average. Both sides run the same precomputed operations,
// interleaved batch by batch, on orders from their own pooled order factories:
//   AddDelete   take a resting order out by id, and add an order under a new id at a random level
//               (two operations; the order taken out is reused, so the books alone are compared)
//   AddDeleteOrders  the same as a price stream does it: the deleted order goes back to its factory
//               and the added one is made by the factory (two operations, factory costs included)
//   Update      what a market-data UPDATE does: take the order out, change its quantity (and, every
//               other time, its price), put it back
//   Mix         updates and add/delete pairs, half each, every operation followed by a top-of-book read
//   TopOfBook   the best level's price and quantity
//   Snapshot10  a 10-level depth snapshot of both sides (one operation)
// Figures (the benchmark's time is the book's):
//   ns_per_op            the book's time per operation
//   baseline_ns_per_op   the baseline's time per operation
//   ratio_vs_baseline    baseline time over the book's time (above 1: the book is faster)
//   allocs_per_op        heap allocations per book operation once the pools are warm
//   baseline_allocs_per_op  the same for the baseline
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

#include "allocation_counter.h"
#include "oxel/core/time.h"
#include "oxel/ecn_model/dom.h"
#include "oxel/ecn_model/dom_builder.h"
#include "oxel/ecn_model/single_threaded_order_factory.h"

namespace {

using oxel::core::MonotonicNanoseconds;
using oxel::dom::DOM;
using oxel::dom::DOMBuilder;
using oxel::dom::PriceLevel;
using oxel::dom::QuoteEntry;
using oxel::ecn::IOrder;
using oxel::ecn::OrderSide;
using oxel::ecn::Price;

constexpr uint64_t kDecimalPlaces = 5;
constexpr int64_t kBaseTicks = 100'000;  // 1.00000: a 1,000-level book spans two ranges
constexpr size_t kOrdersPerLevel = 4;
constexpr size_t kOpsPerBatch = 512;
constexpr size_t kOpSequenceLength = 1 << 16;
constexpr size_t kWarmUpOps = 1 << 15;
constexpr size_t kSnapshotLevels = 10;

enum class OpKind : uint8_t { kAddDelete, kAddDeleteOrders, kUpdate, kUpdateMove, kTopOfBook };

struct Op {
  OpKind kind;
  uint32_t slot;
  uint32_t level;
  uint64_t quantity;
};

// What one operation of a kind counts as.
size_t OpCount(OpKind kind) { return kind == OpKind::kAddDelete || kind == OpKind::kAddDeleteOrders ? 2 : 1; }

enum class Workload { kAddDelete, kAddDeleteOrders, kUpdate, kMix, kTopOfBook };

// The same operations for both sides: random slots (a slot always holds one resting order), levels and
// quantities.
std::vector<Op> MakeOps(Workload workload, size_t slots, size_t levels) {
  std::mt19937_64 random(20240601);
  std::vector<Op> ops;
  ops.reserve(kOpSequenceLength);
  for (size_t i = 0; i < kOpSequenceLength; ++i) {
    Op op{};
    op.slot = static_cast<uint32_t>(random() % slots);
    op.level = static_cast<uint32_t>(random() % levels);
    op.quantity = 100'000 + random() % 10'000'000;
    switch (workload) {
      case Workload::kAddDelete:
        op.kind = OpKind::kAddDelete;
        break;
      case Workload::kAddDeleteOrders:
        op.kind = OpKind::kAddDeleteOrders;
        break;
      case Workload::kUpdate:
        op.kind = random() % 2 == 0 ? OpKind::kUpdate : OpKind::kUpdateMove;
        break;
      case Workload::kMix:
        op.kind = random() % 2 == 0 ? OpKind::kAddDelete : (random() % 2 == 0 ? OpKind::kUpdate : OpKind::kUpdateMove);
        break;
      case Workload::kTopOfBook:
        op.kind = OpKind::kTopOfBook;
        break;
    }
    ops.push_back(op);
  }
  return ops;
}

IOrder* MakeOrder(oxel::ecn::IOrderFactory& factory, OrderSide side, uint32_t level, uint64_t quantity, uint64_t id) {
  const int64_t ticks = side == OrderSide::kBuy ? kBaseTicks - level : kBaseTicks + 1 + level;
  IOrder* order = factory.CreateLimitOrder(side, Price(ticks, kDecimalPlaces), quantity, quantity, 0, 0,
                                           oxel::ecn::ExpirationType::kGtc, 1, oxel::ecn::Symbol("EURUSD"),
                                           oxel::ecn::SenderType::kMaker, 0, 0, 0);
  order->SetId(id);
  return order;
}

Price LevelPrice(OrderSide side, uint32_t level) {
  return Price(side == OrderSide::kBuy ? kBaseTicks - level : kBaseTicks + 1 + level, kDecimalPlaces);
}

// An order taken out of a book becomes the next one added: new id, level and quantity.
void Recycle(IOrder& order, const Op& op, uint64_t id, OrderSide side) {
  order.SetId(id);
  order.SetLimitPrice(LevelPrice(side, op.level));
  order.UpdateQuantities(op.quantity, op.quantity, 0, 0);
}

// The book under test, one side.
class DomSide {
 public:
  DomSide(OrderSide side, size_t slots, size_t levels) : side_(side), ids_(slots) {
    book_ = DOM::Create(kDecimalPlaces, side, factory_.GetOrderDeleter());
    for (size_t slot = 0; slot < slots; ++slot) {
      ids_[slot] = ++next_id_;
      book_->AddOrder(*MakeOrder(factory_, side_, static_cast<uint32_t>(slot % levels), 1'000'000, ids_[slot]));
    }
  }
  ~DomSide() { book_.reset(); }  // before the factory

  void AddDelete(const Op& op) {
    IOrder* order = book_->RemoveAndGetOrder(ids_[op.slot]);
    ids_[op.slot] = ++next_id_;
    Recycle(*order, op, ids_[op.slot], side_);
    book_->AddOrder(*order);
  }
  void AddDeleteOrders(const Op& op) {
    book_->RemoveOrder(ids_[op.slot]);
    ids_[op.slot] = ++next_id_;
    book_->AddOrder(*MakeOrder(factory_, side_, op.level, op.quantity, ids_[op.slot]));
  }
  void Update(const Op& op, bool move) {
    IOrder* order = book_->RemoveAndGetOrder(ids_[op.slot]);
    order->UpdateQuantities(op.quantity, op.quantity, 0, 0);
    if (move) order->SetLimitPrice(LevelPrice(side_, op.level));
    book_->AddOrder(*order);
  }
  void TopOfBook() {
    const PriceLevel top = book_->GetTopOfBook();
    benchmark::DoNotOptimize(top.GetPrice().GetTicks());
    benchmark::DoNotOptimize(top.GetAggregatedQuantity());
  }
  const DOM& Book() const { return *book_; }

 private:
  oxel::ecn::SingleThreadedOrderFactory factory_;
  const OrderSide side_;
  std::shared_ptr<DOM> book_;
  std::vector<uint64_t> ids_;
  uint64_t next_id_ = 0;
};

// The baseline: the same book as a std::map of levels.
class MapSide {
 public:
  MapSide(OrderSide side, size_t slots, size_t levels) : side_(side), ids_(slots) {
    for (size_t slot = 0; slot < slots; ++slot) {
      ids_[slot] = ++next_id_;
      Add(MakeOrder(factory_, side_, static_cast<uint32_t>(slot % levels), 1'000'000, ids_[slot]));
    }
  }
  ~MapSide() {
    for (auto& [ticks, level] : levels_) {
      for (IOrder* order : level.orders) factory_.ReleaseOrder(order);
    }
  }

  void AddDelete(const Op& op) {
    IOrder* order = Remove(ids_[op.slot]);
    ids_[op.slot] = ++next_id_;
    Recycle(*order, op, ids_[op.slot], side_);
    Add(order);
  }
  void AddDeleteOrders(const Op& op) {
    factory_.ReleaseOrder(Remove(ids_[op.slot]));
    ids_[op.slot] = ++next_id_;
    Add(MakeOrder(factory_, side_, op.level, op.quantity, ids_[op.slot]));
  }
  void Update(const Op& op, bool move) {
    IOrder* order = Remove(ids_[op.slot]);
    order->UpdateQuantities(op.quantity, op.quantity, 0, 0);
    if (move) order->SetLimitPrice(LevelPrice(side_, op.level));
    Add(order);
  }
  void TopOfBook() {
    if (levels_.empty()) return;
    const auto& top = side_ == OrderSide::kBuy ? *levels_.rbegin() : *levels_.begin();
    benchmark::DoNotOptimize(top.first);
    benchmark::DoNotOptimize(top.second.quantity);
  }
  // The first `count` levels from the best, as a snapshot at the book's places.
  template <typename Visit>
  void Walk(size_t count, Visit visit) const {
    if (side_ == OrderSide::kBuy) {
      for (auto it = levels_.rbegin(); it != levels_.rend() && count > 0; ++it, --count) {
        visit(it->first, it->second.quantity);
      }
    } else {
      for (auto it = levels_.begin(); it != levels_.end() && count > 0; ++it, --count) {
        visit(it->first, it->second.quantity);
      }
    }
  }

 private:
  struct Level {
    uint64_t quantity = 0;
    std::list<IOrder*> orders;
  };
  struct Place {
    int64_t ticks;
    std::list<IOrder*>::iterator position;
  };

  void Add(IOrder* order) {
    const int64_t ticks = order->GetPrice().GetTicks();
    Level& level = levels_[ticks];
    level.quantity += order->GetTotalQuantity();
    level.orders.push_back(order);
    places_.emplace(order->GetId(), Place{ticks, std::prev(level.orders.end())});
  }
  IOrder* Remove(uint64_t id) {
    const auto place = places_.find(id);
    const auto level = levels_.find(place->second.ticks);
    IOrder* order = *place->second.position;
    level->second.quantity -= order->GetTotalQuantity();
    level->second.orders.erase(place->second.position);
    if (level->second.orders.empty()) levels_.erase(level);
    places_.erase(place);
    return order;
  }

  oxel::ecn::SingleThreadedOrderFactory factory_;
  const OrderSide side_;
  std::map<int64_t, Level> levels_;
  std::unordered_map<uint64_t, Place> places_;
  std::vector<uint64_t> ids_;
  uint64_t next_id_ = 0;
};

template <typename Side>
size_t Apply(Side& side, const Op& op) {
  switch (op.kind) {
    case OpKind::kAddDelete:
      side.AddDelete(op);
      break;
    case OpKind::kAddDeleteOrders:
      side.AddDeleteOrders(op);
      break;
    case OpKind::kUpdate:
      side.Update(op, false);
      break;
    case OpKind::kUpdateMove:
      side.Update(op, true);
      break;
    case OpKind::kTopOfBook:
      side.TopOfBook();
      break;
  }
  return OpCount(op.kind);
}

// Runs `ops` from `position` on, `count` of them, each followed by a top-of-book read when `read_top`;
// returns the operations done.
template <typename Side>
size_t RunBatch(Side& side, const std::vector<Op>& ops, size_t position, size_t count, bool read_top) {
  size_t done = 0;
  for (size_t i = 0; i < count; ++i) {
    const Op& op = ops[(position + i) % ops.size()];
    done += Apply(side, op);
    if (read_top) {
      side.TopOfBook();
      ++done;
    }
  }
  return done;
}

struct Totals {
  int64_t ns = 0;
  size_t ops = 0;
  uint64_t allocations = 0;

  // Runs `batch` and adds its time, operations and allocations.
  template <typename Batch>
  int64_t Measure(Batch batch) {
    const uint64_t allocations_before = oxel::bench::Allocations();
    const int64_t start = MonotonicNanoseconds();
    ops += batch();
    const int64_t elapsed = MonotonicNanoseconds() - start;
    allocations += oxel::bench::Allocations() - allocations_before;
    ns += elapsed;
    return elapsed;
  }
};

void Report(benchmark::State& state, const Totals& book, const Totals& baseline) {
  if (book.ops == 0 || baseline.ops == 0) return;
  const double book_ns = static_cast<double>(book.ns) / static_cast<double>(book.ops);
  const double baseline_ns = static_cast<double>(baseline.ns) / static_cast<double>(baseline.ops);
  state.counters["ns_per_op"] = book_ns;
  state.counters["baseline_ns_per_op"] = baseline_ns;
  state.counters["ratio_vs_baseline"] = book_ns > 0 ? baseline_ns / book_ns : 0;
  state.counters["allocs_per_op"] = static_cast<double>(book.allocations) / static_cast<double>(book.ops);
  state.counters["baseline_allocs_per_op"] =
      static_cast<double>(baseline.allocations) / static_cast<double>(baseline.ops);
  state.SetItemsProcessed(static_cast<int64_t>(book.ops));
}

void BM_Book(benchmark::State& state, Workload workload) {
  const auto levels = static_cast<size_t>(state.range(0));
  const size_t slots = levels * kOrdersPerLevel;
  const std::vector<Op> ops = MakeOps(workload, slots, levels);
  const bool read_top = workload == Workload::kMix;
  DomSide book(OrderSide::kBuy, slots, levels);
  MapSide baseline(OrderSide::kBuy, slots, levels);

  // Warm the pools, the order map and the spare ranges.
  RunBatch(book, ops, 0, kWarmUpOps, read_top);
  RunBatch(baseline, ops, 0, kWarmUpOps, read_top);
  size_t position = kWarmUpOps;
  Totals book_totals;
  Totals baseline_totals;
  for (auto _ : state) {
    const int64_t elapsed =
        book_totals.Measure([&] { return RunBatch(book, ops, position, kOpsPerBatch, read_top); });
    baseline_totals.Measure([&] { return RunBatch(baseline, ops, position, kOpsPerBatch, read_top); });
    position += kOpsPerBatch;
    state.SetIterationTime(static_cast<double>(elapsed) * 1e-9);
  }
  Report(state, book_totals, baseline_totals);
}

void BM_Snapshot10(benchmark::State& state) {
  const auto levels = static_cast<size_t>(state.range(0));
  const size_t slots = levels * kOrdersPerLevel;
  DomSide bids(OrderSide::kBuy, slots, levels);
  DomSide asks(OrderSide::kSell, slots, levels);
  MapSide baseline_bids(OrderSide::kBuy, slots, levels);
  MapSide baseline_asks(OrderSide::kSell, slots, levels);
  DOMBuilder builder;
  builder.SetMaxLevels(kSnapshotLevels);
  std::vector<QuoteEntry> bid_entries;
  std::vector<QuoteEntry> ask_entries;
  // The baseline fills lists of the same entries from its maps.
  std::vector<QuoteEntry> baseline_bid_entries;
  std::vector<QuoteEntry> baseline_ask_entries;
  baseline_bid_entries.reserve(kSnapshotLevels);
  baseline_ask_entries.reserve(kSnapshotLevels);
  builder.BuildSnapshot(bids.Book(), asks.Book(), bid_entries, ask_entries, kDecimalPlaces);

  constexpr size_t kSnapshotsPerBatch = 64;
  Totals book_totals;
  Totals baseline_totals;
  uint64_t entry_id = 0;
  for (auto _ : state) {
    const int64_t elapsed = book_totals.Measure([&] {
      for (size_t i = 0; i < kSnapshotsPerBatch; ++i) {
        builder.BuildSnapshot(bids.Book(), asks.Book(), bid_entries, ask_entries, kDecimalPlaces);
        benchmark::DoNotOptimize(bid_entries.data());
      }
      return kSnapshotsPerBatch;
    });
    baseline_totals.Measure([&] {
      for (size_t i = 0; i < kSnapshotsPerBatch; ++i) {
        baseline_bid_entries.clear();
        baseline_ask_entries.clear();
        baseline_bids.Walk(kSnapshotLevels, [&](int64_t ticks, uint64_t quantity) {
          baseline_bid_entries.emplace_back(++entry_id, Price(ticks, kDecimalPlaces), quantity, 0, kDecimalPlaces,
                                            true);
        });
        baseline_asks.Walk(kSnapshotLevels, [&](int64_t ticks, uint64_t quantity) {
          baseline_ask_entries.emplace_back(++entry_id, Price(ticks, kDecimalPlaces), quantity, 0, kDecimalPlaces,
                                            false);
        });
        benchmark::DoNotOptimize(baseline_bid_entries.data());
      }
      return kSnapshotsPerBatch;
    });
    state.SetIterationTime(static_cast<double>(elapsed) * 1e-9);
  }
  Report(state, book_totals, baseline_totals);
  state.counters["entries"] = static_cast<double>(bid_entries.size() + ask_entries.size());
}

BENCHMARK_CAPTURE(BM_Book, AddDelete, Workload::kAddDelete)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK_CAPTURE(BM_Book, AddDeleteOrders, Workload::kAddDeleteOrders)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_Book, Update, Workload::kUpdate)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK_CAPTURE(BM_Book, Mix, Workload::kMix)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK_CAPTURE(BM_Book, TopOfBook, Workload::kTopOfBook)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK(BM_Snapshot10)->Arg(100)->Arg(1000)->UseManualTime();

}  // namespace
