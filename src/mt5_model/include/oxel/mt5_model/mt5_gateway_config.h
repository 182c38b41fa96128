#pragma once

// The gateway settings the MT5 server hands over: trading login (the sender id towards the
// configuration server), password (its token), the server text (its host and port), the MT5
// symbols with the matching-engine (ECN) symbols that feed them, the group masks and the named
// parameters. Read once at construction; a settings object never changes after, so any number of
// threads may read it.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "oxel/ecn_model/parameter_value.h"
#include "oxel/mt5api/gateway_api.h"

namespace oxel::mt5 {

// The API-data application id of one worker (1 to 4095).
class IPluginConfiguration {
 public:
  virtual ~IPluginConfiguration() = default;
  virtual uint16_t GetAppId() const = 0;
};

inline constexpr uint16_t kDefaultMt5GatewayAppId = 2943;

class PluginConfiguration final : public IPluginConfiguration {
 public:
  explicit PluginConfiguration(uint16_t app_id = kDefaultMt5GatewayAppId) : app_id_(app_id) {}
  uint16_t GetAppId() const override { return app_id_; }

 private:
  uint16_t app_id_;
};

// One MT5 symbol the gateway serves and the ECN symbol it is fed from (itself when untranslated).
struct Mt5SymbolMapEntry {
  std::string mt5_symbol_name;
  std::string ecn_symbol_name;
};

class IMt5GatewayConfig {
 public:
  using SymbolMap = std::unordered_map<std::string, Mt5SymbolMapEntry>;
  using ParameterMap = std::unordered_map<std::string, ecn::ParameterValue>;

  virtual ~IMt5GatewayConfig() = default;

  // Sender id not 0, token and host not empty, port 1 to 65535.
  virtual bool IsValid() const = 0;
  virtual const std::vector<std::string>& GetGroups() const = 0;
  virtual const SymbolMap& GetSymbolMap() const = 0;
  virtual const ParameterMap& GetParameters() const = 0;
  // The ECN symbol of an MT5 symbol; empty when the gateway does not serve it.
  virtual std::string GetEcnSymbolName(const std::string& mt5_symbol_name) const = 0;
  virtual uint64_t GetSenderId() const = 0;
  virtual std::string GetToken() const = 0;
  virtual std::string GetGatewayHost() const = 0;
  virtual uint32_t GetGatewayPort() const = 0;
  // A new plugin configuration with the application id of "Mt5GatewayAppId" (2943 when it is
  // missing or not acceptable).
  virtual std::shared_ptr<IPluginConfiguration> GetPluginConfiguration() const = 0;
  // The MT5 symbols fed from an ECN symbol, in ascending order; null when none is.
  virtual const std::set<std::string>* GetMt5SymbolsMappedToSource(const std::string& ecn_symbol_name) const = 0;
};

class Mt5GatewayConfig final : public IMt5GatewayConfig {
 public:
  // Reads `config` (not kept) with the help of `api` (for translation and parameter objects). Never
  // fails: what cannot be read is logged and left out, and IsValid tells whether the result serves.
  Mt5GatewayConfig(const mt5api::IMTConGateway* config, mt5api::IMTGatewayAPI* api);

  bool IsValid() const override;
  const std::vector<std::string>& GetGroups() const override { return group_masks_; }
  const SymbolMap& GetSymbolMap() const override { return symbol_map_; }
  const ParameterMap& GetParameters() const override { return parameters_; }
  std::string GetEcnSymbolName(const std::string& mt5_symbol_name) const override;
  uint64_t GetSenderId() const override { return sender_id_; }
  std::string GetToken() const override { return token_; }
  std::string GetGatewayHost() const override { return gateway_host_; }
  uint32_t GetGatewayPort() const override { return gateway_port_; }
  std::shared_ptr<IPluginConfiguration> GetPluginConfiguration() const override;
  const std::set<std::string>* GetMt5SymbolsMappedToSource(const std::string& ecn_symbol_name) const override;

 private:
  void ReadSenderId(const mt5api::IMTConGateway& config);
  void ReadToken(const mt5api::IMTConGateway& config);
  void ReadSymbols(const mt5api::IMTConGateway& config, mt5api::IMTGatewayAPI* api);
  void ReadGroups(const mt5api::IMTConGateway& config);
  void ReadParameters(const mt5api::IMTConGateway& config, mt5api::IMTGatewayAPI* api);
  void ReadEndpoint(const mt5api::IMTConGateway& config);

  std::vector<std::string> group_masks_;
  SymbolMap symbol_map_;
  std::unordered_map<std::string, std::set<std::string>> symbols_by_source_;
  ParameterMap parameters_;
  uint64_t sender_id_ = 0;
  std::string token_;
  std::string gateway_host_;
  uint32_t gateway_port_ = 0;
};

// The value of an MT5 gateway parameter by its type: 1 integer, 2 double, 0 and 3 to 7 text; the
// unknown value (with a line) for a missing or unconvertible text and for other types.
ecn::ParameterValue ToParameterValue(const mt5api::IMTConParam& parameter);

}  // namespace oxel::mt5
