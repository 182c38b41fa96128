/*
 * Forwards floating leverage calls to one shared metatrader::IConfiguration and stores nothing
 * else that the methods here use. Each forwarded call first tests that pointer and answers with an
 * empty value, null or false when it is missing, so callers get a result without a dereference of
 * null. Changes to rules and symbol groups go to the configuration's own operations rather than
 * straight to a rule store, which leaves copying, saving and undoing to that side. Name and symbol
 * group arguments arrive as C strings and are tested before they are passed on.
 */
#include "oxel/gateway_config/floating_leverage_configuration_wrapper.h"

#include <utility>

#include "oxel/core/logger.h"

namespace oxel::metatrader {

using floating_leverage::FloatingLeverageRulePtr;

// Takes a share in the configuration. A null pointer is reported here, but the result of the check
// is not used, so the forwarding methods test the pointer again.
FloatingLeverageConfigurationWrapper::FloatingLeverageConfigurationWrapper(
    std::shared_ptr<metatrader::IConfiguration> configuration)
    : configuration_(std::move(configuration)) {
  OXEL_CHECK_FAILED(!configuration_);
}

uint64_t FloatingLeverageConfigurationWrapper::GetSenderId() const {
  if (OXEL_CHECK_FAILED(!configuration_)) return 0;
  return configuration_->GetSenderId();
}

std::string FloatingLeverageConfigurationWrapper::GetToken() const {
  if (OXEL_CHECK_FAILED(!configuration_)) return {};
  return configuration_->GetToken();
}

// A missing configuration counts as disabled and, unlike in the other methods, is not reported
// through OXEL_CHECK_FAILED.
bool FloatingLeverageConfigurationWrapper::IsEnabled() const {
  return configuration_ && configuration_->IsEnabled();
}

bool FloatingLeverageConfigurationWrapper::Init(const std::set<std::string>& full_symbol_names) {
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  return configuration_->InitFloatingLeverageConfiguration(full_symbol_names);
}

std::set<std::string> FloatingLeverageConfigurationWrapper::GetFullSymbolNames() const {
  if (OXEL_CHECK_FAILED(!configuration_)) return {};
  return configuration_->GetFullSymbolNames();
}

std::string FloatingLeverageConfigurationWrapper::GetJsonConfiguration() const {
  if (OXEL_CHECK_FAILED(!configuration_)) return {};
  return configuration_->GetJsonConfiguration();
}

bool FloatingLeverageConfigurationWrapper::LoadConfiguration(configuration::ILocalConfiguration&) {
  OXEL_LOG_ERROR("not implemented");
  return false;
}

bool FloatingLeverageConfigurationWrapper::SaveConfiguration(configuration::ILocalConfiguration&) {
  OXEL_LOG_ERROR("not implemented");
  return false;
}

// An empty list can mean no rules or no configuration; the caller cannot tell the two apart from
// the result.
std::vector<FloatingLeverageRulePtr> FloatingLeverageConfigurationWrapper::Get() const {
  if (OXEL_CHECK_FAILED(!configuration_)) return {};
  return configuration_->GetFloatingLeverageRules();
}

// The third argument selects the overload: a rule name here, a point in time in the next one.
FloatingLeverageRulePtr FloatingLeverageConfigurationWrapper::Get(const std::string& full_symbol_name,
                                                                  const std::string& group_name,
                                                                  const std::string& rule_name) const {
  if (OXEL_CHECK_FAILED(!configuration_)) return nullptr;
  return configuration_->Get(full_symbol_name, group_name, rule_name);
}

FloatingLeverageRulePtr FloatingLeverageConfigurationWrapper::Get(const std::string& full_symbol_name,
                                                                  const std::string& group_name,
                                                                  const datetime::UtcTime& time) const {
  if (OXEL_CHECK_FAILED(!configuration_)) return nullptr;
  return configuration_->Get(full_symbol_name, group_name, time);
}

FloatingLeverageRulePtr FloatingLeverageConfigurationWrapper::GetRule(const char* name) const {
  if (OXEL_CHECK_FAILED(!configuration_)) return nullptr;
  // Null must stop here: building a std::string from a null pointer is undefined behaviour. An
  // empty name is passed on, unlike in DeleteRule().
  if (OXEL_CHECK_FAILED(!name)) return nullptr;
  return configuration_->GetRule(name);
}

std::vector<std::string> FloatingLeverageConfigurationWrapper::GetSymbolGroupPatterns() const {
  if (OXEL_CHECK_FAILED(!configuration_)) return {};
  return configuration_->GetFloatingLeverageSymbolGroups();
}

bool FloatingLeverageConfigurationWrapper::AddRule(const FloatingLeverageRulePtr& new_rule) {
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  return configuration_->AddFloatingLeverageRule(new_rule);
}

// `name` selects the rule to change, while `new_rule` carries the new content.
bool FloatingLeverageConfigurationWrapper::UpdateRule(const char* name, const FloatingLeverageRulePtr& new_rule) {
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  if (OXEL_CHECK_FAILED(!name)) return false;
  return configuration_->UpdateFloatingLeverageRule(name, new_rule);
}

bool FloatingLeverageConfigurationWrapper::DeleteRule(const char* name) {
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  // The null test has to stand first: || then skips name[0] for a null pointer. Both null and ""
  // are refused before the configuration is asked to delete.
  if (OXEL_CHECK_FAILED(!name || !name[0])) return false;
  return configuration_->DeleteFloatingLeverageRule(name);
}

bool FloatingLeverageConfigurationWrapper::AddSymbolGroup(const char* symbol_group) {
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  // Null and "" are refused; other text is passed on as it is, with no normalising at this level.
  if (OXEL_CHECK_FAILED(!symbol_group || !symbol_group[0])) return false;
  return configuration_->AddFloatingLeverageSymbolGroup(symbol_group);
}

bool FloatingLeverageConfigurationWrapper::DeleteSymbolGroup(const char* symbol_group) {
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  if (OXEL_CHECK_FAILED(!symbol_group || !symbol_group[0])) return false;
  return configuration_->DeleteFloatingLeverageSymbolGroup(symbol_group);
}

}  // namespace oxel::metatrader
