#pragma once

// The gateway configuration as the rest of the gateway sees it: identity,
// matching engines, global and per-symbol parameters, hedging multipliers,
// external command manager credentials, floating leverage rules, and the
// lookups built on them. It lives in one JSON configuration file that every
// successful change rewrites as a whole before the change returns.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "oxel/config_store/data_collector_configuration.h"
#include "oxel/core/datetime.h"
#include "oxel/core/memory_resource.h"
#include "oxel/core/read_mostly_shared_mutex.h"
#include "oxel/core/slack_logger.h"
#include "oxel/ecn_model/hedging_multiplier.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/gateway_config/matching_engine_config.h"
#include "oxel/transport/client_socket_options.h"

namespace oxel::configuration {
class IFileOperations;
}  // namespace oxel::configuration

namespace oxel::floating_leverage {
class IConfiguration;
struct FloatingLeverageRule;
}  // namespace oxel::floating_leverage

namespace oxel::metatrader {

// What the deployment supplies to a configuration model. None of it is built
// into the program.
struct ConfigurationSettings {
  // The key phrase under which the token and the passwords are stored encrypted
  // in the file. Without it a model still loads plain and empty secrets, but
  // refuses to save a non-empty secret.
  std::string key_phrase;
  // The host of the configuration-server endpoint while no "GatewayHostname" is
  // configured.
  std::string default_gateway_host;
  // The pass phrase of the encrypted Slack monitoring tokens.
  std::string slack_token_pass_phrase;
};

// One manager allowed to send external commands. `password` is plain text in
// memory only.
struct ExternalCommandManagerCredential {
  uint64_t magic_header = 0;
  uint64_t manager_login = 0;
  uint64_t security_context = 0;
  std::unordered_set<std::string> ip_addresses;
  std::string password;
};

// One group-configuration rule of the hedging multipliers without its group patterns.
using HedgingMultiplierConfigKey = ecn::HedgingMultiplierConfigKey;

// The order of the group-configuration rules: by symbol only, so the rules of one symbol stay in the
// order they were added (a multimap puts a new entry after its equals). Where overlapping rules both
// cover a group, the earlier one applies; the file keeps this order, so a reload gives the same answers.
struct HedgingMultiplierConfigOrder {
  bool operator()(const HedgingMultiplierConfigKey& lhs, const HedgingMultiplierConfigKey& rhs) const {
    return lhs.symbol < rhs.symbol;
  }
};

using ParameterMap = std::unordered_map<std::string, ecn::ParameterValue>;
using SymbolParameterCallback = std::function<void(const std::string& symbol_name, const ParameterMap& parameters)>;
using HedgingMultiplierColours = std::unordered_map<uint32_t, int32_t>;
using HedgingMultiplierConfigs = std::multimap<HedgingMultiplierConfigKey, std::string, HedgingMultiplierConfigOrder>;
using HedgingMultipliersPerLogin = std::unordered_map<uint64_t, int32_t>;
using FloatingLeverageRulePtr = std::shared_ptr<floating_leverage::FloatingLeverageRule>;

// Thread safety: as the implementation says; the one that the gateway shares is
// mt4::ConfigurationThreadSafe. Results that are containers or texts are
// copies.
class IConfiguration : public virtual ecn::IDataCollectorConfiguration {
 public:
  ~IConfiguration() override = default;

  // True once the file loaded; a model that failed a restore after a failed
  // save stays false.
  virtual bool IsValid() const = 0;
  // A number that differs after every change lookups can see, and between any
  // two configurations of the process: what a caller derived from lookups
  // holds for as long as the number stays the same. 0 where changes are not
  // counted: look up every time.
  virtual uint64_t GetVersion() const { return 0; }
  // Empties engines, parameters, symbol parameters, hedging rules and colours,
  // STP endpoints and the sender id, then saves; the token and the other
  // settings stay. False when the save fails (memory stays cleared, the file
  // keeps its content).
  virtual bool Clear() = 0;
  virtual std::vector<ExternalCommandManagerCredential> GetExternalCommandManagerCredentials() const = 0;
  // From the global "Monitoring" parameter; invalid when there is none or it
  // does not decrypt.
  virtual log::SlackLoggerConfiguration GetSlackLoggerConfiguration() const = 0;
  // Stores an encrypted Slack token that decrypts as "Monitoring"; anything
  // else is ignored.
  virtual void SetMonitoringToken(const std::string& encrypted_token) = 0;

  virtual bool GetVerbosity() const = 0;
  virtual uint64_t GetSenderId() const = 0;
  virtual std::string GetToken() const = 0;
  virtual sockets::ClientSocketOptions GetGatewayTransportOptions() const = 0;
  virtual uint64_t GetThrottlingInterval() const = 0;
  // `ip_family`: 2 IPv4, 23 IPv6 (validated, not kept).
  virtual bool SetGatewayEndpoint(const std::string& hostname, uint32_t port, int32_t ip_family) = 0;
  virtual bool SetToken(const std::string& token) = 0;
  virtual bool SetSenderId(uint64_t sender_id) = 0;
  virtual bool SetVerbosity(bool verbosity) = 0;

  virtual std::vector<MatchingEngineConfig> GetMatchingEngines() const = 0;
  // `name`: the engine's current name, empty for a new engine; `config.name` is
  // the name it gets.
  virtual bool AddOrUpdateMatchingEngine(const std::string& name, const MatchingEngineConfig& config) = 0;
  virtual bool RemoveMatchingEngine(const std::string& name) = 0;

  virtual bool AddOrUpdateParameter(const std::string& parameter_name, const ecn::ParameterValue& value) = 0;
  virtual bool RemoveParameter(const std::string& parameter_name) = 0;
  // The symbol's value, else the global one, else `default_value`; kUnknown
  // when refused.
  virtual ecn::ParameterValue GetParameter(const std::string& symbol_name, const std::string& parameter_name,
                                           const ecn::ParameterValue& default_value) const = 0;
  // The global value, else `default_value`; kUnknown when refused.
  virtual ecn::ParameterValue GetParameter(const std::string& parameter_name,
                                           const ecn::ParameterValue& default_value) const = 0;
  virtual ParameterMap GetParameters() const = 0;
  // `previous_value` must be empty on entry; it receives the value that was
  // replaced, if any.
  virtual bool AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                          const ecn::ParameterValue& value,
                                          std::optional<ecn::ParameterValue>& previous_value) = 0;
  virtual bool AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                          const ecn::ParameterValue& value) = 0;
  // `removed_value` receives the removed value; after a failed save it is set
  // and the value is back.
  virtual bool RemoveSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                     std::optional<ecn::ParameterValue>& removed_value) = 0;
  virtual bool RemoveSymbolParameter(const std::string& symbol_name, const std::string& parameter_name) = 0;
  virtual std::optional<ParameterMap> GetSymbolParameters(const std::string& symbol_name) const = 0;

  // Hedging-multiplier rules. Login 0 is refused; the login and colour rules need a valid model. A
  // group-configuration rule takes [min_volume_ext, max_volume_ext] when max_volume_ext is not 0,
  // otherwise the legacy [min_volume, max_volume] times 1,000,000; a minimum above its maximum is
  // refused, and so is a rule that overlaps a rule of the same symbol with the same group patterns.
  // A removal needs the rule's symbol, interval and patterns; its multiplier takes no part.
  virtual bool AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) = 0;
  virtual bool RemoveHedgingMultiplierPerLogin(uint64_t login) = 0;
  virtual HedgingMultipliersPerLogin GetHedgingMultipliersPerLogin() const = 0;
  virtual bool AddOrUpdateHedgingMultiplierColour(uint32_t colour, int32_t multiplier) = 0;
  virtual bool RemoveHedgingMultiplierColour(uint32_t colour) = 0;
  virtual bool AddHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume, uint64_t max_volume,
                                          uint64_t min_volume_ext, uint64_t max_volume_ext, const std::string& groups,
                                          int32_t multiplier) = 0;
  virtual bool RemoveHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume, uint64_t max_volume,
                                             uint64_t min_volume_ext, uint64_t max_volume_ext,
                                             const std::string& groups) = 0;
  virtual HedgingMultiplierConfigs GetHedgingMultiplierConfigs() const = 0;
  virtual HedgingMultiplierColours GetHedgingMultipliersByColour() const = 0;

  // Calls `callback` once per symbol that has parameters. It must not change
  // the configuration (on the front the change would wait for the callback).
  virtual void TraverseSymbolParameters(const SymbolParameterCallback& callback) const = 0;
  virtual bool ShouldProcess(const char* group, const char* symbol) const = 0;
  virtual bool ShouldProcess(const char* group, const char* symbol, int64_t volume) const = 0;
  virtual bool IsManualHedgingGroup(const char* group) const = 0;
  // Brings back the file's content from before the last save and reloads the
  // model from it.
  virtual void Rollback() = 0;
  virtual std::string GetJsonConfiguration() const = 0;
  virtual uint32_t GetExecutionDelay(uint64_t login, const char* group, const char* symbol) const = 0;
  // False when no "ExecutionDelay" is set, for all or for any symbol: GetExecutionDelay then answers 0
  // for every well-formed request, which need not be looked up.
  virtual bool HasExecutionDelay() const;
  virtual bool GetExternalOrderSender(uint64_t sender_id, std::string& name, uint64_t& number_of_hashes) const = 0;
  virtual bool ValidatePassword(uint64_t sender_id, const std::string& name, uint64_t number_of_hashes,
                                const uint8_t* hash, uint64_t hash_size) const = 0;
  virtual std::optional<int64_t> GetVirtualLiquidityPool(const char* group, uint64_t login) const = 0;

  virtual bool IsEnabled() const = 0;
  virtual bool InitFloatingLeverageConfiguration(const std::set<std::string>& full_symbol_names) = 0;
  virtual std::set<std::string> GetFullSymbolNames() const = 0;
  virtual FloatingLeverageRulePtr Get(const std::string& symbol, const std::string& group,
                                      const std::string& rule_name) const = 0;
  virtual FloatingLeverageRulePtr Get(const std::string& symbol, const std::string& group,
                                      const datetime::UtcTime& time) const = 0;
  virtual FloatingLeverageRulePtr GetRule(const std::string& rule_name) const = 0;
  virtual std::vector<FloatingLeverageRulePtr> GetFloatingLeverageRules() const = 0;
  virtual std::vector<std::string> GetFloatingLeverageSymbolGroups() const = 0;
  virtual bool AddFloatingLeverageRule(const FloatingLeverageRulePtr& rule) = 0;
  virtual bool UpdateFloatingLeverageRule(const std::string& rule_name, const FloatingLeverageRulePtr& rule) = 0;
  virtual bool DeleteFloatingLeverageRule(const std::string& rule_name) = 0;
  virtual bool AddFloatingLeverageSymbolGroup(const std::string& symbol_group) = 0;
  virtual bool DeleteFloatingLeverageSymbolGroup(const std::string& symbol_group) = 0;
  // The floating leverage store as it is now. A rule or group change puts a
  // changed copy in its place once saved: a store handed out before does not
  // follow it (the identity it reports does).
  virtual std::shared_ptr<floating_leverage::IConfiguration> GetFloatingLeverageConfiguration() const = 0;
  virtual bool GetRejectPendingOrdersOnPriceGaps(const char* symbol) const = 0;
};

class ConfigurationImpl;
template <typename T>
class PublishedSnapshot;

// The model without a lock, owned alone; for the one thread that builds and
// reads it.
class Configuration final : public IConfiguration {
 public:
  // `file_operations`: null for the real file system.
  Configuration(const std::string& configuration_filename, std::shared_ptr<memory::IMemoryResource> memory_resource,
                ConfigurationSettings settings = {},
                std::shared_ptr<configuration::IFileOperations> file_operations = nullptr);
  ~Configuration() override;
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  bool SetStpEndpoint(const ecn::StpEndpoint& stp_endpoint) override;
  void RemoveStpEndpoint(uint64_t target_id) override;
  std::vector<ecn::StpEndpoint> GetStpEndpoints(uint64_t& last_target_id) const override;
  bool RemoveStpEndpoints(bool save) override;
  bool IsValid() const override;
  bool Clear() override;
  std::vector<ExternalCommandManagerCredential> GetExternalCommandManagerCredentials() const override;
  log::SlackLoggerConfiguration GetSlackLoggerConfiguration() const override;
  void SetMonitoringToken(const std::string& encrypted_token) override;
  bool GetVerbosity() const override;
  uint64_t GetSenderId() const override;
  std::string GetToken() const override;
  sockets::ClientSocketOptions GetGatewayTransportOptions() const override;
  uint64_t GetThrottlingInterval() const override;
  bool SetGatewayEndpoint(const std::string& hostname, uint32_t port, int32_t ip_family) override;
  bool SetToken(const std::string& token) override;
  bool SetSenderId(uint64_t sender_id) override;
  bool SetVerbosity(bool verbosity) override;
  std::vector<MatchingEngineConfig> GetMatchingEngines() const override;
  bool AddOrUpdateMatchingEngine(const std::string& name, const MatchingEngineConfig& config) override;
  bool RemoveMatchingEngine(const std::string& name) override;
  bool AddOrUpdateParameter(const std::string& parameter_name, const ecn::ParameterValue& value) override;
  bool RemoveParameter(const std::string& parameter_name) override;
  ecn::ParameterValue GetParameter(const std::string& symbol_name, const std::string& parameter_name,
                                   const ecn::ParameterValue& default_value) const override;
  ecn::ParameterValue GetParameter(const std::string& parameter_name,
                                   const ecn::ParameterValue& default_value) const override;
  ParameterMap GetParameters() const override;
  bool AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                  const ecn::ParameterValue& value,
                                  std::optional<ecn::ParameterValue>& previous_value) override;
  bool AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                  const ecn::ParameterValue& value) override;
  bool RemoveSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                             std::optional<ecn::ParameterValue>& removed_value) override;
  bool RemoveSymbolParameter(const std::string& symbol_name, const std::string& parameter_name) override;
  std::optional<ParameterMap> GetSymbolParameters(const std::string& symbol_name) const override;
  bool AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) override;
  bool RemoveHedgingMultiplierPerLogin(uint64_t login) override;
  HedgingMultipliersPerLogin GetHedgingMultipliersPerLogin() const override;
  bool AddOrUpdateHedgingMultiplierColour(uint32_t colour, int32_t multiplier) override;
  bool RemoveHedgingMultiplierColour(uint32_t colour) override;
  bool AddHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume, uint64_t max_volume,
                                  uint64_t min_volume_ext, uint64_t max_volume_ext, const std::string& groups,
                                  int32_t multiplier) override;
  bool RemoveHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume, uint64_t max_volume,
                                     uint64_t min_volume_ext, uint64_t max_volume_ext,
                                     const std::string& groups) override;
  HedgingMultiplierConfigs GetHedgingMultiplierConfigs() const override;
  HedgingMultiplierColours GetHedgingMultipliersByColour() const override;
  void TraverseSymbolParameters(const SymbolParameterCallback& callback) const override;
  bool ShouldProcess(const char* group, const char* symbol) const override;
  bool ShouldProcess(const char* group, const char* symbol, int64_t volume) const override;
  bool IsManualHedgingGroup(const char* group) const override;
  void Rollback() override;
  std::string GetJsonConfiguration() const override;
  uint32_t GetExecutionDelay(uint64_t login, const char* group, const char* symbol) const override;
  bool GetExternalOrderSender(uint64_t sender_id, std::string& name, uint64_t& number_of_hashes) const override;
  bool ValidatePassword(uint64_t sender_id, const std::string& name, uint64_t number_of_hashes, const uint8_t* hash,
                        uint64_t hash_size) const override;
  std::optional<int64_t> GetVirtualLiquidityPool(const char* group, uint64_t login) const override;
  bool IsEnabled() const override;
  bool InitFloatingLeverageConfiguration(const std::set<std::string>& full_symbol_names) override;
  std::set<std::string> GetFullSymbolNames() const override;
  FloatingLeverageRulePtr Get(const std::string& symbol, const std::string& group,
                              const std::string& rule_name) const override;
  FloatingLeverageRulePtr Get(const std::string& symbol, const std::string& group,
                              const datetime::UtcTime& time) const override;
  FloatingLeverageRulePtr GetRule(const std::string& rule_name) const override;
  std::vector<FloatingLeverageRulePtr> GetFloatingLeverageRules() const override;
  std::vector<std::string> GetFloatingLeverageSymbolGroups() const override;
  bool AddFloatingLeverageRule(const FloatingLeverageRulePtr& rule) override;
  bool UpdateFloatingLeverageRule(const std::string& rule_name, const FloatingLeverageRulePtr& rule) override;
  bool DeleteFloatingLeverageRule(const std::string& rule_name) override;
  bool AddFloatingLeverageSymbolGroup(const std::string& symbol_group) override;
  bool DeleteFloatingLeverageSymbolGroup(const std::string& symbol_group) override;
  std::shared_ptr<floating_leverage::IConfiguration> GetFloatingLeverageConfiguration() const override;
  bool GetRejectPendingOrdersOnPriceGaps(const char* symbol) const override;

 private:
  std::unique_ptr<ConfigurationImpl> impl_;
};

}  // namespace oxel::metatrader

namespace oxel::mt4 {

using metatrader::ExternalCommandManagerCredential;
using metatrader::FloatingLeverageRulePtr;
using metatrader::HedgingMultiplierColours;
using metatrader::HedgingMultiplierConfigs;
using metatrader::HedgingMultipliersPerLogin;
using metatrader::MatchingEngineConfig;
using metatrader::ParameterMap;
using metatrader::SymbolParameterCallback;

// The configuration the gateway shares between its threads. Lookups read an
// immutable snapshot of the model: they never wait, not even while a change is
// being saved, and each one sees the configuration as it was after one whole
// change. Changes run one at a time on a model of their own; a change is
// published to lookups only once its file is saved (a change that fails leaves
// the published snapshot as it was), and returns after that.
// A callback of TraverseSymbolParameters may look up, but must not change the
// configuration (the change would wait for the callback to return).
class ConfigurationThreadSafe final : public metatrader::IConfiguration {
 public:
  ConfigurationThreadSafe(const std::string& configuration_filename,
                          std::shared_ptr<memory::IMemoryResource> memory_resource,
                          metatrader::ConfigurationSettings settings = {},
                          std::shared_ptr<configuration::IFileOperations> file_operations = nullptr);
  ~ConfigurationThreadSafe() override;

  bool SetStpEndpoint(const ecn::StpEndpoint& stp_endpoint) override;
  void RemoveStpEndpoint(uint64_t target_id) override;
  std::vector<ecn::StpEndpoint> GetStpEndpoints(uint64_t& last_target_id) const override;
  bool RemoveStpEndpoints(bool save) override;
  bool IsValid() const override;
  uint64_t GetVersion() const override;
  bool HasExecutionDelay() const override;
  bool Clear() override;
  std::vector<ExternalCommandManagerCredential> GetExternalCommandManagerCredentials() const override;
  log::SlackLoggerConfiguration GetSlackLoggerConfiguration() const override;
  void SetMonitoringToken(const std::string& encrypted_token) override;
  bool GetVerbosity() const override;
  uint64_t GetSenderId() const override;
  std::string GetToken() const override;
  sockets::ClientSocketOptions GetGatewayTransportOptions() const override;
  uint64_t GetThrottlingInterval() const override;
  bool SetGatewayEndpoint(const std::string& hostname, uint32_t port, int32_t ip_family) override;
  bool SetToken(const std::string& token) override;
  bool SetSenderId(uint64_t sender_id) override;
  bool SetVerbosity(bool verbosity) override;
  std::vector<MatchingEngineConfig> GetMatchingEngines() const override;
  bool AddOrUpdateMatchingEngine(const std::string& name, const MatchingEngineConfig& config) override;
  bool RemoveMatchingEngine(const std::string& name) override;
  bool AddOrUpdateParameter(const std::string& parameter_name, const ecn::ParameterValue& value) override;
  bool RemoveParameter(const std::string& parameter_name) override;
  ecn::ParameterValue GetParameter(const std::string& symbol_name, const std::string& parameter_name,
                                   const ecn::ParameterValue& default_value) const override;
  ecn::ParameterValue GetParameter(const std::string& parameter_name,
                                   const ecn::ParameterValue& default_value) const override;
  ParameterMap GetParameters() const override;
  bool AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                  const ecn::ParameterValue& value,
                                  std::optional<ecn::ParameterValue>& previous_value) override;
  bool AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                  const ecn::ParameterValue& value) override;
  bool RemoveSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                             std::optional<ecn::ParameterValue>& removed_value) override;
  bool RemoveSymbolParameter(const std::string& symbol_name, const std::string& parameter_name) override;
  std::optional<ParameterMap> GetSymbolParameters(const std::string& symbol_name) const override;
  bool AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) override;
  bool RemoveHedgingMultiplierPerLogin(uint64_t login) override;
  HedgingMultipliersPerLogin GetHedgingMultipliersPerLogin() const override;
  bool AddOrUpdateHedgingMultiplierColour(uint32_t colour, int32_t multiplier) override;
  bool RemoveHedgingMultiplierColour(uint32_t colour) override;
  bool AddHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume, uint64_t max_volume,
                                  uint64_t min_volume_ext, uint64_t max_volume_ext, const std::string& groups,
                                  int32_t multiplier) override;
  bool RemoveHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume, uint64_t max_volume,
                                     uint64_t min_volume_ext, uint64_t max_volume_ext,
                                     const std::string& groups) override;
  HedgingMultiplierConfigs GetHedgingMultiplierConfigs() const override;
  HedgingMultiplierColours GetHedgingMultipliersByColour() const override;
  void TraverseSymbolParameters(const SymbolParameterCallback& callback) const override;
  bool ShouldProcess(const char* group, const char* symbol) const override;
  bool ShouldProcess(const char* group, const char* symbol, int64_t volume) const override;
  bool IsManualHedgingGroup(const char* group) const override;
  void Rollback() override;
  std::string GetJsonConfiguration() const override;
  uint32_t GetExecutionDelay(uint64_t login, const char* group, const char* symbol) const override;
  bool GetExternalOrderSender(uint64_t sender_id, std::string& name, uint64_t& number_of_hashes) const override;
  bool ValidatePassword(uint64_t sender_id, const std::string& name, uint64_t number_of_hashes, const uint8_t* hash,
                        uint64_t hash_size) const override;
  std::optional<int64_t> GetVirtualLiquidityPool(const char* group, uint64_t login) const override;
  bool IsEnabled() const override;
  bool InitFloatingLeverageConfiguration(const std::set<std::string>& full_symbol_names) override;
  std::set<std::string> GetFullSymbolNames() const override;
  FloatingLeverageRulePtr Get(const std::string& symbol, const std::string& group,
                              const std::string& rule_name) const override;
  FloatingLeverageRulePtr Get(const std::string& symbol, const std::string& group,
                              const datetime::UtcTime& time) const override;
  FloatingLeverageRulePtr GetRule(const std::string& rule_name) const override;
  std::vector<FloatingLeverageRulePtr> GetFloatingLeverageRules() const override;
  std::vector<std::string> GetFloatingLeverageSymbolGroups() const override;
  bool AddFloatingLeverageRule(const FloatingLeverageRulePtr& rule) override;
  bool UpdateFloatingLeverageRule(const std::string& rule_name, const FloatingLeverageRulePtr& rule) override;
  bool DeleteFloatingLeverageRule(const std::string& rule_name) override;
  bool AddFloatingLeverageSymbolGroup(const std::string& symbol_group) override;
  bool DeleteFloatingLeverageSymbolGroup(const std::string& symbol_group) override;
  std::shared_ptr<floating_leverage::IConfiguration> GetFloatingLeverageConfiguration() const override;
  bool GetRejectPendingOrdersOnPriceGaps(const char* symbol) const override;

 private:
  std::unique_ptr<const metatrader::ConfigurationImpl> TakeSnapshot() const;
  template <typename Change>
  auto Apply(Change&& change);
  // Shows the writer's model to lookups; under `writer_`.
  void Publish();

  // Held by the change in progress.
  std::mutex writer_;
  // The writer's own model: the only one that changes and saves. Guarded by `writer_`.
  std::unique_ptr<metatrader::ConfigurationImpl> model_;
  // What lookups read: a copy of `model_` as of the end of the last change that was published.
  std::unique_ptr<metatrader::PublishedSnapshot<metatrader::ConfigurationImpl>> published_;
  // Of the published snapshot, set with it; see HasExecutionDelay.
  std::atomic<bool> has_execution_delay_;
  // Changes after each publication, once its snapshot is the one lookups read.
  std::atomic<uint64_t> version_;
};

}  // namespace oxel::mt4
