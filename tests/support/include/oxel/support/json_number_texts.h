#pragma once

// Number texts that a JSON reader must read exactly, with the value each must read as. The value comes
// from std::from_chars (correctly rounded whatever the text's length) and, for a magnitude out of a
// double's range, from the C library's strtod: below the smallest double it is a zero of the text's
// sign; above the largest there is no value and the text must be refused.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace oxel::testing {

// Long significands and large exponents (the texts a reader's own conversion gets wrong, zero among
// them), halfway cases, the boundaries of int32, uint32, int64, uint64 and double, and shortest
// round-trip forms.
inline constexpr const char* kJsonNumberTexts[] = {
    // long significands
    "184467440737095516156", "-184467440737095516156", "1844674407370955161600000000000000000000",
    "0.1000000000000000055511151231257827021181583404541015625",
    "3.14159265358979323846264338327950288419716939937510582097494459",
    "123456789012345678901234567890e-10", "0.000000000000000000000000000000000000000000000001234567890123456789012",
    // zero written with an exponent or many digits
    "0e0", "0e-400", "0.0e308", "-0.0", "-0e-5", "0.000000000000000000000000000000000000000000e300",
    "0.00000000000000000000000000000000000000000000000000000000000000000000000000000000e280",
    "0.0000000000000000000000000000000000000000000000000000000000000000000000000e-99999999999",
    // large and small exponents
    "1e308", "1.7976931348623157e308", "1.7976931348623158e308", "8.98846567431158e307", "1e-307",
    "2.2250738585072011e-308", "2.2250738585072012e-308", "2.2250738585072014e-308", "4.9406564584124654e-324",
    "2.4703282292062328e-324", "2.4703282292062327e-324", "1e-400", "-1e-400", "1e-99999999999999999999",
    "1.0e-5", "1E+2", "12.5e-1",
    // halfway between two doubles: ties go to the even one, a hair above goes up
    "9007199254740993.0", "9007199254740995.0", "1.00000000000000011102230246251565404236316680908203125",
    "1.00000000000000011102230246251565404236316680908203126", "1e23", "8.533e+68", "4.1006e-184",
    "9.998e+307", "9.9538452227e-280", "6.47660115e-260", "7.4e+47", "5.92e+48", "7.35e+66", "8.32116e+55",
    // integer boundaries
    "0", "-0", "2147483647", "-2147483648", "-2147483649", "4294967295", "4294967296", "9007199254740993",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "-18446744073709551616",
    // shortest forms that must come back as themselves
    "0.1", "0.3", "5e-324", "1.5", "-2.5e-10", "100.0", "123456.789", "1.7976931348623157e+308",
};

// Texts with a magnitude above the largest double: no JSON value holds them, so they are refused.
inline constexpr const char* kJsonNumberTextsTooLarge[] = {
    "1.7976931348623159e308", "-1.7976931348623159e308", "1e400", "0.1e310", "123e99999999999999999999",
};

// What a number text reads as: a negative 64-bit integer, an unsigned one, or a double.
struct ExpectedJsonNumber {
  enum class Kind { kSigned, kUnsigned, kDouble, kTooLarge } kind = Kind::kDouble;
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;
  double double_value = 0;
};

inline ExpectedJsonNumber ExpectedValueOf(std::string_view text) {
  ExpectedJsonNumber expected;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (text[0] == '-') {
      const auto [at, error] = std::from_chars(begin, end, expected.signed_value);
      if (error == std::errc() && at == end) {
        // "-0" is the integer 0, unsigned like "0".
        expected.kind = expected.signed_value < 0 ? ExpectedJsonNumber::Kind::kSigned : ExpectedJsonNumber::Kind::kUnsigned;
        expected.unsigned_value = static_cast<uint64_t>(expected.signed_value);
        return expected;
      }
    } else {
      const auto [at, error] = std::from_chars(begin, end, expected.unsigned_value);
      if (error == std::errc() && at == end) {
        expected.kind = ExpectedJsonNumber::Kind::kUnsigned;
        return expected;
      }
    }
  }
  const auto [at, error] = std::from_chars(begin, end, expected.double_value);
  if (error == std::errc::result_out_of_range) {
    const std::string terminated(text);
    expected.double_value = std::strtod(terminated.c_str(), nullptr);
    if (expected.double_value != 0) expected.kind = ExpectedJsonNumber::Kind::kTooLarge;
  }
  return expected;
}

// Doubles compared bit for bit, so that -0.0 differs from 0.0.
inline bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace oxel::testing
