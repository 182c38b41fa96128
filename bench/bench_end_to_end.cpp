// The whole gateway in one process, as the program runs it, between the stand-in MT5 server and the
// engine peer on loopback, with the bare loopback round trip measured in the same run:
//
//   BM_BareLoopbackRoundTrip  a 224-byte record (an add order's size) sent and echoed back: p50_ns,
//                             p99_ns, p999_ns, max_ns.
//   BM_OrderRoundTrip         one market order at a time from a dealer thread of the stand-in; the
//                             engine fills it at once. After a warm-up, the orders run in rounds that
//                             alternate with as many round trips of a bare loopback pair of the same
//                             record (bare_p50_ns, bare_p99_ns), so that both meet the same load,
//                             and with 25 ms of the benchmark's thread spinning, which counts the
//                             machine's own interruptions of a thread that never sleeps
//                             (cpu_gaps_over_10us_per_s, cpu_gaps_over_25us_per_s, cpu_gap_max_ns):
//                             the floor under the p99 figures of a path a few microseconds long;
//                             and with 2,000 round trips of a cache line between two of the benchmark's
//                             own threads, unpinned as the gateway's are (core_round_trip_p50_ns,
//                             core_round_trip_p99_ns): the floor under a hand-off; and with 2,000
//                             timings of a fixed chain of stores and reloads on the benchmark's thread
//                             (cpu_work_p50_ns, cpu_work_p90_ns), the speed the machine's CPUs had
//                             meanwhile, against which the stages that only compute (worker, framing)
//                             are read. Per order:
//                               gateway_request_*     the gateway's own time from the dealer request to
//                                                     the send call: dealer thread, hand-off, worker and
//                                                     framing (p50, p99)
//                               gateway_report_*      from the report off the wire to the MT5 execution
//                                                     handed over: I/O thread, hand-off, worker
//                               request_to_wire_*     the dealer request entering the gateway until the
//                                                     engine has read the add order
//                               report_to_execution_* the engine's reading of the order (it answers at
//                                                     once with the fill) until the MT5 execution is
//                                                     handed to MT5: the engine's answer, one loopback
//                                                     crossing and the gateway
//                             the raw figures as p50/p99/p999 in ns, also net of one loopback crossing (half
//                             the bare p50: `*_net_p50_ns`); the breakdown, as p50 in ns (`stage_*`: dealer
//                             thread, hand-off to the worker, worker, framing (frame, compress, encrypt), the
//                             send call, wire and engine, I/O thread, hand-off, worker), and the four request
//                             stages' p99 (`stage_*_p99_ns`, where the request's tail comes from) and
//                             the requests per 1,000 one of whose four stages alone took over 25 us
//                             (requests_with_a_stage_over_25us_per_1k: above 10, the p99 is over 25 us
//                             whatever the other stages cost);
//                             handoffs_per_order (changes of thread on the gateway's side, the network
//                             crossing not counted); the stand-in records nothing in the timed rounds.
//                             Allocations per order: in the whole process over the timed rounds, the engine
//                             peer's recording included (allocs_per_order);
//                             and, from a few slower rounds that charge each allocation by its call stack,
//                             the gateway's own on its threads (allocs_dealer, allocs_worker for the whole
//                             request and its send, allocs_io_thread, allocs_report_worker for the whole
//                             report), its log lines' (allocs_log_lines) and the stand-in's inside the calls
//                             the gateway makes to it (allocs_standin). OXEL_BENCH_TRACE_ALLOCATIONS=<order
//                             number> writes the stacks of that order's allocations to stderr. Locks per
//                             order (mutexes and reader-writer locks taken), charged the same way in the
//                             same rounds: locks_dealer, locks_worker, locks_io_thread, locks_report_worker,
//                             locks_log_lines, locks_standin.
//   BM_MarketDataToBookDiff   one real-time price update from the engine at a time until MT5 has the
//                             book diff: md_to_book_diff_* (from the engine's send), md_to_worker_*
//                             (until the worker applies the update), the breakdown (`stage_*`), and
//                             allocs_on_path. A symbol's book goes to MT5 on the worker's timer step
//                             (every 100 ms, at most once a step), so the last stage
//                             (stage_worker_to_book_diff) is mostly the wait for the next step.
//
// The goals print beside the figures (goal_*): the gateway's own time from the dealer request to the
// send call under 5 us p50 and 25 us p99, from the report off the wire to the MT5 execution under 4 us
// p50, no allocation per order on the gateway's threads; market data to book diff under 20 us p50 net
// of the loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "bare_echo_pair.h"
#include "core_round_trip.h"
#include "cpu_gaps.h"
#include "cpu_speed.h"
#include "oxel/core/time.h"
#include "oxel/gateway_app/mt5_gateway_app.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_server/control.h"
#include "oxel/peers/ecn_engine_peer.h"
#include "oxel/platform/process.h"
#include "oxel/support/poll.h"
#include "oxel/support/temp_dir.h"
#include "oxel/transport/path_stages.h"
#include "percentiles.h"
#include "running_gateway.h"

namespace {

using namespace std::chrono_literals;
using oxel::bench::Percentiles;
using oxel::bench::Summarise;
using oxel::core::MonotonicNanoseconds;
using oxel::metatrader::PathStage;
using oxel::mt5server::Control;
namespace wire = oxel::peers::ecn_wire;
namespace mt5api = oxel::mt5api;

constexpr int kOrders = 20000;
constexpr int kWarmUpOrders = 1000;
// Rounds of orders, each followed by as many round trips of the bare loopback pair.
constexpr int kRounds = 20;
// How long the benchmark's thread spins after each round, counting the machine's own interruptions.
constexpr int64_t kCpuGapsPerRoundNs = 25'000'000;
constexpr int kCoreRoundTripsPerRound = 2'000;
constexpr int kCpuSpeedSamplesPerRound = 2'000;
// Orders whose allocations are charged by their call stacks, after the timed ones.
constexpr int kAttributedOrders = 256;
constexpr int kMarketDataRounds = 100;
constexpr uint32_t kOrdersBetweenClearings = 256;
constexpr size_t kRecordSize = wire::kAddOrderSize;
constexpr double kGoalP50Ns = 20000;
constexpr double kGoalGatewayRequestP50Ns = 5000;
constexpr double kGoalGatewayRequestP99Ns = 25000;
constexpr double kGoalGatewayReportP50Ns = 4000;
constexpr auto kDeadline = 20s;

// Longer than a UTF-16 string holds without the heap (7 units), as venues' names often are: a
// conversion of the name on the path that allocates shows in the allocation counters.
constexpr char kSymbol[] = "EURUSD.ecn";
constexpr char16_t kMt5Symbol[] = u"EURUSD.ecn";
constexpr uint64_t kSenderId = 1001;
constexpr char kEnginePassword[] = "engine secret";
constexpr uint64_t kEngineId = 7001;
constexpr uint64_t kClientLogin = 5001;
constexpr char16_t kClientGroup[] = u"demo\\usd";
constexpr uint64_t kOneLot = 100000000;
constexpr uint64_t kBookQuantity = 100ull * 100000ull * 100000000ull;  // 100 lots
constexpr int64_t kBid = 110000;
constexpr int64_t kAsk = 110002;

Percentiles g_loopback;

size_t Index(PathStage stage) { return static_cast<size_t>(stage); }

// A small number per thread, in the order threads first mark a stage.
uint32_t ThreadNumber() {
  static std::atomic<uint32_t> next{1};
  thread_local const uint32_t number = next.fetch_add(1);
  return number;
}

// Times the stages of one round trip at a time: the first mark of each stage after Begin, the engine's
// reading of the first add order, and a wake-up of the benchmark's thread at the awaited stage. A
// stage that only follows another of the same round (framed after "to the transport" on the same
// thread, done after run) is taken only then, so that a heartbeat or the tail of the last round's
// event is not taken for this round's, nor the execution that tells MT5 of the order's request for
// the report's.
class StageClock final : public oxel::metatrader::IPathStageWatcher {
 public:
  struct Mark {
    int64_t ns = 0;
    uint32_t thread = 0;
    uint64_t allocations = 0;  // of the marking thread, so far
    oxel::bench::AttributedCounts attributed;
    oxel::bench::AttributedCounts attributed_locks;
  };

  // Starts a round that ends at the first mark of `awaited` after one of `after`. With `attribute`,
  // the allocations of the gateway's threads inside the counted stretches are charged by their call
  // stacks (a slow round: not for timing); with `trace`, their stacks are written out.
  void Begin(PathStage after, PathStage awaited, bool attribute = false, bool trace = false) {
    attribute_.store(attribute, std::memory_order_relaxed);
    trace_.store(trace, std::memory_order_relaxed);
    wire_ns_.store(0, std::memory_order_relaxed);
    after_.store(after, std::memory_order_relaxed);
    awaited_.store(awaited, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      done_ = false;
    }
    round_.fetch_add(1, std::memory_order_release);
  }

  // The clock is read first, and a mark touches only its stage's own line (kept by the thread that
  // marks the stage, round after round) and lines that are only read meanwhile: the marks measure the
  // gateway, not the clock. Only the awaited stage takes the lock, to wake the benchmark's thread.
  void OnPathStage(PathStage stage) override {
    const int64_t now = MonotonicNanoseconds();
    using S = PathStage;
    thread_local bool sending = false;
    if (stage == S::kOrderToTransport) sending = true;
    if (stage == S::kOrderSent) sending = false;
    const bool attribute = attribute_.load(std::memory_order_relaxed);
    const bool trace = trace_.load(std::memory_order_relaxed);
    if (attribute || trace) {
      // On every mark, so that a stretch never stays open past its end.
      const bool starts = IsStretchStart(stage);
      if (starts || IsStretchEnd(stage)) {
        if (attribute) oxel::bench::AttributeThreadAllocations(starts);
        if (trace) {
          std::fprintf(stderr, "-- stage %d on thread %u\n", static_cast<int>(stage), ThreadNumber());
          oxel::bench::TraceThreadAllocations(starts);
        }
      }
    }
    const PathStage awaited = awaited_.load(std::memory_order_relaxed);
    if (stage == awaited && !Seen(after_.load(std::memory_order_relaxed))) return;
    if (stage == S::kOrderFramed && !sending) return;
    if (stage == S::kRequestDone && !Seen(S::kRequestRun)) return;
    if ((stage == S::kExecutionToMt5 || stage == S::kReportDone) && !Seen(S::kReportRun)) return;
    const uint64_t round = round_.load(std::memory_order_acquire);
    StageSlot& slot = slots_[Index(stage)];
    uint64_t last = slot.round.load(std::memory_order_relaxed);
    if (last == round || !slot.round.compare_exchange_strong(last, round, std::memory_order_acq_rel)) return;
    slot.mark = Mark{now, ThreadNumber(), oxel::bench::ThreadAllocations(), oxel::bench::ThreadAttributedCounts(),
                     oxel::bench::ThreadAttributedLocks()};
    if (stage != awaited) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    reached_.notify_one();
  }

  // On the engine peer's thread, as each message arrives.
  void OnEngineReceived(uint32_t type) {
    if (type != wire::kAddOrder) return;
    int64_t none = 0;
    wire_ns_.compare_exchange_strong(none, MonotonicNanoseconds());
  }

  // False when the awaited stage did not come within the deadline.
  bool Await() {
    std::unique_lock lock(mutex_);
    return reached_.wait_for(lock, kDeadline, [this] { return done_; });
  }

  // Marked in this round (the mark itself may still be being written: At is read after Await).
  bool Seen(PathStage stage) const {
    return slots_[Index(stage)].round.load(std::memory_order_acquire) == round_.load(std::memory_order_relaxed);
  }
  const Mark& At(PathStage stage) const { return slots_[Index(stage)].mark; }
  int64_t Between(PathStage from, PathStage to) const { return At(to).ns - At(from).ns; }
  // Allocations of one thread between two of its stages.
  int64_t AllocationsBetween(PathStage from, PathStage to) const {
    if (At(from).thread != At(to).thread) return 0;
    return static_cast<int64_t>(At(to).allocations - At(from).allocations);
  }
  // Allocations of one thread between two of its stages, as charged in an attributing round.
  oxel::bench::AttributedCounts AttributedBetween(PathStage from, PathStage to) const {
    return Difference(from, to, &Mark::attributed);
  }
  // The same of the locks taken.
  oxel::bench::AttributedCounts AttributedLocksBetween(PathStage from, PathStage to) const {
    return Difference(from, to, &Mark::attributed_locks);
  }
  // Changes of thread along `stages`, in order.
  int Handoffs(std::initializer_list<PathStage> stages) const {
    int handoffs = 0;
    const Mark* previous = nullptr;
    for (const PathStage stage : stages) {
      if (previous && previous->thread != At(stage).thread) ++handoffs;
      previous = &At(stage);
    }
    return handoffs;
  }
  int64_t WireNs() const { return wire_ns_.load(std::memory_order_acquire); }

 private:
  oxel::bench::AttributedCounts Difference(PathStage from, PathStage to,
                                           oxel::bench::AttributedCounts Mark::*counts) const {
    if (At(from).thread != At(to).thread) return {};
    const auto& a = At(from).*counts;
    const auto& b = At(to).*counts;
    return {b.program - a.program, b.logging - a.logging, b.equipment - a.equipment};
  }

  // The counted stretches of the gateway's threads: the dealer thread's intake, the worker's run of
  // the request and of the report, the I/O thread's dispatch of the report.
  static bool IsStretchStart(PathStage stage) {
    using S = PathStage;
    return stage == S::kRequestReceived || stage == S::kRequestRun || stage == S::kReportReceived ||
           stage == S::kReportRun;
  }
  static bool IsStretchEnd(PathStage stage) {
    using S = PathStage;
    return stage == S::kRequestQueued || stage == S::kRequestDone || stage == S::kReportQueued ||
           stage == S::kReportDone;
  }

  // A stage's mark, on a line of its own; `round` is claimed by the stage's first mark of a round.
  struct alignas(64) StageSlot {
    std::atomic<uint64_t> round{0};
    Mark mark;
  };

  // Begin's count: read by every mark, written once a round.
  alignas(64) std::atomic<uint64_t> round_{0};
  std::atomic<PathStage> after_{PathStage::kReportRun};
  std::atomic<PathStage> awaited_{PathStage::kReportDone};
  std::atomic<bool> attribute_{false};
  std::atomic<bool> trace_{false};
  std::array<StageSlot, oxel::metatrader::kPathStageCount> slots_{};
  alignas(64) std::atomic<int64_t> wire_ns_{0};
  std::mutex mutex_;
  std::condition_variable reached_;
  bool done_ = false;  // guarded by mutex_
};

// The samples of one named figure.
class Samples {
 public:
  explicit Samples(size_t reserve) { samples_.reserve(reserve); }
  void Add(int64_t ns) { samples_.push_back(ns); }
  Percentiles Summary() { return Summarise(samples_); }

 private:
  std::vector<int64_t> samples_;
};

void ReportPercentiles(benchmark::State& state, const std::string& name, const Percentiles& p) {
  state.counters[name + "_p50_ns"] = p.p50;
  state.counters[name + "_p99_ns"] = p.p99;
  state.counters[name + "_p999_ns"] = p.p999;
}

std::u16string Wide(const std::string& text) { return oxel::mt5::Convert::ToUnicodeString(text.c_str()); }

// The gateway application on a thread of its own with its files in a temporary folder, the stand-in
// MT5 server that feeds it and the engine peer it trades with.
class Gateway {
 public:
  Gateway() = default;
  ~Gateway() { Stop(); }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Runs until the engine is logged on and MT5 has the symbol's book; false with `error` otherwise.
  bool Start(std::string& error);
  void Stop();

  StageClock& Clock() { return clock_; }
  oxel::peers::EcnEnginePeer& Engine() { return *engine_; }
  // A market buy of one lot by the client, as MT5 hands it to a dealer thread.
  void SendMarketOrder(uint32_t id);
  // A new best bid on the engine's book, as one real-time update.
  bool SendBidUpdate(int64_t price);
  // What the gateway wrote to MT5's journal and MT5's answers: the story of a failed round.
  void PrintJournal() const;

 private:
  void WriteConfiguration(uint16_t engine_port) const;
  oxel::mt5server::Scenario World() const;

  StageClock clock_;
  oxel::testing::TempDir dir_;
  std::string previous_executable_path_;
  std::unique_ptr<oxel::peers::EcnEnginePeer> engine_;
  oxel::bench::RunningGateway gateway_;
  uint64_t stream_id_ = 0;
};

oxel::mt5server::Scenario Gateway::World() const {
  oxel::mt5server::Scenario world;
  world.gateway.name = u"gw1";
  world.gateway.server = u"127.0.0.1:1";  // no configuration server: nothing listens there
  world.gateway.login = Wide(std::to_string(kSenderId));
  world.gateway.password = u"bench-token";
  world.gateway.groups = {u"demo\\*"};
  world.gateway.symbols = {kMt5Symbol};
  oxel::mt5server::SymbolSpec symbol;
  symbol.name = kMt5Symbol;
  symbol.path = u"Forex\\EURUSD";
  symbol.currency_base = u"EUR";
  symbol.currency_profit = u"USD";
  symbol.currency_margin = u"EUR";
  for (auto& day : symbol.sessions) day = {oxel::mt5server::SessionSpec{0, 1440}};
  world.symbols = {symbol};
  world.groups = {oxel::mt5server::EverySymbolGroup(kClientGroup, u"USD")};
  world.users = {{kClientLogin, kClientGroup, 0}};
  return world;
}

void Gateway::WriteConfiguration(uint16_t engine_port) const {
  std::ostringstream json;
  json << "{\n  \"SenderId\": " << kSenderId << ",\n  \"Token\": \"bench-token\",\n"
       << "  \"MatchingEngines\": [{\"TargetId\": 11, \"StreamId\": 2, \"Name\": \"LD4\", \"RemoteHost\": "
          "\"127.0.0.1\", \"RemotePort\": "
       << engine_port << ", \"Password\": \"" << kEnginePassword << "\", \"Priority\": 1, \"Symbols\": [\"+"
       << kSymbol << "\"]}],\n  \"Symbols\": [{\"Name\": \"" << kSymbol << "\", \"Parameters\": []}]\n}\n";
  std::filesystem::create_directories(dir_.path() / "gw1");
  std::ofstream(dir_.path() / "gw1" / "mt5_gateway.cfg") << json.str();
}

bool Gateway::Start(std::string& error) {
  previous_executable_path_ = oxel::platform::SetExecutablePathForTests((dir_.path() / "mt5_gateway").string());
  const std::shared_ptr<oxel::peers::PeerRsaKey> key = oxel::peers::PeerRsaKey::Generate();
  if (!key) return (error = "no engine key"), false;
  oxel::peers::EcnEnginePeerOptions options;
  options.transport.peer.server_key = key;
  options.transport.peer.login = std::to_string(kSenderId);
  options.transport.peer.password = kEnginePassword;
  options.transport.peer.number_of_hashes = 10;
  options.transport.keep_received_data = false;
  options.engine_id = kEngineId;
  options.default_answer = oxel::peers::OrderAnswer::kFill;
  options.symbols[kSymbol] = oxel::peers::EcnSymbolScript{5, kBid, kAsk, kBookQuantity};
  options.on_received = [this](uint32_t type) { clock_.OnEngineReceived(type); };
  engine_ = std::make_unique<oxel::peers::EcnEnginePeer>(std::move(options));
  if (!engine_->Server().IsListening()) return (error = "the engine peer does not listen"), false;
  WriteConfiguration(engine_->Port());

  if (!gateway_.Start(key->PublicKeyPem(), World(), *engine_, kDeadline, nullptr, error)) return false;
  using oxel::testing::PollUntil;
  const auto has_book = [] {
    const oxel::mt5server::Book book = Control().GetBook(kMt5Symbol);
    return !book.bids.empty() && !book.asks.empty();
  };
  if (!PollUntil(has_book, kDeadline)) return (error = "MT5 never had the book"), false;
  for (const oxel::peers::EcnReceived& message : engine_->Received(wire::kSubscription)) {
    const std::vector<uint8_t> record = message.Record();
    if (record.size() == wire::kSubscriptionSize && wire::GetText(record, 0, 16) == kSymbol) {
      stream_id_ = wire::GetU64(record, 16);
    }
  }
  oxel::metatrader::SetPathStageWatcher(&clock_);
  return true;
}

void Gateway::Stop() {
  oxel::metatrader::SetPathStageWatcher(nullptr);
  gateway_.Stop();
  engine_.reset();
  if (!previous_executable_path_.empty()) oxel::platform::SetExecutablePathForTests(previous_executable_path_);
}

void Gateway::SendMarketOrder(uint32_t id) {
  oxel::mt5server::DealerRequest request;
  request.request.id = id;
  request.request.action = mt5api::kActionMarket;
  request.request.type = mt5api::kOrderBuy;
  request.request.login = kClientLogin;
  request.request.group = kClientGroup;
  request.request.symbol = kMt5Symbol;
  request.request.order = 1000000 + id;
  request.request.volume_ext = kOneLot;
  // One position for every order keeps the trade-context store at one record.
  request.order = oxel::mt5server::OrderSpec{1000000 + id, 1, kOneLot};
  Control().SendDealerRequest(std::move(request));
}

bool Gateway::SendBidUpdate(int64_t price) {
  constexpr uint32_t kUpdate = 1;
  constexpr uint32_t kRealTime = 1;
  std::vector<uint8_t> message = wire::Message(wire::kMarketData, 1, wire::kMarketDataSize, kEngineId);
  const size_t at = wire::kHeaderSize;
  wire::PutText(message, at, kSymbol, 16);
  wire::PutU64(message, at + 16, kBookQuantity);
  wire::PutU64(message, at + 24, kBookQuantity);
  wire::PutU64(message, at + 40, kBookQuantity);
  wire::PutU64(message, at + 48, static_cast<uint64_t>(price));
  wire::PutU64(message, at + 64, kEngineId);
  wire::PutU64(message, at + 72, 1);  // the bid's one order: a new price replaces it
  wire::PutU64(message, at + 80, stream_id_);
  wire::PutU32(message, at + 88, 0);  // bid
  wire::PutU32(message, at + 96, 1);
  wire::PutU32(message, at + 100, kUpdate);
  wire::PutU32(message, at + 104, kRealTime);
  wire::PutU32(message, at + 108, 0);  // the batch is complete
  return engine_->SendRaw(message);
}

void Gateway::PrintJournal() const {
  for (const oxel::mt5server::JournalLine& line : Control().Journal()) {
    std::fprintf(stderr, "%s\n", oxel::mt5::Convert::FromUnicodeString(line.text).c_str());
  }
  for (const oxel::mt5server::ConfirmRecord& confirm : Control().Confirms()) {
    std::fprintf(stderr, "confirmation of %u: %u\n", confirm.id, confirm.retcode);
  }
}

// A started gateway for one benchmark; null (the benchmark skipped) when it could not start.
std::unique_ptr<Gateway> StartGateway(benchmark::State& state) {
  auto gateway = std::make_unique<Gateway>();
  std::string error;
  if (gateway->Start(error)) return gateway;
  state.SkipWithError(error.c_str());
  return nullptr;
}

void BM_BareLoopbackRoundTrip(benchmark::State& state) {
  oxel::bench::BareLoopbackRoundTrip(state, kRecordSize, kOrders, g_loopback);
}
BENCHMARK(BM_BareLoopbackRoundTrip)->Iterations(1)->UseRealTime();

// The figures of one order run, stage by stage.
struct OrderFigures {
  explicit OrderFigures(size_t n)
      : to_wire(n), report_to_execution(n), gateway_request(n), gateway_report(n), dealer(n), to_worker(n),
        worker(n), framing(n), send_call(n), wire_and_engine(n), io_thread(n), report_to_worker(n),
        report_worker(n) {}

  void Add(const StageClock& clock) {
    using S = PathStage;
    const int64_t wire_ns = clock.WireNs();
    to_wire.Add(wire_ns - clock.At(S::kRequestReceived).ns);
    report_to_execution.Add(clock.At(S::kExecutionToMt5).ns - wire_ns);
    gateway_request.Add(clock.Between(S::kRequestReceived, S::kOrderFramed));
    gateway_report.Add(clock.Between(S::kReportReceived, S::kExecutionToMt5));
    dealer.Add(clock.Between(S::kRequestReceived, S::kRequestQueued));
    to_worker.Add(clock.Between(S::kRequestQueued, S::kRequestRun));
    worker.Add(clock.Between(S::kRequestRun, S::kOrderToTransport));
    framing.Add(clock.Between(S::kOrderToTransport, S::kOrderFramed));
    const int64_t longest_request_stage = std::max({clock.Between(S::kRequestReceived, S::kRequestQueued),
                                                    clock.Between(S::kRequestQueued, S::kRequestRun),
                                                    clock.Between(S::kRequestRun, S::kOrderToTransport),
                                                    clock.Between(S::kOrderToTransport, S::kOrderFramed)});
    if (static_cast<double>(longest_request_stage) > kGoalGatewayRequestP99Ns) {
      ++requests_with_a_stage_over_the_p99_goal;
    }
    send_call.Add(clock.Between(S::kOrderFramed, S::kOrderSent));
    wire_and_engine.Add(clock.At(S::kReportReceived).ns - clock.At(S::kOrderSent).ns);
    io_thread.Add(clock.Between(S::kReportReceived, S::kReportQueued));
    report_to_worker.Add(clock.Between(S::kReportQueued, S::kReportRun));
    report_worker.Add(clock.Between(S::kReportRun, S::kExecutionToMt5));
    handoffs += clock.Handoffs({S::kRequestReceived, S::kRequestQueued, S::kRequestRun, S::kOrderToTransport,
                                S::kOrderSent}) +
                clock.Handoffs({S::kReportReceived, S::kReportQueued, S::kReportRun, S::kExecutionToMt5});
  }

  Samples to_wire, report_to_execution, gateway_request, gateway_report;
  Samples dealer, to_worker, worker, framing, send_call, wire_and_engine, io_thread, report_to_worker, report_worker;
  int64_t handoffs = 0;
  // Requests one of whose four stages (one to a few microseconds each at the median) alone took longer
  // than the p99 goal for all four: a thread of the path lost its CPU or slept.
  int64_t requests_with_a_stage_over_the_p99_goal = 0;
};

// What the gateway's threads allocated, or the locks they took, in the counted stretches of the
// attributing rounds.
struct AttributedFigures {
  using Between = oxel::bench::AttributedCounts (StageClock::*)(PathStage, PathStage) const;

  void Add(const StageClock& clock, Between between) {
    using S = PathStage;
    const auto add = [this](uint64_t& own, const oxel::bench::AttributedCounts& a) {
      own += a.program;
      logging += a.logging;
      equipment += a.equipment;
    };
    add(dealer, (clock.*between)(S::kRequestReceived, S::kRequestQueued));
    add(worker, (clock.*between)(S::kRequestRun, S::kRequestDone));
    add(io_thread, (clock.*between)(S::kReportReceived, S::kReportQueued));
    add(report_worker, (clock.*between)(S::kReportRun, S::kReportDone));
    ++orders;
  }
  double PerOrder(uint64_t count) const { return orders ? static_cast<double>(count) / orders : 0.0; }
  // The counters `<name>_dealer` ... `<name>_standin`, per order.
  void Report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_dealer"] = PerOrder(dealer);
    state.counters[name + "_worker"] = PerOrder(worker);
    state.counters[name + "_io_thread"] = PerOrder(io_thread);
    state.counters[name + "_report_worker"] = PerOrder(report_worker);
    state.counters[name + "_log_lines"] = PerOrder(logging);
    state.counters[name + "_standin"] = PerOrder(equipment);
  }

  uint64_t dealer = 0, worker = 0, io_thread = 0, report_worker = 0, logging = 0, equipment = 0;
  uint64_t orders = 0;
};

// One market order through the gateway until the worker is done with its report; false (with the
// journal printed) when it does not come back.
bool RunOrder(Gateway& gateway, uint32_t id, bool attribute, bool trace) {
  // The stand-in records every journal line, confirmation and execution; left to grow over the whole
  // run, its recordings would charge the gateway's threads page faults and copies of megabytes.
  if (id % kOrdersBetweenClearings == 0) Control().ClearRecordings();
  StageClock& clock = gateway.Clock();
  clock.Begin(PathStage::kReportRun, PathStage::kReportDone, attribute, trace);
  gateway.SendMarketOrder(id);
  if (clock.Await() && clock.WireNs() != 0 && clock.Seen(PathStage::kOrderFramed)) return true;
  gateway.PrintJournal();
  return false;
}

// Orders one at a time, in rounds that alternate with as many round trips of a bare loopback pair, so
// that both meet the same load; then a few slow rounds that charge each allocation of the gateway's
// threads to the gateway, its logging or the stand-in MT5 server.
void BM_OrderRoundTrip(benchmark::State& state) {
  const std::unique_ptr<Gateway> gateway = StartGateway(state);
  if (!gateway) return;
  oxel::bench::BareEchoPair bare;
  if (!bare.Ready()) {
    state.SkipWithError("no bare pair");
    return;
  }
  oxel::bench::SetTestEquipmentModule(reinterpret_cast<const void*>(&Control));
  // Set to an order's number, the stacks of that order's allocations on the gateway's threads.
  const char* trace = std::getenv("OXEL_BENCH_TRACE_ALLOCATIONS");
  const uint32_t traced = trace ? static_cast<uint32_t>(std::strtoul(trace, nullptr, 10)) : 0;
  OrderFigures figures(kOrders);
  AttributedFigures allocations;
  AttributedFigures locks;
  std::vector<int64_t> bare_samples;
  bare_samples.reserve(kOrders);
  oxel::bench::CpuGaps cpu_gaps;
  std::vector<int64_t> core_samples;
  core_samples.reserve(static_cast<size_t>(kRounds) * kCoreRoundTripsPerRound);
  std::vector<int64_t> cpu_speed_samples;
  cpu_speed_samples.reserve(static_cast<size_t>(kRounds) * kCpuSpeedSamplesPerRound);
  uint32_t id = 1;
  uint64_t process_allocations = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWarmUpOrders; ++i) {
      if (!RunOrder(*gateway, id++, false, false)) return state.SkipWithError("an order was not filled back to MT5");
    }
    // The timed rounds leave out the stand-in's recording of each confirmation and execution (a lock,
    // a formatted line and a wake-up of its waiters inside the gateway's call, about 0.2 us of the
    // worker's stretch): test equipment, not the platform's call, as in bench_capacity. The warm-up
    // and the attributing rounds record.
    Control().SetRecording(false);
    const uint64_t allocations_before = oxel::bench::Allocations();
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kOrders / kRounds; ++i) {
        if (!RunOrder(*gateway, id, false, id == traced)) {
          return state.SkipWithError("an order was not filled back to MT5");
        }
        ++id;
        figures.Add(gateway->Clock());
      }
      bare.RoundTrips(kOrders / kRounds, kRecordSize, bare_samples);
      cpu_gaps.Measure(kCpuGapsPerRoundNs);
      oxel::bench::CoreRoundTrip::Measure(kCoreRoundTripsPerRound, core_samples);
      oxel::bench::CpuSpeed::Measure(kCpuSpeedSamplesPerRound, cpu_speed_samples);
    }
    process_allocations = oxel::bench::Allocations() - allocations_before;
    Control().SetRecording(true);
    for (int i = 0; i < kAttributedOrders; ++i) {
      if (!RunOrder(*gateway, id++, true, false)) return state.SkipWithError("an order was not filled back to MT5");
      allocations.Add(gateway->Clock(), &StageClock::AttributedBetween);
      locks.Add(gateway->Clock(), &StageClock::AttributedLocksBetween);
    }
  }
  // The bare pair's round trips are counted with the orders': the process-wide figure leaves them out
  // only as far as the pair allocates nothing (it reuses its buffers).
  state.counters["allocs_per_order"] = static_cast<double>(process_allocations) / kOrders;
  allocations.Report(state, "allocs");
  const uint64_t own = allocations.dealer + allocations.worker + allocations.io_thread + allocations.report_worker;
  state.counters["goal_allocs"] = 0;
  state.counters["allocs_meet_goal"] = own == 0 ? 1 : 0;
  state.counters["handoffs_per_order"] = static_cast<double>(figures.handoffs) / kOrders;
  // Locks taken by the gateway's code on each thread, by its logging, and by the stand-in's code
  // inside the gateway's calls on those threads: each one a line that other threads may hold.
  locks.Report(state, "locks");

  const Percentiles bare_round_trip = Summarise(bare_samples);
  state.counters["bare_p50_ns"] = bare_round_trip.p50;
  state.counters["bare_p99_ns"] = bare_round_trip.p99;
  state.counters["cpu_gaps_over_10us_per_s"] = cpu_gaps.Over10usPerSecond();
  state.counters["cpu_gaps_over_25us_per_s"] = cpu_gaps.Over25usPerSecond();
  state.counters["cpu_gap_max_ns"] = static_cast<double>(cpu_gaps.LongestNs());
  const Percentiles core_round_trip = Summarise(core_samples);
  state.counters["core_round_trip_p50_ns"] = core_round_trip.p50;
  state.counters["core_round_trip_p99_ns"] = core_round_trip.p99;
  std::sort(cpu_speed_samples.begin(), cpu_speed_samples.end());
  state.counters["cpu_work_p50_ns"] = static_cast<double>(cpu_speed_samples[cpu_speed_samples.size() / 2]);
  state.counters["cpu_work_p90_ns"] = static_cast<double>(cpu_speed_samples[cpu_speed_samples.size() * 9 / 10]);
  const auto report_raw = [&](const std::string& name, Samples& samples) {
    const Percentiles p = samples.Summary();
    ReportPercentiles(state, name, p);
    state.counters[name + "_net_p50_ns"] = p.p50 - bare_round_trip.p50 / 2;
  };
  report_raw("request_to_wire", figures.to_wire);
  report_raw("report_to_execution", figures.report_to_execution);

  // The gateway's own time needs no loopback subtracted: dealer + hand-off + worker + framing, and
  // I/O thread + hand-off + worker on the report side.
  const Percentiles request = figures.gateway_request.Summary();
  const Percentiles report = figures.gateway_report.Summary();
  state.counters["gateway_request_p50_ns"] = request.p50;
  state.counters["gateway_request_p99_ns"] = request.p99;
  state.counters["gateway_report_p50_ns"] = report.p50;
  state.counters["gateway_report_p99_ns"] = report.p99;
  state.counters["goal_gateway_request_p50_ns"] = kGoalGatewayRequestP50Ns;
  state.counters["goal_gateway_request_p99_ns"] = kGoalGatewayRequestP99Ns;
  state.counters["goal_gateway_report_p50_ns"] = kGoalGatewayReportP50Ns;
  state.counters["gateway_meets_goal"] =
      request.p50 < kGoalGatewayRequestP50Ns && request.p99 < kGoalGatewayRequestP99Ns &&
              report.p50 < kGoalGatewayReportP50Ns
          ? 1
          : 0;

  state.counters["stage_dealer_p50_ns"] = figures.dealer.Summary().p50;
  state.counters["stage_to_worker_p50_ns"] = figures.to_worker.Summary().p50;
  state.counters["stage_worker_p50_ns"] = figures.worker.Summary().p50;
  state.counters["stage_framing_p50_ns"] = figures.framing.Summary().p50;
  // Where the request's tail comes from.
  state.counters["stage_dealer_p99_ns"] = figures.dealer.Summary().p99;
  state.counters["stage_to_worker_p99_ns"] = figures.to_worker.Summary().p99;
  state.counters["stage_worker_p99_ns"] = figures.worker.Summary().p99;
  state.counters["stage_framing_p99_ns"] = figures.framing.Summary().p99;
  // Above 10 a thousand, such requests alone put the p99 past the goal, whatever the other stages cost.
  state.counters["requests_with_a_stage_over_25us_per_1k"] =
      1000.0 * static_cast<double>(figures.requests_with_a_stage_over_the_p99_goal) / kOrders;
  state.counters["stage_send_call_p50_ns"] = figures.send_call.Summary().p50;
  state.counters["stage_wire_and_engine_p50_ns"] = figures.wire_and_engine.Summary().p50;
  state.counters["stage_io_thread_p50_ns"] = figures.io_thread.Summary().p50;
  state.counters["stage_report_to_worker_p50_ns"] = figures.report_to_worker.Summary().p50;
  state.counters["stage_report_worker_p50_ns"] = figures.report_worker.Summary().p50;
  state.SetLabel(
      "goals: gateway's own time request < 5 us p50, < 25 us p99; report < 4 us p50; 0 allocations per order");
}
BENCHMARK(BM_OrderRoundTrip)->Iterations(1)->UseRealTime();

void BM_MarketDataToBookDiff(benchmark::State& state) {
  const std::unique_ptr<Gateway> gateway = StartGateway(state);
  if (!gateway) return;
  StageClock& clock = gateway->Clock();
  constexpr size_t n = kMarketDataRounds;
  Samples to_diff(n), to_worker_run(n), engine_to_io(n), io_thread(n), to_worker(n), worker(n);
  int64_t allocations = 0;
  int64_t bid = kBid;
  for (auto _ : state) {
    bid = bid == kBid ? kBid - 1 : kBid;
    clock.Begin(PathStage::kMarketDataRun, PathStage::kBookDiffToMt5);
    const int64_t sent = MonotonicNanoseconds();
    if (!gateway->SendBidUpdate(bid) || !clock.Await()) {
      state.SkipWithError("an update did not reach MT5");
      break;
    }
    using S = PathStage;
    to_diff.Add(clock.At(S::kBookDiffToMt5).ns - sent);
    to_worker_run.Add(clock.At(S::kMarketDataRun).ns - sent);
    engine_to_io.Add(clock.At(S::kMarketDataReceived).ns - sent);
    io_thread.Add(clock.Between(S::kMarketDataReceived, S::kMarketDataQueued));
    to_worker.Add(clock.Between(S::kMarketDataQueued, S::kMarketDataRun));
    worker.Add(clock.Between(S::kMarketDataRun, S::kBookDiffToMt5));
    allocations += clock.AllocationsBetween(S::kMarketDataReceived, S::kMarketDataQueued) +
                   clock.AllocationsBetween(S::kMarketDataRun, S::kBookDiffToMt5);
  }
  const Percentiles p = to_diff.Summary();
  ReportPercentiles(state, "md_to_book_diff", p);
  state.counters["md_to_book_diff_net_p50_ns"] = p.p50 - g_loopback.p50 / 2;
  state.counters["goal_p50_ns"] = kGoalP50Ns;
  state.counters["md_to_book_diff_meets_goal"] = p.p50 - g_loopback.p50 / 2 < kGoalP50Ns ? 1 : 0;
  state.counters["stage_engine_to_io_thread_p50_ns"] = engine_to_io.Summary().p50;
  state.counters["stage_io_thread_p50_ns"] = io_thread.Summary().p50;
  state.counters["stage_to_worker_p50_ns"] = to_worker.Summary().p50;
  state.counters["stage_worker_to_book_diff_p50_ns"] = worker.Summary().p50;
  ReportPercentiles(state, "md_to_worker", to_worker_run.Summary());
  state.counters["allocs_on_path"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["loopback_p50_ns"] = g_loopback.p50;
  state.SetLabel("goal: market data to book diff < 20 us p50 net of the loopback");
}
BENCHMARK(BM_MarketDataToBookDiff)->Iterations(kMarketDataRounds)->UseRealTime();

}  // namespace
