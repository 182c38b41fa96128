// The whole gateway in one process, as the program runs it, between the stand-in MT5 server and the
// engine peer on loopback, with the bare loopback round trip measured in the same run:
//
//   BM_BareLoopbackRoundTrip  a 224-byte record (an add order's size) sent and echoed back: p50_ns,
//                             p99_ns, p999_ns, max_ns.
//   BM_OrderRoundTrip         one market order at a time from a dealer thread of the stand-in; the
//                             engine fills it at once. Per order:
//                               request_to_wire_*     the dealer request entering the gateway until the
//                                                     engine has read the add order
//                               report_to_execution_* the engine's reading of the order (it answers at
//                                                     once with the fill) until the MT5 execution is
//                                                     handed to MT5: the engine's answer, one loopback
//                                                     crossing and the gateway
//                             as p50/p99/p999 in ns, each also net of one loopback crossing (half the
//                             bare round trip's p50: `*_net_*`); the breakdown, as p50 in ns, of where
//                             the time goes (`stage_*`: dealer thread, hand-off to the worker, worker,
//                             transport send, wire and engine, I/O thread, hand-off, worker);
//                             handoffs_per_order (changes of thread on the gateway's side, the network
//                             crossing not counted); allocations per order on the gateway's threads
//                             between the stages (`allocs_*`) and in the whole process, engine peer
//                             and stand-in recordings included (allocs_per_order).
//   BM_MarketDataToBookDiff   one real-time price update from the engine at a time until MT5 has the
//                             book diff: md_to_book_diff_* (from the engine's send), md_to_worker_*
//                             (until the worker applies the update), the breakdown (`stage_*`), and
//                             allocs_on_path. A symbol's book goes to MT5 on the worker's timer step
//                             (every 100 ms, at most once a step), so the last stage
//                             (stage_worker_to_book_diff) is mostly the wait for the next step.
//
// The goals print beside the figures (goal_*): request to wire and report to execution under 20 us p50
// and 100 us p99 net of the loopback; market data to book diff under 20 us p50.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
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
#include "oxel/core/time.h"
#include "oxel/engines/path_stages.h"
#include "oxel/gateway_app/mt5_gateway_app.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_server/control.h"
#include "oxel/peers/ecn_engine_peer.h"
#include "oxel/platform/process.h"
#include "oxel/support/poll.h"
#include "oxel/support/temp_dir.h"
#include "percentiles.h"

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
constexpr int kMarketDataRounds = 100;
constexpr uint32_t kOrdersBetweenClearings = 256;
constexpr size_t kRecordSize = wire::kAddOrderSize;
constexpr double kGoalP50Ns = 20000;
constexpr double kGoalP99Ns = 100000;
constexpr auto kDeadline = 20s;

constexpr char kSymbol[] = "EURUSD";
constexpr char16_t kMt5Symbol[] = u"EURUSD";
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
// reading of the first add order, and a wake-up of the benchmark's thread at the awaited stage.
class StageClock final : public oxel::metatrader::IPathStageWatcher {
 public:
  struct Mark {
    int64_t ns = 0;
    uint32_t thread = 0;
    uint64_t allocations = 0;  // of the marking thread, so far
  };

  // Starts a round that ends at the first mark of `awaited` after one of `after` (the same stage is
  // also marked on other roads: an order's acknowledgement to MT5 before its fill, for instance).
  void Begin(PathStage after, PathStage awaited) {
    for (auto& seen : seen_) seen.store(false, std::memory_order_relaxed);
    wire_ns_.store(0, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    after_ = after;
    awaited_ = awaited;
    done_ = false;
  }

  void OnPathStage(PathStage stage) override {
    if (stage == awaited_ && !Seen(after_)) return;
    if (seen_[Index(stage)].exchange(true, std::memory_order_acq_rel)) return;
    marks_[Index(stage)] = Mark{MonotonicNanoseconds(), ThreadNumber(), oxel::bench::ThreadAllocations()};
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      wake = stage == awaited_;
      done_ = done_ || wake;
    }
    if (wake) reached_.notify_one();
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

  bool Seen(PathStage stage) const { return seen_[Index(stage)].load(std::memory_order_acquire); }
  const Mark& At(PathStage stage) const { return marks_[Index(stage)]; }
  int64_t Between(PathStage from, PathStage to) const { return At(to).ns - At(from).ns; }
  // Allocations of one thread between two of its stages.
  int64_t AllocationsBetween(PathStage from, PathStage to) const {
    if (At(from).thread != At(to).thread) return 0;
    return static_cast<int64_t>(At(to).allocations - At(from).allocations);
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
  std::array<std::atomic<bool>, oxel::metatrader::kPathStageCount> seen_{};
  std::array<Mark, oxel::metatrader::kPathStageCount> marks_{};
  std::atomic<int64_t> wire_ns_{0};
  std::mutex mutex_;
  std::condition_variable reached_;
  PathStage after_ = PathStage::kReportRun;
  PathStage awaited_ = PathStage::kExecutionToMt5;
  bool done_ = false;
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

// Also the figure net of one loopback crossing, and whether it meets the goals.
void ReportAgainstGoals(benchmark::State& state, const std::string& name, const Percentiles& p, bool with_p99_goal) {
  ReportPercentiles(state, name, p);
  const double crossing = g_loopback.p50 / 2;
  state.counters[name + "_net_p50_ns"] = p.p50 - crossing;
  state.counters[name + "_net_p99_ns"] = p.p99 - crossing;
  state.counters["goal_p50_ns"] = kGoalP50Ns;
  if (with_p99_goal) state.counters["goal_p99_ns"] = kGoalP99Ns;
  const bool met = p.p50 - crossing < kGoalP50Ns && (!with_p99_goal || p.p99 - crossing < kGoalP99Ns);
  state.counters[name + "_meets_goal"] = met ? 1 : 0;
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
  std::unique_ptr<oxel::mt5::Mt5GatewayApp> app_;
  std::vector<std::u16string> args_;
  std::vector<char16_t*> argv_;
  std::thread thread_;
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

  oxel::mt5::Mt5GatewayApp::Options app_options;
  oxel::mt5::Mt5GatewayAppSettings settings;
  settings.configuration = {"bench key phrase", "127.0.0.1", "bench slack pass phrase"};
  settings.engine_server_key = key->PublicKeyPem();
  app_options.settings = std::move(settings);
  Control().Reset();
  Control().SetScenario(World());
  app_ = std::make_unique<oxel::mt5::Mt5GatewayApp>(std::move(app_options));
  args_ = {u"mt5_gateway"};
  for (std::u16string& arg : args_) argv_.push_back(arg.data());
  argv_.push_back(nullptr);
  thread_ = std::thread([this] { app_->Run(static_cast<int>(args_.size()), argv_.data()); });

  using oxel::testing::PollUntil;
  if (!PollUntil([] { return Control().CallCount("Start") > 0; }, kDeadline)) {
    return (error = "the API object never started"), false;
  }
  Control().DeliverConfig();
  Control().DeliverStart();
  Control().WaitIdle();
  if (!PollUntil([] { return Control().DealerStartFlags().has_value(); }, kDeadline)) {
    return (error = "dealing never started"), false;
  }
  if (!PollUntil([this] { return engine_->LoggedOnConnection() != 0; }, kDeadline)) {
    return (error = "the engine was never logged on"), false;
  }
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
  if (thread_.joinable()) {
    app_->DoOnGatewayShutdown();
    thread_.join();
  }
  app_.reset();
  Control().Reset();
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

void BM_OrderRoundTrip(benchmark::State& state) {
  const std::unique_ptr<Gateway> gateway = StartGateway(state);
  if (!gateway) return;
  StageClock& clock = gateway->Clock();
  constexpr size_t n = kOrders;
  Samples to_wire(n), report_to_execution(n);
  Samples dealer(n), to_worker(n), worker(n), transport_send(n), wire_and_engine(n), io_thread(n),
      report_to_worker(n), report_worker(n);
  int64_t handoffs = 0, allocs_dealer = 0, allocs_worker = 0, allocs_transport = 0, allocs_io = 0,
          allocs_report_worker = 0;
  uint32_t id = 1;
  const uint64_t allocations_before = oxel::bench::Allocations();
  for (auto _ : state) {
    // The stand-in records every journal line, confirmation and execution; left to grow over the whole
    // run, its recordings would charge the gateway's threads page faults and copies of megabytes.
    if (id % kOrdersBetweenClearings == 0) Control().ClearRecordings();
    clock.Begin(PathStage::kReportRun, PathStage::kExecutionToMt5);
    gateway->SendMarketOrder(id++);
    if (!clock.Await() || clock.WireNs() == 0) {
      gateway->PrintJournal();
      state.SkipWithError("an order was not filled back to MT5");
      return;
    }
    using S = PathStage;
    const int64_t wire_ns = clock.WireNs();
    to_wire.Add(wire_ns - clock.At(S::kRequestReceived).ns);
    report_to_execution.Add(clock.At(S::kExecutionToMt5).ns - wire_ns);
    dealer.Add(clock.Between(S::kRequestReceived, S::kRequestQueued));
    to_worker.Add(clock.Between(S::kRequestQueued, S::kRequestRun));
    worker.Add(clock.Between(S::kRequestRun, S::kOrderToTransport));
    transport_send.Add(clock.Between(S::kOrderToTransport, S::kOrderSent));
    wire_and_engine.Add(clock.At(S::kReportReceived).ns - clock.At(S::kOrderSent).ns);
    io_thread.Add(clock.Between(S::kReportReceived, S::kReportQueued));
    report_to_worker.Add(clock.Between(S::kReportQueued, S::kReportRun));
    report_worker.Add(clock.Between(S::kReportRun, S::kExecutionToMt5));
    handoffs += clock.Handoffs({S::kRequestReceived, S::kRequestQueued, S::kRequestRun, S::kOrderToTransport,
                                S::kOrderSent}) +
                clock.Handoffs({S::kReportReceived, S::kReportQueued, S::kReportRun, S::kExecutionToMt5});
    allocs_dealer += clock.AllocationsBetween(S::kRequestReceived, S::kRequestQueued);
    allocs_worker += clock.AllocationsBetween(S::kRequestRun, S::kOrderToTransport);
    allocs_transport += clock.AllocationsBetween(S::kOrderToTransport, S::kOrderSent);
    allocs_io += clock.AllocationsBetween(S::kReportReceived, S::kReportQueued);
    allocs_report_worker += clock.AllocationsBetween(S::kReportRun, S::kExecutionToMt5);
  }
  const double orders = static_cast<double>(state.iterations());
  state.counters["allocs_per_order"] =
      static_cast<double>(oxel::bench::Allocations() - allocations_before) / orders;
  state.counters["allocs_dealer"] = static_cast<double>(allocs_dealer) / orders;
  state.counters["allocs_worker"] = static_cast<double>(allocs_worker) / orders;
  state.counters["allocs_transport_send"] = static_cast<double>(allocs_transport) / orders;
  state.counters["allocs_io_thread"] = static_cast<double>(allocs_io) / orders;
  state.counters["allocs_report_worker"] = static_cast<double>(allocs_report_worker) / orders;
  state.counters["handoffs_per_order"] = static_cast<double>(handoffs) / orders;
  ReportAgainstGoals(state, "request_to_wire", to_wire.Summary(), true);
  ReportAgainstGoals(state, "report_to_execution", report_to_execution.Summary(), true);
  state.counters["stage_dealer_p50_ns"] = dealer.Summary().p50;
  state.counters["stage_to_worker_p50_ns"] = to_worker.Summary().p50;
  state.counters["stage_worker_p50_ns"] = worker.Summary().p50;
  state.counters["stage_transport_send_p50_ns"] = transport_send.Summary().p50;
  state.counters["stage_wire_and_engine_p50_ns"] = wire_and_engine.Summary().p50;
  state.counters["stage_io_thread_p50_ns"] = io_thread.Summary().p50;
  state.counters["stage_report_to_worker_p50_ns"] = report_to_worker.Summary().p50;
  state.counters["stage_report_worker_p50_ns"] = report_worker.Summary().p50;
  state.counters["loopback_p50_ns"] = g_loopback.p50;
  state.SetLabel("goals: request to wire and report to execution < 20 us p50, < 100 us p99 net of the loopback");
}
BENCHMARK(BM_OrderRoundTrip)->Iterations(kOrders)->UseRealTime();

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
