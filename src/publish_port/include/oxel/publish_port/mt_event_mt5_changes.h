#pragma once

// The events that keep each worker's own MT5 objects in step with the MT5 server (groups, symbols,
// users, group masks, the plugin configuration) and that drive the worker's periodic work (timer) and
// its winding down (shutdown).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oxel/core/logger.h"
#include "oxel/ecn_model/book_manager.h"
#include "oxel/engines/symbol_data.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/publish_port/order_execution.h"
#include "oxel/publish_port/ring_buffer_event.h"

namespace oxel::mt5 {

struct Mt5PublishPortContext;

// Replaces the context's plugin configuration and gives its execution sender the new API-data
// application id (refused and logged there when out of range; the configuration is kept all the same).
void ApplyPluginConfiguration(Mt5PublishPortContext& context,
                              std::shared_ptr<IPluginConfiguration> plugin_configuration);

template <typename TContext>
class MtEventMt5GroupAddedOrUpdated final : public ecn::IRingBufferEvent<TContext> {
 public:
  explicit MtEventMt5GroupAddedOrUpdated(std::shared_ptr<IMt5Group> mt5_group) : mt5_group_(std::move(mt5_group)) {}
  void Process(TContext& context, bool /*last*/) override {
    if (OXEL_CHECK_FAILED(!mt5_group_ || !mt5_group_->IsValid())) return;
    context.mt5_group_collection.AddOrUpdate(mt5_group_);
    context.api_data_transformer_collection.OnMt5GroupAddedOrUpdated(mt5_group_);
    context.book_manager.AddOrUpdateGroup(mt5_group_->GetName());
  }

 private:
  std::shared_ptr<IMt5Group> mt5_group_;
};

template <typename TContext>
class MtEventMt5GroupDeleted final : public ecn::IRingBufferEvent<TContext> {
 public:
  explicit MtEventMt5GroupDeleted(std::u16string group_name) : group_name_(std::move(group_name)) {}
  // The book manager keeps the group's name: its rules do not depend on the group existing.
  void Process(TContext& context, bool /*last*/) override {
    if (OXEL_CHECK_FAILED(group_name_.empty())) return;
    context.mt5_group_collection.Delete(group_name_);
    context.api_data_transformer_collection.OnMt5GroupDeleted(group_name_);
  }

 private:
  std::u16string group_name_;
};

template <typename TContext>
class MtEventMt5SymbolAddedOrUpdated final : public ecn::IRingBufferEvent<TContext> {
 public:
  explicit MtEventMt5SymbolAddedOrUpdated(std::shared_ptr<IMt5Symbol> mt5_symbol)
      : mt5_symbol_(std::move(mt5_symbol)) {}
  void Process(TContext& context, bool /*last*/) override {
    if (OXEL_CHECK_FAILED(!mt5_symbol_ || !mt5_symbol_->IsValid())) return;
    context.mt5_symbol_collection.AddOrUpdate(mt5_symbol_);
  }

 private:
  std::shared_ptr<IMt5Symbol> mt5_symbol_;
};

template <typename TContext>
class MtEventMt5SymbolDeleted final : public ecn::IRingBufferEvent<TContext> {
 public:
  explicit MtEventMt5SymbolDeleted(std::u16string symbol_name) : symbol_name_(std::move(symbol_name)) {}
  void Process(TContext& context, bool /*last*/) override {
    if (OXEL_CHECK_FAILED(symbol_name_.empty())) return;
    context.mt5_symbol_collection.Delete(symbol_name_);
  }

 private:
  std::u16string symbol_name_;
};

template <typename TContext>
class MtEventMt5UserAddedOrUpdated final : public ecn::IRingBufferEvent<TContext> {
 public:
  explicit MtEventMt5UserAddedOrUpdated(std::shared_ptr<IMt5User> mt5_user) : mt5_user_(std::move(mt5_user)) {}
  void Process(TContext& context, bool /*last*/) override {
    if (OXEL_CHECK_FAILED(!mt5_user_ || !mt5_user_->IsValid())) return;
    context.mt5_user_collection.AddOrUpdate(mt5_user_);
  }

 private:
  std::shared_ptr<IMt5User> mt5_user_;
};

template <typename TContext>
class MtEventMt5UserDeleted final : public ecn::IRingBufferEvent<TContext> {
 public:
  explicit MtEventMt5UserDeleted(uint64_t login) : login_(login) {}
  void Process(TContext& context, bool /*last*/) override {
    if (OXEL_CHECK_FAILED(!login_)) return;
    context.mt5_user_collection.Delete(login_);
  }

 private:
  uint64_t login_;
};

template <typename TContext>
class MtEventGroupPatternsChanged final : public ecn::IRingBufferEvent<TContext> {
 public:
  // Keeps the non-empty patterns, in order.
  explicit MtEventGroupPatternsChanged(const std::vector<std::string>& group_patterns) {
    for (const auto& pattern : group_patterns) {
      if (!pattern.empty()) group_patterns_.push_back(pattern);
    }
  }
  void Process(TContext& context, bool /*last*/) override {
    context.mt5_group_collection.SetGroupPatterns(std::move(group_patterns_));
  }

 private:
  std::vector<std::string> group_patterns_;
};

template <typename TContext>
class MtEventPluginConfigurationUpdate final : public ecn::IRingBufferEvent<TContext> {
 public:
  explicit MtEventPluginConfigurationUpdate(std::shared_ptr<IPluginConfiguration> plugin_configuration)
      : plugin_configuration_(std::move(plugin_configuration)) {}
  void Process(TContext& context, bool /*last*/) override {
    if (!plugin_configuration_) return;
    ApplyPluginConfiguration(context, std::move(plugin_configuration_));
  }

 private:
  std::shared_ptr<IPluginConfiguration> plugin_configuration_;
};

// A timer tick (its time), or the next slice of the worker's timer step in progress (empty).
template <typename TContext>
class MtEventTimer final : public ecn::IRingBufferEvent<TContext> {
 public:
  explicit MtEventTimer(std::optional<int64_t> tick) : tick_(tick) {}
  void Process(TContext& context, bool /*last*/) override { context.RunTimerSlice(tick_); }

 private:
  std::optional<int64_t> tick_;
};

template <typename TContext>
class MtEventShutdown final : public ecn::IRingBufferEvent<TContext> {
 public:
  // Every symbol stops choosing engines and keeps only its removed engines until they have logged
  // out; the following timer events stop them and release the symbol.
  void Process(TContext& context, bool /*last*/) override {
    for (auto& [symbol, symbol_data] : context.symbols) symbol_data.RequestRemoval();
    context.UpdateDisposable();
  }
};

template <typename TContext>
class MtEventAnswerOpenExecutions final : public ecn::IRingBufferEvent<TContext> {
 public:
  // Runs behind every report the engines queued before the stop closed their way in.
  void Process(TContext& context, bool /*last*/) override {
    context.pending_execution_manager.AnswerOpenExecutions();
    context.open_executions_answered.store(true, std::memory_order_release);
  }
};

}  // namespace oxel::mt5
