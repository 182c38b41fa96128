// The model's floating leverage operations: lookups forwarded to the floating leverage store, and
// changes that are saved with the whole document and undone exactly when that save fails.

#include <mutex>
#include <utility>

#include "configuration_impl.h"
#include "oxel/core/logger.h"
#include "oxel/gateway_config/floating_leverage_configuration.h"

namespace oxel::metatrader {

void ConfigurationImpl::CreateFloatingLeverageConfiguration() {
  identity_link_->owner = this;
  // The providers go through the link, never through `this`: the store may outlive the model.
  const std::shared_ptr<IdentityLink> link = identity_link_;
  floating_leverage_config_ = std::make_shared<floating_leverage::Configuration>(
      [link]() -> uint64_t {
        std::lock_guard guard(link->lock);
        return link->owner ? link->owner->sender_id_ : 0;
      },
      [link]() -> std::string {
        std::lock_guard guard(link->lock);
        return link->owner ? link->owner->token_ : std::string();
      },
      memory_resource_);
}

bool ConfigurationImpl::IsEnabled() const {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return false;
  return floating_leverage_config_->IsEnabled();
}

bool ConfigurationImpl::InitFloatingLeverageConfiguration(const std::set<std::string>& full_symbol_names) {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return false;
  return floating_leverage_config_->Init(full_symbol_names);
}

std::set<std::string> ConfigurationImpl::GetFullSymbolNames() const {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return {};
  return floating_leverage_config_->GetFullSymbolNames();
}

FloatingLeverageRulePtr ConfigurationImpl::Get(const std::string& symbol, const std::string& group,
                                               const std::string& rule_name) const {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return nullptr;
  return floating_leverage_config_->Get(symbol, group, rule_name);
}

FloatingLeverageRulePtr ConfigurationImpl::Get(const std::string& symbol, const std::string& group,
                                               const datetime::UtcTime& time) const {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return nullptr;
  return floating_leverage_config_->Get(symbol, group, time);
}

FloatingLeverageRulePtr ConfigurationImpl::GetRule(const std::string& rule_name) const {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return nullptr;
  return floating_leverage_config_->GetRule(rule_name.c_str());
}

std::vector<FloatingLeverageRulePtr> ConfigurationImpl::GetFloatingLeverageRules() const {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return {};
  return floating_leverage_config_->Get();
}

std::vector<std::string> ConfigurationImpl::GetFloatingLeverageSymbolGroups() const {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return {};
  return floating_leverage_config_->GetSymbolGroupPatterns();
}

// Each change keeps a snapshot of the rules and symbol groups first. A failed save puts exactly that
// snapshot back: same rules, same order, same duplicates; nothing of the same name is lost.

bool ConfigurationImpl::AddFloatingLeverageRule(const FloatingLeverageRulePtr& rule) {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return false;
  const auto snapshot = floating_leverage_config_->TakeSnapshot();
  if (!floating_leverage_config_->AddRule(rule)) return false;
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    floating_leverage_config_->RestoreSnapshot(snapshot);
    return false;
  }
  return true;
}

bool ConfigurationImpl::UpdateFloatingLeverageRule(const std::string& rule_name, const FloatingLeverageRulePtr& rule) {
  const char* name = rule_name.c_str();
  if (OXEL_CHECK_FAILED(!floating_leverage_config_ || !name || !rule)) return false;
  const auto snapshot = floating_leverage_config_->TakeSnapshot();
  if (!floating_leverage_config_->UpdateRule(name, rule)) return false;
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    floating_leverage_config_->RestoreSnapshot(snapshot);
    return false;
  }
  return true;
}

bool ConfigurationImpl::DeleteFloatingLeverageRule(const std::string& rule_name) {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return false;
  const auto snapshot = floating_leverage_config_->TakeSnapshot();
  if (!floating_leverage_config_->DeleteRule(rule_name.c_str())) return false;
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    floating_leverage_config_->RestoreSnapshot(snapshot);
    return false;
  }
  return true;
}

bool ConfigurationImpl::AddFloatingLeverageSymbolGroup(const std::string& symbol_group_text) {
  const char* symbol_group = symbol_group_text.c_str();
  if (OXEL_CHECK_FAILED(!floating_leverage_config_ || !symbol_group)) return false;
  const auto snapshot = floating_leverage_config_->TakeSnapshot();
  if (!floating_leverage_config_->AddSymbolGroup(symbol_group)) return false;
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    floating_leverage_config_->RestoreSnapshot(snapshot);
    return false;
  }
  return true;
}

bool ConfigurationImpl::DeleteFloatingLeverageSymbolGroup(const std::string& symbol_group_text) {
  const char* symbol_group = symbol_group_text.c_str();
  if (OXEL_CHECK_FAILED(!floating_leverage_config_ || !symbol_group)) return false;
  const auto snapshot = floating_leverage_config_->TakeSnapshot();
  if (!floating_leverage_config_->DeleteSymbolGroup(symbol_group)) return false;
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    floating_leverage_config_->RestoreSnapshot(snapshot);
    return false;
  }
  return true;
}

std::shared_ptr<floating_leverage::IConfiguration> ConfigurationImpl::GetFloatingLeverageConfiguration() const {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return nullptr;
  return floating_leverage_config_;
}

}  // namespace oxel::metatrader
