#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "oxel/ecn_model/compare.h"

namespace oxel::ecn {

// 10^0 to 10^12, for conversions between doubles and tick counts.
inline constexpr double kPowersofTen[13] = {1e0, 1e1, 1e2, 1e3, 1e4,  1e5,  1e6,
                                            1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
// 10^0 to 10^12, for rescaling tick counts.
inline constexpr int64_t kPowerOf10[13] = {1LL,         10LL,         100LL,         1000LL,         10000LL,
                                           100000LL,    1000000LL,    10000000LL,    100000000LL,    1000000000LL,
                                           10000000000LL, 100000000000LL, 1000000000000LL};

// What Price::ToString writes for an invalid price.
inline constexpr std::string_view kInvalidPriceString = "<invalid value>";

// A fixed-point price: a count of ticks of 10^-digits. A tick count of 0 means "no price" (the price
// is invalid); a valid price is positive and has 0 to MaxDigits() decimal places. Every refused
// argument is logged as a check line and yields an invalid price (or 0, 0.0, an empty text); nothing
// throws. A plain value: copy it freely, share it across threads read-only.
class Price {
 public:
  static constexpr uint64_t MaxDigits() { return 12; }

  // The invalid price {0 ticks, 0 places}.
  Price() = default;
  // `price` ticks at `digits` places. A negative tick count or more than MaxDigits() places gives
  // {0, 0}; 0 ticks gives an invalid price without a message.
  Price(int64_t price, uint64_t digits);
  // Any integer tick count; one beyond int64 is refused as negative.
  template <std::integral T>
    requires(!std::same_as<T, int64_t> && !std::same_as<T, bool>)
  Price(T price, uint64_t digits) : Price(static_cast<int64_t>(price), digits) {}
  // `value` rounded to ticks of 10^-digits: value * 10^digits + 0.5000000000001, cut toward zero, so
  // a value a hair under a half tick still rounds up. The places are kept even when the value is
  // refused: a value not above zero by LessOrEqual, more than MaxDigits() places, or a tick count
  // beyond int64 (infinity and NaN included) gives 0 ticks.
  Price(double value, uint64_t digits);

  bool IsValid() const { return price_ != 0; }
  int64_t GetTicks() const { return price_; }
  uint64_t GetDigits() const { return digits_; }

  // Adds (subtracts) ticks to a valid price. An invalid price stays as it is; a result below one
  // tick, or beyond int64, makes the price invalid (the places stay). Each refusal is logged.
  Price& operator+=(int32_t ticks);
  Price& operator-=(int32_t ticks);

  // The difference of the tick counts, left minus right, whatever the places; 0 (logged) when either
  // price is invalid. The order book compares prices of one book by it.
  int64_t operator-(const Price& rhs) const;

  // Same ticks and same places.
  bool operator==(const Price& rhs) const = default;

  // Writes the price as decimal text with exactly GetDigits() fraction digits ("0.05", "1.500", "42"),
  // or kInvalidPriceString for an invalid price, with its terminating zero. A buffer too small for the
  // text and its zero gets an empty text (when it has room for that) and a check line.
  void ToString(char* buffer, size_t buffer_size) const;

  // The price as a double; 0.0 for an invalid price, which also logs the calling thread's stack, so
  // that the caller that used a missing price can be found.
  double AsDouble() const;

 private:
  int64_t price_ = 0;
  uint64_t digits_ = 0;
};

// `price` at `digits` places. Fewer places divide the ticks (toward zero, or up to the next tick when
// `round_up` is set and the division left a remainder); a quotient of 0 gives an invalid price. More
// places multiply them. An invalid price, a difference of 13 or more places, or a product beyond
// int64 gives an invalid price and a check line.
Price Normalize(const Price& price, uint64_t digits, bool round_up);

}  // namespace oxel::ecn
