/*
 * Checks how a named parameter is applied to, or removed from, an engine's price stream and order
 * parameters. ApplyEngineParameter judges the type and range of a value and either stores it or
 * logs a refusal and leaves the old value in place. RemoveEngineParameter is handed the global
 * value and, depending on the key and the scope, takes it, restores a default or keeps what is
 * there. The tests read the result from the stream or the parameters and count log lines to tell a
 * silent success from a refusal.
 */
#include "oxel/publish_port/engine_parameter_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/support/capturing_logger.h"
#include "publish_port_test_support.h"

namespace oxel::metatrader {
namespace {

using ecn::ParameterValue;
using oxel::testing::ScopedLogCapture;

ParameterValue Int(int64_t value) { return ParameterValue(value); }
ParameterValue Dbl(double value) { return ParameterValue(value); }
ParameterValue Bool(bool value) { return ParameterValue(value); }
// The std::string is built explicitly because a bare pointer converts to bool in preference to a
// class type.
ParameterValue Text(const char* value) { return ParameterValue(std::string(value)); }

// The pair of targets that the apply and remove functions write to. A test that makes one per case
// starts from the defaults each time: markups 0, minimum spread 1 and maximum spread -1.
struct Engine {
  std::shared_ptr<PriceStream> stream = publish_port_testing::ReadyStream("EURUSD", 5, 5);
  std::shared_ptr<IOrderParameterCollection> parameters = OrderParameterCollection::CreateDefault();
};

TEST(EngineParameters, AddedValuesReachTheStreamAndOrderParametersWhenAccepted) {
  struct Case {
    ParameterScope scope;
    const char* name;
    ParameterValue value;
    // All four are compared in every case, so a value that lands in a neighbouring field is
    // noticed too.
    int32_t bid_markup, ask_markup, min_spread, max_spread;
    const char* refusal;  // fragment of the line of a refused value, or null
  };
  constexpr auto S = ParameterScope::kSymbol;
  constexpr auto G = ParameterScope::kGlobal;
  // The large numbers lie just outside a 32-bit range: 4294967297 is 2^32 + 1, -2147483649 is one
  // below INT32_MIN and 4294967296 is one above UINT32_MAX. A refused value leaves the default, so
  // those rows expect 0, 0, 1, -1. The maximum spread takes 4294967295, which reads back as -1 in
  // a signed 32-bit field.
  const Case cases[] = {
      {S, "Markup", Int(7), 7, 7, 1, -1, nullptr},
      {G, "Markup", Int(-3), -3, -3, 1, -1, nullptr},
      {S, "Markup", Int(4294967297), 0, 0, 1, -1, "AsInteger() > INT32_MAX"},  // not cut to 1
      {G, "BidMarkup", Int(-2147483649), 0, 0, 1, -1, "AsInteger() < INT32_MIN"},
      {S, "BidMarkup", Dbl(1.0), 0, 0, 1, -1, "!parameter_value_.IsInteger()"},
      {S, "AskMarkup", Int(5), 0, 5, 1, -1, nullptr},
      {S, "MinSpread", Int(3), 0, 0, 3, -1, nullptr},
      {G, "MinSpread", Int(-1), 0, 0, 1, -1, "AsInteger() < 0"},
      {S, "MinSpread", Int(4294967296), 0, 0, 1, -1, "AsInteger() > UINT32_MAX"},
      {S, "MaxSpread", Int(4294967295), 0, 0, 1, -1, nullptr},  // the 32-bit pattern of "no maximum"
      {G, "MaxSpread", Int(40), 0, 0, 1, 40, nullptr},
  };
  for (const Case& c : cases) {
    // Capture begins before the engine is built, so in the accepted cases building it must be
    // silent as well.
    ScopedLogCapture log;
    Engine engine;
    ApplyEngineParameter(c.scope, c.name, c.value, *engine.stream, *engine.parameters);
    EXPECT_EQ(engine.stream->GetBidMarkup(), c.bid_markup) << c.name;
    EXPECT_EQ(engine.stream->GetAskMarkup(), c.ask_markup) << c.name;
    EXPECT_EQ(engine.stream->GetMinSpread(), c.min_spread) << c.name;
    EXPECT_EQ(engine.stream->GetMaxSpread(), c.max_spread) << c.name;
    if (c.refusal != nullptr) {
      EXPECT_EQ(log->Count(c.refusal), 1u) << c.name;
    } else {
      EXPECT_TRUE(log->Texts().empty()) << c.name;
    }
  }
}

TEST(EngineParameters, OrderParameterKeysTakeTheirTypes) {
  ScopedLogCapture log;
  Engine engine;
  auto& p = *engine.parameters;
  ApplyEngineParameter(ParameterScope::kGlobal, "AutoConfirmDealerRequests", Bool(false), *engine.stream, p);
  ApplyEngineParameter(ParameterScope::kSymbol, "ShouldSendLimitOrderToMatchingEngine", Bool(true), *engine.stream, p);
  ApplyEngineParameter(ParameterScope::kSymbol, "OrderExpirationMilliseconds", Int(2500), *engine.stream, p);
  // Zero is refused and the 2500 set just before stays, which shows that a refusal does not reset
  // a parameter.
  ApplyEngineParameter(ParameterScope::kSymbol, "OrderExpirationMilliseconds", Int(0), *engine.stream, p);
  ApplyEngineParameter(ParameterScope::kSymbol, "StopoutFOK", Text("yes"), *engine.stream, p);
  ApplyEngineParameter(ParameterScope::kSymbol, "BestExecution", Dbl(1.0), *engine.stream, p);
  EXPECT_FALSE(p.GetAutoConfirmDealerRequests());
  EXPECT_TRUE(p.GetShouldSendLimitOrderToMatchingEngine());
  EXPECT_EQ(p.GetOrderExpirationMilliseconds(), 2500);
  // The text "yes" is not taken as a boolean; the parameter is still true because nothing was
  // stored.
  EXPECT_TRUE(p.GetStopoutFOK());
  EXPECT_EQ(log->Count("AsInteger() <= 0"), 1u);
  EXPECT_EQ(log->Count("!parameter_value_.IsBoolean()"), 1u);
  EXPECT_EQ(log->Count("Invalid BestExecution parameter value"), 1u);
}

TEST(EngineParameters, ANegativeTargetSpreadIsRefusedInEveryScope) {
  ScopedLogCapture log;
  Engine engine;
  // With the default minimum of 1 still in force, the minimum itself could keep bid and ask apart
  // and hide the effect of a negative target.
  ApplyEngineParameter(ParameterScope::kSymbol, "MinSpread", Int(0), *engine.stream, *engine.parameters);
  publish_port_testing::FeedTopOfBook(*engine.stream, 110000, 110010);
  for (const ParameterScope scope : {ParameterScope::kSymbol, ParameterScope::kGlobal}) {
    ApplyEngineParameter(scope, "TargetSpreadPct", Dbl(-0.5), *engine.stream, *engine.parameters);
    RemoveEngineParameter(scope, "TargetSpreadPct", Dbl(-0.5), *engine.stream, *engine.parameters);
    // A negative target spread that got through could put the bid above the ask, so the prices are
    // checked after each scope.
    const auto [bid, ask] = engine.stream->GetCachedMtPrices();
    EXPECT_LE(bid.GetTicks(), ask.GetTicks());
  }
  // One line for each scope's apply. Only the symbol's removal looks at the global value it is
  // given, so the second message appears once for two removals.
  EXPECT_EQ(log->Count("parameter_value_.AsDouble() < 0"), 2u);
  EXPECT_EQ(log->Count("invalid value for parameter 'TargetSpreadPct'"), 1u);  // the symbol's fallback
}

TEST(EngineParameters, RemovalFallsBackToAnAcceptedGlobalValueElseTheDefault) {
  struct Case {
    const char* name;
    ParameterValue global;
    int32_t expected_markup;
    const char* line;
  };
  // An absent global value gives the default silently, while an unusable one gives the default and
  // a log line. 2147483648 is one above INT32_MAX, and the text "3" is not parsed as a number.
  const Case cases[] = {
      {"Markup", Int(3), 3, nullptr},
      {"Markup", ParameterValue(), 0, nullptr},
      {"Markup", Int(2147483648), 0, "invalid value for parameter 'Markup'"},
      {"Markup", Text("3"), 0, "invalid value for parameter 'Markup'"},
  };
  for (const Case& c : cases) {
    ScopedLogCapture log;
    Engine engine;
    // Starting from 9 makes an expected 0 prove that the default was restored, not that nothing
    // had ever been set.
    ApplyEngineParameter(ParameterScope::kSymbol, c.name, Int(9), *engine.stream, *engine.parameters);
    RemoveEngineParameter(ParameterScope::kSymbol, c.name, c.global, *engine.stream, *engine.parameters);
    EXPECT_EQ(engine.stream->GetBidMarkup(), c.expected_markup);
    EXPECT_EQ(engine.stream->GetAskMarkup(), c.expected_markup);
    if (c.line != nullptr) {
      EXPECT_EQ(log->Count(c.line), 1u);
    } else {
      EXPECT_TRUE(log->Texts().empty());
    }
  }
}

TEST(EngineParameters, RemovalRulesOfTheParticularKeys) {
  ScopedLogCapture log;
  Engine engine;
  auto& p = *engine.parameters;
  auto& s = *engine.stream;
  ApplyEngineParameter(ParameterScope::kSymbol, "MaxSpread", Int(30), s, p);
  RemoveEngineParameter(ParameterScope::kSymbol, "MaxSpread", ParameterValue(), s, p);
  EXPECT_EQ(s.GetMaxSpread(), -1);

  ApplyEngineParameter(ParameterScope::kSymbol, "VirtualLiquidityPool", Int(5), s, p);
  EXPECT_EQ(s.GetVirtualLiquidityPool(), 5u);
  RemoveEngineParameter(ParameterScope::kSymbol, "VirtualLiquidityPool", Int(9), s, p);  // not consulted
  EXPECT_EQ(s.GetVirtualLiquidityPool(), 0u);
  // Zero is the invalid pool id, so applying it is refused with a line, although the removal above
  // has just left the stream at 0.
  ApplyEngineParameter(ParameterScope::kSymbol, "VirtualLiquidityPool", Int(0), s, p);
  EXPECT_EQ(log->Count("ecn::kInvalidLiquidityPoolId"), 1u);

  ApplyEngineParameter(ParameterScope::kSymbol, "UseStoredAbookVolume", Bool(true), s, p);
  // With no global value to take, a symbol's removal logs a line and keeps true; the removal in
  // global scope below is what brings back false.
  RemoveEngineParameter(ParameterScope::kSymbol, "UseStoredAbookVolume", ParameterValue(), s, p);
  EXPECT_TRUE(p.GetUseStoredAbookVolume());  // no default for a symbol's removal
  EXPECT_EQ(log->Count("!parameter_value.IsBoolean()"), 1u);
  RemoveEngineParameter(ParameterScope::kGlobal, "UseStoredAbookVolume", ParameterValue(), s, p);
  EXPECT_FALSE(p.GetUseStoredAbookVolume());

  ApplyEngineParameter(ParameterScope::kSymbol, "MarkQVTrades", Text("1:2"), s, p);
  // Unlike Markup, this key logs a line when the global value is absent, and the setting is still
  // cleared.
  RemoveEngineParameter(ParameterScope::kSymbol, "MarkQVTrades", ParameterValue(), s, p);
  EXPECT_FALSE(p.GetMarkQVTrades().has_value());
  EXPECT_EQ(log->Count("invalid value for parameter 'MarkQVTrades'"), 1u);

  EXPECT_FALSE(IsEngineParameter(ParameterScope::kGlobal, "VirtualLiquidityPool"));
  EXPECT_FALSE(IsEngineParameter(ParameterScope::kGlobal, "MappedSymbolSpreadBetting"));
  EXPECT_TRUE(IsEngineParameter(ParameterScope::kSymbol, "MappedSymbolSpreadBetting"));
  // The key belongs to the symbol scope only, so the global 5 is ignored. The pool has to be 0 at
  // this point for the check to show that.
  ApplyEngineParameter(ParameterScope::kGlobal, "VirtualLiquidityPool", Int(5), s, p);
  EXPECT_EQ(s.GetVirtualLiquidityPool(), 0u);
}

TEST(EngineParameters, PriceBandSettersJudgeTheirValues) {
  ScopedLogCapture log;
  Engine engine;
  ApplyEngineParameter(ParameterScope::kSymbol, "PriceBandsMarkupMode", Int(7), *engine.stream, *engine.parameters);
  EXPECT_EQ(log->Count("SetPriceBandMarkupMode() failed"), 1u);
  // The log is shared by both steps, so the count rises from 1 to 2. The fallback value meets the
  // same check in the setter as an applied one.
  RemoveEngineParameter(ParameterScope::kSymbol, "PriceBandsMarkupMode", Int(9), *engine.stream, *engine.parameters);
  EXPECT_EQ(log->Count("SetPriceBandMarkupMode() failed"), 2u);  // a present global value goes to the setter
}

}  // namespace
}  // namespace oxel::metatrader
