/*
 * Turns what the MT5 gateway API and the gateway configuration hold into the start-up data of the
 * gateway: group names, served symbols, currency pairs, API-data locations and the worker
 * contexts. Groups and symbols are read by index into one reusable API object, which a scope guard
 * releases on every way out. Both symbol readers go through one loop and one naming rule, so the
 * converter and the symbol set know a symbol under the same name. GetContexts lists the groups and
 * opens the two stores once, then wires a fresh set of collaborators for each worker around them.
 * Its result is all or nothing: one worker that can't be built leaves the caller with none.
 */
#include "worker_contexts.h"

#include <utility>

#include "gateway_files.h"
#include "oxel/core/logger.h"
#include "oxel/core/memory_resource.h"
#include "oxel/execution/api_data_transformer.h"
#include "oxel/execution/currency_converter.h"
#include "oxel/execution/dealer_permission_collection.h"
#include "oxel/execution/mt_trade_context_collection.h"
#include "oxel/execution/pending_execution_manager.h"
#include "oxel/execution/placed_pending_order_collection.h"
#include "oxel/gateway_app/market_data_update_subscriber.h"
#include "oxel/gateway_config/book_manager.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/mt_symbol_name_collection.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/publish_port/mt5_publish_port_context.h"

namespace oxel::mt5 {
namespace {

constexpr const char* kDoNotUseApiData = "DoNotUseApiData";
// Only InitialiseCurrencyConverter reads these; it tests both entries by index, so a third mode
// added here needs a change there too.
constexpr uint32_t kForexCalcModes[] = {mt5api::kCalcForex, mt5api::kCalcForexNoLeverage};

// Releases an API object at the end of a scope.
template <typename T>
struct Released {
  // Takes over the caller's reference. Null is accepted, which lets callers set up the guard
  // before they check what the API created.
  explicit Released(T* object) : object(object) {}
  ~Released() {
    if (object) object->Release();
  }
  // A copy would release the same object a second time.
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  T* object;
};

// The name the gateway serves an MT5 symbol under: its translation's source, else its own name.
std::string ServedName(const char16_t* unicode_symbol_name, const mt5api::IMTConGateway* gateway_config,
                       mt5api::IMTConGatewayTranslate* translate) {
  // Without a gateway configuration no translation is looked up and the MT5 name is served as it
  // is.
  if (gateway_config && translate) {
    // The object is reused from symbol to symbol, so it is emptied first; otherwise the source of
    // an earlier symbol could still be in it.
    translate->Clear();
    if (gateway_config->TranslateGet(unicode_symbol_name, translate) == mt5api::MT_RET_OK && translate->Source()) {
      return Convert::FromUnicodeString(translate->Source());
    }
  }
  return Convert::FromUnicodeString(unicode_symbol_name);
}

// Calls `visit` with every MT5 symbol (the object and its served name); false when a listing step
// fails (logged) or `visit` refuses a symbol.
template <typename Visit>
bool ForEachSymbol(mt5api::IMTGatewayAPI* api, mt5api::IMTConSymbol* mt_con_symbol,
                   const mt5api::IMTConGateway* gateway_config, mt5api::IMTConGatewayTranslate* translate,
                   Visit&& visit) {
  // The total is read again on each pass, so the loop follows a list whose length changes while it
  // runs.
  for (uint32_t index = 0; index < api->SymbolTotal(); ++index) {
    const mt5api::MTAPIRES rc = api->SymbolNext(index, mt_con_symbol);
    if (rc != mt5api::MT_RET_OK) {
      OXEL_LOG_ERROR("SymbolNext() failed with error %u", rc);
      return false;
    }
    const char16_t* unicode_symbol_name = mt_con_symbol->Symbol();
    if (OXEL_CHECK_FAILED(!unicode_symbol_name)) return false;
    // The name is converted to a string of its own before the visit. The symbol object itself is
    // lent for the call only: it is cleared right after and filled with the next symbol.
    if (!visit(*mt_con_symbol, ServedName(unicode_symbol_name, gateway_config, translate))) return false;
    mt_con_symbol->Clear();
  }
  return true;
}

}  // namespace

// The floor also covers a platform that reports 0 because it can't tell: 0 and 1 give 2, while 8
// gives 8.
size_t WorkerCount(uint32_t hardware_threads) { return hardware_threads < 2 ? 2 : hardware_threads; }

std::vector<std::string> GetGroups(mt5api::IMTGatewayAPI* api) {
  if (OXEL_CHECK_FAILED(!api)) return {};
  mt5api::IMTConGroup* const mt5_group = api->GroupCreate();
  // Declared before the null check so that every later return, including those inside the loop,
  // releases the group object.
  const Released<mt5api::IMTConGroup> release_group(mt5_group);
  if (OXEL_CHECK_FAILED(!mt5_group)) return {};
  std::vector<std::string> groups;
  for (uint32_t index = 0; index < api->GroupTotal(); ++index) {
    const mt5api::MTAPIRES rc = api->GroupNext(index, mt5_group);
    if (rc != mt5api::MT_RET_OK) {
      OXEL_LOG_ERROR("GroupNext() failed with error %u", rc);
      // The names gathered so far are dropped, so a caller never takes part of the list for the
      // whole.
      return {};
    }
    const char16_t* unicode_group_name = mt5_group->Group();
    if (OXEL_CHECK_FAILED(!unicode_group_name)) return {};
    groups.push_back(Convert::FromUnicodeString(unicode_group_name));
    // A name that converts to nothing counts as a failure of the whole listing, not as a group to
    // skip.
    if (OXEL_CHECK_FAILED(groups.back().empty())) return {};
    mt5_group->Clear();
  }
  return groups;
}

std::set<ecn::Symbol> GetSymbols(mt5api::IMTGatewayAPI* api, const mt5api::IMTConGateway* gateway_config) {
  if (OXEL_CHECK_FAILED(!api)) return {};
  mt5api::IMTConSymbol* const mt_con_symbol = api->SymbolCreate();
  const Released<mt5api::IMTConSymbol> release_symbol(mt_con_symbol);
  if (OXEL_CHECK_FAILED(!mt_con_symbol)) return {};
  mt5api::IMTConGatewayTranslate* const mt_con_translate = api->GatewayTranslateCreate();
  // Guards run in reverse order: the translation is released first, then the symbol. If creating
  // the translation fails, the symbol is still released.
  const Released<mt5api::IMTConGatewayTranslate> release_translate(mt_con_translate);
  if (OXEL_CHECK_FAILED(!mt_con_translate)) return {};

  std::set<ecn::Symbol> symbols;
  const bool listed = ForEachSymbol(
      api, mt_con_symbol, gateway_config, mt_con_translate, [&](const mt5api::IMTConSymbol&, const std::string& name) {
        // The limit itself is allowed: with 15, a name of 15 characters is kept and one of 16 is
        // skipped. Returning true moves on to the next symbol; false would end the listing and
        // empty the result.
        if (name.size() > ecn::Symbol::kMaxLength) {
          log::Log(log::Severity::kInfo, "Symbol %s has more than %llu characters and will not be processed",
                   name.c_str(), static_cast<unsigned long long>(ecn::Symbol::kMaxLength));
          return true;
        }
        // Two MT5 symbols translated to the same source become one entry. The insertion comes
        // first, so the set has a last element for the check below to step back to.
        symbols.insert(ecn::Symbol(name.c_str()));
        // The greatest symbol is empty only when an empty name came first.
        return !OXEL_CHECK_FAILED((--symbols.end())->IsEmpty());
      });
  if (!listed) return {};
  return symbols;
}

void InitialiseCurrencyConverter(mt5api::IMTGatewayAPI* api, const mt5api::IMTConGateway* gateway_config,
                                 ecn::ICurrencyConverter& converter) {
  if (OXEL_CHECK_FAILED(!api)) return;
  mt5api::IMTConSymbol* const mt_con_symbol = api->SymbolCreate();
  const Released<mt5api::IMTConSymbol> release_symbol(mt_con_symbol);
  if (OXEL_CHECK_FAILED(!mt_con_symbol)) return;
  mt5api::IMTConGatewayTranslate* const mt_con_translate = api->GatewayTranslateCreate();
  const Released<mt5api::IMTConGatewayTranslate> release_translate(mt_con_translate);
  if (OXEL_CHECK_FAILED(!mt_con_translate)) return;

  // The outcome of the listing is not used, since pairs reach the converter one at a time and are
  // not taken back.
  ForEachSymbol(api, mt_con_symbol, gateway_config, mt_con_translate,
                [&](const mt5api::IMTConSymbol& symbol, const std::string& name) {
                  // The same limit as in GetSymbols, so no pair is registered for a symbol left
                  // out there; this time without a log entry.
                  if (name.size() > ecn::Symbol::kMaxLength) return true;
                  const uint32_t mode = symbol.CalcMode();
                  if (mode != kForexCalcModes[0] && mode != kForexCalcModes[1]) return true;
                  // For a symbol with margin currency EUR and profit currency USD, this registers
                  // EUR as `from` and USD as `to`.
                  const std::string from = Convert::FromUnicodeString(symbol.CurrencyMargin());
                  const std::string to = Convert::FromUnicodeString(symbol.CurrencyProfit());
                  converter.InitSymbol(ecn::Symbol(name.c_str()), from.c_str(), to.c_str());
                  return true;
                });
}

ApiDataLocations InitApiDataLocations(const metatrader::IConfiguration& configuration) {
  // Value-initialised, so a slot skipped below holds a defined value.
  ApiDataLocations locations{};
  for (size_t n = 0; n < locations.size(); ++n) {
    // The slot number is part of the name: slot 3 is filled from "ApiData_3_FromApiData".
    const std::string name = "ApiData_" + std::to_string(n) + "_FromApiData";
    const ecn::ParameterValue parameter_value = configuration.GetParameter(name, ecn::ParameterValue(""));
    // A value of another type costs only its own slot; the remaining ones are still read.
    if (OXEL_CHECK_FAILED(!parameter_value.IsString())) continue;
    locations[n] = Convert::ToApiDataLocation(parameter_value.AsString());
  }
  return locations;
}

std::vector<std::shared_ptr<Mt5PublishPortContext>> GetContexts(const WorkerContextsInput& input) {
  const std::shared_ptr<metatrader::IConfiguration>& configuration = input.configuration;
  if (OXEL_CHECK_FAILED(!configuration || !configuration->IsValid())) return {};
  if (OXEL_CHECK_FAILED(!input.api)) return {};
  if (OXEL_CHECK_FAILED(!input.currency_converter || !input.symbol_name_collection)) return {};
  // Every MT5 execution names the gateway by its sender id. Without one and without a token nothing
  // can give one in this run, and no worker is built. With a token the configuration server is asked
  // for one; the engines wait for it, so no order reaches an engine and no execution is due meanwhile.
  if (configuration->GetSenderId() == 0 && configuration->GetToken().empty()) {
    log::Log(log::Severity::kError, "Configuration has no sender id - the gateway does not start");
    return {};
  }

  // Listed once and handed to every worker's book manager. An empty list does not stop the build.
  const std::vector<std::string> groups = GetGroups(input.api);
  // Both stores are created outside the loop so that all workers hold the same instance of each;
  // inside it, every worker would have its own over the same file name.
  auto placed_pending_orders =
      metatrader::CreatePlacedPendingOrderCollection(CompanionFileName(input.configuration_file_name, "dat"));
  auto trade_contexts = metatrader::CreateMtTradeContextCollection(
      CompanionFileName(input.configuration_file_name, "pos"), input.memory_resource);
  const ecn::ParameterValue do_not_use = configuration->GetParameter(kDoNotUseApiData, ecn::ParameterValue(false));
  // A value that is not boolean, such as a text or a refused lookup, counts as false, so API data
  // stays in use.
  const bool do_not_use_api_data = do_not_use.IsBoolean() && do_not_use.AsBoolean();

  std::vector<std::shared_ptr<Mt5PublishPortContext>> contexts;
  for (size_t worker = 0; worker < input.worker_count; ++worker) {
    // The pending execution manager, the market-data subscriber and the context of this worker all
    // get this one collection; separate ones would let their views of the symbols drift apart.
    auto mt5_symbol_collection = std::make_shared<Mt5SymbolCollection>();
    std::shared_ptr<IMt5GatewayApi> mt5_gateway_api = std::make_shared<Mt5GatewayApi>(input.api);
    if (OXEL_CHECK_FAILED(!mt5_gateway_api || !mt5_gateway_api->IsValid())) return {};
    std::shared_ptr<IMt5Confirm> mt5_confirm = CreateMt5Confirm(input.api);
    if (OXEL_CHECK_FAILED(!mt5_confirm || !mt5_confirm->IsValid())) return {};
    // The sender id is passed as it is at this moment, which is 0 when the configuration has only
    // a token.
    std::shared_ptr<IMt5Execution> mt5_execution =
        CreateMt5Execution(input.api, configuration->GetSenderId(), do_not_use_api_data);
    if (OXEL_CHECK_FAILED(!mt5_execution || !mt5_execution->IsValid())) return {};
    auto dealer_permission_collection = std::make_shared<DealerPermissionCollection>(*configuration);
    if (OXEL_CHECK_FAILED(!dealer_permission_collection->IsValid())) return {};
    auto api_data_transformer_collection =
        ApiDataTransformerCollection::CreateInternal(*configuration, mt5_gateway_api);
    if (OXEL_CHECK_FAILED(!api_data_transformer_collection || !api_data_transformer_collection->IsValid())) return {};
    auto plugin_configuration = std::make_shared<PluginConfiguration>(kDefaultMt5GatewayAppId);
    // Gets the same confirm and execution objects as the context below, next to the stores and the
    // converter that all workers share.
    auto pending_execution_manager = std::make_shared<PendingExecutionManager>(
        mt5_confirm, mt5_execution, placed_pending_orders, api_data_transformer_collection, configuration,
        mt5_symbol_collection, input.currency_converter, trade_contexts);
    auto market_data_update_subscriber = CreateMarketDataUpdateSubscriber(input.api, mt5_symbol_collection);
    auto mt5_user_collection = std::make_shared<Mt5UserCollection>();
    auto mt5_group_collection = std::make_shared<Mt5GroupCollection>();
    auto book_manager = std::make_shared<metatrader::BookManager>(groups, configuration);

    auto context = Mt5PublishPortContext::Create(
        configuration, book_manager, mt5_gateway_api, mt5_group_collection, mt5_symbol_collection, mt5_user_collection,
        market_data_update_subscriber, input.symbol_name_collection, mt5_confirm, mt5_execution,
        pending_execution_manager, plugin_configuration, dealer_permission_collection, api_data_transformer_collection,
        AsRateListener(input.currency_converter));
    // Returning here also lets go of the contexts already built for earlier workers.
    if (!context) return {};
    contexts.push_back(std::move(context));
  }
  return contexts;
}

}  // namespace oxel::mt5
