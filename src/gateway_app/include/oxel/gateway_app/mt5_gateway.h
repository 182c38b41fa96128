#pragma once

// The central gateway object: made by the gateway application when MT5 starts the gateway and dropped
// when MT5 stops it. It wires together what is not per worker: the quotes monitor, the publish port and
// its workers, the matching-engine links, the configuration-server link, the 100 ms timer and the
// delayed-transaction queue. The application and the MT5 change subscribers reach it only through
// this interface.
//
// Thread safety: every operation may be called from any MT5 API thread, several at once.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oxel/ecn_model/symbol.h"
#include "oxel/mt5_model/mt5_change_listener.h"
#include "oxel/mt5_model/mt5_request.h"

namespace oxel::ecn {
class ITransportClientFactory;
}  // namespace oxel::ecn

namespace oxel::log {
class ILoggerManager;
}  // namespace oxel::log

namespace oxel::metatrader {
class IConfiguration;
}  // namespace oxel::metatrader

namespace oxel::mt5 {

class IMt5GatewayApi;
class IMt5GatewayConfig;
struct Mt5PublishPortContext;

class IMt5Gateway : public IMt5ChangeListener {
 public:
  ~IMt5Gateway() override = default;

  // Settings MT5 accepted for the gateway: identity, symbol translations, group masks.
  virtual void OnConfigChanged(std::shared_ptr<IMt5GatewayConfig> config) = 0;
  virtual void OnStarted() = 0;
  // Closes the configuration link and drains the publish port's workers (at most 30 s).
  virtual void OnStopped() = 0;
  virtual void OnSymbolAdded(const char16_t* unicode_mt5_symbol_name, const std::string& ecn_symbol_name) = 0;
  virtual void OnSymbolDeleted(const char16_t* unicode_symbol_name) = 0;

  // The dealer requests the gateway serves; each takes the request by value.
  virtual void PlacePendingOrder(Mt5Request request) = 0;
  virtual void DeletePendingOrder(Mt5Request request) = 0;
  virtual void OrderExpiration(Mt5Request request) = 0;
  virtual void ActivatePendingOrder(Mt5Request request) = 0;
  virtual void ActivateStopLimit(Mt5Request request) = 0;
  virtual void ActivateStopLoss(Mt5Request request) = 0;
  virtual void ActivateTakeProfit(Mt5Request request) = 0;
  virtual void StopoutOrder(Mt5Request request) = 0;
  virtual void StopoutPosition(Mt5Request request) = 0;
  virtual void MarketOrder(Mt5Request request) = 0;
  virtual void CloseBy(Mt5Request request) = 0;
  virtual void ModifySLTP(Mt5Request request) = 0;
  virtual void ModifyPendingOrder(Mt5Request request) = 0;
  virtual void DealerCloseBy(Mt5Request request) = 0;
  virtual void DealerPlacePendingOrder(Mt5Request request) = 0;
  virtual void DealerDeletePendingOrder(Mt5Request request) = 0;
  virtual void DealerActivateStopLimit(Mt5Request request) = 0;
  virtual void DealerActivatePendingOrder(Mt5Request request) = 0;
  virtual void DealerModifySLTP(Mt5Request request) = 0;
  virtual void DealerModifyPendingOrder(Mt5Request request) = 0;
  virtual void DealerPositionExecute(Mt5Request request) = 0;
};

// Deployment settings of the gateway object.
struct Mt5GatewayOptions {
  // The matching engines allowed an unencrypted session (see oxel/engines/engine_settings.h).
  std::set<std::string> plain_session_engines;
  // The pass phrase that decrypts the quotes monitor's Slack token.
  std::string slack_token_pass_phrase;
  // Trusted roots of the configuration server in addition to the system's; empty for none.
  std::string config_server_ca_file;
};

// The gateway over the application's API wrapper, logger manager and configuration (taken over), the
// engine connection factory, the worker contexts, the ECN symbols served and the deployment settings
// the application read. Never null; the caller checks IsValid.
std::shared_ptr<IMt5Gateway> CreateMt5Gateway(std::shared_ptr<IMt5GatewayApi> mt5_gateway_api,
                                              std::shared_ptr<log::ILoggerManager> logger_manager,
                                              std::shared_ptr<metatrader::IConfiguration> configuration,
                                              const std::shared_ptr<ecn::ITransportClientFactory>& factory,
                                              const std::vector<std::shared_ptr<Mt5PublishPortContext>>& contexts,
                                              const std::set<ecn::Symbol>& symbols, const Mt5GatewayOptions& options);

}  // namespace oxel::mt5
