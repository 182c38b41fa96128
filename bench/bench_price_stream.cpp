// Price streams: the MT5 quote kept from an engine's order book, and the road of a market-data record
// from the engine's socket into its symbol's stream.
//   BM_BookOnly                 the baseline: the same changes applied to the two bare order books
//                               (no quote): updates_per_second
//   BM_PriceStreamUpdates       one price stream on one thread, a book of about 50 levels per side
//                               (60% update, 20% add, 20% delete, the quote recalculated after each):
//                               updates_per_second, ratio_vs_baseline (stream over bare books),
//                               allocs_per_op
//   BM_DispatchToPriceStreams/N records sent by the engine peer over the transport (encrypted, compressed) to an
//                               engine session, dispatched into the symbol data of 100 symbols, one
//                               record per message, at most N in flight (1: latency, 1000:
//                               throughput): records_per_second; p50_ns / p99_ns from the
//                               peer's send to the stream's new quote; transport_p50_ns /
//                               transport_p99_ns to the dispatch's first touch (the bare link); and
//                               dispatch_p50_ns / dispatch_p99_ns, what the dispatch into the stream adds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "allocation_counter.h"
#include "market_data_builders.h"
#include "oxel/core/time.h"
#include "oxel/ecn_model/dom.h"
#include "oxel/ecn_model/single_threaded_order_factory.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/engines/symbol_data.h"
#include "peer_engines.h"
#include "percentiles.h"

namespace {

using oxel::core::MonotonicNanoseconds;
using oxel::ecn::MarketDataUpdate;
using oxel::ecn::MarketDataUpdateAction;
using oxel::ecn::OrderSide;

constexpr int64_t kBestBid = 1'100'000;
constexpr int64_t kBestAsk = 1'100'002;
constexpr int64_t kLevels = 50;

// A stream of book changes that keeps about 50 levels a side: 60% updates (new quantity, now and then
// a new level), 20% adds, 20% deletes, each change on a random live order.
class ChangeGenerator {
 public:
  ChangeGenerator() {
    for (int side = 0; side < 2; ++side) {
      for (int i = 0; i < 2 * kLevels; ++i) initial_.push_back(NewOrder(static_cast<OrderSide>(side)));
    }
  }
  const std::vector<MarketDataUpdate>& Initial() const { return initial_; }

  MarketDataUpdate Next() {
    const uint32_t roll = Random() % 10;
    const OrderSide side = Random() % 2 ? OrderSide::kSell : OrderSide::kBuy;
    std::vector<Live>& live = live_[static_cast<int>(side)];
    if ((roll < 2 || live.size() < kLevels) && live.size() < 8 * kLevels) return NewOrder(side);
    const size_t at = Random() % live.size();
    if (roll < 4) {
      const Live gone = live[at];
      live[at] = live.back();
      live.pop_back();
      return oxel::engines_testing::Record("EURUSD", side, MarketDataUpdateAction::kDelete, gone.id, 0, 0);
    }
    if (Random() % 4 == 0) live[at].price = Price(side);
    return oxel::engines_testing::Record("EURUSD", side, MarketDataUpdateAction::kUpdate, live[at].id, live[at].price,
                                         100000000 + Random() % 1000 * 100000);
  }

 private:
  struct Live {
    uint64_t id;
    int64_t price;
  };
  uint32_t Random() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_);
  }
  int64_t Price(OrderSide side) {
    const int64_t offset = Random() % kLevels;
    return side == OrderSide::kBuy ? kBestBid - offset : kBestAsk + offset;
  }
  MarketDataUpdate NewOrder(OrderSide side) {
    const Live order{next_id_++, Price(side)};
    live_[static_cast<int>(side)].push_back(order);
    return oxel::engines_testing::Add("EURUSD", side, order.id, order.price, 100000000);
  }

  uint64_t state_ = 88172645463325252ull;
  uint64_t next_id_ = 1;
  std::vector<Live> live_[2];
  std::vector<MarketDataUpdate> initial_;
};

// Changes made once, replayed by both runs.
constexpr size_t kChanges = 1 << 20;
const std::vector<MarketDataUpdate>& Changes(std::vector<MarketDataUpdate>* initial = nullptr) {
  static std::vector<MarketDataUpdate> initial_book;
  static const std::vector<MarketDataUpdate> changes = [] {
    ChangeGenerator generator;
    initial_book = generator.Initial();
    std::vector<MarketDataUpdate> made;
    made.reserve(kChanges);
    for (size_t i = 0; i < kChanges; ++i) made.push_back(generator.Next());
    return made;
  }();
  if (initial) *initial = initial_book;
  return changes;
}

double g_book_only_rate = 0;

// The bare books: what the stream's own bookkeeping costs, without the quote.
void BM_BookOnly(benchmark::State& state) {
  std::vector<MarketDataUpdate> initial;
  const std::vector<MarketDataUpdate>& changes = Changes(&initial);
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto factory = std::make_shared<oxel::ecn::SingleThreadedOrderFactory>();
    {
      auto bids = oxel::dom::DOM::Create(6, OrderSide::kBuy, factory->GetOrderDeleter());
      auto asks = oxel::dom::DOM::Create(6, OrderSide::kSell, factory->GetOrderDeleter());
      auto apply = [&](const MarketDataUpdate& u) {
        oxel::dom::DOM& book = u.side == OrderSide::kBuy ? *bids : *asks;
        switch (u.action) {
          case MarketDataUpdateAction::kAdd: {
            oxel::ecn::IOrder* order = factory->CreateLimitOrder(
                u.side, oxel::ecn::Price(u.price, 6), u.quantity, u.abook_quantity, u.min_quantity,
                u.visible_quantity, oxel::ecn::ExpirationType::kGtc, u.sender_id, u.symbol, u.sender_type, 0,
                u.client_id, 0);
            order->SetId(u.order_id);
            book.AddOrder(*order);
            break;
          }
          case MarketDataUpdateAction::kUpdate: {
            oxel::ecn::IOrder* order = book.RemoveAndGetOrder(u.order_id);
            order->UpdateQuantities(u.quantity, u.abook_quantity, u.min_quantity, u.visible_quantity);
            order->SetLimitPrice(oxel::ecn::Price(u.price, 6));
            book.AddOrder(*order);
            break;
          }
          default:
            book.RemoveOrder(u.order_id);
        }
      };
      for (const MarketDataUpdate& u : initial) apply(u);
      const int64_t start = MonotonicNanoseconds();
      state.ResumeTiming();
      for (const MarketDataUpdate& u : changes) apply(u);
      benchmark::DoNotOptimize(bids->GetTopOfBook());
      state.PauseTiming();
      seconds += static_cast<double>(MonotonicNanoseconds() - start) / 1e9;
    }
    state.ResumeTiming();
  }
  const double updates = static_cast<double>(state.iterations() * changes.size());
  state.SetItemsProcessed(static_cast<int64_t>(updates));
  g_book_only_rate = updates / seconds;
  state.counters["updates_per_second"] = g_book_only_rate;
}
BENCHMARK(BM_BookOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PriceStreamUpdates(benchmark::State& state) {
  std::vector<MarketDataUpdate> initial;
  const std::vector<MarketDataUpdate>& changes = Changes(&initial);
  uint64_t allocations = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto stream = oxel::engines_testing::ReadyStream("EURUSD", 6, 5);
    stream->SetMinSpread(2);
    stream->SetBidMarkup(1);
    stream->SetMaxSpread(40);
    for (const MarketDataUpdate& u : initial) stream->OnMarketDataUpdate(u);
    const uint64_t allocations_before = oxel::bench::ThreadAllocations();
    const int64_t start = MonotonicNanoseconds();
    state.ResumeTiming();
    for (const MarketDataUpdate& u : changes) stream->OnMarketDataUpdate(u);
    benchmark::DoNotOptimize(stream->GetCachedMtPrices());
    state.PauseTiming();
    seconds += static_cast<double>(MonotonicNanoseconds() - start) / 1e9;
    allocations += oxel::bench::ThreadAllocations() - allocations_before;
    if (!stream->IsValid()) state.SkipWithError("the change stream spoilt the book");
    state.ResumeTiming();
  }
  const double updates = static_cast<double>(state.iterations() * changes.size());
  state.SetItemsProcessed(static_cast<int64_t>(updates));
  state.counters["updates_per_second"] = updates / seconds;
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / updates;
  // The baseline ran just before, in this process: the share of the bare books' rate that remains.
  state.counters["ratio_vs_baseline"] = g_book_only_rate > 0 ? updates / seconds / g_book_only_rate : 0;
}
BENCHMARK(BM_PriceStreamUpdates)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The publish port of the benchmark: applies each record to its symbol's data at once, on the link's
// I/O thread, and times the road.
class DispatchPort final : public oxel::engines_testing::LogonPublishPort {
 public:
  void OnMarketDataUpdate(const MarketDataUpdate* updates, size_t count,
                          oxel::metatrader::IMatchingEngine& engine) override {
    const int64_t arrived = MonotonicNanoseconds();
    for (size_t i = 0; i < count; ++i) {
      const auto symbol = symbols.find(updates[i].symbol);
      if (symbol == symbols.end()) continue;
      symbol->second->OnMarketDataUpdates(&updates[i], 1, engine);
      const int64_t quoted = MonotonicNanoseconds();
      const int64_t sent = static_cast<int64_t>(updates[i].client_id);
      if (measuring.load(std::memory_order_relaxed) && sent != 0) {
        end_to_end.push_back(quoted - sent);
        transport.push_back(arrived - sent);
        dispatch.push_back(quoted - arrived);
      }
    }
    received.fetch_add(count, std::memory_order_release);
  }

  std::unordered_map<oxel::ecn::Symbol, std::unique_ptr<oxel::metatrader::SymbolData>> symbols;
  std::atomic<bool> measuring{false};
  std::atomic<uint64_t> received{0};
  std::vector<int64_t> end_to_end;
  std::vector<int64_t> transport;
  std::vector<int64_t> dispatch;
};

void BM_DispatchToPriceStreams(benchmark::State& state) {
  constexpr int kSymbols = 100;
  constexpr int kRecords = 20000;
  const uint64_t max_in_flight = static_cast<uint64_t>(state.range(0));
  DispatchPort port;
  oxel::engines_testing::PeerEngines engines;
  oxel::peers::EcnEnginePeerOptions options;
  options.transport.keep_received_data = false;
  oxel::engines_testing::PeerEngine link = engines.Start(1, 11, port, std::move(options));
  if (!link.engine || !link.peer->WaitFor([&] { return link.engine->IsLoggedOn(); }, std::chrono::seconds(20))) {
    state.SkipWithError("the engine session did not log on");
    return;
  }
  const int64_t now = oxel::core::NowTicks();
  std::vector<std::string> names;
  for (int i = 0; i < kSymbols; ++i) {
    names.push_back("SYM" + std::to_string(i));
    auto data = std::make_unique<oxel::metatrader::SymbolData>(now);
    auto stream = oxel::metatrader::PriceStream::CreateInternal(oxel::ecn::Symbol(names.back().c_str()), 1, 5);
    stream->SetState(oxel::metatrader::kPriceStreamStateReady);
    stream->Init(6);
    data->AddMatchingEngine(link.engine, stream, oxel::metatrader::OrderParameterCollection::CreateDefault(), now);
    data->OnTimer(now);
    port.symbols.emplace(oxel::ecn::Symbol(names.back().c_str()), std::move(data));
  }
  // Books of 50 levels a side per symbol, then one change per message.
  auto send = [&](MarketDataUpdate update) {
    update.client_id = static_cast<uint64_t>(MonotonicNanoseconds());
    return link.peer->SendRaw(oxel::engines_testing::MarketDataMessage({update}));
  };
  uint64_t expected = 0;
  for (int s = 0; s < kSymbols; ++s) {
    for (int level = 0; level < kLevels; ++level) {
      send(oxel::engines_testing::Add(names[s], OrderSide::kBuy, 1 + level, kBestBid - level, 100000000));
      send(oxel::engines_testing::Add(names[s], OrderSide::kSell, 1000 + level, kBestAsk + level, 100000000));
      expected += 2;
    }
  }
  auto wait_for = [&](uint64_t count) {
    while (port.received.load(std::memory_order_acquire) < count) std::this_thread::yield();
  };
  wait_for(expected);
  port.end_to_end.reserve(kRecords * 4);
  port.transport.reserve(kRecords * 4);
  port.dispatch.reserve(kRecords * 4);
  port.measuring = true;
  const uint64_t allocations_before = oxel::bench::Allocations();
  uint64_t sent_records = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      const int s = i % kSymbols;
      const int level = (i / kSymbols) % kLevels;
      send(oxel::engines_testing::Update(names[s], i % 2 ? OrderSide::kSell : OrderSide::kBuy,
                                         (i % 2 ? 1000 : 1) + level, i % 2 ? kBestAsk + level : kBestBid - level,
                                         100000000 + (i % 7) * 1000000));
      ++expected;
      ++sent_records;
      // Latency runs keep one record in flight (the road of each, not a queue's); throughput runs
      // let the peer run ahead.
      wait_for(expected > max_in_flight ? expected - max_in_flight : 0);
    }
    wait_for(expected);
  }
  port.measuring = false;
  state.SetItemsProcessed(static_cast<int64_t>(sent_records));
  state.counters["records_per_second"] = benchmark::Counter(static_cast<double>(sent_records), benchmark::Counter::kIsRate);
  state.counters["allocs_per_op"] =
      static_cast<double>(oxel::bench::Allocations() - allocations_before) / static_cast<double>(sent_records);
  oxel::bench::Report(state, oxel::bench::Summarise(port.end_to_end));
  const auto transport = oxel::bench::Summarise(port.transport);
  const auto dispatch = oxel::bench::Summarise(port.dispatch);
  state.counters["transport_p50_ns"] = transport.p50;
  state.counters["transport_p99_ns"] = transport.p99;
  state.counters["dispatch_p50_ns"] = dispatch.p50;
  state.counters["dispatch_p99_ns"] = dispatch.p99;
  bool all_valid = true;
  for (const auto& [symbol, data] : port.symbols) all_valid = all_valid && data->GetCurrent();
  if (!all_valid) state.SkipWithError("a symbol lost its stream");
}
BENCHMARK(BM_DispatchToPriceStreams)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
