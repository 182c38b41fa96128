/*
 * Pins down how Price stores a tick count with its number of decimal places, and what it does with
 * input it refuses. Most cases sit in tables: a row builds a price or applies an operation, then
 * the ticks, the places and the log are compared. The capture is opened inside the loop, so a row
 * sees its own check lines and not those of the row before. A refused price and an accepted count
 * of zero look alike through IsValid, so the log is what tells them apart. The expected check
 * texts quote the conditions as logged, so rewording a condition in the class means changing them
 * here too.
 */
#include "oxel/ecn_model/price.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "oxel/support/capturing_logger.h"

namespace oxel::ecn {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The 64 bytes are ample: the longest text in these tests is kMax at 12 places, 20 characters plus
// the terminating zero.
std::string Text(const Price& price) {
  char buffer[64];
  price.ToString(buffer, sizeof(buffer));
  return buffer;
}

// The one check line a case expects ("" for none), and nothing else.
void ExpectOnlyCheck(const testing::CapturingLoggerManager& capture, const std::string& condition,
                     const std::string& context) {
  if (condition.empty()) {
    // The streamed front() runs only when the assertion fails, and then the log has at least one
    // line, so it never reads an empty list.
    EXPECT_TRUE(capture.Texts().empty()) << context << ": " << capture.Texts().front();
    return;
  }
  // Contains alone would also pass with extra lines in the log; the count makes sure that one
  // refusal logs one line.
  EXPECT_EQ(capture.Texts().size(), 1u) << context;
  EXPECT_TRUE(capture.Contains("checks failed ['" + condition + "']")) << context;
}

TEST(Price, DefaultIsInvalidWithNoPlaces) {
  const Price price;
  EXPECT_FALSE(price.IsValid());
  EXPECT_EQ(price.GetTicks(), 0);
  EXPECT_EQ(price.GetDigits(), 0u);
  EXPECT_EQ(Price::MaxDigits(), 12u);
}

// A refused count leaves a price like the default one, with the places reset to 0 as well. The
// limits are tight: 12 places pass and 13 do not, while kMax itself is a legal count.
TEST(Price, FromTicksStoresOrRefusesByTheRules) {
  struct Case {
    int64_t ticks;
    uint64_t digits;
    int64_t expected_ticks;
    uint64_t expected_digits;
    const char* check;
  };
  const Case cases[] = {
      {123456, 5, 123456, 5, ""},
      {0, 5, 0, 5, ""},  // accepted silently, but no price
      {kMax, 12, kMax, 12, ""},
      {kMax, 0, kMax, 0, ""},
      {1, 12, 1, 12, ""},
      {-1, 5, 0, 0, "price < 0"},
      {std::numeric_limits<int64_t>::min(), 2, 0, 0, "price < 0"},
      {10, 13, 0, 0, "digits >= _countof(kPowersofTen)"},
      {10, std::numeric_limits<uint64_t>::max(), 0, 0, "digits >= _countof(kPowersofTen)"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    const Price price(c.ticks, c.digits);
    const std::string context = std::to_string(c.ticks) + " at " + std::to_string(c.digits);
    EXPECT_EQ(price.GetTicks(), c.expected_ticks) << context;
    EXPECT_EQ(price.GetDigits(), c.expected_digits) << context;
    // Negative counts are refused and end up as 0, so being valid comes down to a tick count other
    // than 0.
    EXPECT_EQ(price.IsValid(), c.expected_ticks != 0) << context;
    ExpectOnlyCheck(*capture, c.check, context);
  }
}

TEST(Price, IntegerTickCountsOfAnyWidthAreAccepted) {
  EXPECT_EQ(Price(5, 2).GetTicks(), 5);
  EXPECT_EQ(Price(5LL, 2).GetTicks(), 5);
  EXPECT_EQ(Price(5u, 2).GetTicks(), 5);
  testing::ScopedLogCapture capture;
  // A count beyond int64 must not turn into some other price.
  EXPECT_FALSE(Price(std::numeric_limits<uint64_t>::max(), 2).IsValid());
  // As an int64 the largest uint64 is -1, which is why the check for negative counts is the one
  // that fires.
  EXPECT_TRUE(capture->Contains("checks failed ['price < 0']"));
}

// The value is scaled by the power of ten and rounded by slightly more than a half. For 1.005 at 2
// places a plain half gives 100.99999999999999, which truncates to 100; the nudge carries it to
// 101. The test against zero has a tolerance: 1e-9 is refused as not above zero, while 2e-9 passes
// and then rounds to 0 ticks without a log line. NaN gets past that test and is stopped by the
// bound, whose negated form is true when a comparison with NaN is false.
TEST(Price, FromDoubleRoundsWithTheNudgedHalf) {
  struct Case {
    double value;
    uint64_t digits;
    int64_t expected_ticks;
    const char* check;
  };
  const Case cases[] = {
      {1.23456, 5, 123456, ""},
      // 1.005 * 100 is 100.49999999999999: plain rounding by 0.5 would give 100.
      {1.005, 2, 101, ""},
      {0.285, 2, 29, ""},
      {42.4, 0, 42, ""},
      {42.5, 0, 43, ""},
      {1.000000000001, 12, 1000000000001, ""},
      {9223372.0, 12, 9223372000000000000, ""},
      // The largest double below 2^63 still fits.
      {9223372036854774784.0, 0, 9223372036854774784, ""},
      {2e-9, 0, 0, ""},  // above zero, but less than half a tick
      {0.000000001, 8, 0, "LessOrEqual(value, 0.0)"},
      {0.0, 5, 0, "LessOrEqual(value, 0.0)"},
      {-1.0, 5, 0, "LessOrEqual(value, 0.0)"},
      {-std::numeric_limits<double>::infinity(), 5, 0, "LessOrEqual(value, 0.0)"},
      {1.0, 13, 0, "digits >= _countof(kPowersofTen)"},
      // Tick counts beyond int64 are refused rather than converted.
      {9223372.036854775807, 12, 0, "!(ticks < kTicksBound)"},
      {9223372036854775807.0, 0, 0, "!(ticks < kTicksBound)"},
      {1e300, 0, 0, "!(ticks < kTicksBound)"},
      {std::numeric_limits<double>::infinity(), 2, 0, "!(ticks < kTicksBound)"},
      {std::nan(""), 2, 0, "!(ticks < kTicksBound)"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    const Price price(c.value, c.digits);
    const std::string context = std::to_string(c.value) + " at " + std::to_string(c.digits);
    EXPECT_EQ(price.GetTicks(), c.expected_ticks) << context;
    // The places are kept even when the value is refused.
    EXPECT_EQ(price.GetDigits(), c.digits) << context;
    // The bound has to be checked before the conversion, because converting a double outside the
    // int64 range is undefined in C++. 9223372036854775807.0 is such a value: as a double it is
    // 2^63, one above kMax.
    ExpectOnlyCheck(*capture, c.check, context);
  }
}

// The fraction is padded on both sides: 5 at 2 places needs a leading zero to become 0.05, and
// 1500 at 3 places keeps its trailing zeros. With 0 places there is no decimal point. A count of 0
// gives the marker text and logs nothing.
TEST(Price, WritesExactlyItsPlacesAsFractionDigits) {
  struct Case {
    int64_t ticks;
    uint64_t digits;
    const char* text;
  };
  const Case cases[] = {
      {1234567890123, 0, "1234567890123"},   {1234567890123, 1, "123456789012.3"},
      {1234567890123, 2, "12345678901.23"},  {1234567890123, 3, "1234567890.123"},
      {1234567890123, 4, "123456789.0123"},  {1234567890123, 5, "12345678.90123"},
      {1234567890123, 6, "1234567.890123"},  {1234567890123, 7, "123456.7890123"},
      {1234567890123, 8, "12345.67890123"},  {1234567890123, 9, "1234.567890123"},
      {1234567890123, 10, "123.4567890123"}, {1234567890123, 11, "12.34567890123"},
      {1234567890123, 12, "1.234567890123"}, {5, 2, "0.05"},
      {1500, 3, "1.500"},                    {42, 0, "42"},
      {10, 1, "1.0"},                        {1, 12, "0.000000000001"},
      {kMax, 12, "9223372.036854775807"},    {kMax, 0, "9223372036854775807"},
      {0, 5, "<invalid value>"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    EXPECT_EQ(Text(Price(c.ticks, c.digits)), c.text) << c.ticks << " at " << c.digits;
    EXPECT_TRUE(capture->Texts().empty());
  }
}

// The two checks count differently. For a valid price the length includes the terminating zero, so
// 1.2345 needs 7 bytes and 7 > 6 fails. For an invalid one the marker's bare 15 characters are
// compared, so 15 <= 15 fails and 16 passes.
TEST(Price, TextThatDoesNotFitLeavesAnEmptyText) {
  struct Case {
    Price price;
    size_t buffer_size;
    const char* text;
    const char* check;
  };
  const Case cases[] = {
      {Price(12345, 4), 6, "", "len > buffer_size"},  // "1.2345" needs its zero too
      {Price(12345, 4), 7, "1.2345", ""},
      {Price(kMax, 12), 20, "", "len > buffer_size"},
      {Price(kMax, 12), 21, "9223372.036854775807", ""},
      {Price(), 15, "", "buffer_size <= kInvalidPriceString.size()"},
      {Price(), 16, "<invalid value>", ""},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    char buffer[32];
    // The filler makes sure that an empty result comes from a zero written by ToString and not
    // from a buffer that happened to start with one.
    std::memset(buffer, 'x', sizeof(buffer));
    c.price.ToString(buffer, c.buffer_size);
    EXPECT_STREQ(buffer, c.text) << c.buffer_size;
    ExpectOnlyCheck(*capture, c.check, std::to_string(c.buffer_size));
  }
}

TEST(Price, WritesNothingIntoAMissingOrEmptyBuffer) {
  testing::ScopedLogCapture capture;
  Price(5, 2).ToString(nullptr, 16);
  EXPECT_TRUE(capture->Contains("checks failed ['!buffer']"));

  // A buffer of no bytes has no room even for the terminating zero.
  char guard = 'x';
  Price(5, 2).ToString(&guard, 0);
  // An invalid price takes its own path with its own size check, so both kinds are tried against
  // the empty buffer.
  Price().ToString(&guard, 0);
  EXPECT_EQ(guard, 'x');
  EXPECT_TRUE(capture->Contains("checks failed ['len > buffer_size']"));
  EXPECT_TRUE(capture->Contains("checks failed ['buffer_size <= kInvalidPriceString.size()']"));
}

// A result that is not above zero, or is beyond int64, clears the ticks but keeps the places. The
// overflow test is made before the addition: for kMax + 1 it compares kMax with kMax - 1.
// Subtracting the smallest int32 from 1 must give 2147483649, which requires widening first, since
// that number has no positive counterpart in int32.
TEST(Price, AddsAndSubtractsTicksWhileValid) {
  enum Op { kAdd, kSubtract };
  struct Case {
    Price price;
    Op op;
    int32_t ticks;
    int64_t expected_ticks;
    const char* check;
  };
  constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
  const Case cases[] = {
      {Price(100, 2), kAdd, 5, 105, ""},
      {Price(100, 2), kAdd, -99, 1, ""},
      {Price(100, 2), kSubtract, -5, 105, ""},
      {Price(1, 2), kSubtract, kMin32, 2147483649LL, ""},
      {Price(kMax - 10, 2), kAdd, 10, kMax, ""},
      {Price(3, 2), kSubtract, 3, 0, "price_ <= 0"},
      {Price(100, 2), kAdd, -100, 0, "price_ <= 0"},
      {Price(100, 2), kAdd, kMin32, 0, "price_ <= 0"},
      {Price(), kAdd, 1, 0, "!IsValid()"},
      {Price(), kSubtract, -1, 0, "!IsValid()"},
      // A result beyond int64 must not wrap around to a negative price.
      {Price(kMax, 2), kAdd, 1, 0, "ticks > 0 && price_ > kMaxTicks - ticks"},
      {Price(kMax, 2), kSubtract, -1, 0, "ticks < 0 && price_ > kMaxTicks + ticks"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    // The operators change their left side, so they work on a copy; the starting price is still
    // needed for the context and for the places.
    Price price = c.price;
    if (c.op == kAdd) {
      price += c.ticks;
    } else {
      price -= c.ticks;
    }
    const std::string context =
        std::to_string(c.price.GetTicks()) + (c.op == kAdd ? " + " : " - ") + std::to_string(c.ticks);
    EXPECT_EQ(price.GetTicks(), c.expected_ticks) << context;
    EXPECT_EQ(price.GetDigits(), c.price.GetDigits()) << context;
    ExpectOnlyCheck(*capture, c.check, context);
  }
}

// Going from 3 ticks to 0 is final: a later += 1 is refused by the validity check instead of
// reviving the price at 1 tick. Each step logs its own condition once.
TEST(Price, StaysInvalidOnceTicksRunOut) {
  testing::ScopedLogCapture capture;
  Price price(3, 2);
  price -= 3;
  EXPECT_FALSE(price.IsValid());
  price += 1;
  EXPECT_FALSE(price.IsValid());
  EXPECT_EQ(capture->Count("checks failed ['price_ <= 0']"), 1u);
  EXPECT_EQ(capture->Count("checks failed ['!IsValid()']"), 1u);
}

// The places are not compared or converted: 10 at 2 places minus 3 at 5 places is simply 7.
// Callers that mix places have to normalize first. An invalid operand gives 0, the same as two
// equal prices, so the log alone shows the difference.
TEST(Price, DifferenceIsInTicksWhateverThePlaces) {
  testing::ScopedLogCapture capture;
  EXPECT_EQ(Price(10, 2) - Price(3, 5), 7);
  EXPECT_EQ(Price(3, 2) - Price(10, 2), -7);
  EXPECT_EQ(Price(kMax, 2) - Price(1, 2), kMax - 1);
  EXPECT_TRUE(capture->Texts().empty());

  EXPECT_EQ(Price(10, 2) - Price(), 0);
  EXPECT_EQ(Price() - Price(10, 2), 0);
  EXPECT_EQ(capture->Count("checks failed ['!IsValid() || !rhs.IsValid()']"), 2u);
}

// 1.5 written as 15 at 1 place and as 150 at 2 places are different prices here, although their
// values agree.
TEST(Price, EqualPricesHaveTheSameTicksAndPlaces) {
  EXPECT_EQ(Price(15, 1), Price(15, 1));
  EXPECT_NE(Price(15, 1), Price(150, 2));
  EXPECT_NE(Price(15, 1), Price(16, 1));
}

TEST(Price, AsDoubleDividesByThePowerOfItsPlaces) {
  EXPECT_DOUBLE_EQ(Price(123456, 5).AsDouble(), 1.23456);
  EXPECT_DOUBLE_EQ(Price(42, 0).AsDouble(), 42.0);
  EXPECT_DOUBLE_EQ(Price(1, 12).AsDouble(), 1e-12);
  EXPECT_DOUBLE_EQ(Price(kMax, 0).AsDouble(), 9223372036854775807.0);
}

TEST(Price, AsDoubleOfAMissingPriceLogsTheCallersStack) {
  testing::ScopedLogCapture capture;
  EXPECT_EQ(Price().AsDouble(), 0.0);
  const auto lines = capture->Lines();
  // Stops the test here if the line is missing, because the checks below index into the list.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, log::Severity::kError);
  // Written whatever the verbosity.
  EXPECT_FALSE(lines[0].verbose);
  // The capture and AsDouble itself are left out: the first frame shown is the caller's.
  EXPECT_EQ(lines[0].text.rfind("!IsValid() #2 ", 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find(" #3 "), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines[0].text.find("#1 "), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines[0].text.back(), ' ');
}

// Fewer places divide by a power of ten and more places multiply. Rounding up adds a tick only if
// something was cut off: 12345 from 4 to 2 places gives 123 or 124, but 12300 gives 123 either
// way. The power is picked by the difference in places, so going from 0 to 13 runs off the table,
// while going from 5 to 13 uses index 8 and is refused later for its 13 places. Multiplying is
// guarded by a division: kMax / 10 still fits one more place, one tick more does not.
TEST(Price, NormalizeRescalesToTheWantedPlaces) {
  struct Case {
    Price price;
    uint64_t digits;
    bool round_up;
    int64_t expected_ticks;
    uint64_t expected_digits;
    const char* check;
  };
  const Case cases[] = {
      {Price(12345, 4), 2, false, 123, 2, ""},
      {Price(12345, 4), 2, true, 124, 2, ""},
      {Price(12300, 4), 2, false, 123, 2, ""},
      {Price(12300, 4), 2, true, 123, 2, ""},
      {Price(4, 2), 0, false, 0, 0, ""},  // nothing left: no price, but no fault either
      {Price(4, 2), 0, true, 1, 0, ""},
      {Price(1234567890123, 12), 0, false, 1, 0, ""},
      {Price(1234567890123, 12), 0, true, 2, 0, ""},
      {Price(5, 2), 2, false, 5, 2, ""},
      {Price(5, 0), 12, false, 5000000000000, 12, ""},
      {Price(kMax / 10, 0), 1, false, kMax / 10 * 10, 1, ""},
      {Price(), 2, false, 0, 0, "!price.IsValid()"},
      {Price(1, 0), 13, false, 0, 0, "index >= _countof(kPowerOf10)"},
      {Price(1, 5), 13, false, 0, 0, "digits >= _countof(kPowersofTen)"},
      // More places must not wrap the tick count around.
      {Price(kMax, 0), 1, false, 0, 0, "ticks > kMaxTicks / kPowerOf10[index]"},
      {Price(kMax / 10 + 1, 0), 1, false, 0, 0, "ticks > kMaxTicks / kPowerOf10[index]"},
      {Price(10000000, 0), 12, false, 0, 0, "ticks > kMaxTicks / kPowerOf10[index]"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    const Price result = Normalize(c.price, c.digits, c.round_up);
    const std::string context = std::to_string(c.price.GetTicks()) + " at " + std::to_string(c.price.GetDigits()) +
                                " to " + std::to_string(c.digits) + (c.round_up ? " up" : " down");
    EXPECT_EQ(result.GetTicks(), c.expected_ticks) << context;
    EXPECT_EQ(result.GetDigits(), c.expected_digits) << context;
    ExpectOnlyCheck(*capture, c.check, context);
  }
}

}  // namespace
}  // namespace oxel::ecn
