/*
 * Checks how order parameters are read, parsed and then used to size orders. The fixture tests
 * store values in a real configuration and build a collection for EURUSD from it, which covers
 * defaults, refused values and symbol-over-global precedence. The text tests start from
 * CreateDefault and feed the setters and parsers directly. The sizing tests pass such collections
 * to EcnOrderBuilder with a rate function of their own. Refusals are silent to most callers, so
 * the tests open a log capture first and look for the message as well as the unchanged value.
 */
#include "oxel/engines/order_parameter_collection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "oxel/core/memory_resource.h"
#include "oxel/engines/ecn_order_builder.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::metatrader {
namespace {

// A configuration over an empty document in a fresh folder.
class OrderParametersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir_.File("gateway.cfg");
    // The stream is a temporary, closed at the end of this statement, so the document is on disk
    // before Configuration opens it.
    std::ofstream(path) << "{}";
    configuration_ = std::make_shared<Configuration>(path, std::make_shared<memory::SynchronizedMemoryResource>(),
                                                     ConfigurationSettings{"key phrase", "host.test", "phrase"});
    // A fatal failure in SetUp keeps the test body from running on an unusable configuration.
    ASSERT_TRUE(configuration_->IsValid());
  }
  // ASSERT_TRUE needs a void function and leaves just this helper, so after a failed store the
  // calling test still goes on.
  void SetSymbol(const std::string& name, const ecn::ParameterValue& value) {
    ASSERT_TRUE(configuration_->AddOrUpdateSymbolParameter("EURUSD", name, value));
  }
  // Tests store their parameters first and call this afterwards, once for each state they want to
  // look at.
  std::shared_ptr<IOrderParameterCollection> Build() { return OrderParameterCollection::Create(*configuration_, "EURUSD"); }

  // Declared before configuration_, so it is destroyed after it and the folder outlasts the
  // fixture's hold on the configuration.
  testing::TempDir dir_;
  std::shared_ptr<Configuration> configuration_;
};

TEST_F(OrderParametersTest, ASymbolWithoutParametersGetsEveryDefault) {
  const auto c = Build();
  EXPECT_TRUE(c->GetAutoConfirmDealerRequests());
  EXPECT_EQ(c->GetABookVolumeIncrement("EURUSD"), 0u);
  EXPECT_TRUE(c->GetAllowRequestPricePositiveSlippage());
  EXPECT_FALSE(c->GetShouldSendLimitOrderToMatchingEngine());
  EXPECT_FALSE(c->GetTakeProfitByMarketOrder());
  EXPECT_FALSE(c->GetStopLossByLimitOrder());
  EXPECT_FALSE(c->GetLimitPendingByMarketOrder());
  EXPECT_FALSE(c->GetStopPendingByLimitOrder());
  EXPECT_TRUE(c->GetTakeProfitFOK());
  EXPECT_TRUE(c->GetStopLossFOK());
  EXPECT_TRUE(c->GetStopoutFOK());
  EXPECT_TRUE(c->GetPendingOrderFOK());
  EXPECT_EQ(c->GetOrderExpirationMilliseconds(), 4000);
  EXPECT_EQ(c->GetSpreadBettingMode("EURUSD"), SpreadBettingMode::kOff);
  // This default of 1000000 also serves symbols absent from a mapped list, and the sizing tests
  // below depend on it.
  EXPECT_EQ(c->GetTotalVolumeIncrement("EURUSD"), 1000000u);
  EXPECT_FALSE(c->GetUseOpeningHedgingMultiplier());
  EXPECT_TRUE(c->GetDisablePriceBandMarkupForLimitOrders());
  EXPECT_FALSE(c->GetConfirmABookLimitOrdersWithRequestedPrice());
  EXPECT_FALSE(c->GetConfirmBBookLimitOrdersWithRequestedPrice());
  EXPECT_FALSE(c->GetApplyMaxSpreadToTrades());
  EXPECT_TRUE(c->GetApplyTargetSpreadToTrades());
  EXPECT_FALSE(c->GetEnableNegativeSpreadProtection());
  EXPECT_FALSE(c->GetEnableNegativeSpreadMarkup());
  EXPECT_FALSE(c->GetUseStoredAbookVolume());
  // Unset is an empty optional rather than a pair of zeros, so callers must test it before use.
  EXPECT_FALSE(c->GetMarkQVTrades().has_value());
  EXPECT_TRUE(c->IsBestExecution(1001, "real\\standard"));
  EXPECT_EQ(c->GetRandomMarkup(1001, "real\\standard"), 0u);
}

TEST_F(OrderParametersTest, RefusedValuesAreLoggedAndTheDefaultStays) {
  // One refused value, with a predicate that holds while the default is still in force. The
  // configuration itself accepts these values; the refusal comes when the collection is built. A
  // wrong type is refused even if the number would fit: 2500.0 is a double, and the integer 0 does
  // not turn TakeProfitFOK off.
  struct Case {
    const char* key;
    ecn::ParameterValue value;
    std::function<bool(const IOrderParameterCollection&)> kept;
  };
  const Case cases[] = {
      {"OrderExpirationMilliseconds", ecn::ParameterValue(int64_t{0}),
       [](const auto& c) { return c.GetOrderExpirationMilliseconds() == 4000; }},
      {"OrderExpirationMilliseconds", ecn::ParameterValue(int64_t{-5}),
       [](const auto& c) { return c.GetOrderExpirationMilliseconds() == 4000; }},
      {"OrderExpirationMilliseconds", ecn::ParameterValue(2500.0),
       [](const auto& c) { return c.GetOrderExpirationMilliseconds() == 4000; }},
      {"ABookVolumeIncrement", ecn::ParameterValue(int64_t{-1}),
       [](const auto& c) { return c.GetABookVolumeIncrement("X") == 0; }},
      {"TakeProfitFOK", ecn::ParameterValue(int64_t{0}), [](const auto& c) { return c.GetTakeProfitFOK(); }},
      {"BestExecution", ecn::ParameterValue(int64_t{1}),
       [](const auto& c) { return c.IsBestExecution(5, "any"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A fresh capture for each case: three cases share one key, and an earlier message would
    // otherwise satisfy the later checks.
    testing::ScopedLogCapture log;
    SetSymbol(c.key, c.value);
    const auto collection = Build();
    EXPECT_TRUE(c.kept(*collection));
    // The message is needed as proof, because a predicate alone can pass by chance: BestExecution
    // given the integer 1 would also answer true if it had been accepted.
    EXPECT_TRUE(log->Contains(std::string("Invalid value for '") + c.key + "' parameter for symbol EURUSD"));
    // Removed so that the next case starts from defaults and logs its own refusal alone.
    ASSERT_TRUE(configuration_->RemoveSymbolParameter("EURUSD", c.key));
  }
}

// The global 7 shows through because the symbol has no increment of its own, while the symbol's
// 1200 hides the global 900.
TEST_F(OrderParametersTest, SymbolValuesWinOverGlobalOnes) {
  ASSERT_TRUE(configuration_->AddOrUpdateParameter("ABookVolumeIncrement", ecn::ParameterValue(int64_t{7})));
  ASSERT_TRUE(configuration_->AddOrUpdateParameter("OrderExpirationMilliseconds", ecn::ParameterValue(int64_t{900})));
  SetSymbol("OrderExpirationMilliseconds", ecn::ParameterValue(int64_t{1200}));
  SetSymbol("BestExecution", ecn::ParameterValue(false));
  SetSymbol("MarkQVTrades", ecn::ParameterValue("12:-3"));
  SetSymbol("SpreadBetting", ecn::ParameterValue("Static:1.25"));
  const auto c = Build();
  EXPECT_EQ(c->GetABookVolumeIncrement("EURUSD"), 7u);
  EXPECT_EQ(c->GetOrderExpirationMilliseconds(), 1200);
  EXPECT_FALSE(c->IsBestExecution(5, "real\\a"));
  // Login 0 is answered true even though the symbol's value is false for login 5 in the same
  // group.
  EXPECT_TRUE(c->IsBestExecution(0, "real\\a"));
  EXPECT_EQ(c->GetMarkQVTrades(), std::make_pair(12, -3));
  EXPECT_EQ(c->GetSpreadBettingMode("EURUSD"), SpreadBettingMode::kStaticRate);
  EXPECT_DOUBLE_EQ(c->GetSpreadBettingStaticRate("EURUSD"), 1.25);
}

TEST(OrderParameterTexts, SpreadBettingAndMarkPairsParseOnlyInTheirForms) {
  testing::ScopedLogCapture log;
  // Text and the mode it should parse to, with nullopt for a refusal. The prefix is
  // case-sensitive, a static rate of 0 is refused, and a space is accepted before the number but
  // not after it.
  struct Case {
    const char* text;
    std::optional<SpreadBettingMode> mode;
  };
  const Case cases[] = {
      {"Static:1.25", SpreadBettingMode::kStaticRate}, {"Static: 2", SpreadBettingMode::kStaticRate},
      {"Static:0", std::nullopt},   {"Static:abc", std::nullopt},  {"Static:", std::nullopt},
      {"Static:1.5x", std::nullopt}, {"Realtime:USD", SpreadBettingMode::kRealtimeRate},
      {"Realtime:EURO", std::nullopt}, {"Realtime:", std::nullopt}, {"static:1", std::nullopt},
      // Decimal only: neither the hexadecimal form nor the words strtod also reads.
      {"Static:2.5e1", SpreadBettingMode::kStaticRate}, {"Static:+2", SpreadBettingMode::kStaticRate},
      {"Static:0x2", std::nullopt}, {"Static:0X1p1", std::nullopt}, {"Static:inf", std::nullopt},
      {"Static:nan", std::nullopt}, {"Static:1,5", std::nullopt}, {"Static:2 ", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = OrderParameterCollection::ParseSpreadBettingParameter(c.text);
    // Compares the mode alone, so an accepted "Static:2.5e1" is not checked here to give 25.
    EXPECT_EQ(parsed ? std::optional(parsed->mode) : std::nullopt, c.mode) << c.text;
  }
  const auto realtime = OrderParameterCollection::ParseSpreadBettingParameter("Realtime:USD");
  EXPECT_EQ(realtime->reference_currency, "USD");
  // A refused rate is reported and the rate in force stays.
  const auto collection = OrderParameterCollection::CreateDefault();
  ASSERT_TRUE(collection->EnableSpreadBetting("Static:3"));
  EXPECT_FALSE(collection->EnableSpreadBetting("Static:0x2"));
  EXPECT_TRUE(log->Contains("invalid parameter value: Static:0x2"));
  EXPECT_EQ(collection->GetSpreadBettingStaticRate("EURUSD"), 3.0);

  // The pair is two integers around one colon, and the second may be negative. The form is
  // stricter than for static rates: a leading zero or a plus sign is refused, and 2147483648 is
  // one more than a 32-bit signed integer holds.
  EXPECT_EQ(OrderParameterCollection::ParseMarkQVTradesParameter("12:-3"), std::make_pair(12, -3));
  for (const char* bad : {"12", "1:2:3", "01:2", "1:", ":1", "1:+2", "1:2147483648"}) {
    EXPECT_FALSE(OrderParameterCollection::ParseMarkQVTradesParameter(bad).has_value()) << bad;
  }
  // The message names the failing piece first and the whole text in brackets. "12" and "1:2:3"
  // fail earlier, on the number of pieces.
  EXPECT_TRUE(log->Contains("cannot parse '01' [01:2]"));
  EXPECT_TRUE(log->Contains("checks failed ['tokens.size() != 2']"));
}

TEST(OrderParameterTexts, MappedListsReplaceAllOrNothing) {
  testing::ScopedLogCapture log;
  const auto c = OrderParameterCollection::CreateDefault();
  // The plain increment is the fallback for symbols missing from the mapped list: EURUSD.b gets 5,
  // while EURUSD.a gets its mapped 10.
  c->SetABookVolumeIncrement(5);
  // The list alternates value and symbol, all separated by a caret.
  c->SetTotalVolumeIncrementForMappedSymbols("200^EURUSD.a^300^EURUSD.b");
  c->SetABookVolumeIncrementForMappedSymbols("10^EURUSD.a");
  EXPECT_EQ(c->GetTotalVolumeIncrement("EURUSD.a"), 200u);
  EXPECT_EQ(c->GetTotalVolumeIncrement("EURUSD.b"), 300u);
  EXPECT_EQ(c->GetTotalVolumeIncrement("EURUSD.c"), 1000000u);
  EXPECT_EQ(c->GetABookVolumeIncrement("EURUSD.a"), 10u);
  EXPECT_EQ(c->GetABookVolumeIncrement("EURUSD.b"), 5u);

  // One bad number anywhere keeps the previous list; an increment of 0 is one.
  for (const char* bad : {"200^EURUSD.a^-1^EURUSD.b", "200^EURUSD.a^012^EURUSD.b", "0^EURUSD.a", "1 ^EURUSD.a"}) {
    // EURUSD.b is the telling symbol. If "012" were read as 12 it would show here, and if
    // "0^EURUSD.a" replaced the list, EURUSD.b would fall back to 1000000.
    c->SetTotalVolumeIncrementForMappedSymbols(bad);
    EXPECT_EQ(c->GetTotalVolumeIncrement("EURUSD.b"), 300u) << bad;
  }
  EXPECT_TRUE(log->Contains("SimpleAtoi(0) failed"));
  // A valid list replaces the previous one wholly.
  c->SetTotalVolumeIncrementForMappedSymbols("400^EURUSD.c");
  EXPECT_EQ(c->GetTotalVolumeIncrement("EURUSD.b"), 1000000u);
  EXPECT_EQ(c->GetTotalVolumeIncrement("EURUSD.c"), 400u);

  // Same alternating layout, but each value is a full spread-betting text with its own colon.
  c->EnableSpreadBettingForMappedSymbols("Static:2^EURUSD.a^Realtime:GBP^EURUSD.b");
  EXPECT_EQ(c->GetSpreadBettingMode("EURUSD.a"), SpreadBettingMode::kStaticRate);
  EXPECT_EQ(c->GetSpreadBettingMode("EURUSD.b"), SpreadBettingMode::kRealtimeRate);
  EXPECT_EQ(c->GetSpreadBettingMode("EURUSD.c"), SpreadBettingMode::kOff);
  EXPECT_EQ(c->GetSpreadBettingReferenceCurrency("EURUSD.b"), "GBP");
  EXPECT_DOUBLE_EQ(c->GetSpreadBettingStaticRate("EURUSD.b"), 1.0);  // no static rate for a realtime symbol
  c->EnableSpreadBettingForMappedSymbols("Static:2^EURUSD.a^Bad^EURUSD.b");
  EXPECT_TRUE(log->Contains("invalid EURUSD.b parameter value: Bad"));
  // The valid first pair does not save the list: EURUSD.b would be off if the new list had been
  // taken in part.
  EXPECT_EQ(c->GetSpreadBettingMode("EURUSD.b"), SpreadBettingMode::kRealtimeRate);
}

TEST(OrderParameterTexts, TablesAnswerPerLoginThenGroup) {
  const auto c = OrderParameterCollection::CreateDefault();
  // Rules are separated by a bar, each a value, a colon and a pattern; a quoted number matches the
  // login and other patterns match the group. Login 1001 gets false although its group also
  // matches the true rule for demo*.
  c->SetBestExecution("false:'1001'|true:demo*|false:*");
  EXPECT_FALSE(c->IsBestExecution(1001, "demo\\a"));
  EXPECT_TRUE(c->IsBestExecution(1002, "demo\\a"));
  EXPECT_FALSE(c->IsBestExecution(1002, "real\\a"));
  // A null group gives the default true, not the false of the catch-all rule.
  EXPECT_TRUE(c->IsBestExecution(1002, nullptr));
  // A range draws from its lower bound up to but not including its upper one, so 5-9 gives 5 to 8.
  // Equal bounds give that value, and without a matching rule the markup is 0.
  c->SetRandomMarkup("3-3:'1001'|5-9:real*");
  EXPECT_EQ(c->GetRandomMarkup(1001, "real\\a"), 3u);
  const uint32_t drawn = c->GetRandomMarkup(1002, "real\\a");
  EXPECT_GE(drawn, 5u);
  EXPECT_LT(drawn, 9u);
  EXPECT_EQ(c->GetRandomMarkup(1002, "demo\\a"), 0u);
  // The setter ignores 0, just as building from a configuration does.
  c->SetOrderExpirationMilliseconds(0);
  EXPECT_EQ(c->GetOrderExpirationMilliseconds(), 4000);
}

// Order sizing: quantity in units of 1e-8, contract size 1, the total increment of the MT5 symbol.
TEST(EcnOrderBuilderSizing, RoundsToTheIncrementAndNeverSendsAnAbsurdQuantity) {
  testing::ScopedLogCapture log;
  const auto off = OrderParameterCollection::CreateDefault();
  const auto fixed = OrderParameterCollection::CreateDefault();
  fixed->EnableSpreadBetting("Static:2");
  fixed->SetTotalVolumeIncrementForMappedSymbols("1000^EURUSD");
  const auto realtime = OrderParameterCollection::CreateDefault();
  realtime->EnableSpreadBetting("Realtime:GBP");
  realtime->SetTotalVolumeIncrementForMappedSymbols("1000^EURUSD");
  // Knows GBP alone and returns 0 for other currencies, so the realtime cases convert at 2.0.
  const CalcRateFunc rate = [](const std::string& currency) { return currency == "GBP" ? 2.0 : 0.0; };

  // One sizing call and its result. The parameters pointer does not own the collection, so the
  // shared pointers above must outlive the table.
  struct Case {
    const char* name;
    double quantity;
    const IOrderParameterCollection* parameters;
    double contract_size;
    uint64_t expected;
  };
  // With spread betting on, the quantity is multiplied by the rate and rounded to whole increments
  // of increment times contract size. 1200 at rate 2 is 2400, or 2.4 increments, giving 2000. 150
  // becomes 300, or 0.3, which is raised to one increment instead of vanishing. With contract size
  // 3 the increment is 3000, so 2000 is 0.67 of it and gives 3000. With spread betting off the
  // increment is not applied.
  const Case cases[] = {
      {"off: plain rounding, no increment", 123456.5, off.get(), 1, 123457},
      {"static rate, then the increment", 1200, fixed.get(), 1, 2000},
      {"0.3 increments give one increment", 150, fixed.get(), 1, 1000},
      {"realtime rate", 1000, realtime.get(), 1, 2000},
      {"realtime rate, half an increment rounds away from zero", 750, realtime.get(), 1, 2000},
      {"the contract size scales the increment", 1000, fixed.get(), 3, 3000},
      {"zero quantity", 0, off.get(), 1, 0},
      {"not finite", INFINITY, off.get(), 1, 0},
      {"beyond 64 bits", 1e30, fixed.get(), 1, 0},
      {"contract size 0 gives increment 0", 1000, fixed.get(), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EcnOrderBuilder::CalculateTotalOrderQuantity(c.quantity, "EURUSD", c.contract_size, *c.parameters, rate),
              c.expected)
        << c.name;
  }
  EXPECT_EQ(EcnOrderBuilder::CalculateTotalOrderQuantity(100, "", 1, *off, rate), 0u);
  // The rate function is required even with spread betting off, where no conversion takes place.
  EXPECT_EQ(EcnOrderBuilder::CalculateTotalOrderQuantity(100, "EURUSD", 1, *off, nullptr), 0u);
  EXPECT_TRUE(log->Contains("checks failed ['LessOrEqual(quantity, 0)']"));
  EXPECT_TRUE(log->Contains("checks failed ['mt_symbol_name.empty()']"));
  EXPECT_TRUE(log->Contains("checks failed ['calc_rate_func == nullptr']"));
}

TEST(EcnOrderBuilderSizing, ConversionProblemsSizeTheUnconvertedQuantity) {
  testing::ScopedLogCapture log;
  const auto two_letters = OrderParameterCollection::CreateDefault();
  two_letters->EnableSpreadBettingForMappedSymbols("Realtime:GB^EURUSD");
  // "Realtime:GB" does not parse: the mapped list is refused and the symbol stays off.
  EXPECT_EQ(two_letters->GetSpreadBettingMode("EURUSD"), SpreadBettingMode::kOff);

  const auto no_rate = OrderParameterCollection::CreateDefault();
  no_rate->EnableSpreadBetting("Realtime:JPY");
  const CalcRateFunc rate = [](const std::string&) { return 0.0; };
  // The zero rate is logged and skipped, but the default increment still applies: 2600000 is 2.6
  // increments of 1000000 and rounds to 3000000.
  EXPECT_EQ(EcnOrderBuilder::CalculateTotalOrderQuantity(2600000, "EURUSD", 1, *no_rate, rate), 3000000u);
  EXPECT_TRUE(log->Contains("checks failed ['IsZero(conversion_rate)']"));
}

}  // namespace
}  // namespace oxel::metatrader
