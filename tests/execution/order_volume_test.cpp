// How engine quantities become MT5 volumes: fills allocated to the MT5 volume step with the cut carried
// from report to report, the client's share of a report that fills part of the A-book, and the A-book
// share of an order. The manager runs between the stand-in MT5 server and an engine session over a
// link without a network; each report is written here, as any engine could send it.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../engines/engine_fakes.h"
#include "execution_test_support.h"
#include "oxel/core/time.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/engines/symbol_data.h"
#include "oxel/execution/api_data_transformer.h"
#include "oxel/execution/currency_converter.h"
#include "oxel/execution/mt_trade_context_collection.h"
#include "oxel/execution/order_quantities.h"
#include "oxel/execution/pending_execution_manager.h"
#include "oxel/execution/placed_pending_order_collection.h"
#include "oxel/gateway_config/book_manager.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"
#include "oxel/transport/client_socket_options.h"

namespace oxel::mt5 {
namespace {

using mt5server::Control;
using oxel::testing::ScopedLogCapture;

using test_support::kLogin;
using test_support::kLot;
using test_support::kStart;
using test_support::kUnit;

constexpr uint64_t kCentiLot = kLot / 100;               // 0.01 lot
constexpr uint64_t kQuantityPerCentiLot = 1000 * kUnit;  // contract size 100,000
constexpr uint32_t kFillAction = 2;

// The engine's answer to one order: a quantity (and its A-book part) and whether it ends the order.
struct Report {
  uint64_t quantity;
  bool last;
  uint64_t abook_quantity = 0;
};

// One worker's order execution over a logged-on engine session, for a symbol whose MT5 volume step
// is `volume_step_ext` (the group sets none).
class Trading {
 public:
  explicit Trading(uint64_t volume_step_ext) {
    mt5server::SymbolSpec spec = test_support::StandInApi::DefaultSymbol();
    spec.volume_step_ext = volume_step_ext;
    symbol_ = api_.Symbol(spec);
    group_ = api_.Group(u"real-pro");
    symbols_->AddOrUpdate(symbol_);
    groups_->AddOrUpdate(group_);

    engine_ = metatrader::CreateMatchingEngine(factory_, sockets::ClientSocketOptions(1, "engine.test", 7001, 3), 1,
                                               11, 1001, 1, engines_testing::OpenGate(port_));
    link_ = factory_->Last();
    link_->SetConnected(true);
    engine_->OnConnected();
    EXPECT_TRUE(engine_->IsLoggedOn());

    manager_ = std::make_unique<PendingExecutionManager>(
        CreateMt5Confirm(api_.Api()), CreateMt5Execution(api_.Api(), 1001, false),
        metatrader::CreatePlacedPendingOrderCollection(dir_.File("gateway.dat")),
        ApiDataTransformerCollection::CreateInternal(*configuration_, std::make_shared<Mt5GatewayApi>(api_.Api())),
        configuration_.Get(), symbols_, CreateCurrencyConverter(),
        metatrader::CreateMtTradeContextCollection(dir_.File("gateway.pos"), nullptr), [] { return kStart; });
    stream_ = metatrader::PriceStream::CreateInternal(ecn::Symbol("EURUSD"), 1, 5);
    EXPECT_TRUE(stream_->Init(5));
    symbol_data_.try_emplace(ecn::Symbol("EURUSD"), kStart);
    symbol_data_.at(ecn::Symbol("EURUSD")).AddMatchingEngine(engine_, stream_, parameters_, kStart);
  }

  // Sends a buy market order of `volume_ext` and gives the trade request id it went out under.
  uint64_t SendBuy(uint64_t volume_ext, std::optional<uint64_t> requested_abook_volume_ext = std::nullopt) {
    Mt5Order order =
        test_support::MakeOrder(++next_order_, Mt5OrderType::kBuy, volume_ext, symbol_.get(), group_.get(), kLogin);
    order.requested_abook_volume_ext = requested_abook_volume_ext;
    link_->ClearSent();
    manager_->SendOrder(order, ecn::Price(), *engine_, *stream_, *parameters_, book_manager_,
                        static_cast<uint32_t>(ecn::ExpirationType::kGoodForMilliseconds), 4000, ecn::Price());
    const std::vector<engines_testing::Bytes> sent = link_->Sent();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return 0;
    uint64_t originator_order_id = 0;
    std::memcpy(&originator_order_id, sent[0].data() + sizeof(ecn::EcnMessageHeader), sizeof(originator_order_id));
    return originator_order_id;
  }

  void Deliver(uint64_t originator_order_id, const Report& report) {
    ecn::ExecutionReportMessage message{};
    message.symbol = ecn::Symbol("EURUSD");
    message.originator_order_id = originator_order_id;
    message.client_id = kLogin;
    message.order_id = 77;
    message.total_quantity = report.quantity;
    message.abook_quantity = report.abook_quantity;
    message.limit_price = 110002;
    message.execution_id = ++next_execution_;
    message.expiration_type = ecn::ExpirationType::kGoodForMilliseconds;
    message.side = ecn::OrderSide::kBuy;
    message.result = report.last ? ecn::ExecutionResult::kFilled : ecn::ExecutionResult::kPartiallyFilled;
    message.order_type = ecn::OrderType::kMarket;
    manager_->OnExecutionReport(message, symbol_data_, *engine_, *groups_, *symbols_);
  }

  // The fills MT5 received: {deal volume, remaining volume}.
  static std::vector<std::pair<uint64_t, uint64_t>> Deals() {
    std::vector<std::pair<uint64_t, uint64_t>> deals;
    for (const auto& execution : Control().Executions()) {
      if (execution.action == kFillAction) deals.emplace_back(execution.deal_volume_ext, execution.deal_volume_remaind_ext);
    }
    return deals;
  }
  size_t PendingExecutions() const { return manager_->GetPendingExecutionCount(); }

  // The total quantity (API data 4) each fill carried.
  static std::vector<uint64_t> FilledQuantities() {
    std::vector<uint64_t> quantities;
    for (const auto& execution : Control().Executions()) {
      if (execution.action != kFillAction) continue;
      for (const auto& value : execution.api_data) {
        if (value.id == ApiData::kTotalQuantity) quantities.push_back(std::get<uint64_t>(value.value));
      }
    }
    return quantities;
  }

 private:
  oxel::testing::TempDir dir_;
  test_support::StandInApi api_;
  test_support::TestConfiguration configuration_;
  std::shared_ptr<engines_testing::FakeTransportClientFactory> factory_ =
      std::make_shared<engines_testing::FakeTransportClientFactory>();
  engines_testing::RecordingPublishPort port_;
  std::shared_ptr<metatrader::IMatchingEngine> engine_;
  std::shared_ptr<engines_testing::FakeTransportClient> link_;
  std::shared_ptr<IMt5Symbol> symbol_;
  std::shared_ptr<IMt5Group> group_;
  std::shared_ptr<Mt5SymbolCollection> symbols_ = std::make_shared<Mt5SymbolCollection>();
  std::shared_ptr<Mt5GroupCollection> groups_ = std::make_shared<Mt5GroupCollection>();
  std::unique_ptr<PendingExecutionManager> manager_;
  std::shared_ptr<metatrader::PriceStream> stream_;
  std::shared_ptr<metatrader::IOrderParameterCollection> parameters_ =
      metatrader::OrderParameterCollection::CreateDefault();
  metatrader::BookManager book_manager_{{}, nullptr};
  SymbolDataMap symbol_data_;
  uint64_t next_order_ = 500;
  uint64_t next_execution_ = 0;
};

// Each fill is cut down to a whole MT5 volume step; what is cut is carried, and once the carry makes a
// whole step that step is dealt. What never makes a step is left with a warning when the order ends.
TEST(OrderVolume, FillsAreDealtInWholeVolumeStepsAndTheCutIsCarried) {
  struct Case {
    const char* name;
    uint64_t step_centilots;
    uint64_t order_centilots;
    std::vector<Report> reports;  // quantities in centilots
    std::vector<std::pair<uint64_t, uint64_t>> deals;  // {deal, remaining} in centilots
    size_t rounded_lines;
    const char* unhedged;  // the end-of-order warning's quantity; null: none
  };
  const Case cases[] = {
      {"on the step", 1, 10, {{4, false}, {6, true}}, {{4, 6}, {6, 0}}, 0, nullptr},
      {"0.07 then 0.03 on a 0.05 step", 5, 10, {{7, false}, {3, true}}, {{5, 5}, {5, 0}}, 2, nullptr},
      {"the carry makes a step at the third fill", 3, 9, {{4, false}, {4, false}, {1, true}},
       {{3, 6}, {3, 3}, {3, 0}}, 3, nullptr},
      {"a carry beyond the step keeps its rest", 5, 10, {{4, false}, {4, false}, {2, true}},
       {{0, 10}, {5, 5}, {5, 0}}, 3, nullptr},
      {"a remainder that never makes a step", 5, 7, {{7, true}}, {{5, 2}}, 1, "2000.00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trading trading(c.step_centilots * kCentiLot);
    ScopedLogCapture log;
    const uint64_t id = trading.SendBuy(c.order_centilots * kCentiLot);
    for (const Report& report : c.reports) trading.Deliver(id, {report.quantity * kQuantityPerCentiLot, report.last});
    std::vector<std::pair<uint64_t, uint64_t>> expected;
    for (const auto& [deal, remaining] : c.deals) expected.emplace_back(deal * kCentiLot, remaining * kCentiLot);
    EXPECT_EQ(Trading::Deals(), expected);
    EXPECT_EQ(log->Count("filled quantity was rounded by"), c.rounded_lines);
    EXPECT_EQ(log->Contains("remaining unalocated filled qty"), c.unhedged != nullptr);
    if (c.unhedged) {
      EXPECT_TRUE(log->Contains(std::string("remaining unalocated filled qty: ") + c.unhedged));
    }
    EXPECT_EQ(trading.PendingExecutions(), 0u) << "the last report ends the order";
  }
}

// A report that fills part of the A-book is the client's share of the whole order: its A-book part a,
// and of the rest B the part a / A-book, rounded half away from zero (the order here: 0.10 lot, of which
// 0.04 lot A-book, so B is 0.06 lot).
TEST(OrderVolume, AReportOfPartOfTheABookIsAttributedItsShareOfTheRest) {
  struct Case {
    uint64_t abook_part;
    uint64_t attributed;
  };
  const Case cases[] = {
      {2 * kQuantityPerCentiLot, 5 * kQuantityPerCentiLot},  // 2 + 6 x 2 / 4
      {1 * kQuantityPerCentiLot, 25 * kQuantityPerCentiLot / 10},
      {3, 8},  // 3 + 4.5: the half goes up
      {1, 3},  // 1 + 1.5
      {5, 13},  // 5 + 7.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abook_part);
    Trading trading(kCentiLot / 1000);
    const uint64_t id = trading.SendBuy(10 * kCentiLot, 4 * kCentiLot);
    trading.Deliver(id, {c.abook_part, false, c.abook_part});
    EXPECT_EQ(Trading::FilledQuantities(), std::vector<uint64_t>{c.attributed});
  }
}

// The A-book share of an order is the exact share, cut toward zero, before the A-book increment rounds
// it down: a share that is whole must not lose a unit, nor an increment, to the arithmetic.
TEST(OrderVolume, TheABookShareIsTheExactShareCutTowardZero) {
  struct Case {
    const char* name;
    uint64_t total;
    int32_t hedging_multiplier;
    uint64_t increment;  // the A-book volume increment (1000: one unit at contract size 100,000)
    uint64_t abook;
  };
  const Case cases[] = {
      {"29% of 100", 100, 29, 0, 29},
      {"29% of one unit", kUnit, 29, 0, 29'000'000},
      {"29% of 0.01 lot in whole units", kQuantityPerCentiLot, 29, 1000, 290 * kUnit},
      {"57% of 0.07 lot in whole units", 7 * kQuantityPerCentiLot, 57, 1000, 3990 * kUnit},
      {"half of 7 is cut, not rounded", 7, 50, 0, 3},
      {"a third of a share is cut", 100'000'001, 33, 0, 33'000'000},
      {"99% of the largest quantity", UINT64_MAX, 99, 0, 18'262'276'632'972'456'098u},
  };
  const auto parameters = metatrader::OrderParameterCollection::CreateDefault();
  for (const Case& c : cases) {
    parameters->SetABookVolumeIncrement(c.increment);
    EXPECT_EQ(CalculateABookQuantity(c.total, c.hedging_multiplier, *parameters, 100000.0, "EURUSD", 0, false, false, 0),
              c.abook)
        << c.name;
  }
  // The share of a recorded A-book (29 of a 100-unit position) is cut the same way.
  parameters->SetABookVolumeIncrement(1000);
  parameters->SetUseStoredAbookVolume(true);
  EXPECT_EQ(CalculateABookQuantity(kQuantityPerCentiLot, 50, *parameters, 100000.0, "EURUSD", 100 * kUnit, true, false,
                                   29 * kUnit),
            290 * kUnit);
}

}  // namespace
}  // namespace oxel::mt5
