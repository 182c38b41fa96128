// The gateway under load: MT5 requests from the stand-in's dealer threads over many symbols while the
// engine streams market data. Every request is answered exactly once, every fill the engine reports
// reaches MT5 exactly once, and the heap is back at its level once the run is over.
//
// The CI run is small. The full run, 100,000 requests over 100 symbols:
//   OXEL_LOAD_REQUESTS=100000 OXEL_LOAD_SYMBOLS=100 integration_tests --gtest_filter='GatewayLoadTest.*'

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.h"
#include "oxel/mt5_common/convert.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OXEL_LOAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OXEL_LOAD_SANITIZED 1
#endif
#endif
#ifdef OXEL_LOAD_SANITIZED
// The sanitizers' allocator interface (not every compiler ships its header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}
#endif

namespace oxel::integration {
namespace {

using mt5server::Control;
namespace wire = peers::ecn_wire;

constexpr uint32_t kPlaced = 10008;
constexpr uint32_t kDone = 10009;

// The clients and how the engine answers each of them. kClientLogin's market orders fill and its
// limit orders rest.
constexpr uint64_t kSplitLogin = 5002;     // a partial fill, then the rest
constexpr uint64_t kRejectedLogin = 5003;  // refused

// The engine's books: 100 lots a side; every symbol quotes 1.10000 / 1.10002 at the start.
constexpr uint64_t kBookQuantity = 100ull * 100000ull * 100000000ull;
constexpr uint64_t kEngineId = 7001;
constexpr int64_t kBid = 110000;
constexpr int64_t kAsk = 110002;
// Buy limits rest well below the market.
constexpr int64_t kLimit = 109900;

// Requests MT5 has sent and not yet seen answered, at most: a dealer's queue of a busy server.
constexpr size_t kWindow = 512;
// A run fails when nothing at all moves for this long (a hang, not a slow machine).
constexpr auto kStallDeadline = std::chrono::seconds(60);

size_t FromEnvironment(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return *end == '\0' && value > 0 ? static_cast<size_t>(value) : fallback;
}

// What the heap check measures: the bytes of the process's allocations below 1 MiB. The larger ones
// are the command queues' 16 MiB blocks, which each worker's queue takes once more the first time
// its traffic rolls over a block, whenever in a run that happens, and then recycles; what a request
// leaves behind is small.
constexpr size_t kLargeAllocation = size_t{1} << 20;

#ifdef OXEL_LOAD_SANITIZED
// Under a sanitizer its allocator tells every allocation and release from the start of the process.
std::atomic<int64_t> small_bytes_in_use{0};

void CountAllocation(const volatile void*, size_t size) {
  if (size < kLargeAllocation) small_bytes_in_use.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
}
void CountRelease(const volatile void* pointer) {
  const size_t size = __sanitizer_get_allocated_size(pointer);
  if (size < kLargeAllocation) small_bytes_in_use.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
}
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(CountAllocation, CountRelease);

int64_t HeapInUse() { return small_bytes_in_use.load(std::memory_order_relaxed); }
#else
// glibc serves allocations from 1 MiB on with mappings of their own, outside the arenas that
// uordblks counts; fixed here, as the threshold otherwise moves up after the first such release.
[[maybe_unused]] const int threshold_fixed = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeAllocation));

int64_t HeapInUse() { return static_cast<int64_t>(mallinfo2().uordblks); }
#endif

// "AAAUSD", "AABUSD", ...: distinct three-letter bases against the group's currency.
std::string SymbolName(size_t index) {
  std::string name(3, 'A');
  name[0] = static_cast<char>('A' + index / 676 % 26);
  name[1] = static_cast<char>('A' + index / 26 % 26);
  name[2] = static_cast<char>('A' + index % 26);
  return name + "USD";
}

enum class Kind {
  kOpenFill,    // a market order opening a position, filled
  kOpenSplit,   // the same, filled in two parts
  kReject,      // a market order the engine refuses
  kPlaceLimit,  // a buy limit placed on the engine, where it rests
  kFollowUp,    // the close of an open position, or the deletion of a resting limit order
};

// The mix a run repeats. Every position opened is closed again and every limit order placed is
// deleted again (by the follow-ups), so the run ends as it began: nothing open, nothing resting.
constexpr Kind kMix[] = {Kind::kOpenFill,   Kind::kPlaceLimit, Kind::kOpenSplit, Kind::kReject,
                         Kind::kFollowUp,   Kind::kPlaceLimit, Kind::kFollowUp,  Kind::kOpenFill,
                         Kind::kFollowUp,   Kind::kFollowUp,   Kind::kFollowUp,  Kind::kReject};

bool NeedsFollowUp(Kind kind) { return kind == Kind::kOpenFill || kind == Kind::kOpenSplit || kind == Kind::kPlaceLimit; }

// `count` requests of the mix, with as many follow-ups as requests that need one, each after it.
std::vector<Kind> Plan(size_t count) {
  std::vector<Kind> plan;
  size_t open = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t remaining = count - i;
    Kind kind = kMix[i % std::size(kMix)];
    if (NeedsFollowUp(kind) && remaining <= open + 1) kind = Kind::kFollowUp;
    if (remaining <= open) kind = Kind::kFollowUp;
    if (kind == Kind::kFollowUp && open == 0) kind = Kind::kReject;
    if (NeedsFollowUp(kind)) ++open;
    if (kind == Kind::kFollowUp) --open;
    plan.push_back(kind);
  }
  return plan;
}

// What MT5 learnt of one request.
struct Answered {
  Kind kind = Kind::kOpenFill;
  bool market = true;       // a market order (an open, a close or a refused one)
  size_t expected_fills = 0;
  size_t symbol = 0;
  uint64_t order = 0;
  uint64_t volume = 0;
  uint32_t type = 0;
  std::vector<uint32_t> confirmations;  // retcodes, in order
  size_t fills = 0;
  uint64_t filled_volume = 0;
  size_t rejections = 0;
  std::vector<uint64_t> fill_execution_ids;  // the engine's, as MT5 received them

  bool Complete() const {
    if (confirmations.empty()) return false;
    if (!market) return true;
    return rejections > 0 || filled_volume >= volume;
  }
};

// What a phase of the run found, for the checks and the report.
struct PhaseResult {
  size_t requests = 0;
  size_t mt5_fills = 0;
  uint64_t market_data_records = 0;  // streamed while the requests ran
  double seconds = 0.0;
  std::vector<std::string> faults;  // the first few, for the failure message
  size_t fault_count = 0;
};

class GatewayLoadTest : public GatewayIntegrationTest {
 protected:
  GatewayLoadTest()
      : requests_(FromEnvironment("OXEL_LOAD_REQUESTS", 2000)),
        symbol_count_(std::min<size_t>(FromEnvironment("OXEL_LOAD_SYMBOLS", 20), 26 * 26 * 26)),
        records_per_second_(FromEnvironment("OXEL_LOAD_MARKET_DATA_RATE", 10000)) {
    symbols_.clear();
    for (size_t i = 0; i < symbol_count_; ++i) {
      symbols_.push_back({SymbolName(i), 5, kBid, kAsk, {{"ShouldSendLimitOrderToMatchingEngine", "bool", "true"}}});
    }
  }

  void StartLoadTrading() {
    for (const uint64_t login : {kSplitLogin, kRejectedLogin}) Control().AddUser({login, kClientGroup, 0});
    Engine().SetAnswer(peers::OrderAnswer::kByOrderType);
    Engine().SetAnswerForLogin(static_cast<int64_t>(kSplitLogin), peers::OrderAnswer::kPartialThenFill);
    Engine().SetAnswerForLogin(static_cast<int64_t>(kRejectedLogin), peers::OrderAnswer::kReject);
    ASSERT_NO_FATAL_FAILURE(StartTrading());
    for (const peers::EcnReceived& message : Engine().Received(wire::kSubscription)) {
      const std::vector<uint8_t> record = message.Record();
      if (record.size() == wire::kSubscriptionSize && wire::GetU32(record, 24) == 0) {
        streams_[wire::GetText(record, 0, 16)] = wire::GetU64(record, 16);
      }
    }
    ASSERT_EQ(streams_.size(), symbol_count_);
  }

  // Sends the plan's requests with ids from `first_id` on, at most kWindow unanswered at a time,
  // while a thread of the engine streams market data; returns once every request is answered and
  // every market update has reached MT5's books.
  PhaseResult RunPhase(size_t count, uint32_t first_id, int64_t final_bid) {
    PhaseResult result;
    result.requests = count;
    const std::vector<Kind> plan = Plan(count);
    std::vector<Answered> answered(count);
    std::map<uint64_t, size_t> by_order;  // MT5 order -> request index
    std::deque<size_t> to_follow;         // answered opens and placements, not yet followed up
    size_t confirm_cursor = Control().ConfirmsFrom(0).size();
    size_t execution_cursor = Control().ExecutionsFrom(0).size();
    const size_t engine_orders_before = Engine().CountReceived(wire::kAddOrder);
    const size_t engine_cancels_before = Engine().CountReceived(wire::kCancelOrder);

    const auto fault = [&result](std::string text) {
      if (result.faults.size() < 10) result.faults.push_back(std::move(text));
      ++result.fault_count;
    };

    std::atomic<bool> streaming{true};
    std::thread stream([&] { StreamMarketData(streaming, final_bid); });

    const auto start = std::chrono::steady_clock::now();
    auto last_progress = start;
    size_t sent = 0;
    size_t complete = 0;
    while (complete < count) {
      bool progress = false;
      // MT5's side: what arrived since the last look.
      for (const mt5server::ConfirmRecord& confirm : Control().ConfirmsFrom(confirm_cursor)) {
        ++confirm_cursor;
        progress = true;
        if (confirm.id < first_id || confirm.id >= first_id + count) {
          fault("a confirmation of unknown request " + std::to_string(confirm.id));
          continue;
        }
        const size_t index = confirm.id - first_id;
        Answered& a = answered[index];
        const bool was_complete = a.Complete();
        a.confirmations.push_back(confirm.retcode);
        if (a.confirmations.size() > 1) fault("request " + std::to_string(confirm.id) + " answered twice");
        if (!was_complete && a.Complete()) {
          ++complete;
          if (NeedsFollowUp(a.kind)) to_follow.push_back(index);
        }
      }
      for (const mt5server::ExecutionRecord& execution : Control().ExecutionsFrom(execution_cursor)) {
        ++execution_cursor;
        progress = true;
        const auto found = by_order.find(execution.order);
        if (found == by_order.end()) {
          fault("an execution of unknown order " + std::to_string(execution.order));
          continue;
        }
        Answered& a = answered[found->second];
        const bool was_complete = a.Complete();
        if (execution.action == mt5api::kExecutionFill) {
          if (was_complete) fault("a fill of order " + std::to_string(a.order) + " after it was done");
          ++a.fills;
          a.filled_volume += execution.deal_volume_ext;
          a.fill_execution_ids.push_back(
              std::strtoull(mt5::Convert::FromUnicodeString(execution.deal_external_id.value_or(u"")).c_str(),
                            nullptr, 10));
          ++result.mt5_fills;
        } else if (execution.action == mt5api::kExecutionReject) {
          ++a.rejections;
        }
        if (!was_complete && a.Complete()) {
          ++complete;
          if (NeedsFollowUp(a.kind)) to_follow.push_back(found->second);
        }
      }
      // MT5's dealers: more requests while the window has room.
      while (sent < count && sent - complete < kWindow) {
        const uint32_t id = first_id + static_cast<uint32_t>(sent);
        Answered a;
        a.kind = plan[sent];
        a.symbol = sent % symbol_count_;
        mt5server::DealerRequest request;
        switch (a.kind) {
          case Kind::kOpenFill:
          case Kind::kOpenSplit:
          case Kind::kReject:
            request = ClientRequest(id, mt5api::kActionMarket, sent % 2 ? mt5api::kOrderSell : mt5api::kOrderBuy,
                                    SymbolOf(a.symbol));
            request.request.login = a.kind == Kind::kOpenSplit ? kSplitLogin
                                    : a.kind == Kind::kReject  ? kRejectedLogin
                                                               : kClientLogin;
            a.expected_fills = a.kind == Kind::kOpenFill ? 1 : a.kind == Kind::kOpenSplit ? 2 : 0;
            break;
          case Kind::kPlaceLimit:
            request = ClientRequest(id, mt5api::kActionPendingPlace, mt5api::kOrderBuyLimit, SymbolOf(a.symbol), kOneLot,
                                    Price(kLimit));
            request.request.type_fill = mt5api::kFillReturn;
            a.market = false;
            break;
          case Kind::kFollowUp: {
            if (to_follow.empty()) break;  // what it follows up is not answered yet
            const Answered& first = answered[to_follow.front()];
            to_follow.pop_front();
            a.symbol = first.symbol;
            if (first.kind == Kind::kPlaceLimit) {
              request = ClientRequest(id, mt5api::kActionPendingDelete, mt5api::kOrderBuyLimit, SymbolOf(a.symbol),
                                      kOneLot, Price(kLimit));
              request.request.order = first.order;
              request.order = mt5server::OrderSpec{first.order, 0, kOneLot};
              a.market = false;
              break;
            }
            // The whole position, by its opening order's ticket, from the same client.
            const bool long_position = first.type == mt5api::kOrderBuy;
            request = ClientRequest(id, mt5api::kActionMarket, long_position ? mt5api::kOrderSell : mt5api::kOrderBuy,
                                    SymbolOf(a.symbol), first.volume);
            request.request.login = first.kind == Kind::kOpenSplit ? kSplitLogin : kClientLogin;
            request.request.position = first.order;
            request.request.flags = 1;  // closes the position
            request.order->position_id = first.order;
            request.position = mt5server::PositionSpec{
                first.order, first.volume, long_position ? mt5api::kPositionBuy : mt5api::kPositionSell};
            a.expected_fills = first.expected_fills;
            break;
          }
        }
        if (request.request.id == 0) break;  // a follow-up waits for the answer it follows
        a.order = request.request.order;
        a.volume = request.request.volume_ext;
        a.type = request.request.type;
        if (a.kind != Kind::kFollowUp || a.market) by_order[a.order] = sent;
        answered[sent] = std::move(a);
        SendDealerRequest(std::move(request));
        ++sent;
        progress = true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (progress) {
        last_progress = now;
      } else if (now - last_progress > kStallDeadline) {
        ADD_FAILURE() << "the run stalled: " << sent << " sent, " << complete << " of " << count << " answered";
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    streaming = false;
    stream.join();
    result.market_data_records = records_streamed_;

    // Every request got the answer its kind asks for.
    for (size_t i = 0; i < count; ++i) {
      const Answered& a = answered[i];
      const std::string id = std::to_string(first_id + i);
      if (a.confirmations.size() != 1) {
        fault("request " + id + " has " + std::to_string(a.confirmations.size()) + " confirmations");
        continue;
      }
      const uint32_t expected = a.market ? kPlaced : kDone;
      if (a.confirmations[0] != expected) {
        fault("request " + id + " confirmed with " + std::to_string(a.confirmations[0]));
      }
      const size_t rejections = a.kind == Kind::kReject ? 1 : 0;
      if (a.fills != a.expected_fills || (a.fills && a.filled_volume != a.volume) || a.rejections != rejections) {
        fault("request " + id + ": " + std::to_string(a.fills) + " fills of " + std::to_string(a.filled_volume) +
              ", " + std::to_string(a.rejections) + " rejections");
      }
    }
    // Every fill the engine reported reached MT5 once, under its own order: the fills of one engine
    // order reach one MT5 order, and one MT5 order gets the fills of one engine order.
    std::map<uint64_t, uint64_t> engine_fills;  // execution id -> originator (the engine order)
    for (const std::vector<uint8_t>& report : Engine().Sent(wire::kExecutionReport)) {
      constexpr uint32_t kFilled = 2;
      constexpr uint32_t kPartiallyFilled = 3;
      const uint32_t outcome = wire::GetU32(report, wire::kHeaderSize + 112);
      if (outcome == kFilled || outcome == kPartiallyFilled) {
        engine_fills[wire::GetU64(report, wire::kHeaderSize + 72)] = wire::GetU64(report, wire::kHeaderSize + 16);
      }
    }
    std::map<uint64_t, size_t> reached;           // engine execution id -> MT5 fills carrying it
    std::map<uint64_t, size_t> mt5_order_of;      // originator -> request index
    for (size_t i = 0; i < count; ++i) {
      std::optional<uint64_t> originator;
      for (const uint64_t execution_id : answered[i].fill_execution_ids) {
        ++reached[execution_id];
        const auto engine_fill = engine_fills.find(execution_id);
        if (engine_fill == engine_fills.end()) {
          fault("MT5 got fill " + std::to_string(execution_id) + " the engine never sent");
          continue;
        }
        if (originator && *originator != engine_fill->second) {
          fault("order " + std::to_string(answered[i].order) + " got the fills of two engine orders");
        }
        originator = engine_fill->second;
        const auto [owner, added] = mt5_order_of.emplace(*originator, i);
        if (owner->second != i) {
          fault("engine order " + std::to_string(*originator) + " filled two MT5 orders");
        }
      }
    }
    for (const auto& [execution_id, originator] : engine_fills) {
      const auto it = reached.find(execution_id);
      if (it == reached.end()) {
        fault("engine fill " + std::to_string(execution_id) + " never reached MT5");
      } else if (it->second != 1) {
        fault("engine fill " + std::to_string(execution_id) + " reached MT5 " + std::to_string(it->second) + " times");
      }
    }
    // Every request reached the engine once: the deletions as cancellations, the others as orders.
    size_t cancels = 0;
    for (const Answered& a : answered) cancels += a.kind == Kind::kFollowUp && !a.market ? 1 : 0;
    const size_t orders = count - cancels;
    const size_t engine_orders = Engine().CountReceived(wire::kAddOrder) - engine_orders_before;
    const size_t engine_cancels = Engine().CountReceived(wire::kCancelOrder) - engine_cancels_before;
    if (engine_orders != orders || engine_cancels != cancels) {
      fault("the engine received " + std::to_string(engine_orders) + " orders and " + std::to_string(engine_cancels) +
            " cancellations for " + std::to_string(orders) + " and " + std::to_string(cancels));
    }
    // The last update of every symbol has reached MT5: nothing of this phase is still on its way.
    for (const IntegrationSymbol& symbol : symbols_) {
      WaitForBook(mt5::Convert::ToUnicodeString(symbol.name.c_str()), [&](const mt5server::Book& book) {
        return std::abs(book.bids[0].price - Price(final_bid)) < 1e-9;
      });
    }
    return result;
  }

  // Request `index` of a phase trades the index-th symbol, round robin.
  std::u16string SymbolOf(size_t index) const {
    return mt5::Convert::ToUnicodeString(symbols_[index % symbol_count_].name.c_str());
  }

  // Real-time updates of every symbol in turn, both sides in one batch, at records_per_second_,
  // until `streaming` is cleared; then each symbol's best bid moves to `final_bid`.
  void StreamMarketData(const std::atomic<bool>& streaming, int64_t final_bid) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t records = 0;
    size_t next = 0;
    while (streaming) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (static_cast<double>(records) >= elapsed * static_cast<double>(records_per_second_)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const IntegrationSymbol& symbol = symbols_[next % symbol_count_];
      const int64_t move = static_cast<int64_t>(next / symbol_count_ % 2);
      if (!Engine().SendRaw(BookUpdate(symbol.name, kBid - move, kAsk + move))) ADD_FAILURE() << "the stream broke";
      records += 2;
      ++next;
    }
    for (const IntegrationSymbol& symbol : symbols_) Engine().SendRaw(BookUpdate(symbol.name, final_bid, kAsk));
    records_streamed_ = records;
  }

  // One batch of two real-time updates: the resting order of each side moves to the new price.
  std::vector<uint8_t> BookUpdate(const std::string& symbol, int64_t bid, int64_t ask) const {
    std::vector<uint8_t> message = wire::Message(wire::kMarketData, 2, wire::kMarketDataSize, kEngineId);
    for (uint32_t side = 0; side < 2; ++side) {
      const size_t at = wire::kHeaderSize + side * wire::kMarketDataSize;
      wire::PutText(message, at, symbol, 16);
      wire::PutU64(message, at + 16, kBookQuantity);
      wire::PutU64(message, at + 24, kBookQuantity);
      wire::PutU64(message, at + 40, kBookQuantity);
      wire::PutU64(message, at + 48, static_cast<uint64_t>(side == 0 ? bid : ask));
      wire::PutU64(message, at + 64, kEngineId);
      wire::PutU64(message, at + 72, side + 1);
      wire::PutU64(message, at + 80, streams_.at(symbol));
      wire::PutU32(message, at + 88, side);
      wire::PutU32(message, at + 96, 1);
      wire::PutU32(message, at + 100, 1);  // update
      wire::PutU32(message, at + 104, 1);  // real time
      wire::PutU32(message, at + 108, side == 0 ? 1 : 0);
    }
    return message;
  }

  // Drops what the test equipment recorded, so that the heap holds the gateway's state and little else.
  void ForgetRecordings() {
    Control().ClearRecordings();
    Engine().ClearRecords();
  }

  static void Expect(const PhaseResult& result, const char* phase) {
    std::string faults;
    for (const std::string& fault : result.faults) faults += "\n  " + fault;
    EXPECT_EQ(result.fault_count, 0u) << phase << ":" << faults;
  }

  const size_t requests_;
  const size_t symbol_count_;
  const size_t records_per_second_;
  std::map<std::string, uint64_t> streams_;
  uint64_t records_streamed_ = 0;
};

TEST_F(GatewayLoadTest, EveryRequestIsAnsweredOnceAndEveryFillReachesMT5OnceAndTheHeapReturns) {
  ASSERT_NO_FATAL_FAILURE(StartLoadTrading());

  // A first round grows every pool, table and queue block of the gateway to its working size.
  const size_t warm_up = std::max<size_t>(500, requests_ / 10);
  const PhaseResult first = RunPhase(warm_up, 1, kBid - 5);
  Expect(first, "warm-up");
  ASSERT_FALSE(HasFailure());
  ForgetRecordings();
  const int64_t heap_before = HeapInUse();

  const PhaseResult run = RunPhase(requests_, 1000000, kBid - 6);
  Expect(run, "run");
  ForgetRecordings();
  const int64_t heap_after = HeapInUse();

  const double requests_per_second = static_cast<double>(run.requests) / run.seconds;
  const double fills_per_second = static_cast<double>(run.mt5_fills) / run.seconds;
  RecordProperty("requests", std::to_string(run.requests));
  RecordProperty("symbols", std::to_string(symbol_count_));
  RecordProperty("requests_per_second", std::to_string(static_cast<uint64_t>(requests_per_second)));
  RecordProperty("fills_per_second", std::to_string(static_cast<uint64_t>(fills_per_second)));
  std::printf("load: %zu requests over %zu symbols in %.2f s with %.0f market-data records/s: %.0f requests/s, "
              "%.0f fills/s; heap %+" PRId64 " bytes (%" PRId64 " before)\n",
              run.requests, symbol_count_, run.seconds, static_cast<double>(run.market_data_records) / run.seconds,
              requests_per_second, fills_per_second,
              heap_after - heap_before, heap_before);

  // What a run may leave on the heap: the threads' malloc caches and the tables that a slightly
  // higher peak grew, well under a megabyte; a leak of 64 bytes a request at the full size, or of an
  // order record a request at the small one, is more.
  const int64_t tolerance = (int64_t{1} << 20) + 64 * static_cast<int64_t>(requests_);
  EXPECT_LE(heap_after - heap_before, tolerance)
      << "the heap grew by " << (heap_after - heap_before) << " bytes over " << requests_ << " requests";

  // Nothing arrives after the last answer: a late duplicate would show here.
  EXPECT_TRUE(StopThroughMt5());
  EXPECT_TRUE(Control().ConfirmsFrom(0).empty()) << "a confirmation after every request was answered";
  for (const mt5server::ExecutionRecord& execution : Control().ExecutionsFrom(0)) {
    ADD_FAILURE() << "an execution of order " << execution.order << " after every request was answered";
  }
}

}  // namespace
}  // namespace oxel::integration
