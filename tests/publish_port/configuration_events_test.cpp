/*
 * Drives the port's configuration events and checks where each change arrives: the shared symbol
 * names, the engines of the worker that holds the symbol, or the recorders kept for every worker.
 * A test raises events on the port, calls Settle so that the workers have caught up, and only then
 * reads engines or recorders. Where a removal should fall back to another value, the test first
 * writes that value to the configuration itself, as the event carries only a name. Log counts tell
 * a check made once in the port from one made by each worker.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oxel/ecn_model/parameter_value.h"
#include "oxel/support/capturing_logger.h"
#include "port_fixture.h"

namespace oxel::publish_port_testing {
namespace {

using ecn::ParameterValue;
using oxel::testing::ScopedLogCapture;

class ConfigurationEventsTest : public PortTest {
 public:
  // The stream and order parameters of EURUSD's one engine on its worker. Read after Settle only.
  metatrader::SymbolData::MatchingEngineData& Engine() {
    // The lookup goes through the first context, so EURUSD has to live on that worker.
    auto& symbols = contexts_.front()->symbols;
    return *symbols.at(ecn::Symbol("EURUSD")).GetMatchingEngines().front();
  }
};

// The names are read straight after each call, without Settle, so the update has to be complete
// when the event returns. Once the mapping is removed, GOLD stands for itself again.
TEST_F(ConfigurationEventsTest, SymbolNamesReachTheSharedCollectionAlsoForASymbolNoWorkerHolds) {
  StartPort();
  port_->OnSymbolParameterAddedOrUpdated("XAUUSD", "MtSymbolNames", ParameterValue(std::string("GOLD")));
  EXPECT_EQ(symbol_names_->GetEcnSymbolName("GOLD"), ecn::Symbol("XAUUSD"));
  port_->OnSymbolParameterRemoved("XAUUSD", "MtSymbolNames");
  EXPECT_EQ(symbol_names_->GetEcnSymbolName("GOLD"), ecn::Symbol("GOLD"));

  // Capture starts after the valid events, so both counts belong to the two refused calls: an
  // empty list of names and an empty symbol.
  ScopedLogCapture log;
  port_->OnSymbolParameterAddedOrUpdated("XAUUSD", "MtSymbolNames", ParameterValue(std::string()));
  port_->OnSymbolParameterAddedOrUpdated("", "Markup", ParameterValue(int64_t{1}));
  EXPECT_EQ(log->Count("checks failed ['!parameter_value_.IsString() || parameter_value_.AsString().empty()']"), 1u);
  EXPECT_EQ(log->Count("checks failed ['symbol_name .empty()']"), 1u);
}

TEST_F(ConfigurationEventsTest, ASymbolParameterReachesTheEnginesOfTheWorkerThatHoldsTheSymbol) {
  StartPort();
  ScopedLogCapture log;
  port_->OnSymbolParameterAddedOrUpdated("EURUSD", "Markup", ParameterValue(int64_t{7}));
  port_->OnSymbolParameterAddedOrUpdated("EURUSD", "MinSpread", ParameterValue(int64_t{-5}));
  port_->OnSymbolParameterAddedOrUpdated("EURUSD", "MarketDataSnapshotInterval", ParameterValue(int64_t{0}));
  Settle();
  EXPECT_EQ(Engine().price_stream->GetBidMarkup(), 7);
  EXPECT_EQ(Engine().price_stream->GetAskMarkup(), 7);
  // The refused -5 leaves the minimum at 1.
  EXPECT_EQ(Engine().price_stream->GetMinSpread(), 1);
  // One line each, from the one worker that holds the symbol.
  EXPECT_EQ(log->Count("parameter_value_.AsInteger() < 0"), 1u);
  EXPECT_EQ(log->Count("parameter_value_.AsInteger() <= 0"), 1u);

  // The global value has to be stored before the removal is announced, because the engine falls
  // back to it: the markup goes from 7 to 3, not to 0.
  ASSERT_TRUE(configuration_->AddOrUpdateParameter("Markup", ParameterValue(int64_t{3})));
  port_->OnSymbolParameterRemoved("EURUSD", "Markup");
  Settle();
  EXPECT_EQ(Engine().price_stream->GetBidMarkup(), 3);  // the global value
}

TEST_F(ConfigurationEventsTest, AGlobalParameterSkipsTheSymbolsThatOverrideIt) {
  StartPort();
  port_->OnParameterAddedOrUpdated("MinSpread", ParameterValue(int64_t{3}));
  Settle();
  EXPECT_EQ(Engine().price_stream->GetMinSpread(), 3);

  // The override is both stored and announced before the global value changes. After that neither
  // the global 2 nor its removal may move the symbol's 5.
  ASSERT_TRUE(configuration_->AddOrUpdateSymbolParameter("EURUSD", "MinSpread", ParameterValue(int64_t{5})));
  port_->OnSymbolParameterAddedOrUpdated("EURUSD", "MinSpread", ParameterValue(int64_t{5}));
  port_->OnParameterAddedOrUpdated("MinSpread", ParameterValue(int64_t{2}));
  port_->OnParameterRemoved("MinSpread");
  Settle();
  EXPECT_EQ(Engine().price_stream->GetMinSpread(), 5);

  ASSERT_TRUE(configuration_->RemoveSymbolParameter("EURUSD", "MinSpread"));
  port_->OnParameterAddedOrUpdated("ShouldSendLimitOrderToMatchingEngine", ParameterValue(true));
  // Settling between the two events lets the test see true before the removal brings back false.
  Settle();
  EXPECT_TRUE(Engine().order_parameters->GetShouldSendLimitOrderToMatchingEngine());
  port_->OnParameterRemoved("ShouldSendLimitOrderToMatchingEngine");
  Settle();
  EXPECT_FALSE(Engine().order_parameters->GetShouldSendLimitOrderToMatchingEngine());
}

TEST_F(ConfigurationEventsTest, EveryWorkersApiDataTransformersAndDealerPermissionsSeeEveryGlobalChangeFirst) {
  StartPort();
  ScopedLogCapture log;
  port_->OnParameterAddedOrUpdated("ApiData_1_Login", ParameterValue(std::string("1:1")));
  port_->OnParameterRemoved("ApiData_1_Login");
  port_->OnParameterAddedOrUpdated("", ParameterValue(true));
  Settle();
  for (const auto& transformers : transformers_) {
    // The recorders mark an addition with + and a removal with -, so this comparison also checks
    // the order. The event with the empty name must leave no third entry.
    EXPECT_EQ(transformers->Calls(), (std::vector<std::string>{"+ApiData_1_Login", "-ApiData_1_Login"}));
  }
  for (const auto& dealers : dealers_) {
    EXPECT_EQ(dealers->Calls(), (std::vector<std::string>{"+ApiData_1_Login", "-ApiData_1_Login"}));
  }
  // One line in total, not one per worker: the empty name is turned away before the change is
  // handed out.
  EXPECT_EQ(log->Count("checks failed ['parameter_name.empty()']"), 1u);
}

TEST_F(ConfigurationEventsTest, EveryWorkersDealerPermissionsSeeEveryGlobalChange) {
  StartPort();
  port_->OnParameterAddedOrUpdated("DealersOverridingPrices", ParameterValue(std::string("7,8")));
  port_->OnParameterRemoved("DealersOverridingPrices");
  Settle();
  for (const auto& dealers : dealers_) {
    EXPECT_EQ(dealers->Calls(), (std::vector<std::string>{"+DealersOverridingPrices", "-DealersOverridingPrices"}));
  }
}

TEST_F(ConfigurationEventsTest, HedgingMultiplierChangesReachEveryWorkersBook) {
  StartPort();
  ScopedLogCapture log;
  port_->OnHedgingMultiplierPerLoginAddedOrUpdated(1001, 50);
  port_->OnHedgingMultiplierColourAddedOrUpdated(0xFF, 20);
  // The symbol name is cut to its first 15 characters, so the books see EURUSD_LONG_NAM. The next
  // rule has no groups and must reach no book, which is why the list below ends with this one.
  port_->OnHedgingMultiplierConfigAdded("EURUSD_LONG_NAME_X", 0, 10, 0, 0, "real*", 30);
  port_->OnHedgingMultiplierConfigAdded("EURUSD", 0, 10, 0, 0, "", 30);
  Settle();
  for (const auto& book : book_managers_) {
    EXPECT_EQ(book->Calls(), (std::vector<std::string>{"login 1001=50", "colour 255=20", "rule EURUSD_LONG_NAM real*=30"}));
  }
  EXPECT_EQ(log->Count("checks failed ['groups.empty()']"), 1u);

  // The flag is set after Settle, when the workers are done with the earlier changes. From here
  // each book refuses, and each worker logs its own failure, hence kWorkers lines for each
  // removal.
  for (const auto& book : book_managers_) book->refuse = true;
  port_->OnHedgingMultiplierPerLoginRemoved(1001);
  port_->OnHedgingMultiplierColourRemoved(7);
  Settle();
  EXPECT_EQ(log->Count("RemoveHedgingMultiplierPerLogin() failed for '1001'"), kWorkers);
  EXPECT_EQ(log->Count("Delete() failed for colour '7'"), kWorkers);
}

}  // namespace
}  // namespace oxel::publish_port_testing
