#pragma once

// The gateway's one publish port: every MT5, matching-engine, configuration and timer notification
// becomes an event queued on the command processor of the worker that owns its symbol (or on every
// worker), so all events of a symbol run on one thread, in order. Beyond routing the port reports to
// MT5 whether any matching engine is connected, tells the quotes monitor of every market-data update,
// and answers whether every worker has wound down after Shutdown.
//
// Thread safety: every operation may be called from any thread at any time after CreateInternal.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "oxel/ecn_model/symbol.h"
#include "oxel/engines/mt_event_publish_port.h"
#include "oxel/mt5_model/mt5_request.h"

namespace oxel::metatrader {
class IQuotesMonitor;
}  // namespace oxel::metatrader

namespace oxel::mt5 {

class IMt5GatewayApi;
class IMt5Group;
class IMt5Symbol;
class IMt5User;
class IPluginConfiguration;
struct Mt5PublishPortContext;

class IMt5PublishPort : public metatrader::IMtEventPublishPort {
 public:
  // Each worker gets a shared reference to the same configuration and replaces its own with it.
  virtual void OnPluginConfigurationUpdate(const std::shared_ptr<IPluginConfiguration>& plugin_configuration) = 0;
  virtual void OnMt5GroupAddedOrUpdated(const std::shared_ptr<IMt5Group>& mt5_group) = 0;
  virtual void OnMt5GroupDeleted(const std::u16string& group_name) = 0;
  // Goes to the worker of the symbol's ECN symbol only.
  virtual void OnMt5SymbolAddedOrUpdated(const std::shared_ptr<IMt5Symbol>& mt5_symbol) = 0;
  virtual void OnMt5SymbolDeleted(const std::u16string& symbol_name, const std::string& ecn_symbol_name) = 0;
  virtual void OnMt5UserAddedOrUpdated(const std::shared_ptr<IMt5User>& mt5_user) = 0;
  virtual void OnMt5UserDeleted(uint64_t login) = 0;
  // The gateway's group masks; empty entries are dropped, the order is kept.
  virtual void OnGroupPatternsChanged(const std::vector<std::string>& group_patterns) = 0;
  // Asks every worker to wind its symbols down; IsDisposable tells when they are done.
  virtual void Shutdown() = 0;
  virtual bool IsDisposable() const = 0;
  // The stop's last word to the workers, once no engine reaches the port any more: each answers the
  // orders and requests still waiting for an engine as their time-out would (resting orders stay).
  // CountWorkersAnswering tells how many have yet to finish.
  virtual void AnswerOpenExecutions() = 0;
  virtual size_t CountWorkersAnswering() const = 0;
  // One tick of the gateway's timer: every worker sees the same time.
  virtual void OnTimer() = 0;

  // The MT5 trade requests. Each is queued on the worker of the ECN symbol that serves the request's
  // symbol and never blocks on the worker; `mt5_gateway_api` is not owned and must outlive the event.
  virtual void PlacePendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void DeletePendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void OrderExpiration(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void ActivatePendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void ActivateStopLimit(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void ActivateTakeProfit(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void ActivateStopLoss(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void StopoutOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void StopoutPosition(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void MarketOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void ModifySLTP(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void ModifyPendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void CloseBy(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void DealerCloseBy(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void DealerPlacePendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void DealerDeletePendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void DealerActivateStopLimit(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void DealerActivatePendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void DealerPositionExecute(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void DealerModifySLTP(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
  virtual void DealerModifyPendingOrder(Mt5Request request, IMt5GatewayApi* mt5_gateway_api) = 0;
};

class Mt5PublishPort {
 public:
  // The port over one command processor per context (in order) with `symbols` bound round robin in
  // their set order; empty (after the lines that say why) when a context is missing, a processor does
  // not start or a symbol is empty. `mt5_gateway_api` may be empty: the connection status is then
  // never reported. `quotes_monitor` must outlive the port.
  static std::shared_ptr<IMt5PublishPort> CreateInternal(
      const std::vector<std::shared_ptr<Mt5PublishPortContext>>& contexts, const std::set<ecn::Symbol>& symbols,
      std::shared_ptr<IMt5GatewayApi> mt5_gateway_api, metatrader::IQuotesMonitor& quotes_monitor);
};

}  // namespace oxel::mt5
