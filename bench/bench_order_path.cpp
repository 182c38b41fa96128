// The order path of one worker's execution manager between the stand-in MT5 server and a real engine
// session talking to the engine peer over loopback (fills at once), next to a bare loopback TCP round
// trip in the same run:
//   BM_BareLoopbackRoundTrip  a 224-byte record sent and echoed back: p50_ns, p99_ns, p999_ns, max_ns
//   BM_OrderPath              per order: send_* (SendOrder until the add order is handed to the
//                             transport), to_wire_* (SendOrder until the peer has read the add order:
//                             one loopback crossing and the peer's reading inside), report_* (the
//                             execution report handed to the manager until the MT5 execution is sent
//                             to the stand-in), each as p50/p99/p999 in ns; allocs_per_order (the whole
//                             process, peer and stand-in recording included); loopback_p50_ns.
// The publish port's queue hand-offs (dealer thread to worker, I/O thread to worker) are not in these
// figures: bench_end_to_end times the whole path with them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "../tests/engines/engine_fakes.h"
#include "../tests/engines/peer_engines.h"
#include "allocation_counter.h"
#include "oxel/core/logger.h"
#include "oxel/core/time.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/engines/symbol_data.h"
#include "oxel/execution/api_data_transformer.h"
#include "oxel/execution/currency_converter.h"
#include "oxel/execution/mt_trade_context_collection.h"
#include "oxel/execution/pending_execution_manager.h"
#include "oxel/execution/placed_pending_order_collection.h"
#include "oxel/gateway_config/book_manager.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_server/control.h"
#include "percentiles.h"

namespace {

using namespace std::chrono_literals;
using oxel::bench::Percentiles;
using oxel::bench::Summarise;
using oxel::core::MonotonicNanoseconds;
namespace mt5 = oxel::mt5;
namespace metatrader = oxel::metatrader;
namespace ecn = oxel::ecn;

constexpr int kOrders = 100000;
constexpr size_t kRecordSize = 224;
Percentiles g_loopback;

void ReportAs(benchmark::State& state, const char* prefix, std::vector<int64_t>& samples) {
  const Percentiles p = Summarise(samples);
  const std::string name(prefix);
  state.counters[name + "p50_ns"] = p.p50;
  state.counters[name + "p99_ns"] = p.p99;
  state.counters[name + "p999_ns"] = p.p999;
}

void BM_BareLoopbackRoundTrip(benchmark::State& state) {
  oxel::bench::BareLoopbackRoundTrip(state, kRecordSize, kOrders, g_loopback);
}
BENCHMARK(BM_BareLoopbackRoundTrip)->Iterations(1)->UseRealTime();

void BM_OrderPath(benchmark::State& state) {
  oxel::log::SetLoggerManager(nullptr);
  // The stores and the configuration live in a folder of their own, removed at the end.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_order_path." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = [&](const char* name) { return (dir / name).string(); };
  oxel::mt5server::Control().Reset();
  oxel::mt5api::IMTGatewayAPI* api = nullptr;
  oxel::mt5api::MTGatewayInfo info{};
  info.version = 322;
  MTGatewayCreate(&info, &api);

  oxel::engines_testing::PeerEngines engines;
  oxel::engines_testing::RecordingPublishPort port;
  oxel::peers::EcnEnginePeerOptions options;
  options.default_answer = oxel::peers::OrderAnswer::kFill;
  auto peer_engine = engines.Start(1, 11, port, std::move(options));
  if (!peer_engine.engine || !port.WaitForCount("OnMatchingEngineConnected", 1, 20s)) {
    state.SkipWithError("no engine session");
    return;
  }
  auto& engine = *peer_engine.engine;

  oxel::mt5server::SymbolSpec symbol_spec;
  symbol_spec.name = u"EURUSD";
  symbol_spec.path = u"Forex\\EURUSD";
  auto* made_symbol = oxel::mt5server::Control().NewSymbol(symbol_spec);
  auto symbol = std::make_shared<mt5::Mt5Symbol>(made_symbol, api);
  made_symbol->Release();
  symbol->SetEcnSymbol("EURUSD");
  oxel::mt5server::GroupSpec group_spec;
  group_spec.name = u"real";
  group_spec.currency = u"USD";
  auto* made_group = oxel::mt5server::Control().NewGroup(group_spec);
  auto group = std::make_shared<mt5::Mt5Group>(made_group, api);
  made_group->Release();
  auto symbols = std::make_shared<mt5::Mt5SymbolCollection>();
  auto groups = std::make_shared<mt5::Mt5GroupCollection>();
  symbols->AddOrUpdate(symbol);
  groups->AddOrUpdate(group);

  const std::string config_path = file("gateway.cfg");
  std::ofstream(config_path) << "{}";
  auto configuration = std::make_shared<metatrader::Configuration>(
      config_path, std::make_shared<oxel::memory::SynchronizedMemoryResource>(),
      metatrader::ConfigurationSettings{"key phrase", "host.test", "phrase"});
  auto gateway_api = std::make_shared<mt5::Mt5GatewayApi>(api);
  auto contexts = metatrader::CreateMtTradeContextCollection(file("gateway.pos"), nullptr);
  mt5::PendingExecutionManager manager(
      mt5::CreateMt5Confirm(api), mt5::CreateMt5Execution(api, 1001, false),
      metatrader::CreatePlacedPendingOrderCollection(file("gateway.dat")),
      mt5::ApiDataTransformerCollection::CreateInternal(*configuration, gateway_api), configuration, symbols,
      mt5::CreateCurrencyConverter(), contexts);
  auto stream = metatrader::PriceStream::CreateInternal(ecn::Symbol("EURUSD"), 1, 5);
  stream->Init(5);
  auto parameters = metatrader::OrderParameterCollection::CreateDefault();
  metatrader::BookManager book_manager({}, configuration);
  mt5::SymbolDataMap symbol_data;
  symbol_data.try_emplace(ecn::Symbol("EURUSD"), oxel::core::NowTicks());
  symbol_data.at(ecn::Symbol("EURUSD")).AddMatchingEngine(peer_engine.engine, stream, parameters, oxel::core::NowTicks());

  std::vector<int64_t> send_samples, wire_samples, report_samples;
  send_samples.reserve(kOrders);
  wire_samples.reserve(kOrders);
  report_samples.reserve(kOrders);
  mt5::Mt5Order order;
  order.order_type = mt5::Mt5OrderType::kBuy;
  order.fill_type = 1;
  order.mt5_volume_ext = 100'000'000;
  order.mt5_order_volume_ext = 100'000'000;
  order.mt5_symbol = symbol.get();
  order.mt5_group = group.get();
  order.mt5_login = 1001;
  size_t sent = 0;
  size_t reports = 0;  // since the port's records were last cleared
  const uint64_t allocations_before = oxel::bench::Allocations();
  for (auto _ : state) {
    order.mt5_order_id = 1000 + sent;
    // A position id keeps the trade-context store at one record.
    order.mt5_position_id = 1;
    const int64_t start = MonotonicNanoseconds();
    manager.SendOrder(order, ecn::Price(), engine, *stream, *parameters, book_manager,
                      static_cast<uint32_t>(ecn::ExpirationType::kGoodForMilliseconds), 4000, ecn::Price());
    const int64_t handed_on = MonotonicNanoseconds();
    ++sent;
    peer_engine.peer->WaitForReceived(oxel::peers::ecn_wire::kAddOrder, sent, 20s);
    const int64_t on_wire = MonotonicNanoseconds();
    ++reports;
    while (port.Reports().size() < reports) port.WaitForCount("OnExecutionReport", reports + 1, 1ms);
    const ecn::ExecutionReportMessage report = port.Reports()[reports - 1];
    const int64_t report_start = MonotonicNanoseconds();
    manager.OnExecutionReport(report, symbol_data, engine, *groups, *symbols);
    const int64_t report_end = MonotonicNanoseconds();
    send_samples.push_back(handed_on - start);
    wire_samples.push_back(on_wire - start);
    report_samples.push_back(report_end - report_start);
    // The port keeps every report it saw: keep its records short.
    if (reports == 1000) {
      port.Clear();
      reports = 0;
    }
  }
  state.counters["allocs_per_order"] =
      static_cast<double>(oxel::bench::Allocations() - allocations_before) / static_cast<double>(state.iterations());
  ReportAs(state, "send_", send_samples);
  ReportAs(state, "to_wire_", wire_samples);
  ReportAs(state, "report_", report_samples);
  state.counters["loopback_p50_ns"] = g_loopback.p50;
  engine.Stop();
  api->Release();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OrderPath)->Iterations(kOrders)->UseRealTime();

}  // namespace
