#pragma once

// The MT5 publish port: the routing base over the workers' contexts plus the port's own state (the
// connected engines reported to MT5, the quotes monitor). The operations are spread over
// mt5_publish_port*.cpp by theme: engines and market data, MT5 changes and the worker's life,
// parameters, trade requests.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "oxel/engines/quotes_monitor.h"
#include "oxel/publish_port/mt5_publish_port.h"
#include "oxel/publish_port/mt5_publish_port_context.h"
#include "oxel/publish_port/mt5_publish_port_event.h"
#include "oxel/publish_port/mt_event_publish_port_base.h"

namespace oxel::mt5 {

class Mt5PublishPortImpl final : public IMt5PublishPort,
                                 public metatrader::MtEventPublishPortBase<Mt5PublishPortContext, Mt5PublishPortEvent> {
 public:
  using Base = metatrader::MtEventPublishPortBase<Mt5PublishPortContext, Mt5PublishPortEvent>;

  Mt5PublishPortImpl(std::vector<std::shared_ptr<Mt5PublishPortContext>> contexts, const std::set<ecn::Symbol>& symbols,
                     std::shared_ptr<IMt5GatewayApi> mt5_gateway_api, metatrader::IQuotesMonitor& quotes_monitor,
                     const ProcessorFactory& make_processor = Base::MakeCommandProcessor);
  ~Mt5PublishPortImpl() override;

  // External order senders: nothing in the gateway has any.
  void OnConnected(metatrader::IExternalOrderSender& sender) override;
  void OnDisconnected(metatrader::IExternalOrderSender& sender) override;
  void OnAddOrderMessage(metatrader::IExternalOrderSender& sender, const void* message, size_t size) override;
  void OnAddStpTrade(metatrader::IExternalOrderSender& sender, const void* trade, size_t size) override;

  bool IsValid() const override { return IsBaseValid(); }

  // Engines and market data (mt5_publish_port.cpp).
  void OnSymbolAdded(const ecn::Symbol& symbol, const std::shared_ptr<metatrader::IMatchingEngine>& engine,
                     uint64_t stream_id, uint64_t mt_decimal_places) override;
  void OnSymbolRemoved(const ecn::Symbol& symbol, metatrader::IMatchingEngine& engine) override;
  void OnMatchingEngineRemoved(metatrader::IMatchingEngine& engine) override;
  void OnMatchingEngineConnected(metatrader::IMatchingEngine& engine) override;
  void OnMatchingEngineDisconnected(metatrader::IMatchingEngine& engine) override;
  void OnMarketDataUpdate(const ecn::MarketDataUpdate* updates, size_t count,
                          metatrader::IMatchingEngine& engine) override;
  void OnTradingSessionStatus(const ecn::TradingSessionStatusMessage& status,
                              metatrader::IMatchingEngine& engine) override;
  void OnExecutionReport(const ecn::ExecutionReportMessage& report, metatrader::IMatchingEngine& engine) override;
  void OnTradeRequest(const ecn::TradeRequestMessage& request, metatrader::IMatchingEngine& engine) override;

  // Parameters and hedging multipliers (mt5_publish_port_parameters.cpp).
  void OnParameterAddedOrUpdated(const std::string& name, const ecn::ParameterValue& value) override;
  void OnParameterRemoved(const std::string& name) override;
  void OnSymbolParameterAddedOrUpdated(const std::string& symbol_name, const std::string& name,
                                       const ecn::ParameterValue& value) override;
  void OnSymbolParameterRemoved(const std::string& symbol_name, const std::string& name) override;
  void OnHedgingMultiplierPerLoginAddedOrUpdated(uint64_t login, int32_t multiplier) override;
  void OnHedgingMultiplierPerLoginRemoved(uint64_t login) override;
  void OnHedgingMultiplierColourAddedOrUpdated(uint32_t colour, int32_t multiplier) override;
  void OnHedgingMultiplierColourRemoved(uint32_t colour) override;
  void OnHedgingMultiplierConfigAdded(const std::string& symbol_name, uint64_t min_volume, uint64_t max_volume,
                                      uint64_t min_volume_ext, uint64_t max_volume_ext,
                                      const std::string& group_patterns, int32_t multiplier) override;
  void OnHedgingMultiplierConfigRemoved(const std::string& symbol_name, uint64_t min_volume, uint64_t max_volume,
                                        uint64_t min_volume_ext, uint64_t max_volume_ext,
                                        const std::string& group_patterns) override;

  // MT5 changes and the workers' life (mt5_publish_port_mt5.cpp).
  void OnPluginConfigurationUpdate(const std::shared_ptr<IPluginConfiguration>& plugin_configuration) override;
  void OnMt5GroupAddedOrUpdated(const std::shared_ptr<IMt5Group>& mt5_group) override;
  void OnMt5GroupDeleted(const std::u16string& group_name) override;
  void OnMt5SymbolAddedOrUpdated(const std::shared_ptr<IMt5Symbol>& mt5_symbol) override;
  void OnMt5SymbolDeleted(const std::u16string& symbol_name, const std::string& ecn_symbol_name) override;
  void OnMt5UserAddedOrUpdated(const std::shared_ptr<IMt5User>& mt5_user) override;
  void OnMt5UserDeleted(uint64_t login) override;
  void OnGroupPatternsChanged(const std::vector<std::string>& group_patterns) override;
  void Shutdown() override;
  bool IsDisposable() const override;
  void AnswerOpenExecutions() override;
  size_t CountWorkersAnswering() const override;
  void OnTimer() override;

  // Trade requests (mt5_publish_port_requests.cpp).
  void PlacePendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void DeletePendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void OrderExpiration(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void ActivatePendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void ActivateStopLimit(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void ActivateTakeProfit(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void ActivateStopLoss(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void StopoutOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void StopoutPosition(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void MarketOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void ModifySLTP(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void ModifyPendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void CloseBy(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void DealerCloseBy(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void DealerPlacePendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void DealerDeletePendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void DealerActivateStopLimit(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void DealerActivatePendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void DealerPositionExecute(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void DealerModifySLTP(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;
  void DealerModifyPendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) override;

  // The ECN symbol that serves an MT5 symbol name (UTF-16): its route in the shared symbol name
  // collection, else the name itself cut to an ecn::Symbol. Empty for an empty name.
  ecn::Symbol GetEcnSymbol(std::u16string_view mt5_symbol_name) const;
  // The processor of the worker that holds the ECN symbol serving `mt5_symbol_name`: requests run
  // where the symbol's market state lives. Null (with a line) for an empty name.
  threading::ICommandProcessor* GetRequestCommandProcessor(std::u16string_view mt5_symbol_name) const;

 private:
  std::shared_ptr<IMt5GatewayApi> mt5_gateway_api_;
  metatrader::IQuotesMonitor& quotes_monitor_;
  // The engines whose connection is up, by identity; the status reported to MT5 follows its
  // emptiness, changed and reported under one lock so reports reach MT5 in the order of the changes.
  std::mutex connected_matching_engines_mutex_;
  std::unordered_set<const metatrader::IMatchingEngine*> connected_matching_engines_;
};

}  // namespace oxel::mt5
