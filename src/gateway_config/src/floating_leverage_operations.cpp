// The model's floating leverage operations: lookups forwarded to the floating leverage store, and
// changes that are saved with the whole document and undone exactly when that save fails.

#include <mutex>
#include <utility>

#include "configuration_impl.h"
#include "oxel/core/logger.h"
#include "oxel/gateway_config/floating_leverage_configuration.h"

namespace oxel::metatrader {

// Builds the store together with the two callbacks through which it asks for the sender id and the
// token. The other operations here refuse to work while floating_leverage_config_ is null, so this
// has to run before them.
void ConfigurationImpl::CreateFloatingLeverageConfiguration() {
  identity_link_->owner = this;
  // The providers go through the link, never through `this`: the store may outlive the model.
  const std::shared_ptr<IdentityLink> link = identity_link_;
  // The callbacks hold a share in the link, so the link lives as long as they do. They read the id
  // and token at each call instead of keeping copies made at creation, so a later change in the
  // model is seen by the store.
  floating_leverage_config_ = std::make_shared<floating_leverage::Configuration>(
      [link]() -> uint64_t {
        // The guard is released only after the return value has been built, so the owner test and
        // the read of its member happen under one lock. A null owner gives 0 here and an empty
        // token below.
        std::lock_guard guard(link->lock);
        return link->owner ? link->owner->sender_id_ : 0;
      },
      [link]() -> std::string {
        std::lock_guard guard(link->lock);
        return link->owner ? link->owner->token_ : std::string();
      },
      memory_resource_);
}

// A missing store counts as disabled.
bool ConfigurationImpl::IsEnabled() const {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return false;
  return floating_leverage_config_->IsEnabled();
}

// Works on the current store in place: no copy is made and nothing is saved, in contrast to the
// rule and symbol group changes below.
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

// Each change is made on a copy of the store, which takes the store's place only for the save and
// stays there only when the save succeeds: lookups that hold the store meanwhile (the published
// snapshot of the thread-safe front among them) never see a change before it is saved, and a failed
// save leaves the store exactly as it was.

bool ConfigurationImpl::AddFloatingLeverageRule(const FloatingLeverageRulePtr& rule) {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return false;
  const auto next = floating_leverage_config_->Copy();
  // When the copy refuses the rule, the call ends with the current store still in place and no
  // save attempted.
  if (!next->AddRule(rule)) return false;
  // The copy goes in before the save because SaveConfiguration() takes no store as an argument.
  // `previous` keeps the old store alive for the way back.
  const auto previous = std::exchange(floating_leverage_config_, next);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    // Putting the pointer back is the whole undo, since only the copy was changed.
    floating_leverage_config_ = previous;
    return false;
  }
  return true;
}

bool ConfigurationImpl::UpdateFloatingLeverageRule(const std::string& rule_name, const FloatingLeverageRulePtr& rule) {
  const char* name = rule_name.c_str();
  // A null rule is refused before the copy is made, so a bad call costs no copying.
  if (OXEL_CHECK_FAILED(!floating_leverage_config_ || !name || !rule)) return false;
  const auto next = floating_leverage_config_->Copy();
  if (!next->UpdateRule(name, rule)) return false;
  const auto previous = std::exchange(floating_leverage_config_, next);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    floating_leverage_config_ = previous;
    return false;
  }
  return true;
}

bool ConfigurationImpl::DeleteFloatingLeverageRule(const std::string& rule_name) {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return false;
  const auto next = floating_leverage_config_->Copy();
  // A false answer from the copy also skips the save, so the document is rewritten only for a
  // deletion that took place.
  if (!next->DeleteRule(rule_name.c_str())) return false;
  const auto previous = std::exchange(floating_leverage_config_, next);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    floating_leverage_config_ = previous;
    return false;
  }
  return true;
}

bool ConfigurationImpl::AddFloatingLeverageSymbolGroup(const std::string& symbol_group_text) {
  const char* symbol_group = symbol_group_text.c_str();
  if (OXEL_CHECK_FAILED(!floating_leverage_config_ || !symbol_group)) return false;
  const auto next = floating_leverage_config_->Copy();
  // Empty text is not refused at this level; the copy's AddSymbolGroup() decides.
  if (!next->AddSymbolGroup(symbol_group)) return false;
  const auto previous = std::exchange(floating_leverage_config_, next);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    floating_leverage_config_ = previous;
    return false;
  }
  return true;
}

bool ConfigurationImpl::DeleteFloatingLeverageSymbolGroup(const std::string& symbol_group_text) {
  const char* symbol_group = symbol_group_text.c_str();
  if (OXEL_CHECK_FAILED(!floating_leverage_config_ || !symbol_group)) return false;
  const auto next = floating_leverage_config_->Copy();
  // Once the last group is deleted, the store's save writes no symbol group array at all, and a
  // load reads the absent key as no groups.
  if (!next->DeleteSymbolGroup(symbol_group)) return false;
  const auto previous = std::exchange(floating_leverage_config_, next);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    floating_leverage_config_ = previous;
    return false;
  }
  return true;
}

// Hands out the store that is current at this moment. A successful change replaces the pointer, so
// a caller that keeps the result goes on seeing the state from before that change and must ask
// again to see the new one.
std::shared_ptr<floating_leverage::IConfiguration> ConfigurationImpl::GetFloatingLeverageConfiguration() const {
  if (OXEL_CHECK_FAILED(!floating_leverage_config_)) return nullptr;
  return floating_leverage_config_;
}

}  // namespace oxel::metatrader
