#pragma once

// Parsers of the symbol-parameter texts that map MT5 symbols to an ECN symbol and price them, and of
// price-band lists. Stateless: every function may run on any thread.
//
// Mapped-symbol texts separate items with '^'; a name that contains '^' writes it doubled ("A^^B" is
// the one name "A^B"). Numbers are accepted only in canonical decimal form: the text must be exactly
// the decimal rendering of the number it reads as (no sign '+', no leading zeros, no blanks, no "-0").

#include <string>
#include <unordered_map>
#include <vector>

#include "oxel/ecn_model/dom_builder.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/ecn_model/symbol.h"

namespace oxel::metatrader {

class SymbolParameterNames {
 public:
  SymbolParameterNames() = delete;

  // The longest MT5 symbol name a mapped-symbol list may hold: the routing key of a name is an
  // ecn::Symbol, so a longer name could not be told apart from another one sharing its first
  // characters.
  static constexpr size_t kMaxMtSymbolNameLength = ecn::Symbol::kMaxLength;

  // The MT5 symbol names of a "MtSymbolNames" value, in order, without empty names and without
  // repeats (the first occurrence stays). A value made only of separators gives an empty list and
  // true. False for an empty value and for a name longer than kMaxMtSymbolNameLength.
  static bool ParseMappedSymbols(const std::string& parameter_value, std::vector<std::string>& mapped_symbols);

  // The pairs "value^name^value^name..." of a mapped-symbol parameter, as name -> value text (the
  // value text as written). False for an empty value, an odd number of items, an empty name or a
  // name given twice.
  static bool ParseMappedSymbolParameters(const std::string& parameter_value,
                                          std::unordered_map<std::string, std::string>& parameters);

  // The bands "quantity[,markup]|quantity[,markup]..." of a price-band parameter, appended to
  // `price_bands` in the order of the text. The quantity is an unsigned 64-bit number other than 0,
  // the markup a signed 32-bit number (0 when absent); items after the markup are ignored. False
  // for a value that is not a text, an empty band or a bad number.
  static bool ParsePriceBandsParam(const ecn::ParameterValue& parameter_value, dom::PriceBands& price_bands);
};

// Whether `text` is exactly the decimal rendering of a number of type T; the number in `value`.
// `value` is unspecified when false.
bool ParseCanonicalDecimal(const std::string& text, int32_t& value);
bool ParseCanonicalDecimal(const std::string& text, uint32_t& value);
bool ParseCanonicalDecimal(const std::string& text, int64_t& value);
bool ParseCanonicalDecimal(const std::string& text, uint64_t& value);

}  // namespace oxel::metatrader
