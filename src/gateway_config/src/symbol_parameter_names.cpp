/*
 * Turns '^'-separated symbol texts and '|'-separated price band texts into containers, reporting
 * malformed input by a false result. Both symbol parsers go through SplitMappedText, which hides
 * escaped separators during the split, and put them back in the names afterwards. Numbers must be
 * in canonical decimal form. A false result does not mean that the output is unchanged, so callers
 * should not use it then.
 */
#include "oxel/gateway_config/symbol_parameter_names.h"

#include <absl/strings/numbers.h>
#include <absl/strings/str_split.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"

namespace oxel::metatrader {
namespace {

// A doubled separator stands for a '^' inside a name; it is parked on this byte while splitting.
constexpr char kSeparator = '^';
constexpr const char* kEscapedSeparator = "^^";
// Must stay the same byte that RestoreSeparators looks for.
constexpr const char* kParkedSeparator = "\x01";
constexpr size_t kReservedPriceBands = 128;

void RestoreSeparators(std::string& name) { std::replace(name.begin(), name.end(), '\x01', kSeparator); }

// Splits a mapped-symbol text into its items, the escaped separators still parked.
bool SplitMappedText(const std::string& parameter_value, std::vector<std::string>& tokens) {
  // Parking comes before the split: "A^^B^C" must give the names "A^B" and "C", not three pieces.
  const std::string parked = string::StringUtils::ReplaceAll(parameter_value, kEscapedSeparator, kParkedSeparator);
  if (!string::StringUtils::Split(parked, tokens, kSeparator)) {
    OXEL_LOG_ERROR("Split() failed [%s]", parameter_value.c_str());
    return false;
  }
  return true;
}

template <typename T>
bool ParseCanonical(const std::string& text, T& value) {
  // SimpleAtoi tolerates surrounding spaces, a plus sign and leading zeros. Writing the number
  // back and comparing rejects " 5", "+5", "007" and "-0". The value may already be overwritten
  // when the result is false.
  return absl::SimpleAtoi(text, &value) && std::to_string(value) == text;
}

}  // namespace

bool ParseCanonicalDecimal(const std::string& text, int32_t& value) { return ParseCanonical(text, value); }
bool ParseCanonicalDecimal(const std::string& text, uint32_t& value) { return ParseCanonical(text, value); }
bool ParseCanonicalDecimal(const std::string& text, int64_t& value) { return ParseCanonical(text, value); }
bool ParseCanonicalDecimal(const std::string& text, uint64_t& value) { return ParseCanonical(text, value); }

// Empty and repeated names are logged and dropped, while a name that is too long fails the whole
// call. The remaining names keep their order: "A^B^A" gives A, B.
bool SymbolParameterNames::ParseMappedSymbols(const std::string& parameter_value,
                                              std::vector<std::string>& mapped_symbols) {
  mapped_symbols.clear();
  if (OXEL_CHECK_FAILED(parameter_value.empty())) return false;
  if (!SplitMappedText(parameter_value, mapped_symbols)) return false;
  // Restored before the checks below, so that duplicates and lengths are judged on the real names.
  for (std::string& name : mapped_symbols) RestoreSeparators(name);
  if (OXEL_CHECK_FAILED(mapped_symbols.empty())) return false;

  const auto first_empty = std::remove(mapped_symbols.begin(), mapped_symbols.end(), std::string());
  if (first_empty != mapped_symbols.end()) {
    mapped_symbols.erase(first_empty, mapped_symbols.end());
    OXEL_LOG_ERROR("empty mt symbol name");
  }

  std::unordered_set<std::string> seen;
  std::vector<std::string> unique;
  unique.reserve(mapped_symbols.size());
  for (std::string& name : mapped_symbols) {
    // The set holds its own copy, so moving the name into the result below does not disturb later
    // comparisons.
    if (!seen.insert(name).second) {
      OXEL_LOG_ERROR("duplicated mt symbol '%s'", name.c_str());
      continue;
    }
    unique.push_back(std::move(name));
  }
  mapped_symbols = std::move(unique);

  // Names are routed by their first characters only; a longer name would share its route with
  // every other name that begins the same way.
  for (const std::string& name : mapped_symbols) {
    if (name.size() > kMaxMtSymbolNameLength) {
      OXEL_LOG_ERROR("mt symbol name '%s' is longer than %zu characters", name.c_str(), kMaxMtSymbolNameLength);
      return false;
    }
  }
  return true;
}

// Tokens come in pairs with the value first: "5^EURUSD^7^GBPUSD" maps EURUSD to "5" and GBPUSD to
// "7". Unlike in ParseMappedSymbols, an empty or repeated name fails the call.
bool SymbolParameterNames::ParseMappedSymbolParameters(const std::string& parameter_value,
                                                       std::unordered_map<std::string, std::string>& parameters) {
  if (OXEL_CHECK_FAILED(parameter_value.empty())) return false;
  std::vector<std::string> tokens;
  if (!SplitMappedText(parameter_value, tokens)) return false;
  const bool is_power_of_two = tokens.size() % 2 == 0;  // an even count: value and name in pairs
  // An odd count would make tokens[i + 1] below read past the end. Six tokens pass and form three
  // pairs.
  if (OXEL_CHECK_FAILED(tokens.empty() || !is_power_of_two)) return false;

  // Cleared after the checks above, so a failure there leaves the caller's map as it was; a
  // failure in the loop leaves the pairs read so far.
  parameters.clear();
  for (size_t i = 0; i < tokens.size(); i += 2) {
    std::string& symbol_name = tokens[i + 1];
    RestoreSeparators(symbol_name);
    if (OXEL_CHECK_FAILED(symbol_name.empty())) return false;
    if (parameters.contains(symbol_name)) {
      OXEL_LOG_ERROR("symbol %s already exists", symbol_name.c_str());
      return false;
    }
    parameters.emplace(std::move(symbol_name), std::move(tokens[i]));
  }
  return true;
}

// Reads "100,2|500" as a band of quantity 100 with markup 2 and a band of quantity 500 without a
// given markup. Bands are appended: entries already in price_bands stay, and so do those added
// before a failure.
bool SymbolParameterNames::ParsePriceBandsParam(const ecn::ParameterValue& parameter_value,
                                                dom::PriceBands& price_bands) {
  if (OXEL_CHECK_FAILED(!parameter_value.IsString())) return false;
  if (price_bands.capacity() < kReservedPriceBands) price_bands.reserve(kReservedPriceBands);

  const std::string text = parameter_value.AsString();
  const std::vector<std::string> price_band_configs = absl::StrSplit(text, '|');
  if (OXEL_CHECK_FAILED(price_band_configs.empty())) return false;

  for (const std::string& price_band_config : price_band_configs) {
    // StrSplit returns one empty piece for an empty text, so empty input is caught here, as is a
    // leading, trailing or doubled '|'.
    if (OXEL_CHECK_FAILED(price_band_config.empty())) return false;
    const std::vector<std::string> tokens = absl::StrSplit(price_band_config, ',');
    if (OXEL_CHECK_FAILED(tokens.empty())) return false;

    dom::PriceBand band;
    if (!ParseCanonicalDecimal(tokens[0], band.quantity) || band.quantity == 0) {
      OXEL_LOG_ERROR("invalid token '%s'", tokens[0].c_str());
      return false;
    }
    // The markup is optional; without it the band keeps the value that PriceBand starts with.
    if (tokens.size() > 1 && !ParseCanonicalDecimal(tokens[1], band.markup)) {
      OXEL_LOG_ERROR("invalid token '%s'", tokens[1].c_str());
      return false;
    }
    price_bands.push_back(band);
  }
  return true;
}

}  // namespace oxel::metatrader
