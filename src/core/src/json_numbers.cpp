#include "oxel/core/json_numbers.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace oxel::core {

namespace {

// Exponents beyond this are all alike to a double; counting stops there so that no sum overflows.
constexpr int64_t kExponentBound = int64_t{1} << 40;

// For a number text that std::from_chars found out of range: whether its magnitude lies above the
// largest double (else it lies below the smallest one). The text's value has the form 0.d... x 10^E,
// with d the first nonzero digit; it is at least 1 exactly when E > 0.
bool AboveTheLargestDouble(std::string_view text) {
  size_t at = text.empty() || text[0] != '-' ? 0 : 1;
  int64_t magnitude = 0;  // E before the exponent part
  bool nonzero_seen = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    nonzero_seen = nonzero_seen || text[at] != '0';
    if (nonzero_seen && magnitude < kExponentBound) ++magnitude;
  }
  if (at < text.size() && text[at] == '.') {
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      if (nonzero_seen) continue;
      if (text[at] != '0') {
        nonzero_seen = true;
      } else if (magnitude > -kExponentBound) {
        --magnitude;
      }
    }
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    int64_t exponent = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      if (exponent < kExponentBound) exponent = exponent * 10 + (text[at] - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

template <typename T>
bool ReadWhole(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool ReadJsonNumber(std::string_view text, JsonNumber& number) {
  if (text.empty()) return false;
  const bool negative = text[0] == '-';
  if (text.find_first_of(".eE") == std::string_view::npos) {
    // An integer text: kept as an integer when 64 bits hold it, like the reader's own typing.
    if (negative && ReadWhole(text, number.signed_value)) {
      number.kind = number.signed_value >= std::numeric_limits<int32_t>::min() ? JsonNumber::Kind::kInt
                                                                                : JsonNumber::Kind::kInt64;
      return true;
    }
    if (!negative && ReadWhole(text, number.unsigned_value)) {
      number.kind = number.unsigned_value <= std::numeric_limits<uint32_t>::max() ? JsonNumber::Kind::kUint
                                                                                  : JsonNumber::Kind::kUint64;
      return true;
    }
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return false;
  if (error == std::errc::result_out_of_range) {
    if (AboveTheLargestDouble(text)) return false;
    value = negative ? -0.0 : 0.0;
  } else if (error != std::errc()) {
    return false;
  }
  number.kind = JsonNumber::Kind::kDouble;
  number.double_value = value;
  return true;
}

}  // namespace oxel::core
