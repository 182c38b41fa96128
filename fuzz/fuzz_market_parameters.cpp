// Feeds arbitrary texts to the parsers of the market-data and order parameters that the configuration
// server may send: stale-symbol timeout multipliers, spread betting (own and per mapped symbol), the
// mark pair, the mapped increments, and the execution price bands of a price stream; then uses what
// they accepted.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/engines/stale_symbol_timeout_collection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxel::fuzzing::InstallFormattingLoggerManager();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const oxel::ecn::ParameterValue value(text);
  using namespace oxel::metatrader;

  StaleSymbolTimeoutCollection timeouts;
  timeouts.SetDefaultSymbolTimeout(60);
  timeouts.SetTimeoutMultipliers(value);
  timeouts.SetTimeoutMultipliers("EURUSD", value);
  for (int64_t offset = 0; offset < StaleSymbolTimeoutCollection::kSecondsPerWeek; offset += 3600) {
    if (timeouts.GetStaleSymbolTimeout("EURUSD", StaleSymbolTimeoutCollection::kWeekStart + offset) < 0) {
      __builtin_trap();
    }
  }

  if (const auto spread_betting = OrderParameterCollection::ParseSpreadBettingParameter(text)) {
    if (spread_betting->mode == SpreadBettingMode::kStaticRate && !(spread_betting->static_rate > 1e-9)) {
      __builtin_trap();
    }
  }
  OrderParameterCollection::ParseMarkQVTradesParameter(text);
  const auto parameters = OrderParameterCollection::CreateDefault();
  parameters->EnableSpreadBettingForMappedSymbols(text);
  parameters->SetTotalVolumeIncrementForMappedSymbols(text);
  parameters->SetABookVolumeIncrementForMappedSymbols(text);
  parameters->SetBestExecution(text);
  parameters->SetRandomMarkup(text);
  parameters->IsBestExecution(1, "real");
  parameters->GetRandomMarkup(1, "real");

  const auto stream = PriceStream::CreateInternal(oxel::ecn::Symbol("EURUSD"), 1, 5);
  stream->SetExecutionPriceBands(value);
  stream->SetPriceBands(value);
  stream->GetExecutionPriceBandMarkup(oxel::ecn::OrderSide::kBuy, 1000, 1, "real",
                                      oxel::dom::IDOMBuilder::MarkupMode::kAverage);
  return 0;
}
