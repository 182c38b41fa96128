// The execution manager between the stand-in MT5 server and a real engine session talking to the
// engine peer over loopback: each scenario sends a request, lets the peer answer, hands the report the
// engine session delivered to the manager (as the worker does) and reads what MT5 recorded.

#include "oxel/execution/pending_execution_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../engines/engine_fakes.h"
#include "../engines/fake_engine.h"
#include "../engines/peer_engines.h"
#include "execution_test_support.h"
#include "oxel/core/time.h"
#include "oxel/ecn_model/ecn_helpers.h"
#include "oxel/ecn_model/price.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/engines/symbol_data.h"
#include "oxel/execution/api_data_transformer.h"
#include "oxel/execution/currency_converter.h"
#include "oxel/execution/mt_trade_context_collection.h"
#include "oxel/execution/placed_pending_order_collection.h"
#include "oxel/gateway_config/book_manager.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"
#include "oxel/transport/client_socket_options.h"
#include "store_test_support.h"

namespace oxel::mt5 {
namespace {

using namespace std::chrono_literals;
using engines_testing::RecordingPublishPort;
using mt5server::Control;
using oxel::testing::ScopedLogCapture;
using peers::OrderAnswer;
namespace wire = peers::ecn_wire;

using test_support::kDeadline;
using test_support::kLogin;
using test_support::kLot;
using test_support::kStart;

// MT5 execution actions.
constexpr uint32_t kNewRequest = 0;
constexpr uint32_t kFill = 2;
constexpr uint32_t kReject = 3;
constexpr uint32_t kModify = 5;

class PendingExecutionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peers::EcnEnginePeerOptions options;
    options.default_answer = OrderAnswer::kFill;
    peer_engine_ = engines_.Start(1, 11, port_, std::move(options));
    ASSERT_TRUE(peer_engine_.engine);
    ASSERT_TRUE(port_.WaitForCount("OnMatchingEngineConnected", 1, kDeadline));
    engine_ = peer_engine_.engine;

    gateway_api_ = std::make_shared<Mt5GatewayApi>(api_.Api());
    symbol_ = api_.Symbol();
    group_ = api_.Group(u"real-pro");
    symbols_->AddOrUpdate(symbol_);
    groups_->AddOrUpdate(group_);
    placed_ = metatrader::CreatePlacedPendingOrderCollection(dir_.File("gateway.dat"));
    contexts_ = metatrader::CreateMtTradeContextCollection(dir_.File("gateway.pos"), nullptr);
    manager_ = std::make_unique<PendingExecutionManager>(
        CreateMt5Confirm(api_.Api()), CreateMt5Execution(api_.Api(), 1001, false), placed_,
        ApiDataTransformerCollection::CreateInternal(*configuration_, gateway_api_), configuration_.Get(), symbols_,
        CreateCurrencyConverter(), contexts_, [this] { return now_; });

    stream_ = metatrader::PriceStream::CreateInternal(ecn::Symbol("EURUSD"), 1, 5);
    ASSERT_TRUE(stream_->Init(5));
    symbol_data_.try_emplace(ecn::Symbol("EURUSD"), kStart);
    symbol_data_.at(ecn::Symbol("EURUSD")).AddMatchingEngine(engine_, stream_, parameters_, kStart);
  }
  void TearDown() override {
    manager_.reset();
    if (engine_) engine_->Stop();
  }

  Mt5Order Order(Mt5OrderType type, uint64_t volume_ext = kLot) {
    return test_support::MakeOrder(++next_order_, type, volume_ext, symbol_.get(), group_.get(), kLogin);
  }
  void SendMarket(const Mt5Order& order) {
    manager_->SendOrder(order, ecn::Price(), *engine_, *stream_, *parameters_, book_manager_,
                        static_cast<uint32_t>(ecn::ExpirationType::kGoodForMilliseconds), 4000, ecn::Price());
  }
  void SendLimit(const Mt5Order& order, int64_t ticks) {
    manager_->SendOrder(order, ecn::Price(ticks, 5), *engine_, *stream_, *parameters_, book_manager_,
                        static_cast<uint32_t>(ecn::ExpirationType::kGtc), 0, ecn::Price());
  }
  // Waits for the engine session to deliver `count` more reports and hands them to the manager.
  void DeliverReports(size_t count) {
    // The port names the event a moment before it keeps the report: wait for the report itself.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (port_.Reports().size() < delivered_ + count && std::chrono::steady_clock::now() < deadline) {
      port_.WaitForCount("OnExecutionReport", delivered_ + count + 1, 1ms);
    }
    const auto reports = port_.Reports();
    ASSERT_GE(reports.size(), delivered_ + count);
    for (size_t i = delivered_; i < delivered_ + count; ++i) {
      manager_->OnExecutionReport(reports[i], symbol_data_, *engine_, *groups_, *symbols_);
    }
    delivered_ += count;
  }
  static std::vector<uint32_t> Actions() {
    std::vector<uint32_t> actions;
    for (const auto& execution : Control().Executions()) actions.push_back(execution.action);
    return actions;
  }
  static std::vector<std::pair<uint32_t, uint32_t>> Confirms() {
    std::vector<std::pair<uint32_t, uint32_t>> confirms;
    for (const auto& confirm : Control().Confirms()) confirms.emplace_back(confirm.id, confirm.retcode);
    return confirms;
  }

  ScopedLogCapture log_;
  oxel::testing::TempDir dir_;
  test_support::StandInApi api_;
  test_support::TestConfiguration configuration_;
  engines_testing::PeerEngines engines_;
  RecordingPublishPort port_;
  engines_testing::PeerEngine peer_engine_;
  std::shared_ptr<metatrader::IMatchingEngine> engine_;
  std::shared_ptr<IMt5GatewayApi> gateway_api_;
  std::shared_ptr<IMt5Symbol> symbol_;
  std::shared_ptr<IMt5Group> group_;
  std::shared_ptr<Mt5SymbolCollection> symbols_ = std::make_shared<Mt5SymbolCollection>();
  std::shared_ptr<Mt5GroupCollection> groups_ = std::make_shared<Mt5GroupCollection>();
  std::shared_ptr<metatrader::IPlacedPendingOrderCollection> placed_;
  std::shared_ptr<metatrader::IMtTradeContextCollection> contexts_;
  std::unique_ptr<PendingExecutionManager> manager_;
  std::shared_ptr<metatrader::PriceStream> stream_;
  std::shared_ptr<metatrader::IOrderParameterCollection> parameters_ =
      metatrader::OrderParameterCollection::CreateDefault();
  metatrader::BookManager book_manager_{{}, nullptr};
  SymbolDataMap symbol_data_;
  int64_t now_ = kStart;
  uint64_t next_order_ = 500;
  size_t delivered_ = 0;
};

TEST_F(PendingExecutionManagerTest, AMarketOrderIsFilled) {
  const Mt5Order order = Order(Mt5OrderType::kBuy);
  SendMarket(order);
  // One add-order reached the engine, under the trade request id of the one order in flight.
  ASSERT_TRUE(peer_engine_.peer->WaitForReceived(wire::kAddOrder, 1, kDeadline));
  const auto adds = peer_engine_.peer->Received(wire::kAddOrder);
  ASSERT_EQ(adds.size(), 1u);
  ASSERT_EQ(manager_->GetPendingExecutionCount(), 1u);
  EXPECT_TRUE(manager_->Find(wire::GetU64(adds[0].Record(), 0)));
  DeliverReports(1);
  EXPECT_EQ(Actions(), (std::vector<uint32_t>{kNewRequest, kFill}));
  const auto fill = Control().Executions().back();
  EXPECT_EQ(fill.order, order.mt5_order_id);
  EXPECT_EQ(fill.login, kLogin);
  EXPECT_EQ(fill.deal_volume_ext, kLot);
  EXPECT_EQ(fill.deal_volume_remaind_ext, 0u);
  EXPECT_DOUBLE_EQ(fill.deal_price, 1.10002);  // the peer's ask
  EXPECT_EQ(fill.deal_action, 0u);
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 0u);
  EXPECT_EQ(engine_->GetPendingExecutionCount(), 0u);
  // The position's trade context was made at the order's own multiplier.
  metatrader::Mt5TradeContext context;
  ASSERT_TRUE(contexts_->Get(order.mt5_order_id, context));
  EXPECT_EQ(context.multiplier, 100000u);
}

// The records of orders that ended serve later orders: one that is still held elsewhere is left as it
// is, and a reused one starts as clean as a new one.
TEST_F(PendingExecutionManagerTest, AnEndedOrdersRecordIsReusedOnlyOnceFreeAndStartsClean) {
  const auto send = [this](Mt5OrderType type, size_t adds) {
    SendMarket(Order(type));
    EXPECT_TRUE(peer_engine_.peer->WaitForReceived(wire::kAddOrder, adds, kDeadline));
    const uint64_t id = wire::GetU64(peer_engine_.peer->Received(wire::kAddOrder).back().Record(), 0);
    auto record = manager_->Find(id);
    EXPECT_TRUE(record);
    return record;
  };
  auto first = send(Mt5OrderType::kBuy, 1);
  ASSERT_TRUE(first);
  DeliverReports(1);
  ASSERT_EQ(manager_->GetPendingExecutionCount(), 0u);
  const PendingExecution filled = *first;
  ASSERT_GT(filled.filled_quantity, 0u);

  // The first order's record is still held here: the next order gets another.
  const auto second = send(Mt5OrderType::kSell, 2);
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(first->trade_request_id, filled.trade_request_id);
  EXPECT_EQ(first->filled_quantity, filled.filled_quantity);
  DeliverReports(1);

  // Let go of, the first record may serve the third order, which must not see the first one's fill.
  const PendingExecution* const first_address = first.get();
  first.reset();
  const auto third = send(Mt5OrderType::kSell, 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third.get(), first_address);
  EXPECT_EQ(third->filled_quantity, 0u);
  EXPECT_EQ(third->filled_abook_quantity, 0u);
  EXPECT_EQ(third->gateway_price, 0);
  EXPECT_EQ(third->unallocated_quantity, 0u);
  EXPECT_EQ(third->order_type, Mt5OrderType::kSell);
  EXPECT_EQ(third->remaining_volume_ext, kLot);
  EXPECT_EQ(third->mt5_group, filled.mt5_group);
  EXPECT_EQ(third->mt5_symbol_path, filled.mt5_symbol_path);
  DeliverReports(1);
  EXPECT_EQ(Actions(), (std::vector<uint32_t>{kNewRequest, kFill, kNewRequest, kFill, kNewRequest, kFill}));
  EXPECT_EQ(engine_->GetPendingExecutionCount(), 0u);
}

// The report's line is written from a copy of the report where its text logs nothing of its own, and
// at once where it does (an order type outside the enumeration, a negative price): either way, and
// whatever places the engine's prices have, the line reads as the report's text at those places.
TEST_F(PendingExecutionManagerTest, TheReportsLineReadsAsTheReportsText) {
  struct Case {
    ecn::OrderType type;
    int64_t limit_price;
    int64_t stop_price;
    int64_t timestamp;
  };
  const Case cases[] = {
      {ecn::OrderType::kMarket, 0, 0, 1'700'000'000'123},
      {ecn::OrderType::kMarket, 110002, 0, 0},
      {ecn::OrderType::kLimit, 110002, 0, -1},
      {ecn::OrderType::kStopLimit, 110002, 110010, 253'402'300'799'999},
      {ecn::OrderType::kStopLoss, 0, 109990, std::numeric_limits<int64_t>::max()},
      {ecn::OrderType::kLimit, -3, 0, 1'700'000'000'123},
      {static_cast<ecn::OrderType>(77), 0, 0, 1'700'000'000'123},
  };
  for (const uint64_t places : {uint64_t{0}, uint64_t{3}, uint64_t{5}, ecn::Price::MaxDigits()}) {
    const auto stream = metatrader::PriceStream::CreateInternal(ecn::Symbol("EURUSD"), 1, 5);
    ASSERT_TRUE(stream->Init(places));
    SymbolDataMap symbol_data;
    symbol_data.try_emplace(ecn::Symbol("EURUSD"), kStart);
    symbol_data.at(ecn::Symbol("EURUSD")).AddMatchingEngine(engine_, stream, parameters_, kStart);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.type)) + " at " + std::to_string(places) + " places");
      ecn::ExecutionReportMessage report{};
      report.symbol = ecn::Symbol("EURUSD");
      report.order_id = 42;
      report.originator_order_id = 9'000'000'001;  // no order of the manager's
      report.client_id = kLogin;
      report.total_quantity = 123'456'789;
      report.abook_quantity = 0;
      report.result = ecn::ExecutionResult::kNew;
      report.order_type = c.type;
      report.limit_price = c.limit_price;
      report.stop_price = c.stop_price;
      report.timestamp = c.timestamp;
      log_->Clear();
      manager_->OnExecutionReport(report, symbol_data, *engine_, *groups_, *symbols_);
      std::vector<std::string> lines;
      for (const std::string& text : log_->Texts()) {
        if (text.starts_with("execution report: ")) lines.push_back(text);
      }
      char expected[1024];
      ecn::Helpers::ToString(report, expected, sizeof(expected), places);
      EXPECT_EQ(lines, std::vector<std::string>{std::string("execution report: ") + expected});
    }
  }
}

// The line of an order sent to its engine is written later, from a copy of its numbers; it reads as
// printf wrote it from the order in flight, for market and limit orders of either side, any volume and
// a minimum quantity or none.
TEST_F(PendingExecutionManagerTest, TheSentOrdersLineReadsAsPrintfWritesIt) {
  struct Case {
    Mt5OrderType type;
    uint64_t volume_ext;
    uint32_t fill_type;
    int64_t limit_ticks;  // 0: a market order
  };
  const Case cases[] = {
      {Mt5OrderType::kBuy, kLot, 1, 0},
      {Mt5OrderType::kSell, 123'456'789, 0, 0},
      {Mt5OrderType::kBuyLimit, 7, 1, 109000},
      {Mt5OrderType::kSellLimit, 25 * kLot, 0, 112345},
  };
  size_t adds = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.type)) + " of " + std::to_string(c.volume_ext));
    Mt5Order order = Order(c.type, c.volume_ext);
    order.fill_type = c.fill_type;
    log_->Clear();
    if (c.limit_ticks == 0) {
      SendMarket(order);
    } else {
      SendLimit(order, c.limit_ticks);
    }
    ASSERT_TRUE(peer_engine_.peer->WaitForReceived(wire::kAddOrder, ++adds, kDeadline));
    const auto p = manager_->Find(wire::GetU64(peer_engine_.peer->Received(wire::kAddOrder).back().Record(), 0));
    ASSERT_TRUE(p);
    const char* side = c.type == Mt5OrderType::kBuy || c.type == Mt5OrderType::kBuyLimit ? "BUY" : "SELL";
    char expected[512];
    if (c.limit_ticks == 0) {
      std::snprintf(expected, sizeof(expected),
                    "'%llu': send market order to %s %.8f in %.16s (A-Book %.8f, min quantity %.8f, trade request id "
                    "%llu)",
                    static_cast<unsigned long long>(kLogin), side, p->total_quantity / 1e8, "EURUSD",
                    p->abook_quantity / 1e8, p->remaining_min_quantity / 1e8,
                    static_cast<unsigned long long>(p->trade_request_id));
    } else {
      char price[64];
      ecn::Price(p->ecn_price, p->ecn_price_digits).ToString(price, sizeof(price));
      std::snprintf(expected, sizeof(expected),
                    "'%llu': send limit order to %s %.8f at %s in %.16s (A-Book %.8f, min quantity %.8f, trade "
                    "request id %llu)",
                    static_cast<unsigned long long>(kLogin), side, p->total_quantity / 1e8, price, "EURUSD",
                    p->abook_quantity / 1e8, p->remaining_min_quantity / 1e8,
                    static_cast<unsigned long long>(p->trade_request_id));
    }
    std::vector<std::string> lines;
    for (const std::string& text : log_->Texts()) {
      if (text.find("': send ") != std::string::npos) lines.push_back(text);
    }
    EXPECT_EQ(lines, std::vector<std::string>{expected});
  }
}

TEST_F(PendingExecutionManagerTest, ASellStopLimitTradesAsASell) {
  SendMarket(Order(Mt5OrderType::kSellStopLimit));
  DeliverReports(1);
  ASSERT_EQ(Actions(), (std::vector<uint32_t>{kNewRequest, kFill}));
  EXPECT_EQ(Control().Executions().back().deal_action, 1u);
  EXPECT_DOUBLE_EQ(Control().Executions().back().deal_price, 1.10000);  // the peer's bid
}

// A deal carries the markup of the side it trades: the ask markup for a BUY, the bid markup for a
// SELL, in its price and in the markup MT5 records with it.
TEST_F(PendingExecutionManagerTest, ADealRecordsTheMarkupOfItsSide) {
  stream_->SetBidMarkup(2);
  stream_->SetAskMarkup(5);
  struct Case {
    Mt5OrderType type;
    uint32_t deal_action;
    int64_t markup;
    double deal_price;  // the peer's price with the markup
  };
  const Case cases[] = {
      {Mt5OrderType::kBuy, 0, 5, 1.10007},
      {Mt5OrderType::kSell, 1, 2, 1.09998},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deal_action == 0 ? "buy" : "sell");
    SendMarket(Order(c.type));
    DeliverReports(1);
    const auto fill = Control().Executions().back();
    ASSERT_EQ(fill.action, kFill);
    EXPECT_EQ(fill.deal_action, c.deal_action);
    EXPECT_NEAR(fill.deal_price, c.deal_price, 1e-9);
    const auto markup = std::find_if(fill.api_data.begin(), fill.api_data.end(),
                                     [](const mt5server::ApiDataValue& value) { return value.id == 9; });
    ASSERT_NE(markup, fill.api_data.end());
    EXPECT_EQ(std::get<int64_t>(markup->value), c.markup);
  }
}

TEST_F(PendingExecutionManagerTest, APartialFillThenSilenceEndsInARejectionOfTheRest) {
  peer_engine_.peer->SetAnswer(OrderAnswer::kPartialFill);
  SendMarket(Order(Mt5OrderType::kBuy));
  DeliverReports(1);
  EXPECT_EQ(Actions(), (std::vector<uint32_t>{kNewRequest, kFill}));
  EXPECT_EQ(Control().Executions().back().deal_volume_ext, kLot / 2);
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 1u);
  now_ += 14 * core::kTicksPerSecond;
  manager_->OnTimer(now_);
  EXPECT_EQ(Actions().size(), 2u);
  now_ += 2 * core::kTicksPerSecond;
  manager_->OnTimer(now_);
  EXPECT_EQ(Actions(), (std::vector<uint32_t>{kNewRequest, kFill, kReject}));
  EXPECT_TRUE(log_->Contains("execution timeout for #"));
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 0u);
}

TEST_F(PendingExecutionManagerTest, ARejectedOrderIsRejectedAndLeavesNoTradeContext) {
  peer_engine_.peer->SetAnswer(OrderAnswer::kReject);
  const Mt5Order order = Order(Mt5OrderType::kBuy);
  SendMarket(order);
  DeliverReports(1);
  EXPECT_EQ(Actions(), (std::vector<uint32_t>{kNewRequest, kReject}));
  metatrader::Mt5TradeContext context;
  EXPECT_FALSE(contexts_->Get(order.mt5_order_id, context));
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 0u);
}

TEST_F(PendingExecutionManagerTest, ASilentEngineTimesOutAndTheTimeoutFollowsTheSymbol) {
  ASSERT_TRUE(configuration_->AddOrUpdateSymbolParameter("EURUSD", "PendingExecutionTimeout",
                                                         ecn::ParameterValue(int64_t{3})));
  peer_engine_.peer->SetAnswer(OrderAnswer::kSilent);
  SendMarket(Order(Mt5OrderType::kSell));
  ASSERT_TRUE(peer_engine_.peer->WaitForReceived(wire::kAddOrder, 1, kDeadline));
  EXPECT_EQ(engine_->GetPendingExecutionCount(), 1u);
  manager_->OnTimer(now_ + 3 * core::kTicksPerSecond - 1);
  EXPECT_EQ(Actions(), (std::vector<uint32_t>{kNewRequest}));
  manager_->OnTimer(now_ + 3 * core::kTicksPerSecond);
  EXPECT_EQ(Actions(), (std::vector<uint32_t>{kNewRequest, kReject}));
  EXPECT_EQ(engine_->GetPendingExecutionCount(), 0u);

}

TEST_F(PendingExecutionManagerTest, TheTimeoutReadFollowsEveryChangeOfTheSetting) {
  // The gateway's configuration counts its changes, and the manager keeps what it read under a count.
  const std::string path = dir_.File("shared.cfg");
  std::ofstream(path) << "{}";
  const auto shared = std::make_shared<mt4::ConfigurationThreadSafe>(
      path, std::make_shared<memory::SynchronizedMemoryResource>(),
      metatrader::ConfigurationSettings{"key phrase", "host.test", "phrase"});
  PendingExecutionManager manager(CreateMt5Confirm(api_.Api()), CreateMt5Execution(api_.Api(), 1001, false), placed_,
                                  ApiDataTransformerCollection::CreateInternal(*configuration_, gateway_api_), shared,
                                  symbols_, CreateCurrencyConverter(), contexts_, [this] { return now_; });
  const ecn::Symbol eurusd("EURUSD");
  const ecn::Symbol gbpusd("GBPUSD");
  EXPECT_EQ(manager.GetTimeout(eurusd), kDefaultPendingExecutionTimeout);
  ASSERT_TRUE(shared->AddOrUpdateSymbolParameter("EURUSD", "PendingExecutionTimeout", ecn::ParameterValue(int64_t{3})));
  EXPECT_EQ(manager.GetTimeout(eurusd), 3u);
  EXPECT_EQ(manager.GetTimeout(gbpusd), kDefaultPendingExecutionTimeout);
  ASSERT_TRUE(shared->AddOrUpdateSymbolParameter("EURUSD", "PendingExecutionTimeout", ecn::ParameterValue(int64_t{7})));
  EXPECT_EQ(manager.GetTimeout(eurusd), 7u);
  EXPECT_EQ(manager.GetTimeout(eurusd), 7u);
  ASSERT_TRUE(shared->AddOrUpdateParameter("Unrelated", ecn::ParameterValue(int64_t{1})));
  EXPECT_EQ(manager.GetTimeout(eurusd), 7u);
  ASSERT_TRUE(shared->RemoveSymbolParameter("EURUSD", "PendingExecutionTimeout"));
  EXPECT_EQ(manager.GetTimeout(eurusd), kDefaultPendingExecutionTimeout);
}

TEST_F(PendingExecutionManagerTest, RefusedRequestsAreAnsweredAndNeverSent) {
  // Volume 0 (reported with the order's own volume) and close-by are answered with a rejection.
  Mt5Order no_volume = Order(Mt5OrderType::kBuy, 0);
  no_volume.mt5_order_volume_ext = kLot;
  SendMarket(no_volume);
  Mt5Order close_by = Order(Mt5OrderType::kCloseBy);
  SendMarket(close_by);
  EXPECT_TRUE(log_->Contains("checks failed ['mt5_order.mt5_volume_ext <= 0']"));
  EXPECT_TRUE(log_->Contains("mt5_order.order_type != Mt5OrderType::kSell &&"));
  EXPECT_EQ(Actions(), (std::vector<uint32_t>{kReject, kReject}));
  // A placement waiting for its confirmation gets the refusal there.
  Mt5Order placement = Order(Mt5OrderType::kBuyLimit, 0);
  placement.mt5_request_id = 70;
  SendLimit(placement, 109000);
  EXPECT_EQ(Confirms(), (std::vector<std::pair<uint32_t, uint32_t>>{{70, 10006}}));
  EXPECT_EQ(peer_engine_.peer->CountReceived(wire::kAddOrder), 0u);
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 0u);
}

TEST_F(PendingExecutionManagerTest, ATradeRequestIdInFlightIsNotReused) {
  peer_engine_.peer->SetAnswer(OrderAnswer::kSilent);
  Mt5Order first = Order(Mt5OrderType::kBuy);
  first.trade_request_id = 9090;
  SendMarket(first);
  Mt5Order second = Order(Mt5OrderType::kBuy);
  second.trade_request_id = 9090;
  SendMarket(second);
  EXPECT_EQ(Actions(), (std::vector<uint32_t>{kNewRequest, kReject}));
  EXPECT_EQ(Control().Executions().back().order, second.mt5_order_id);
  ASSERT_TRUE(manager_->Find(9090));
  EXPECT_EQ(manager_->Find(9090)->mt5_order_id, first.mt5_order_id);
}

TEST_F(PendingExecutionManagerTest, AnEngineNotLoggedOnRejectsTheOrder) {
  engine_->Stop();
  ASSERT_TRUE(peer_engine_.peer->WaitFor([&] { return !engine_->IsLoggedOn(); }, kDeadline));
  const Mt5Order order = Order(Mt5OrderType::kBuy);
  SendMarket(order);
  EXPECT_EQ(Actions(), (std::vector<uint32_t>{kReject}));
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 0u);
  metatrader::Mt5TradeContext context;
  EXPECT_FALSE(contexts_->Get(order.mt5_order_id, context));
}

// An engine taken off the symbol still answers the orders it holds, whether the stop took every
// engine off every symbol, a change of its symbols withdrew it, or it was removed from the gateway:
// its reports are read against the record the symbol keeps for it meanwhile, never against the record
// of another engine that serves the symbol now. Withdrawn, given the symbol back in other decimal
// places and withdrawn again while the order is open, it has two records kept: its newest one counts.
TEST_F(PendingExecutionManagerTest, AReportOfAnEngineTakenOffTheSymbolIsPricedByItsOwnRecord) {
  using metatrader::SymbolData;
  struct Case {
    const char* name;
    std::function<void(SymbolData&, metatrader::IMatchingEngine&)> leave;
    uint64_t first_decimal_places = 5;  // the engine's places for the symbol when the order is sent
  };
  const Case cases[] = {
      {"the stop", [](SymbolData& symbol, metatrader::IMatchingEngine&) { symbol.RequestRemoval(); }},
      {"withdrawn from the symbol",
       [](SymbolData& symbol, metatrader::IMatchingEngine& engine) { symbol.OnSymbolRemoved(engine, kStart); }},
      {"removed from the gateway",
       [](SymbolData& symbol, metatrader::IMatchingEngine& engine) { symbol.RemoveMatchingEngine(engine, kStart); }},
      {"withdrawn, given back in five places and withdrawn again",
       [this](SymbolData& symbol, metatrader::IMatchingEngine& engine) {
         symbol.OnSymbolRemoved(engine, kStart);
         symbol.AddMatchingEngine(engine_, stream_, parameters_, kStart);
         symbol.OnSymbolRemoved(engine, kStart);
         symbol.OnTimer(kStart);
         EXPECT_EQ(symbol.GetWithdrawnCount(), 2u) << "the open order keeps both records";
       },
       4},
  };
  const ecn::Symbol eurusd("EURUSD");
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    symbol_data_.erase(eurusd);
    SymbolData& symbol = symbol_data_.try_emplace(eurusd, kStart).first->second;
    std::shared_ptr<metatrader::PriceStream> first_stream = stream_;
    if (c.first_decimal_places != stream_->GetEcnDecimalPlaces()) {
      first_stream = metatrader::PriceStream::CreateInternal(eurusd, 1, 5);
      ASSERT_TRUE(first_stream->Init(c.first_decimal_places));
    }
    symbol.AddMatchingEngine(engine_, first_stream, parameters_, kStart);
    const Mt5Order order = Order(Mt5OrderType::kBuy);
    SendMarket(order);
    ASSERT_TRUE(peer_engine_.peer->WaitForReceived(wire::kAddOrder, ++sent, kDeadline));

    c.leave(symbol, *engine_);
    // The engine that serves the symbol now has its prices in four places: a report read against its
    // record would be priced ten times too high.
    auto successor_stream = metatrader::PriceStream::CreateInternal(eurusd, 1, 5);
    ASSERT_TRUE(successor_stream->Init(4));
    symbol.AddMatchingEngine(std::make_shared<engines_testing::FakeEngine>(1), successor_stream, parameters_, kStart);
    DeliverReports(1);

    const auto fill = Control().Executions().back();
    EXPECT_EQ(fill.order, order.mt5_order_id);
    EXPECT_EQ(fill.action, kFill);
    EXPECT_DOUBLE_EQ(fill.deal_price, 1.10002);  // the peer's ask
    EXPECT_EQ(manager_->GetPendingExecutionCount(), 0u);
    EXPECT_EQ(engine_->GetPendingExecutionCount(), 0u) << "the engine's logout would wait for an answered order";
  }
  EXPECT_FALSE(log_->Contains("checks failed ['matching_engine_iter")) << "a report was dropped";
}

class RestingOrderTest : public PendingExecutionManagerTest {
 protected:
  void SetUp() override {
    PendingExecutionManagerTest::SetUp();
    parameters_->SetShouldSendLimitOrderToMatchingEngine(true);
    peer_engine_.peer->SetAnswer(OrderAnswer::kRestAsNew);
  }
  // A buy limit at 1.09000 placed by request 60, acknowledged by the engine.
  Mt5Order Place() {
    Mt5Order order = Order(Mt5OrderType::kBuyLimit);
    order.mt5_request_id = 60;
    SendLimit(order, 109000);
    DeliverReports(1);
    return order;
  }
  size_t Stored() {
    size_t count = 0;
    placed_->Traverse([&](const metatrader::PlacedPendingOrder&) { ++count; });
    return count;
  }
};

TEST_F(RestingOrderTest, PlacedModifiedAndCancelled) {
  const Mt5Order order = Place();
  EXPECT_EQ(Confirms(), (std::vector<std::pair<uint32_t, uint32_t>>{{60, 10009}}));
  EXPECT_TRUE(Actions().empty());
  EXPECT_EQ(Stored(), 1u);
  EXPECT_FALSE(manager_->IsPending(order.mt5_order_id));
  EXPECT_EQ(engine_->GetPendingExecutionCount(), 0u);  // a resting order does not hold the logout

  // The same engine price needs no message.
  EXPECT_TRUE(manager_->UpdateOrder(61, order.mt5_order_id, kLogin, *engine_, *stream_, ecn::Price(109000, 5)));
  EXPECT_EQ(Confirms().back(), (std::pair<uint32_t, uint32_t>{61, 10009}));
  EXPECT_EQ(peer_engine_.peer->CountReceived(wire::kUpdateOrder), 0u);

  EXPECT_TRUE(manager_->UpdateOrder(62, order.mt5_order_id, kLogin, *engine_, *stream_, ecn::Price(108500, 5)));
  DeliverReports(1);
  EXPECT_EQ(Confirms().back(), (std::pair<uint32_t, uint32_t>{62, 10009}));
  metatrader::PlacedPendingOrder stored;
  ASSERT_TRUE(placed_->Get(manager_->Find(port_.Reports()[0].originator_order_id)->trade_request_id, stored));
  EXPECT_EQ(stored.price, 108500);

  EXPECT_TRUE(manager_->CancelOrder(63, order.mt5_order_id, kLogin, *engine_));
  DeliverReports(1);
  EXPECT_EQ(Confirms().back(), (std::pair<uint32_t, uint32_t>{63, 10009}));
  EXPECT_EQ(Stored(), 0u);
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 0u);
  EXPECT_TRUE(Actions().empty());
  metatrader::Mt5TradeContext context;
  EXPECT_FALSE(contexts_->Get(order.mt5_order_id, context));
}

TEST_F(RestingOrderTest, ARefusedCancelLeavesTheOrderResting) {
  const Mt5Order order = Place();
  peer_engine_.peer->SetAnswer(OrderAnswer::kReject);
  EXPECT_TRUE(manager_->CancelOrder(63, order.mt5_order_id, kLogin, *engine_));
  DeliverReports(1);
  EXPECT_EQ(Confirms().back(), (std::pair<uint32_t, uint32_t>{63, 10006}));
  EXPECT_TRUE(Actions().empty());
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 1u);
  EXPECT_EQ(Stored(), 1u);
}

TEST_F(RestingOrderTest, ARefusedPlacementAnswersThePlacement) {
  peer_engine_.peer->SetAnswer(OrderAnswer::kReject);
  const Mt5Order order = Place();
  EXPECT_EQ(Confirms(), (std::vector<std::pair<uint32_t, uint32_t>>{{60, 10006}}));
  EXPECT_TRUE(Actions().empty());
  EXPECT_EQ(Stored(), 0u);
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 0u);
  metatrader::Mt5TradeContext context;
  EXPECT_FALSE(contexts_->Get(order.mt5_order_id, context));
}

TEST_F(RestingOrderTest, AnUnansweredChangeIsRefusedWhenItsTimeOutPasses) {
  const Mt5Order order = Place();
  peer_engine_.peer->SetAnswer(OrderAnswer::kSilent);
  EXPECT_TRUE(manager_->UpdateOrder(62, order.mt5_order_id, kLogin, *engine_, *stream_, ecn::Price(108500, 5)));
  ASSERT_TRUE(peer_engine_.peer->WaitForReceived(wire::kUpdateOrder, 1, kDeadline));
  manager_->OnTimer(now_ + 16 * core::kTicksPerSecond);
  EXPECT_EQ(Confirms().back(), (std::pair<uint32_t, uint32_t>{62, 10006}));
  // The order itself rests on.
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 1u);
  EXPECT_EQ(Stored(), 1u);
  EXPECT_TRUE(Actions().empty());
}

// The engine no longer serves the symbol of a resting order and leaves the withdrawal's cancel
// unanswered: the cancel goes out again at the time-out, a change meanwhile is refused, and a delete
// waits for the engine's answer, which ends the order.
TEST_F(RestingOrderTest, AnUnansweredWithdrawalIsSentAgainAndTheEnginesAnswerEndsTheOrder) {
  const Mt5Order order = Place();
  const uint64_t originator_id = port_.Reports()[0].originator_order_id;
  peer_engine_.peer->SetAnswer(OrderAnswer::kSilent);
  manager_->OnMatchingEngineRemoved(*engine_, ecn::Symbol("EURUSD"));
  ASSERT_TRUE(peer_engine_.peer->WaitForReceived(wire::kCancelOrder, 1, kDeadline));
  EXPECT_EQ(engine_->GetPendingExecutionCount(), 1u);
  EXPECT_EQ(Stored(), 0u);
  EXPECT_EQ(manager_->OnWithdrawingOrderRequest(61, order.mt5_order_id, false), Mt5RequestResult::kRejected);

  manager_->OnTimer(now_ + 16 * core::kTicksPerSecond);
  ASSERT_TRUE(peer_engine_.peer->WaitForReceived(wire::kCancelOrder, 2, kDeadline));
  EXPECT_EQ(log_->Count("has not ended on the matching engine"), 1u);
  EXPECT_EQ(manager_->OnWithdrawingOrderRequest(62, order.mt5_order_id, true), Mt5RequestResult::kSent);
  EXPECT_EQ(manager_->OnWithdrawingOrderRequest(63, order.mt5_order_id, true), Mt5RequestResult::kExecutionInProgress);

  ASSERT_TRUE(peer_engine_.peer->SendReport(originator_id, wire::kCancelled, 0, 0));
  DeliverReports(1);
  EXPECT_EQ(Confirms().back(), (std::pair<uint32_t, uint32_t>{62, 10009}));
  EXPECT_TRUE(Actions().empty());
  EXPECT_EQ(engine_->GetPendingExecutionCount(), 0u);
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 0u);
  EXPECT_EQ(manager_->OnWithdrawingOrderRequest(64, order.mt5_order_id, true), std::nullopt);
}

// The engine refuses every cancel of the withdrawal: after its last the order is ended, and MT5 told,
// so that neither MT5's order nor the engine's logout waits for ever.
TEST_F(RestingOrderTest, AWithdrawalTheEngineKeepsRefusingEndsAfterItsLastCancel) {
  Place();
  peer_engine_.peer->SetAnswer(OrderAnswer::kReject);
  manager_->OnMatchingEngineRemoved(*engine_, ecn::Symbol("EURUSD"));
  for (size_t cancels = 1; cancels <= 3; ++cancels) {
    ASSERT_TRUE(peer_engine_.peer->WaitForReceived(wire::kCancelOrder, cancels, kDeadline));
    DeliverReports(1);
    EXPECT_EQ(log_->Count("the matching engine refused to withdraw"), cancels);
    EXPECT_EQ(engine_->GetPendingExecutionCount(), 1u);
    EXPECT_TRUE(Actions().empty());
    now_ += 16 * core::kTicksPerSecond;
    manager_->OnTimer(now_);
  }
  EXPECT_EQ(log_->Count("is not withdrawn after 3 attempts to cancel it"), 1u);
  EXPECT_EQ(Actions(), (std::vector<uint32_t>{kReject}));
  EXPECT_EQ(engine_->GetPendingExecutionCount(), 0u);
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 0u);
  EXPECT_EQ(peer_engine_.peer->CountReceived(wire::kCancelOrder), 3u);
}

// The stop leaves a withdrawal unanswered: the order is no longer stored for the next start, and
// MT5 is told it left the engine with the engine's session.
TEST_F(RestingOrderTest, AWithdrawalLeftOpenAtTheStopIsAnswered) {
  Place();
  peer_engine_.peer->SetAnswer(OrderAnswer::kSilent);
  manager_->OnMatchingEngineRemoved(*engine_, ecn::Symbol("EURUSD"));
  ASSERT_TRUE(peer_engine_.peer->WaitForReceived(wire::kCancelOrder, 1, kDeadline));
  manager_->AnswerOpenExecutions();
  EXPECT_EQ(Actions(), (std::vector<uint32_t>{kReject}));
  EXPECT_EQ(engine_->GetPendingExecutionCount(), 0u);
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 0u);
}

// An engine that looks, as an order leaves, at what a process dying in that moment would leave in the
// store of resting orders, and then takes the order or refuses it.
class StoreWatchingEngine final : public metatrader::testing::IdentityMatchingEngine {
 public:
  StoreWatchingEngine(std::shared_ptr<metatrader::IPlacedPendingOrderCollection> placed, bool takes)
      : IdentityMatchingEngine(11, 1), placed_(std::move(placed)), takes_(takes) {}
  bool IsLoggedOn() const override { return true; }
  bool SendOrder(uint64_t, uint64_t, uint64_t, const ecn::Symbol&, const ecn::Price&, uint64_t originator_order_id,
                 ecn::OrderSide, uint64_t, int64_t, ecn::ExpirationType, uint64_t, const int64_t*, size_t, uint64_t,
                 const metatrader::OrderReference&) override {
    metatrader::PlacedPendingOrder stored;
    originator = originator_order_id;
    stored_as_it_left = placed_->Get(originator_order_id, stored);
    return takes_;
  }
  uint64_t originator = 0;
  bool stored_as_it_left = false;

 private:
  std::shared_ptr<metatrader::IPlacedPendingOrderCollection> placed_;
  bool takes_;
};

// A process killed once the engine has a resting order must find the order at its next start (to
// place it again and to know its fills), so the order is stored before it leaves; one the engine
// refused is taken out again.
TEST_F(RestingOrderTest, ARestingOrderIsStoredBeforeItLeavesAndKeptOnlyWhenItLeft) {
  for (const bool takes : {true, false}) {
    const auto engine = std::make_shared<StoreWatchingEngine>(placed_, takes);
    Mt5Order order = Order(Mt5OrderType::kBuyLimit);
    order.mt5_request_id = takes ? 61 : 62;
    manager_->SendOrder(order, ecn::Price(109000, 5), *engine, *stream_, *parameters_, book_manager_,
                        static_cast<uint32_t>(ecn::ExpirationType::kGtc), 0, ecn::Price());
    ASSERT_NE(engine->originator, 0u);
    EXPECT_TRUE(engine->stored_as_it_left) << (takes ? "taken" : "refused");
    metatrader::PlacedPendingOrder stored;
    EXPECT_EQ(placed_->Get(engine->originator, stored), takes) << (takes ? "taken" : "refused");
  }
  EXPECT_EQ(Confirms(), (std::vector<std::pair<uint32_t, uint32_t>>{{62, 10006}})) << "the refusal is answered";
}

TEST_F(RestingOrderTest, ALaterFillAfterAReconnectReachesMt5) {
  const Mt5Order order = Place();
  peer_engine_.peer->SetAnswer(OrderAnswer::kFill);
  peer_engine_.peer->Server().CloseAll();
  ASSERT_TRUE(port_.WaitForCount("OnMatchingEngineDisconnected", 1, kDeadline));
  const auto transport = engine_->GetTransport();
  ASSERT_TRUE(transport);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (port_.Count("OnMatchingEngineConnected") < 2 && std::chrono::steady_clock::now() < deadline) {
    transport->OnTimer(core::Now() + std::chrono::milliseconds(sockets::kTransportReconnectIntervalMs + 1000));
    port_.WaitForCount("OnMatchingEngineConnected", 2, 10ms);
  }
  ASSERT_EQ(port_.Count("OnMatchingEngineConnected"), 2u);

  manager_->OnMatchingEngineConnected(*engine_, ecn::Symbol("EURUSD"), 5);
  ASSERT_TRUE(peer_engine_.peer->WaitForReceived(wire::kAddOrder, 2, kDeadline));
  const auto adds = peer_engine_.peer->Received(wire::kAddOrder);
  EXPECT_EQ(wire::GetU64(adds[0].Record(), 0), wire::GetU64(adds[1].Record(), 0));  // the same originator id
  DeliverReports(1);
  ASSERT_EQ(Actions(), (std::vector<uint32_t>{kFill}));
  const auto fill = Control().Executions().back();
  EXPECT_EQ(fill.order, order.mt5_order_id);
  EXPECT_EQ(fill.order_volume_ext, kLot);
  EXPECT_DOUBLE_EQ(fill.deal_price, 1.09);
  EXPECT_EQ(Stored(), 0u);
  EXPECT_EQ(manager_->GetPendingExecutionCount(), 0u);
}

TEST_F(PendingExecutionManagerTest, ReportsTheEngineEndsAnOrderWithAreAnsweredAsTheRequestExpects) {
  peer_engine_.peer->SetAnswer(OrderAnswer::kSilent);
  struct Case {
    const char* name;
    Mt5OrderType type;
    Mt5Order::Mt5OrderTriggerMode trigger;
    ecn::ExecutionResult result;
    ecn::ExpirationType expiration;
    uint32_t action;
    uint32_t activation_mode;
  };
  const Case cases[] = {
      {"market order cancelled", Mt5OrderType::kBuy, Mt5Order::Mt5OrderTriggerMode::kNone,
       ecn::ExecutionResult::kCancelled, ecn::ExpirationType::kGoodForMilliseconds, kReject, 0},
      {"IOC cancelled", Mt5OrderType::kBuy, Mt5Order::Mt5OrderTriggerMode::kNone, ecn::ExecutionResult::kCancelled,
       ecn::ExpirationType::kIoc, kReject, 0},
      {"pending activation rejected", Mt5OrderType::kBuy, Mt5Order::Mt5OrderTriggerMode::kPendingOrder,
       ecn::ExecutionResult::kRejected, ecn::ExpirationType::kIoc, kModify, 0},
      {"stop-loss rejected", Mt5OrderType::kSell, Mt5Order::Mt5OrderTriggerMode::kStopLoss,
       ecn::ExecutionResult::kRejected, ecn::ExpirationType::kIoc, 8, 0},
      {"stop-limit activation expired", Mt5OrderType::kBuyStopLimit, Mt5Order::Mt5OrderTriggerMode::kNone,
       ecn::ExecutionResult::kExpired, ecn::ExpirationType::kIoc, kModify, 0},
  };
  for (const auto& c : cases) {
    Control().Reset();
    Mt5Order order = Order(c.type);
    order.trigger_mode = c.trigger;
    order.trade_request_id = 7000 + next_order_;
    SendMarket(order);
    ecn::ExecutionReportMessage report{};
    report.symbol = ecn::Symbol("EURUSD");
    report.originator_order_id = order.trade_request_id;
    report.client_id = kLogin;
    report.total_quantity = order.mt5_volume_ext * 100000;
    report.result = c.result;
    report.expiration_type = c.expiration;
    report.order_type = ecn::OrderType::kMarket;
    manager_->OnExecutionReport(report, symbol_data_, *engine_, *groups_, *symbols_);
    const auto executions = Control().Executions();
    ASSERT_EQ(executions.size(), 2u) << c.name;
    EXPECT_EQ(executions[1].action, c.action) << c.name;
    EXPECT_EQ(executions[1].order_activation_mode, c.activation_mode) << c.name;
    EXPECT_EQ(manager_->GetPendingExecutionCount(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace oxel::mt5
