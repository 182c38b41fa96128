/*
 * Loads the configured parameters of an ECN symbol into the objects that use them.
 * ConfigurePriceStream fills a price stream with markups, spreads, liquidity and price bands,
 * while InitSymbolNames fills the collection that maps the symbol to MT5 names. They treat bad
 * values differently: the first logs the key, leaves that setting of the stream alone and carries
 * on, the second stops at the first value that is not a string. Both look parameters up by the
 * symbol's name and supply a default for each key.
 */
#include "oxel/publish_port/mt_event_symbol_added.h"

#include <cstdint>
#include <optional>
#include <string>

#include "oxel/publish_port/engine_parameter_keys.h"

namespace oxel::metatrader {
namespace {

void LogInvalidValue(const char* key, const std::string& symbol_name) {
  log::Log(log::Severity::kError, "Invalid value for '%s' parameter for symbol %s", key, symbol_name.c_str());
}

// A value of one of the stream's 32-bit settings: what a run-time change of the key accepts (a markup
// any signed 32-bit number, a spread 0 to 4294967295, whose top half reads as negative: 4294967295 is
// "no maximum"). A larger number is refused rather than cut to its low bits.
std::optional<int32_t> Setting32(const char* key, const ecn::ParameterValue& value) {
  if (!AcceptsEngineParameter(ParameterScope::kSymbol, key, value)) return std::nullopt;
  // Going through uint32_t keeps the low 32 bits and then reads them as signed: -5 becomes
  // 4294967291 and comes back as -5.
  return static_cast<int32_t>(static_cast<uint32_t>(value.AsInteger()));
}

}  // namespace

void ConfigurePriceStream(const IConfiguration& configuration, const ecn::Symbol& symbol, IPriceStream& price_stream) {
  const std::string symbol_name = symbol.GetName();
  const auto read = [&](const char* key, const ecn::ParameterValue& default_value) {
    return configuration.GetParameter(symbol_name, key, default_value);
  };
  // Built from an int64_t so that the default is an integer value, which the VirtualLiquidityPool
  // test below asks for.
  const ecn::ParameterValue zero(int64_t{0});

  // The common markup goes to both sides before either side's own key is considered. With Markup 3
  // and BidMarkup 5 both sides get 3 and BidMarkup is not read; with Markup 0 and BidMarkup 5 the
  // bid gets 5 and the ask goes on to AskMarkup.
  if (const auto markup = Setting32("Markup", read("Markup", zero))) {
    price_stream.SetBidMarkup(*markup);
    price_stream.SetAskMarkup(*markup);
  } else {
    LogInvalidValue("Markup", symbol_name);
  }
  // A side's own markup applies only where the common one left it at 0.
  if (price_stream.GetBidMarkup() == 0) {
    // The condition above asks the stream, not the parameter, so after an invalid Markup the value
    // the stream already held decides whether this key is read.
    if (const auto markup = Setting32("BidMarkup", read("BidMarkup", zero))) {
      price_stream.SetBidMarkup(*markup);
    } else {
      LogInvalidValue("BidMarkup", symbol_name);
    }
  }
  if (price_stream.GetAskMarkup() == 0) {
    if (const auto markup = Setting32("AskMarkup", read("AskMarkup", zero))) {
      price_stream.SetAskMarkup(*markup);
    } else {
      LogInvalidValue("AskMarkup", symbol_name);
    }
  }
  // Without a configured value the minimum spread is 1, not 0.
  if (const auto spread = Setting32("MinSpread", read("MinSpread", ecn::ParameterValue(int64_t{1})))) {
    price_stream.SetMinSpread(*spread);
  } else {
    LogInvalidValue("MinSpread", symbol_name);
  }
  // The default reads as -1: no maximum.
  if (const auto spread = Setting32("MaxSpread", read("MaxSpread", ecn::ParameterValue(int64_t{4294967295})))) {
    price_stream.SetMaxSpread(*spread);
  } else {
    LogInvalidValue("MaxSpread", symbol_name);
  }
  // This setting is 64 bits wide, so Setting32 does not fit. The sign is tested before the cast,
  // since -1 would otherwise turn into 18446744073709551615.
  if (const auto value = read("VirtualLiquidityPool", zero); value.IsInteger() && value.AsInteger() >= 0) {
    price_stream.SetVirtualLiquidityPool(static_cast<uint64_t>(value.AsInteger()));
  } else {
    LogInvalidValue("VirtualLiquidityPool", symbol_name);
  }
  // An empty default stands for a key that is not configured: its kUnknown type skips the setter,
  // so the stream keeps its bands and nothing is logged.
  if (const auto value = read("PriceBands", ecn::ParameterValue());
      value.GetParameterType() != ecn::ParameterType::kUnknown && !price_stream.SetPriceBands(value)) {
    LogInvalidValue("PriceBands", symbol_name);
  }
  // The stream's setter judges the mode itself. Unlike the bands, the mode is set even when the
  // key is absent, to 0.
  if (!price_stream.SetPriceBandMarkupMode(read("PriceBandsMarkupMode", zero))) {
    LogInvalidValue("PriceBandsMarkupMode", symbol_name);
  }
  // The execution bands and their mode follow the same two rules as the pair above, with settings
  // of their own.
  if (const auto value = read("ExecutionPriceBands", ecn::ParameterValue());
      value.GetParameterType() != ecn::ParameterType::kUnknown && !price_stream.SetExecutionPriceBands(value)) {
    LogInvalidValue("ExecutionPriceBands", symbol_name);
  }
  if (!price_stream.SetExecutionPriceBandMarkupMode(read("ExecutionPriceBandsMarkupMode", zero))) {
    LogInvalidValue("ExecutionPriceBandsMarkupMode", symbol_name);
  }
  // A target spread of another type than a number is ignored without a line.
  if (const auto value = read("TargetSpreadPct", ecn::ParameterValue()); value.IsDouble()) {
    // Zero, negative and vanishingly small percentages are refused, and the stream keeps the
    // target it had.
    if (value.AsDouble() > 1e-9) {
      price_stream.SetSpreadPercentage(value.AsDouble());
    } else {
      log::Log(log::Severity::kError, "Invalid value %.5f for '%s' parameter for symbol %s", value.AsDouble(),
               "TargetSpreadPct", symbol_name.c_str());
    }
  }
  // The default is a boolean, so an absent key switches the forced spread off explicitly instead
  // of leaving it as it was.
  if (const auto value = read("ForceTargetSpread", ecn::ParameterValue(false)); value.IsBoolean()) {
    price_stream.SetForcePercentageSpread(value.AsBoolean());
  } else {
    LogInvalidValue("ForceTargetSpread", symbol_name);
  }
}

// Returns true when all four values are strings, even if they are all empty. A false return does
// not undo anything: names and markups passed on before the offending key stay in the collection.
bool InitSymbolNames(const IConfiguration& configuration, const ecn::Symbol& symbol,
                     IMtSymbolNameCollection& mt_symbol_name_collection) {
  const std::string symbol_name = symbol.GetName();
  const auto read = [&](const char* key) {
    return configuration.GetParameter(symbol_name, key, ecn::ParameterValue(""));
  };
  // The routes first, as the start-up load applies them, then the per-MT5-symbol values.
  const auto mt_symbol_names = read("MtSymbolNames");
  if (OXEL_CHECK_FAILED(!mt_symbol_names.IsString())) return false;
  // An empty string means nothing is configured for the key, so the collection is left untouched
  // rather than given an empty entry. The three mapped keys below work the same way.
  if (!mt_symbol_names.AsString().empty()) mt_symbol_name_collection.AddOrUpdate(symbol, mt_symbol_names.AsString());

  const auto mapped_symbol_markups = read("MappedSymbolMarkups");
  if (OXEL_CHECK_FAILED(!mapped_symbol_markups.IsString())) return false;
  if (!mapped_symbol_markups.AsString().empty()) {
    mt_symbol_name_collection.OnMappedSymbolMarkupAddedOrUpdated(symbol, mapped_symbol_markups.AsString());
  }
  const auto mapped_symbol_min_spread = read("MappedSymbolMinSpreads");
  if (OXEL_CHECK_FAILED(!mapped_symbol_min_spread.IsString())) return false;
  if (!mapped_symbol_min_spread.AsString().empty()) {
    mt_symbol_name_collection.OnMappedSymbolMinSpreadAddedOrUpdated(symbol, mapped_symbol_min_spread.AsString());
  }
  const auto mapped_symbol_max_spread = read("MappedSymbolMaxSpreads");
  if (OXEL_CHECK_FAILED(!mapped_symbol_max_spread.IsString())) return false;
  if (!mapped_symbol_max_spread.AsString().empty()) {
    mt_symbol_name_collection.OnMappedSymbolMaxSpreadAddedOrUpdated(symbol, mapped_symbol_max_spread.AsString());
  }
  return true;
}

}  // namespace oxel::metatrader
