/*
 * Checks conversion of amounts between currencies from prices fed in by symbol. InitSymbol ties a
 * symbol to its two currencies, OnPriceUpdate then gives it a price, and Convert uses that price
 * directly, inverted, or chained with another. Convert reports failure through its return value,
 * and what it leaves in the result depends on the reason. The last test feeds a price through the
 * market data listener interface instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "oxel/engines/symbol_data.h"
#include "oxel/execution/currency_converter.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using oxel::testing::ScopedLogCapture;

class CurrencyConverterTest : public ::testing::Test {
 protected:
  // The rate `amount` of `from` gives in `to`, or NaN when the conversion fails.
  double Rate(const char* from, const char* to, double amount = 1.0) {
    double result = -1.0;
    return converter_->Convert(from, to, amount, result) ? result : std::nan("");
  }

  ScopedLogCapture log_;
  // Declared after the log capture, so the converter is created while logging is already being
  // captured and is destroyed first.
  std::shared_ptr<ecn::ICurrencyConverter> converter_ = CreateCurrencyConverter();
};

TEST_F(CurrencyConverterTest, ConvertsDirectInverseAndChained) {
  ASSERT_TRUE(converter_->InitSymbol(ecn::Symbol("EURUSD"), "EUR", "USD"));
  ASSERT_TRUE(converter_->InitSymbol(ecn::Symbol("USDJPY"), "USD", "JPY"));
  converter_->OnPriceUpdate(ecn::Symbol("EURUSD"), 1.1);
  converter_->OnPriceUpdate(ecn::Symbol("USDJPY"), 150.0);

  struct Case {
    const char* from;
    const char* to;
    double amount;
    double expected;
  };
  // EUR to JPY goes through USD: 1.1 * 150 = 165. The way back divides by both prices, and 2.5 EUR
  // give 2.5 * 1.1 = 2.75 USD.
  const Case cases[] = {
      {"USD", "USD", 5.0, 5.0},         {"EUR", "USD", 1.0, 1.1},
      {"USD", "EUR", 1.0, 1.0 / 1.1},   {"EUR", "JPY", 1.0, 165.0},
      {"JPY", "EUR", 1.0, (1.0 / 150.0) / 1.1}, {"EUR", "USD", 2.5, 2.75},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(Rate(c.from, c.to, c.amount), c.expected, 1e-12) << c.from << " -> " << c.to;
  }
}

TEST_F(CurrencyConverterTest, EqualCurrenciesNeedNoSymbol) { EXPECT_DOUBLE_EQ(Rate("USD", "USD", 5.0), 5.0); }

TEST_F(CurrencyConverterTest, RefusesBadCodesAndAmounts) {
  double result = 7.0;
  EXPECT_FALSE(converter_->Convert("US", "EUR", 1.0, result));
  EXPECT_TRUE(log_->Contains("checks failed ['!from.IsValid()']"));
  EXPECT_FALSE(converter_->Convert("USD", "EURO", 1.0, result));
  EXPECT_TRUE(log_->Contains("checks failed ['!to.IsValid()']"));
  EXPECT_FALSE(converter_->Convert(nullptr, "EUR", 1.0, result));
  EXPECT_FALSE(converter_->Convert("USD", "EUR", 0.0, result));
  EXPECT_TRUE(log_->Contains("checks failed ['LessOrEqual(from_amount, 0.0)']"));
  // None of the refused calls may have written to the result, so one check at the end covers them
  // all.
  EXPECT_EQ(result, 7.0);
}

// The pair is registered but has no price yet. Unlike a refused argument, this sets the result to
// 0, in the direct and the inverse direction.
TEST_F(CurrencyConverterTest, APriceNotYetKnownGivesZeroAndFalse) {
  ASSERT_TRUE(converter_->InitSymbol(ecn::Symbol("EURUSD"), "EUR", "USD"));
  for (const auto& [from, to] : {std::pair{"EUR", "USD"}, std::pair{"USD", "EUR"}}) {
    double result = 7.0;
    EXPECT_FALSE(converter_->Convert(from, to, 1.0, result)) << from;
    EXPECT_EQ(result, 0.0) << from;
  }
}

// EUR to XYZ needs three symbols, which is one more than a single request will chain. Converting
// EUR to JPY first stores that rate of 165 as a leg, after which 165 * 2 = 330 is found. The order
// of the last two checks is therefore essential.
TEST_F(CurrencyConverterTest, ALongerChainNeedsAStoredLeg) {
  ASSERT_TRUE(converter_->InitSymbol(ecn::Symbol("EURUSD"), "EUR", "USD"));
  ASSERT_TRUE(converter_->InitSymbol(ecn::Symbol("USDJPY"), "USD", "JPY"));
  ASSERT_TRUE(converter_->InitSymbol(ecn::Symbol("JPYXYZ"), "JPY", "XYZ"));
  converter_->OnPriceUpdate(ecn::Symbol("EURUSD"), 1.1);
  converter_->OnPriceUpdate(ecn::Symbol("USDJPY"), 150.0);
  converter_->OnPriceUpdate(ecn::Symbol("JPYXYZ"), 2.0);

  EXPECT_TRUE(std::isnan(Rate("EUR", "XYZ")));
  EXPECT_TRUE(log_->Contains("conversion from EUR to XYZ is not possible"));
  EXPECT_NEAR(Rate("EUR", "JPY"), 165.0, 1e-9);
  EXPECT_NEAR(Rate("EUR", "XYZ"), 330.0, 1e-9);
}

TEST_F(CurrencyConverterTest, RegistrationRules) {
  ASSERT_TRUE(converter_->InitSymbol(ecn::Symbol("EURUSD"), "EUR", "USD"));
  EXPECT_FALSE(converter_->InitSymbol(ecn::Symbol("EURUSD"), "EUR", "USD"));
  EXPECT_TRUE(log_->Contains("symbol 'EURUSD' is already registered"));
  EXPECT_FALSE(converter_->InitSymbol(ecn::Symbol(), "EUR", "USD"));
  EXPECT_TRUE(log_->Contains("checks failed ['symbol_name.IsEmpty()']"));
  // A currency code needs three letters here as well, so "EU" is refused.
  EXPECT_FALSE(converter_->InitSymbol(ecn::Symbol("X"), "EU", "USD"));

  // A second symbol of the same pair has its own cell, but the first symbol's price stays in use.
  ASSERT_TRUE(converter_->InitSymbol(ecn::Symbol("EURUSD.b"), "EUR", "USD"));
  converter_->OnPriceUpdate(ecn::Symbol("EURUSD"), 1.1);
  converter_->OnPriceUpdate(ecn::Symbol("EURUSD.b"), 1.3);
  EXPECT_NEAR(Rate("EUR", "USD"), 1.1, 1e-12);
}

// A zero or negative price is logged and dropped, leaving 1.1 in use. A symbol that was never
// registered is ignored without a line, which is why the log is cleared before that step.
TEST_F(CurrencyConverterTest, BadPricesKeepTheOldOneAndUnknownSymbolsAreIgnored) {
  ASSERT_TRUE(converter_->InitSymbol(ecn::Symbol("EURUSD"), "EUR", "USD"));
  converter_->OnPriceUpdate(ecn::Symbol("EURUSD"), 1.1);
  converter_->OnPriceUpdate(ecn::Symbol("EURUSD"), 0.0);
  converter_->OnPriceUpdate(ecn::Symbol("EURUSD"), -2.0);
  EXPECT_EQ(log_->Count("checks failed ['LessOrEqual(new_price, 0.0)']"), 2u);
  log_->Clear();
  converter_->OnPriceUpdate(ecn::Symbol("GBPUSD"), 1.3);
  EXPECT_TRUE(log_->Texts().empty());
  EXPECT_NEAR(Rate("EUR", "USD"), 1.1, 1e-12);
}

TEST_F(CurrencyConverterTest, TheMarketDataFeedReachesTheConverter) {
  ASSERT_TRUE(converter_->InitSymbol(ecn::Symbol("EURUSD"), "EUR", "USD"));
  // The listener must be the same converter seen through another interface: the price goes in
  // through one and is read back through the other.
  const auto listener = AsRateListener(converter_);
  ASSERT_TRUE(listener);
  listener->OnPriceUpdate(ecn::Symbol("EURUSD"), 1.25);
  EXPECT_NEAR(Rate("EUR", "USD"), 1.25, 1e-12);
}

}  // namespace
}  // namespace oxel::mt5
