#pragma once

// Sends each symbol's priced book to MT5 as book changes: the subscriber remembers the levels it last
// sent per symbol and sends only the differences. One per worker; used only on that worker's thread.

#include <memory>

#include "oxel/engines/symbol_data.h"

namespace oxel::mt5api {
class IMTGatewayAPI;
}  // namespace oxel::mt5api

namespace oxel::mt5 {

class IMt5SymbolCollection;

// The subscriber over the API object (not owned; it outlives the worker) and the worker's MT5 symbols.
std::shared_ptr<metatrader::IMarketDataUpdateSubscriber> CreateMarketDataUpdateSubscriber(
    mt5api::IMTGatewayAPI* api, std::shared_ptr<IMt5SymbolCollection> mt5_symbol_collection);

}  // namespace oxel::mt5
