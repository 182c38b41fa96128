/*
 * Checks the texts made for logs from enumerations, timestamps, execution reports and market data
 * updates. Two builders make records with fixed values, and the Text overloads render them into a
 * prefilled buffer and return what was written up to the terminator. Expected texts are spelled
 * out, except in one randomised test that compares with snprintf. Most record tests also capture
 * the log, because a text that cannot be written must leave an empty buffer and an error line,
 * while an ordinary one must log nothing.
 */
#include "oxel/ecn_model/ecn_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "oxel/ecn_model/ecn_enums.h"
#include "oxel/ecn_model/price.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::ecn {
namespace {

constexpr size_t kBufferSize = 1024;
// The line logged when a text does not fit. A count equal to the buffer size is already too long,
// as the terminator needs a byte of its own.
constexpr const char* kTooLong = "checks failed ['count <= 0 || count >= static_cast<int>(buffer_size)']";

// Makes values that no enumerator has, as a damaged or newer record could carry.
template <typename Enum>
Enum Raw(uint32_t value) {
  return static_cast<Enum>(value);
}

TEST(EcnEnums, EveryValueHasItsTextAndOthersAnInvalidOne) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Besides the named values, numbers outside the enumerators are tried. For order types and
  // expiration types 0 is one of them, so a zeroed record does not read as a limit order or as
  // GTC.
  const Case cases[] = {
      {OrderSideToString(OrderSide::kBuy), "BUY"},
      {OrderSideToString(OrderSide::kSell), "SELL"},
      {OrderSideToString(Raw<OrderSide>(2)), "<invalid order side>"},
      {OrderTypeToString(Raw<OrderType>(0)), "<invalid order type>"},
      {OrderTypeToString(OrderType::kLimit), "limit order"},
      {OrderTypeToString(OrderType::kMarket), "market order"},
      {OrderTypeToString(OrderType::kStopLimit), "stop limit order"},
      {OrderTypeToString(OrderType::kStopLoss), "stop loss order"},
      {OrderTypeToString(Raw<OrderType>(5)), "<invalid order type>"},
      {ExpirationTypeToString(Raw<ExpirationType>(0)), "<invalid expiration type>"},
      {ExpirationTypeToString(ExpirationType::kGtc), "GTC"},
      {ExpirationTypeToString(ExpirationType::kIoc), "IOC"},
      {ExpirationTypeToString(ExpirationType::kGtd), "GTD"},
      {ExpirationTypeToString(ExpirationType::kGoodForMilliseconds), "Good For Milliseconds"},
      {ExpirationTypeToString(Raw<ExpirationType>(5)), "<invalid expiration type>"},
      {SenderTypeToString(SenderType::kMaker), "Maker"},
      {SenderTypeToString(SenderType::kTaker), "Taker"},
      {SenderTypeToString(Raw<SenderType>(2)), "<invalid sender type>"},
      {ExecutionResultToString(ExecutionResult::kNew), "New"},
      {ExecutionResultToString(ExecutionResult::kRejected), "Rejected"},
      {ExecutionResultToString(ExecutionResult::kFilled), "Filled"},
      {ExecutionResultToString(ExecutionResult::kPartiallyFilled), "Partially Filled"},
      {ExecutionResultToString(ExecutionResult::kUpdated), "Updated"},
      {ExecutionResultToString(ExecutionResult::kUpdateRejected), "Update Rejected"},
      {ExecutionResultToString(ExecutionResult::kCancelled), "Cancelled"},
      {ExecutionResultToString(ExecutionResult::kCancelRejected), "Cancel Rejected"},
      {ExecutionResultToString(ExecutionResult::kCancelPending), "Cancel Pending"},
      {ExecutionResultToString(ExecutionResult::kExpired), "Expired"},
      {ExecutionResultToString(ExecutionResult::kReplaced), "Replaced"},
      {ExecutionResultToString(Raw<ExecutionResult>(11)), "<invalid execution result>"},
      {ExecutionResultToString(Raw<ExecutionResult>(0xFFFFFFFF)), "<invalid execution result>"},
      {MarketDataUpdateActionToString(MarketDataUpdateAction::kAdd), "ADD"},
      {MarketDataUpdateActionToString(MarketDataUpdateAction::kUpdate), "UPDATE"},
      {MarketDataUpdateActionToString(MarketDataUpdateAction::kDelete), "DELETE"},
      {MarketDataUpdateActionToString(Raw<MarketDataUpdateAction>(3)), "<invalid market data update action>"},
      {MarketDataUpdateTypeToString(MarketDataUpdateType::kSnapshot), "Snapshot"},
      {MarketDataUpdateTypeToString(MarketDataUpdateType::kRealTime), "Real-time"},
      {MarketDataUpdateTypeToString(Raw<MarketDataUpdateType>(2)), "<invalid market data update type>"},
  };
  // Compares the characters, since equal texts need not be at the same address.
  for (const auto& c : cases) EXPECT_STREQ(c.text, c.expected);
}

TEST(FormatTimestamp, PrintsUtcWithMilliseconds) {
  struct Case {
    int64_t milliseconds;
    const char* text;
  };
  // The milliseconds are padded to three digits: 1709622489012 is 1709622489 seconds and 12
  // milliseconds, printed as .012. The largest value is still a date, with a year of nine digits,
  // while the negative ones are refused.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00.000"},
      {1709622489012, "2024-03-05 07:08:09.012"},
      {999, "1970-01-01 00:00:00.999"},
      {INT64_MAX, "292278994-08-17 07:12:55.807"},
      {-1, "<invalid date/time>"},
      {INT64_MIN, "<invalid date/time>"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(c.milliseconds), c.text) << c.milliseconds;
}

// A filled buy order with fixed values; the tests vary the type and the two prices, on which the
// wording depends. Quantities count in units of 1e-8, so 150000000 prints as 1.50000000, and price
// 123450 prints as 1.23450 with five decimal places.
ExecutionReportMessage Report(OrderType order_type, int64_t limit_price, int64_t stop_price) {
  ExecutionReportMessage report{};
  report.symbol = Symbol("EURUSD");
  report.originator_order_id = 1001;
  report.client_id = 42;
  report.order_id = 77;
  report.total_quantity = 150000000;
  report.abook_quantity = 50000000;
  report.limit_price = limit_price;
  report.stop_price = stop_price;
  report.timestamp = 1709622489012;
  report.expiration_type = ExpirationType::kGtc;
  report.side = OrderSide::kBuy;
  report.result = ExecutionResult::kFilled;
  report.order_type = order_type;
  return report;
}

std::string Text(const ExecutionReportMessage& report, uint64_t decimal_places = 5) {
  char buffer[kBufferSize];
  // Filled with a visible letter, so that a missing terminator or a buffer left untouched shows up
  // in the result instead of passing as an empty text.
  std::memset(buffer, 'x', sizeof(buffer));
  // The result is not looked at: a failed call empties the buffer, and the caller then sees an
  // empty string.
  Helpers::ToString(report, buffer, sizeof(buffer), decimal_places);
  return buffer;
}

TEST(ExecutionReportText, FormatFollowsTheOrderType) {
  struct Case {
    OrderType order_type;
    int64_t limit_price;
    int64_t stop_price;
    const char* text;
  };
  // The stop types name the stop price right after the order number. A market order leaves out a
  // price of 0, whereas a limit order prints it as invalid. A stop loss order leaves out its limit
  // price even when one is set, as with 123450 here.
  const Case cases[] = {
      {OrderType::kLimit, 123450, 0,
       "limit order #77, BUY 1.50000000 (A Book 0.50000000) in EURUSD at 1.23450, client id = #42, "
       "originator id = #1001, GTC, status = 'Filled', timestamp '2024-03-05 07:08:09.012'"},
      {OrderType::kMarket, 123450, 0,
       "market order #77, BUY 1.50000000 (A Book 0.50000000) in EURUSD at 1.23450, client id = #42, "
       "originator id = #1001, GTC, status = 'Filled', timestamp '2024-03-05 07:08:09.012'"},
      {OrderType::kMarket, 0, 0,
       "market order #77, BUY 1.50000000 (A Book 0.50000000) in EURUSD, client id = #42, "
       "originator id = #1001, GTC, status = 'Filled', timestamp '2024-03-05 07:08:09.012'"},
      {OrderType::kStopLimit, 123450, 123000,
       "stop limit order #77 at 1.23000, BUY 1.50000000 (A Book 0.50000000) in EURUSD at 1.23450 or better, "
       "client id = #42, originator id = #1001, GTC, status = 'Filled', timestamp '2024-03-05 07:08:09.012'"},
      {OrderType::kStopLoss, 123450, 123000,
       "stop loss order #77 at 1.23000, BUY 1.50000000 (A Book 0.50000000) in EURUSD, client id = #42, "
       "originator id = #1001, GTC, status = 'Filled', timestamp '2024-03-05 07:08:09.012'"},
      // A limit order without a price still names its (missing) price.
      {OrderType::kLimit, 0, 0,
       "limit order #77, BUY 1.50000000 (A Book 0.50000000) in EURUSD at <invalid value>, client id = #42, "
       "originator id = #1001, GTC, status = 'Filled', timestamp '2024-03-05 07:08:09.012'"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    EXPECT_EQ(Text(Report(c.order_type, c.limit_price, c.stop_price)), c.text);
    // Nothing is logged even for the limit order whose price prints as invalid.
    EXPECT_TRUE(capture->Texts().empty());
  }
}

// The texts are built without printf: they must still read as printf wrote them, for quantities of
// every size (up to the largest, whose units have no exact double) and any time up to year 9999.
TEST(ExecutionReportText, ReadsAsPrintfWroteItForAnyQuantityAndTime) {
  // A fixed seed, so that a failing record comes up again in the next run.
  std::mt19937_64 random(20261215);
  for (int i = 0; i < 5000; ++i) {
    ExecutionReportMessage report = Report(OrderType::kMarket, 0, 0);
    // The random shift spreads the quantities over all sizes. Without it nearly all would be huge;
    // a shift of 60 leaves 0 to 15, which tests the leading zeros of the fraction.
    report.total_quantity = random() >> (random() % 64);
    report.abook_quantity = random() >> (random() % 64);
    report.timestamp = static_cast<int64_t>(random() % 253402300800000);  // up to 9999-12-31 23:59:59.999
    const std::time_t seconds = static_cast<std::time_t>(report.timestamp / 1000);
    std::tm tm{};
    // Broken down in UTC, as the text is, so the time zone of the machine has no influence.
    ASSERT_NE(gmtime_r(&seconds, &tm), nullptr);
    char expected[kBufferSize];
    // The quantities are divided as doubles here, so the text must show the same rounding as a
    // double and not the exact decimal digits.
    std::snprintf(expected, sizeof(expected),
                  "market order #77, BUY %.8f (A Book %.8f) in EURUSD, client id = #42, originator id = #1001, GTC, "
                  "status = 'Filled', timestamp '%04d-%02d-%02d %02d:%02d:%02d.%03d'",
                  static_cast<double>(report.total_quantity) / 1e8, static_cast<double>(report.abook_quantity) / 1e8,
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(report.timestamp % 1000));
    ASSERT_EQ(Text(report), expected) << report.total_quantity << " " << report.abook_quantity << " "
                                      << report.timestamp;
  }
}

TEST(ExecutionReportText, ValuesOutsideTheEnumerationsPrintAsInvalid) {
  ExecutionReportMessage report = Report(OrderType::kLimit, 123450, 0);
  report.side = Raw<OrderSide>(2);
  report.expiration_type = Raw<ExpirationType>(0);
  report.result = Raw<ExecutionResult>(11);
  report.timestamp = -1;
  // The largest quantity shows that rounding: exact digits would end in .09551615, but the nearest
  // double prints as .09552002. The order number of the same value is printed as an integer and
  // keeps every digit.
  report.total_quantity = UINT64_MAX;
  report.order_id = UINT64_MAX;
  EXPECT_EQ(Text(report),
            "limit order #18446744073709551615, <invalid order side> 184467440737.09552002 (A Book 0.50000000) in "
            "EURUSD at 1.23450, client id = #42, originator id = #1001, <invalid expiration type>, status = "
            "'<invalid execution result>', timestamp '<invalid date/time>'");
}

TEST(ExecutionReportText, UnknownOrderTypeGivesAnEmptyTextAndAnErrorLine) {
  testing::ScopedLogCapture capture;
  // An unknown type has no format to follow, so the whole text is dropped, not just the name of
  // the type.
  EXPECT_EQ(Text(Report(Raw<OrderType>(7), 123450, 0)), "");
  EXPECT_TRUE(capture->Contains("invalid order type: 7"));
  EXPECT_TRUE(capture->Contains("oxel::ecn::Helpers::ToString"));
}

// A report said to be written quietly is written without a line of its own (its text may be written
// where nothing may log); each report whose text logs one is refused.
TEST(ExecutionReportText, AReportWrittenQuietlyLogsNothing) {
  struct Case {
    OrderType order_type;
    int64_t limit_price;
    int64_t stop_price;
    uint64_t decimal_places;
    bool quiet;
  };
  // A price of 0 is quiet although it may print as invalid, while -1 logs a line. The number of
  // decimal places is tried at its limit and one above it, where the price can no longer be
  // written without a line.
  const Case cases[] = {
      {OrderType::kLimit, 123450, 0, 5, true},
      {OrderType::kMarket, 0, 0, 0, true},
      {OrderType::kStopLimit, 123450, 123000, Price::MaxDigits(), true},
      {OrderType::kStopLoss, 0, 0, 5, true},
      {OrderType::kLimit, -1, 0, 5, false},
      {OrderType::kStopLoss, 0, -1, 5, false},
      {OrderType::kMarket, 123450, 0, Price::MaxDigits() + 1, false},
      {Raw<OrderType>(7), 0, 0, 5, false},
  };
  for (const Case& c : cases) {
    const ExecutionReportMessage report = Report(c.order_type, c.limit_price, c.stop_price);
    testing::ScopedLogCapture capture;
    // Asked before the text is written and inside the same capture, so for a quiet report the
    // question itself must not log either.
    EXPECT_EQ(Helpers::WritesQuietly(report, c.decimal_places), c.quiet);
    // Written for its log lines alone; the next check compares them with what was foretold.
    Text(report, c.decimal_places);
    EXPECT_EQ(capture->Texts().empty(), c.quiet) << static_cast<int>(c.order_type) << " " << c.limit_price << " "
                                                 << c.stop_price << " " << c.decimal_places;
  }
}

TEST(ExecutionReportText, SymbolFillingAllSixteenBytesIsPrintedWhole) {
  ExecutionReportMessage report = Report(OrderType::kMarket, 0, 0);
  // Copies the 16 letters without the terminator, so the symbol has no end mark. Code that read it
  // as a C string would run on into the fields behind it.
  std::memcpy(&report.symbol, "ABCDEFGHIJKLMNOP", 16);
  EXPECT_NE(Text(report).find(" in ABCDEFGHIJKLMNOP, client id"), std::string::npos) << Text(report);
}

// The four quantities differ (1.5, 0.5, 0.1 and 1.0), as do the identifiers, so two fields swapped
// in the text would be noticed.
MarketDataUpdate Update() {
  MarketDataUpdate update{};
  update.symbol = Symbol("EURUSD");
  update.quantity = 150000000;
  update.abook_quantity = 50000000;
  update.min_quantity = 10000000;
  update.visible_quantity = 100000000;
  update.price = 123450;
  update.client_id = 42;
  update.sender_id = 9;
  update.order_id = 77;
  update.stream_id = 3;
  update.side = OrderSide::kBuy;
  update.sender_type = SenderType::kMaker;
  update.order_count = 1;
  update.action = MarketDataUpdateAction::kAdd;
  update.update_type = MarketDataUpdateType::kRealTime;
  return update;
}

// The counterpart for updates, with the same prefilled buffer and the same empty string on
// failure.
std::string Text(const MarketDataUpdate& update, uint64_t decimal_places = 5) {
  char buffer[kBufferSize];
  std::memset(buffer, 'x', sizeof(buffer));
  Helpers::ToString(update, buffer, sizeof(buffer), decimal_places);
  return buffer;
}

TEST(MarketDataUpdateText, NamesEveryField) {
  testing::ScopedLogCapture capture;
  EXPECT_EQ(Text(Update()),
            "ADD (Real-time): BUY 1.50000000 in EURUSD at 1.23450 [1 order(s), min quantity 0.10000000, visible "
            "quantity 1.00000000, A Book quantity 0.50000000, client id = #42, order #77, sender id #9, Maker, "
            "stream id = #3]");
  EXPECT_TRUE(capture->Texts().empty());

  // Each enumeration gets a value just past its last one. The order count has all bits set and
  // must print as 4294967295, not as -1.
  MarketDataUpdate odd = Update();
  odd.action = Raw<MarketDataUpdateAction>(3);
  odd.update_type = Raw<MarketDataUpdateType>(2);
  odd.side = Raw<OrderSide>(2);
  odd.sender_type = Raw<SenderType>(2);
  odd.price = 0;
  odd.order_count = 0xFFFFFFFF;
  EXPECT_EQ(Text(odd, 2),
            "<invalid market data update action> (<invalid market data update type>): <invalid order side> "
            "1.50000000 in EURUSD at <invalid value> [4294967295 order(s), min quantity 0.10000000, visible "
            "quantity 1.00000000, A Book quantity 0.50000000, client id = #42, order #77, sender id #9, "
            "<invalid sender type>, stream id = #3]");
}

TEST(RecordText, TextThatDoesNotFitTheBufferIsDropped) {
  // The lengths are measured from the real texts, so the buffer sizes below follow any change of
  // wording.
  const std::string report_text = Text(Report(OrderType::kLimit, 123450, 0));
  const std::string update_text = Text(Update());
  struct Case {
    const char* name;
    size_t length;
    // A plain function pointer is enough, as the lambdas capture nothing; it lets both kinds of
    // record share the loop.
    bool (*write)(char*, size_t);
  };
  const Case cases[] = {
      {"report", report_text.size(),
       [](char* buffer, size_t size) {
         return Helpers::ToString(Report(OrderType::kLimit, 123450, 0), buffer, size, 5);
       }},
      {"update", update_text.size(),
       [](char* buffer, size_t size) { return Helpers::ToString(Update(), buffer, size, 5); }},
  };
  for (const auto& c : cases) {
    char buffer[kBufferSize];
    {
      testing::ScopedLogCapture capture;
      // The smallest buffer that fits: the text and its terminator.
      EXPECT_TRUE(c.write(buffer, c.length + 1)) << c.name;
      EXPECT_EQ(std::strlen(buffer), c.length) << c.name;
      EXPECT_TRUE(capture->Texts().empty()) << c.name;
    }
    // One byte too few, where only the terminator is missing, and a buffer with room for nothing
    // but a terminator.
    for (const size_t size : {c.length, size_t{1}}) {
      testing::ScopedLogCapture capture;
      // Refilled for each size, so that the empty text must come from this call and not from the
      // one before.
      std::memset(buffer, 'x', sizeof(buffer));
      EXPECT_FALSE(c.write(buffer, size)) << c.name << " " << size;
      // The buffer is emptied, not left with the beginning of the text, so a cut-off record cannot
      // be taken for a whole one.
      EXPECT_STREQ(buffer, "") << c.name << " " << size;
      EXPECT_TRUE(capture->Contains(kTooLong)) << c.name << " " << size;
    }
  }
}

TEST(RecordText, WritesNothingWithoutABuffer) {
  testing::ScopedLogCapture capture;
  char guard = 'x';
  EXPECT_FALSE(Helpers::ToString(Report(OrderType::kLimit, 1, 0), nullptr, kBufferSize, 5));
  // With size 0 not even a terminator may be written, though the pointer is valid; the guard byte
  // must keep its value.
  EXPECT_FALSE(Helpers::ToString(Report(OrderType::kLimit, 1, 0), &guard, 0, 5));
  EXPECT_FALSE(Helpers::ToString(Update(), nullptr, kBufferSize, 5));
  EXPECT_FALSE(Helpers::ToString(Update(), &guard, 0, 5));
  EXPECT_EQ(guard, 'x');
  // One line for each of the four calls, whether the pointer or the size is missing.
  EXPECT_EQ(capture->Count("checks failed ['!buffer || !buffer_size']"), 4u);
}

}  // namespace
}  // namespace oxel::ecn
