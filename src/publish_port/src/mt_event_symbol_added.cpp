#include "oxel/metatrader/mt_event_symbol_added.h"

#include <cstdint>
#include <string>

namespace oxel::metatrader {
namespace {

void LogInvalidValue(const char* key, const std::string& symbol_name) {
  log::Log(log::Severity::kError, "Invalid value for '%s' parameter for symbol %s", key, symbol_name.c_str());
}

// The low 32 bits of an integer parameter, as the stream's signed 32-bit settings take them.
int32_t Low32(const ecn::ParameterValue& value) { return static_cast<int32_t>(static_cast<uint32_t>(value.AsInteger())); }

}  // namespace

void ConfigurePriceStream(const IConfiguration& configuration, const ecn::Symbol& symbol, IPriceStream& price_stream) {
  const std::string symbol_name = symbol.GetName();
  const auto read = [&](const char* key, const ecn::ParameterValue& default_value) {
    return configuration.GetParameter(symbol_name, key, default_value);
  };
  const ecn::ParameterValue zero(int64_t{0});

  if (const auto markup = read("Markup", zero); markup.IsInteger()) {
    price_stream.SetBidMarkup(Low32(markup));
    price_stream.SetAskMarkup(Low32(markup));
  } else {
    LogInvalidValue("Markup", symbol_name);
  }
  // A side's own markup applies only where the common one left it at 0.
  if (price_stream.GetBidMarkup() == 0) {
    if (const auto value = read("BidMarkup", zero); value.IsInteger()) {
      price_stream.SetBidMarkup(Low32(value));
    } else {
      LogInvalidValue("BidMarkup", symbol_name);
    }
  }
  if (price_stream.GetAskMarkup() == 0) {
    if (const auto value = read("AskMarkup", zero); value.IsInteger()) {
      price_stream.SetAskMarkup(Low32(value));
    } else {
      LogInvalidValue("AskMarkup", symbol_name);
    }
  }
  if (const auto value = read("MinSpread", ecn::ParameterValue(int64_t{1})); value.IsInteger() && value.AsInteger() >= 0) {
    price_stream.SetMinSpread(Low32(value));
  } else {
    LogInvalidValue("MinSpread", symbol_name);
  }
  // The default's low 32 bits read as -1: no maximum.
  if (const auto value = read("MaxSpread", ecn::ParameterValue(int64_t{4294967295})); value.IsInteger() && value.AsInteger() >= 0) {
    price_stream.SetMaxSpread(Low32(value));
  } else {
    LogInvalidValue("MaxSpread", symbol_name);
  }
  if (const auto value = read("VirtualLiquidityPool", zero); value.IsInteger() && value.AsInteger() >= 0) {
    price_stream.SetVirtualLiquidityPool(static_cast<uint64_t>(value.AsInteger()));
  } else {
    LogInvalidValue("VirtualLiquidityPool", symbol_name);
  }
  if (const auto value = read("PriceBands", ecn::ParameterValue());
      value.GetParameterType() != ecn::ParameterType::kUnknown && !price_stream.SetPriceBands(value)) {
    LogInvalidValue("PriceBands", symbol_name);
  }
  if (!price_stream.SetPriceBandMarkupMode(read("PriceBandsMarkupMode", zero))) {
    LogInvalidValue("PriceBandsMarkupMode", symbol_name);
  }
  if (const auto value = read("ExecutionPriceBands", ecn::ParameterValue());
      value.GetParameterType() != ecn::ParameterType::kUnknown && !price_stream.SetExecutionPriceBands(value)) {
    LogInvalidValue("ExecutionPriceBands", symbol_name);
  }
  if (!price_stream.SetExecutionPriceBandMarkupMode(read("ExecutionPriceBandsMarkupMode", zero))) {
    LogInvalidValue("ExecutionPriceBandsMarkupMode", symbol_name);
  }
  // A target spread of another type than a number is ignored without a line.
  if (const auto value = read("TargetSpreadPct", ecn::ParameterValue()); value.IsDouble()) {
    if (value.AsDouble() > 1e-9) {
      price_stream.SetSpreadPercentage(value.AsDouble());
    } else {
      log::Log(log::Severity::kError, "Invalid value %.5f for '%s' parameter for symbol %s", value.AsDouble(),
               "TargetSpreadPct", symbol_name.c_str());
    }
  }
  if (const auto value = read("ForceTargetSpread", ecn::ParameterValue(false)); value.IsBoolean()) {
    price_stream.SetForcePercentageSpread(value.AsBoolean());
  } else {
    LogInvalidValue("ForceTargetSpread", symbol_name);
  }
}

bool InitSymbolNames(const IConfiguration& configuration, const ecn::Symbol& symbol,
                     IMtSymbolNameCollection& mt_symbol_name_collection) {
  const std::string symbol_name = symbol.GetName();
  const auto read = [&](const char* key) { return configuration.GetParameter(symbol_name, key, ecn::ParameterValue("")); };
  // The routes first, as the start-up load applies them, then the per-MT5-symbol values.
  const auto mt_symbol_names = read("MtSymbolNames");
  if (OXEL_CHECK_FAILED(!mt_symbol_names.IsString())) return false;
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
