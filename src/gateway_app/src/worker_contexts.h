#pragma once

// What the gateway runs on, built on the start callback before the central gateway exists: one
// publish-port context per worker with that worker's own order execution and MT5 collections, the
// two stores all workers share, the ECN symbols served, MT5's group names, the currency
// converter's symbols and the API-data locations of the request intake.
//
// Thread safety: every function runs on the thread that calls it and keeps nothing.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "oxel/ecn_model/symbol.h"
#include "oxel/gateway_app/mt5_gateway_app.h"
#include "oxel/mt5api/gateway_api.h"

namespace oxel::ecn {
class ICurrencyConverter;
}  // namespace oxel::ecn

namespace oxel::memory {
class IMemoryResource;
}  // namespace oxel::memory

namespace oxel::metatrader {
class IConfiguration;
class IMtSymbolNameCollection;
}  // namespace oxel::metatrader

namespace oxel::mt5 {

struct Mt5PublishPortContext;

// The number of publish-port workers for `hardware_threads` (the platform's count): that many, and
// at least 2.
size_t WorkerCount(uint32_t hardware_threads);

// MT5's group names in its order; empty after the first failure (logged).
std::vector<std::string> GetGroups(mt5api::IMTGatewayAPI* api);

// The ECN symbols of MT5's symbols: each MT5 name, or the source name its translation in
// `gateway_config` gives (null: none translated); names above 15 characters are logged and left
// out. Empty after the first failure (logged).
std::set<ecn::Symbol> GetSymbols(mt5api::IMTGatewayAPI* api, const mt5api::IMTConGateway* gateway_config);

// Registers every forex symbol (calculation modes 0 and 5), named as GetSymbols names it, as the
// price of its margin currency in its profit currency. A failure ends the listing and keeps what
// was registered.
void InitialiseCurrencyConverter(mt5api::IMTGatewayAPI* api, const mt5api::IMTConGateway* gateway_config,
                                 ecn::ICurrencyConverter& converter);

// The locations of the parameters "ApiData_0_FromApiData" to "ApiData_7_FromApiData".
ApiDataLocations InitApiDataLocations(const metatrader::IConfiguration& configuration);

struct WorkerContextsInput {
  std::shared_ptr<metatrader::IConfiguration> configuration;
  std::shared_ptr<ecn::ICurrencyConverter> currency_converter;
  mt5api::IMTGatewayAPI* api = nullptr;
  std::shared_ptr<metatrader::IMtSymbolNameCollection> symbol_name_collection;
  // The stores lie beside it ("dat": resting orders, "pos": trade contexts).
  std::string configuration_file_name;
  std::shared_ptr<memory::IMemoryResource> memory_resource;
  size_t worker_count = 2;
};

// One context per worker; empty after the first failure (logged), which discards the contexts built.
std::vector<std::shared_ptr<Mt5PublishPortContext>> GetContexts(const WorkerContextsInput& input);

}  // namespace oxel::mt5
