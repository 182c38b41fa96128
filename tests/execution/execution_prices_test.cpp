// Prices between MT5 and an engine whose stream has other decimal places than MT5's digits: what the
// engine receives is the price MT5 asked for, and what MT5 is told of a report (the confirmation's
// price, the deal price, the gateway price, a dealer's override) is the engine's price read at the
// stream's places.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "../engines/fake_engine.h"
#include "execution_test_support.h"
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
#include "oxel/publish_port/mt5_request_checks.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::mt5 {
namespace {

using mt5server::Control;

using test_support::kLogin;
using test_support::kLot;
using test_support::kStart;

constexpr uint32_t kRequestId = 9;

// "1.234567" cut to `places` decimal places: every digit is non-zero, so the price needs all of them.
double PriceWithPlaces(uint64_t places) { return std::stod(std::string("1.234567").substr(0, 2 + places)); }

// One worker's order execution over a logged-on engine whose EURUSD stream quotes at `ecn_places`
// while MT5's EURUSD has `mt5_digits`.
class Worker {
 public:
  Worker(uint32_t mt5_digits, uint64_t ecn_places) {
    mt5server::SymbolSpec spec = test_support::StandInApi::DefaultSymbol();
    spec.digits = mt5_digits;
    spec.point = std::pow(10.0, -static_cast<double>(mt5_digits));
    symbol_ = api_.Symbol(spec);
    group_ = api_.Group(u"real");
    symbols_->AddOrUpdate(symbol_);
    groups_->AddOrUpdate(group_);
    gateway_api_ = std::make_shared<Mt5GatewayApi>(api_.Api());
    manager_ = std::make_unique<PendingExecutionManager>(
        CreateMt5Confirm(api_.Api()), CreateMt5Execution(api_.Api(), 1001, false),
        metatrader::CreatePlacedPendingOrderCollection(dir_.File("gateway.dat")),
        ApiDataTransformerCollection::CreateInternal(*configuration_, gateway_api_), configuration_.Get(), symbols_,
        CreateCurrencyConverter(), metatrader::CreateMtTradeContextCollection(dir_.File("gateway.pos"), nullptr),
        [] { return kStart; });
    stream_ = metatrader::PriceStream::CreateInternal(ecn::Symbol("EURUSD"), 1, mt5_digits);
    stream_->Init(ecn_places);
    engine_->logged_on = true;
    engine_->sends_orders = true;
    symbol_data_.try_emplace(ecn::Symbol("EURUSD"), kStart);
    symbol_data_.at(ecn::Symbol("EURUSD")).AddMatchingEngine(engine_, stream_, parameters_, kStart);
  }

  // Sends one lot of `type` under `trade_request_id`; a request id answers by confirmation.
  void Send(Mt5OrderType type, uint64_t trade_request_id, uint32_t request_id, const ecn::Price& limit_price,
            const ecn::Price& override_price = ecn::Price()) {
    Mt5Order order;
    order.mt5_request_id = request_id;
    order.mt5_order_id = trade_request_id + 1;
    order.trade_request_id = trade_request_id;
    order.order_type = type;
    order.fill_type = 1;
    order.mt5_volume_ext = order.mt5_order_volume_ext = kLot;
    order.mt5_symbol = symbol_.get();
    order.mt5_group = group_.get();
    order.mt5_login = kLogin;
    const bool rests = limit_price.IsValid() && type == Mt5OrderType::kBuyLimit;
    manager_->SendOrder(order, limit_price, *engine_, *stream_, *parameters_, book_manager_,
                        static_cast<uint32_t>(rests ? ecn::ExpirationType::kGtc : ecn::ExpirationType::kIoc), 0,
                        override_price);
  }

  // The engine's report on the whole order sent under `trade_request_id`.
  void Report(uint64_t trade_request_id, ecn::ExecutionResult result, ecn::OrderType type, int64_t limit_price,
              int64_t gateway_price = 0) {
    ecn::ExecutionReportMessage report{};
    report.symbol = ecn::Symbol("EURUSD");
    report.originator_order_id = trade_request_id;
    report.client_id = kLogin;
    report.order_id = 70 + trade_request_id;
    report.total_quantity = kLot * 100000;
    report.limit_price = limit_price;
    report.gateway_price = gateway_price;
    report.execution_id = result == ecn::ExecutionResult::kNew ? 0 : 31;
    report.expiration_type = ecn::ExpirationType::kGtc;
    report.side = ecn::OrderSide::kBuy;
    report.result = result;
    report.order_type = type;
    manager_->OnExecutionReport(report, symbol_data_, *engine_, *groups_, *symbols_);
  }

  engines_testing::FakeEngine& Engine() { return *engine_; }

 private:
  oxel::testing::TempDir dir_;
  test_support::StandInApi api_;
  test_support::TestConfiguration configuration_;
  std::shared_ptr<IMt5Symbol> symbol_;
  std::shared_ptr<IMt5Group> group_;
  std::shared_ptr<Mt5SymbolCollection> symbols_ = std::make_shared<Mt5SymbolCollection>();
  std::shared_ptr<Mt5GroupCollection> groups_ = std::make_shared<Mt5GroupCollection>();
  std::shared_ptr<IMt5GatewayApi> gateway_api_;
  std::unique_ptr<PendingExecutionManager> manager_;
  std::shared_ptr<metatrader::PriceStream> stream_;
  std::shared_ptr<engines_testing::FakeEngine> engine_ = std::make_shared<engines_testing::FakeEngine>(1);
  std::shared_ptr<metatrader::IOrderParameterCollection> parameters_ =
      metatrader::OrderParameterCollection::CreateDefault();
  metatrader::BookManager book_manager_{{}, nullptr};
  SymbolDataMap symbol_data_;
};

TEST(ExecutionPrices, MeanTheSamePriceOnBothSidesWhateverTheirPlaces) {
  for (uint32_t mt5_digits = 2; mt5_digits <= 5; ++mt5_digits) {
    for (uint64_t ecn_places = 2; ecn_places <= 6; ++ecn_places) {
      SCOPED_TRACE("MT5 digits " + std::to_string(mt5_digits) + ", engine places " + std::to_string(ecn_places));
      oxel::testing::ScopedLogCapture log;
      Worker worker(mt5_digits, ecn_places);
      const double tick = std::pow(10.0, -static_cast<double>(ecn_places));
      const double price = PriceWithPlaces(std::min<uint64_t>(mt5_digits, ecn_places));
      const EnginePrice limit = ToEnginePrice(price, mt5_digits, ecn_places, EnginePriceRounding::kExact);
      ASSERT_EQ(limit.result, Mt5RequestResult::kDone);

      // A resting buy limit: the engine receives the price MT5 asked for, in its own places.
      worker.Send(Mt5OrderType::kBuyLimit, 4242, kRequestId, limit.price);
      ASSERT_EQ(worker.Engine().sent_prices.size(), 1u);
      const ecn::Price received = worker.Engine().sent_prices.back();
      EXPECT_EQ(received.GetDigits(), ecn_places);
      EXPECT_NEAR(static_cast<double>(received.GetTicks()) * tick, price, tick / 100);

      // Its acceptance confirms the placement at that price.
      worker.Report(4242, ecn::ExecutionResult::kNew, ecn::OrderType::kLimit, received.GetTicks());
      ASSERT_EQ(Control().Confirms().size(), 1u);
      EXPECT_EQ(Control().Confirms().back().retcode, 10009u);
      EXPECT_NEAR(Control().Confirms().back().price, price, tick / 100);

      // Its fill one engine tick better: the gateway price MT5 records is that price, read at the
      // engine's places.
      worker.Report(4242, ecn::ExecutionResult::kFilled, ecn::OrderType::kLimit, received.GetTicks(),
                    received.GetTicks() - 1);
      ASSERT_EQ(Control().Executions().size(), 1u);
      EXPECT_NEAR(Control().Executions().back().price_gateway, price - tick, tick / 100);
      EXPECT_NEAR(Control().Executions().back().deal_price, price - tick, tick / 100);

      // A dealer's market order at an overriding price: its fill gives the client the dealer's price,
      // not the engine's.
      const EnginePrice override_price = ToEnginePrice(price + 0.5, mt5_digits, ecn_places, EnginePriceRounding::kExact);
      ASSERT_EQ(override_price.result, Mt5RequestResult::kDone);
      worker.Send(Mt5OrderType::kBuy, 4343, 0, ecn::Price(), override_price.price);
      worker.Report(4343, ecn::ExecutionResult::kFilled, ecn::OrderType::kMarket, received.GetTicks(),
                    received.GetTicks());
      ASSERT_EQ(Control().Executions().size(), 3u);  // NewRequest, then the fill
      EXPECT_NEAR(Control().Executions().back().deal_price, price + 0.5, tick / 100);
      EXPECT_NEAR(Control().Executions().back().price_gateway, price, tick / 100);
    }
  }
}

}  // namespace
}  // namespace oxel::mt5
