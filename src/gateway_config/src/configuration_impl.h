#pragma once

#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxel/config_store/data_collector_configuration.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/parameter_value_config.h"

namespace oxel::configuration {
class ILocalConfiguration;
}  // namespace oxel::configuration

namespace oxel::floating_leverage {
class Configuration;
}  // namespace oxel::floating_leverage

namespace oxel::metatrader {

// The symbol parameters: one parameter map per symbol that has at least one
// parameter. Thread safety: none; the owner serialises changes. The pool
// resource is synchronized on its own.
class SymbolParameterCollection {
 public:
  SymbolParameterCollection();
  // A copy of `other`'s parameters that allocates from `other`'s pool: it must not outlive `other`.
  struct SharingPoolOf {
    const SymbolParameterCollection& other;
  };
  explicit SymbolParameterCollection(SharingPoolOf source);
  SymbolParameterCollection(const SymbolParameterCollection&) = delete;
  SymbolParameterCollection& operator=(const SymbolParameterCollection&) = delete;

  // `previous_value` is set when the name existed. False (logged) for an empty
  // name or a kUnknown value.
  bool AddOrUpdate(const std::string& symbol_name, const std::string& parameter_name,
                   const ecn::ParameterValue& parameter_value, std::optional<ecn::ParameterValue>& previous_value);
  // False for empty names (logged) and, silently, for a symbol or name that is
  // not held.
  bool Remove(const std::string& symbol_name, const std::string& parameter_name,
              std::optional<ecn::ParameterValue>& removed_value);
  const ParameterMap* Get(const std::string& symbol_name) const;
  void Traverse(const SymbolParameterCallback& callback) const;
  void Clear() { symbols_.clear(); }
  bool Empty() const { return symbols_.empty(); }

 private:
  // Null in a copy that shares another collection's pool.
  std::unique_ptr<std::pmr::synchronized_pool_resource> pool_;
  std::pmr::unordered_map<std::string, ParameterMap> symbols_;
};

struct VirtualLiquidityPoolGroupMapping {
  std::string group_patterns;
  int64_t pool_id = 0;
};
using VirtualLiquidityPoolGroupMappings = std::vector<VirtualLiquidityPoolGroupMapping>;
using VirtualLiquidityPoolAccountMappings = std::unordered_map<uint64_t, int64_t>;

// The gateway configuration model. Loads its part of the document after the STP
// endpoints and saves it after them; every change saves the whole document and
// puts the previous value back when the save fails. Thread safety: none;
// mt4::ConfigurationThreadSafe serialises it.
class ConfigurationImpl final : public ecn::DataCollectorConfiguration {
 public:
  static constexpr uint32_t kGatewayServiceId = 1;
  static constexpr uint32_t kDefaultGatewayPort = 1123;
  static constexpr int32_t kReconnectTimeout = 3;
  static constexpr uint64_t kDefaultThrottlingInterval = 150;
  // Stored secrets begin with this tag; a value without it is read as plain
  // text.
  static constexpr const char* kEncryptedSecretPrefix = "enc:";

  ConfigurationImpl(const std::string& configuration_filename, std::shared_ptr<memory::IMemoryResource> memory_resource,
                    ConfigurationSettings settings, std::shared_ptr<configuration::IFileOperations> file_operations);
  // A snapshot of `model` for lookups: a copy of everything its lookups read, with no file, sharing
  // `model`'s floating leverage store and execution delay cache (both safe for readers on many
  // threads) and the pool its symbol parameters allocate from, so it must not outlive `model`. Only
  // its const operations are meant to be called. Every member a lookup reads must be copied here.
  struct SnapshotOf {
    const ConfigurationImpl& model;
  };
  explicit ConfigurationImpl(SnapshotOf source);
  ~ConfigurationImpl() override;

  using ConfigurationBase::LoadConfiguration;
  using ConfigurationBase::Rollback;
  using ConfigurationBase::SaveConfiguration;

  bool IsValid() const { return is_valid_; }
  bool Clear();
  std::vector<ExternalCommandManagerCredential> GetExternalCommandManagerCredentials() const {
    return external_command_manager_credentials_;
  }
  log::SlackLoggerConfiguration GetSlackLoggerConfiguration() const;
  void SetMonitoringToken(const std::string& encrypted_token);

  bool GetVerbosity() const { return verbosity_; }
  uint64_t GetSenderId() const { return sender_id_; }
  std::string GetToken() const { return token_; }
  sockets::ClientSocketOptions GetGatewayTransportOptions() const { return gateway_transport_options_; }
  uint64_t GetThrottlingInterval() const { return throttling_interval_; }
  bool SetGatewayEndpoint(const std::string& hostname, uint32_t port, int32_t ip_family);
  bool SetToken(const std::string& token);
  bool SetSenderId(uint64_t sender_id);
  bool SetVerbosity(bool verbosity);

  std::vector<MatchingEngineConfig> GetMatchingEngines() const;
  bool AddOrUpdateMatchingEngine(const std::string& name, const MatchingEngineConfig& config);
  bool RemoveMatchingEngine(const std::string& name);

  bool AddOrUpdateParameter(const std::string& parameter_name, const ecn::ParameterValue& value);
  bool RemoveParameter(const std::string& parameter_name);
  ecn::ParameterValue GetParameter(const std::string& symbol_name, const std::string& parameter_name,
                                   const ecn::ParameterValue& default_value) const;
  ecn::ParameterValue GetParameter(const std::string& parameter_name, const ecn::ParameterValue& default_value) const;
  ecn::ParameterValue GetSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                         const ecn::ParameterValue& default_value) const;
  ParameterMap GetParameters() const { return parameters_; }
  bool AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                  const ecn::ParameterValue& value, std::optional<ecn::ParameterValue>& previous_value);
  bool RemoveSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                             std::optional<ecn::ParameterValue>& removed_value);
  bool AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                  const ecn::ParameterValue& value) {
    std::optional<ecn::ParameterValue> previous_value;
    return AddOrUpdateSymbolParameter(symbol_name, parameter_name, value, previous_value);
  }
  bool RemoveSymbolParameter(const std::string& symbol_name, const std::string& parameter_name) {
    std::optional<ecn::ParameterValue> removed_value;
    return RemoveSymbolParameter(symbol_name, parameter_name, removed_value);
  }
  std::optional<ParameterMap> GetSymbolParameters(const std::string& symbol_name) const;
  void TraverseSymbolParameters(const SymbolParameterCallback& callback) const;

  bool AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier);
  bool RemoveHedgingMultiplierPerLogin(uint64_t login);
  HedgingMultipliersPerLogin GetHedgingMultipliersPerLogin() const { return hedging_multipliers_per_login_; }
  bool AddOrUpdateHedgingMultiplierColour(uint32_t colour, int32_t multiplier);
  bool RemoveHedgingMultiplierColour(uint32_t colour);
  bool AddHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume, uint64_t max_volume,
                                  uint64_t min_volume_ext, uint64_t max_volume_ext, const std::string& groups,
                                  int32_t multiplier);
  bool RemoveHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume, uint64_t max_volume,
                                     uint64_t min_volume_ext, uint64_t max_volume_ext, const std::string& groups);
  HedgingMultiplierConfigs GetHedgingMultiplierConfigs() const { return hedging_multiplier_configs_; }
  HedgingMultiplierColours GetHedgingMultipliersByColour() const { return hedging_multiplier_colours_; }

  bool ShouldProcess(const char* group, const char* symbol) const;
  bool ShouldProcess(const char* group, const char* symbol, int64_t volume) const;
  bool IsManualHedgingGroup(const char* group) const;
  std::string GetJsonConfiguration() const { return json_configuration_; }
  uint32_t GetExecutionDelay(uint64_t login, const char* group, const char* symbol) const;
  bool GetExternalOrderSender(uint64_t sender_id, std::string& name, uint64_t& number_of_hashes) const;
  bool ValidatePassword(uint64_t sender_id, const std::string& name, uint64_t number_of_hashes, const uint8_t* hash,
                        uint64_t hash_size) const;
  std::optional<int64_t> GetVirtualLiquidityPool(const char* group, uint64_t login) const;
  bool GetRejectPendingOrdersOnPriceGaps(const char* symbol) const;

  bool IsEnabled() const;
  bool InitFloatingLeverageConfiguration(const std::set<std::string>& full_symbol_names);
  std::set<std::string> GetFullSymbolNames() const;
  FloatingLeverageRulePtr Get(const std::string& symbol, const std::string& group, const std::string& rule_name) const;
  FloatingLeverageRulePtr Get(const std::string& symbol, const std::string& group, const datetime::UtcTime& time) const;
  FloatingLeverageRulePtr GetRule(const std::string& rule_name) const;
  std::vector<FloatingLeverageRulePtr> GetFloatingLeverageRules() const;
  std::vector<std::string> GetFloatingLeverageSymbolGroups() const;
  bool AddFloatingLeverageRule(const FloatingLeverageRulePtr& rule);
  bool UpdateFloatingLeverageRule(const std::string& rule_name, const FloatingLeverageRulePtr& rule);
  bool DeleteFloatingLeverageRule(const std::string& rule_name);
  bool AddFloatingLeverageSymbolGroup(const std::string& symbol_group);
  bool DeleteFloatingLeverageSymbolGroup(const std::string& symbol_group);
  std::shared_ptr<floating_leverage::IConfiguration> GetFloatingLeverageConfiguration() const;

  // Group pattern list: comma-separated wildcard items of at most 511
  // characters, nothing trimmed.
  static bool CheckGroup(const char* group, const char* group_patterns);
  bool IsSupportedSymbol(const char* symbol) const;
  const std::set<ecn::Symbol>& GetSupportedSymbols() const { return supported_symbols_; }
  static std::string ParameterTypeToString(ecn::ParameterType type);

  // Parse into `mappings`; false (logged) for a value that is no text or any
  // malformed entry.
  static bool ParseVirtualLiquidityPoolToAccountsMappings(const ecn::ParameterValue& value,
                                                          VirtualLiquidityPoolAccountMappings& mappings);
  static bool ParseVirtualLiquidityPoolToGroupsMappings(const ecn::ParameterValue& value,
                                                        VirtualLiquidityPoolGroupMappings& mappings);

  // The stored form of a secret and back. Encrypting needs the key phrase
  // (empty text stays empty).
  bool EncryptSecret(const std::string& plain, std::string& stored) const;
  bool DecryptSecret(const std::string& stored, std::string& plain) const;

 private:
  bool LoadConfiguration(configuration::ILocalConfiguration& configuration);
  bool LoadMt4GatewayParameters(configuration::ILocalConfiguration& configuration);
  bool LoadSymbolParameters(configuration::ILocalConfiguration& configuration);
  bool LoadParameters(configuration::ILocalConfiguration& configuration);
  bool LoadParameter(configuration::ILocalConfiguration& configuration, const std::string& path,
                     const std::string& symbol_name);
  bool LoadMatchingEngines(configuration::ILocalConfiguration& configuration);
  bool LoadHedgingMultipliers(configuration::ILocalConfiguration& configuration);
  bool LoadHedgingMultipliersPerLogin(configuration::ILocalConfiguration& configuration);
  bool LoadExternalCommandManagerCredentials(configuration::ILocalConfiguration& configuration);
  // Inserts the rule after the rules of its symbol and returns it; end() (nothing inserted) when an
  // overlapping rule of the same symbol already carries the same group patterns.
  HedgingMultiplierConfigs::iterator AddHedgingMultiplierConfigEntry(const HedgingMultiplierConfigKey& key,
                                                                     const std::string& groups);

  bool SaveConfiguration(configuration::ILocalConfiguration& configuration);
  bool SaveCommon(configuration::ILocalConfiguration& configuration);
  bool SaveMatchingEngines(configuration::ILocalConfiguration& configuration);
  bool SaveSymbolParameters(configuration::ILocalConfiguration& configuration);
  bool SaveParameters(configuration::ILocalConfiguration& configuration);
  bool SaveParameter(configuration::ILocalConfiguration& configuration, const std::string& path,
                     const std::string& name, const ecn::ParameterValue& value);
  bool SaveHedgingMultipliers(configuration::ILocalConfiguration& configuration);
  bool SaveHedgingMultipliersPerLogin(configuration::ILocalConfiguration& configuration);
  bool SaveExternalCommandManagerCredentials(configuration::ILocalConfiguration& configuration);

  void InitSupportedSymbols();
  // The floating leverage store, reading the sender id and token through `identity_link_`.
  void CreateFloatingLeverageConfiguration();

  std::shared_ptr<memory::IMemoryResource> memory_resource_;
  const ConfigurationSettings settings_;
  std::string configuration_filename_;
  std::string json_configuration_;
  bool verbosity_ = false;
  uint64_t sender_id_ = 0;
  uint64_t throttling_interval_ = 0;
  std::string token_;
  std::unordered_map<std::string, MatchingEngineConfig> matching_engine_configs_;
  sockets::ClientSocketOptions gateway_transport_options_;
  std::string gateway_hostname_;
  SymbolParameterCollection symbol_parameters_;
  ParameterMap parameters_;
  HedgingMultiplierColours hedging_multiplier_colours_;
  HedgingMultiplierConfigs hedging_multiplier_configs_;
  HedgingMultipliersPerLogin hedging_multipliers_per_login_;
  std::vector<ExternalCommandManagerCredential> external_command_manager_credentials_;
  VirtualLiquidityPoolGroupMappings virtual_liquidity_pool_group_mappings_;
  VirtualLiquidityPoolAccountMappings virtual_liquidity_pool_account_mappings_;
  // Safe to use from several readers at once (it guards its own tables); shared with the snapshots,
  // whose tables it keeps parsed.
  std::shared_ptr<RandomParameterValueConfig> execution_delay_config_ = std::make_shared<RandomParameterValueConfig>();
  std::shared_ptr<floating_leverage::Configuration> floating_leverage_config_;
  // How the floating leverage store reads `sender_id_` and `token_`: it may be called on any thread
  // without the front's lock, and may outlive this model. Writers of the two hold `lock`; the
  // destructor of the owner clears `owner` (snapshots share the link but never own it).
  struct IdentityLink {
    std::mutex lock;
    const ConfigurationImpl* owner = nullptr;
  };
  const std::shared_ptr<IdentityLink> identity_link_ = std::make_shared<IdentityLink>();
  std::set<ecn::Symbol> supported_symbols_;
  bool is_valid_ = false;
  // The stored form of each secret as last read or written, by plain text: an unchanged secret is
  // written back as it was, so saving an unchanged model gives the same bytes. Holds only the secrets
  // of the last load or save.
  mutable std::unordered_map<std::string, std::string> stored_secrets_;
  mutable std::unordered_map<std::string, std::string> previous_stored_secrets_;
};

}  // namespace oxel::metatrader
