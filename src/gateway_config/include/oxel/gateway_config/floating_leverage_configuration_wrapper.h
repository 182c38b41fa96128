#pragma once

#include <memory>

#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/floating_leverage.h"

namespace oxel::metatrader {

// The floating leverage rules as seen through the gateway configuration: every operation goes to the
// configuration (normally its thread-safe front), so a change takes the front's lock and is saved
// with the whole document, undone when that save fails. The document is loaded and saved only by
// the configuration itself: LoadConfiguration and SaveConfiguration here always refuse.
// Thread safety: as the configuration it forwards to; the wrapper holds no state of its own.
class FloatingLeverageConfigurationWrapper final : public floating_leverage::IConfiguration {
 public:
  // A null configuration leaves a wrapper whose operations fail (logged).
  explicit FloatingLeverageConfigurationWrapper(std::shared_ptr<metatrader::IConfiguration> configuration);

  uint64_t GetSenderId() const override;
  std::string GetToken() const override;
  bool IsEnabled() const override;
  bool Init(const std::set<std::string>& full_symbol_names) override;
  std::set<std::string> GetFullSymbolNames() const override;
  std::string GetJsonConfiguration() const override;
  bool LoadConfiguration(configuration::ILocalConfiguration& configuration) override;
  bool SaveConfiguration(configuration::ILocalConfiguration& configuration) override;
  std::vector<floating_leverage::FloatingLeverageRulePtr> Get() const override;
  floating_leverage::FloatingLeverageRulePtr Get(const std::string& full_symbol_name, const std::string& group_name,
                                                 const std::string& rule_name) const override;
  floating_leverage::FloatingLeverageRulePtr Get(const std::string& full_symbol_name, const std::string& group_name,
                                                 const datetime::UtcTime& time) const override;
  floating_leverage::FloatingLeverageRulePtr GetRule(const char* name) const override;
  std::vector<std::string> GetSymbolGroupPatterns() const override;
  bool AddRule(const floating_leverage::FloatingLeverageRulePtr& new_rule) override;
  bool UpdateRule(const char* name, const floating_leverage::FloatingLeverageRulePtr& new_rule) override;
  bool DeleteRule(const char* name) override;
  bool AddSymbolGroup(const char* symbol_group) override;
  bool DeleteSymbolGroup(const char* symbol_group) override;

 private:
  const std::shared_ptr<metatrader::IConfiguration> configuration_;
};

}  // namespace oxel::metatrader
