/*
 * Passes changes of MT5 groups, symbols, users and settings to the workers, and handles their
 * timer, their shutdown and the choice of worker for a request. Groups, users and settings are
 * broadcast, whereas an MT5 symbol goes only to the worker of its ECN symbol. Shutdown and
 * AnswerOpenExecutions merely queue events; their progress is read through atomic flags in the
 * contexts, by IsDisposable and CountWorkersAnswering.
 */
#include <utility>

#include "mt5_publish_port_impl.h"
#include "oxel/core/time.h"
#include "oxel/gateway_config/mt_symbol_name_collection.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_group.h"
#include "oxel/mt5_model/mt5_symbol.h"
#include "oxel/mt5_model/mt5_user.h"
#include "oxel/publish_port/mt_event_mt5_changes.h"
#include "oxel/publish_port/utf8_name.h"

namespace oxel::mt5 {

using Context = Mt5PublishPortContext;

void Mt5PublishPortImpl::OnPluginConfigurationUpdate(
    const std::shared_ptr<IPluginConfiguration>& plugin_configuration) {
  if (OXEL_CHECK_FAILED(!plugin_configuration)) return;
  Broadcast<MtEventPluginConfigurationUpdate<Context>>(plugin_configuration);
}

void Mt5PublishPortImpl::OnMt5GroupAddedOrUpdated(const std::shared_ptr<IMt5Group>& mt5_group) {
  if (OXEL_CHECK_FAILED(!mt5_group || !mt5_group->IsValid())) return;
  Broadcast<MtEventMt5GroupAddedOrUpdated<Context>>(mt5_group);
}

void Mt5PublishPortImpl::OnMt5GroupDeleted(const std::u16string& group_name) {
  if (OXEL_CHECK_FAILED(group_name.empty())) return;
  Broadcast<MtEventMt5GroupDeleted<Context>>(group_name);
}

void Mt5PublishPortImpl::OnMt5SymbolAddedOrUpdated(const std::shared_ptr<IMt5Symbol>& mt5_symbol) {
  if (OXEL_CHECK_FAILED(!mt5_symbol || !mt5_symbol->IsValid())) return;
  // The worker is chosen by the ECN symbol, since the workers are divided by ECN symbols and not
  // by MT5 names.
  auto* command_processor = GetCommandProcessor(ecn::Symbol(mt5_symbol->GetEcnSymbol().c_str()));
  if (OXEL_CHECK_FAILED(!command_processor)) return;
  PublishTo<MtEventMt5SymbolAddedOrUpdated<Context>>(*command_processor, mt5_symbol);
}

// The ECN name only picks the worker; the event itself carries the MT5 name.
void Mt5PublishPortImpl::OnMt5SymbolDeleted(const std::u16string& symbol_name, const std::string& ecn_symbol_name) {
  if (OXEL_CHECK_FAILED(ecn_symbol_name.empty())) return;
  auto* command_processor = GetCommandProcessor(ecn::Symbol(ecn_symbol_name.c_str()));
  if (OXEL_CHECK_FAILED(!command_processor)) return;
  PublishTo<MtEventMt5SymbolDeleted<Context>>(*command_processor, symbol_name);
}

void Mt5PublishPortImpl::OnMt5UserAddedOrUpdated(const std::shared_ptr<IMt5User>& mt5_user) {
  if (OXEL_CHECK_FAILED(!mt5_user || !mt5_user->IsValid())) return;
  Broadcast<MtEventMt5UserAddedOrUpdated<Context>>(mt5_user);
}

void Mt5PublishPortImpl::OnMt5UserDeleted(uint64_t login) {
  if (OXEL_CHECK_FAILED(!login)) return;
  Broadcast<MtEventMt5UserDeleted<Context>>(login);
}

// An empty list is passed on as well, without a check.
void Mt5PublishPortImpl::OnGroupPatternsChanged(const std::vector<std::string>& group_patterns) {
  Broadcast<MtEventGroupPatternsChanged<Context>>(group_patterns);
}

void Mt5PublishPortImpl::Shutdown() { Broadcast<MtEventShutdown<Context>>(); }

bool Mt5PublishPortImpl::IsDisposable() const {
  // Each worker keeps its own flag after the events that change it, so no table is walked here.
  for (const auto& context : GetContexts()) {
    // The acquire load pairs with the release store in UpdateDisposable. With no contexts at all
    // the loop does not run and the answer is true.
    if (!context->disposable.load(std::memory_order_acquire)) return false;
  }
  return true;
}

void Mt5PublishPortImpl::AnswerOpenExecutions() {
  const auto& contexts = GetContexts();
  const auto& processors = GetCommandProcessors();
  for (size_t i = 0; i < processors.size() && i < contexts.size(); ++i) {
    // A worker that cannot be asked is not waited for (the line says why).
    if (!PublishTo<MtEventAnswerOpenExecutions<Context>>(*processors[i])) {
      // Setting the flag on the worker's behalf keeps CountWorkersAnswering from counting it for
      // good. With two workers of which one cannot be reached, that one is marked here and only
      // the other remains to be waited for.
      contexts[i]->open_executions_answered.store(true, std::memory_order_release);
    }
  }
}

size_t Mt5PublishPortImpl::CountWorkersAnswering() const {
  // A port without workers (an invalid one) has none to wait for.
  if (GetCommandProcessors().size() != GetContexts().size()) return 0;
  size_t answering = 0;
  for (const auto& context : GetContexts()) {
    if (!context->open_executions_answered.load(std::memory_order_acquire)) ++answering;
  }
  return answering;
}

// The optional holds a value here, which makes RunTimerSlice start a new step, or remember the
// time if one is still running.
void Mt5PublishPortImpl::OnTimer() {
  // One time for all workers.
  Broadcast<MtEventTimer<Context>>(std::optional<int64_t>(core::NowTicks()));
}

ecn::Symbol Mt5PublishPortImpl::GetEcnSymbol(std::u16string_view mt5_symbol_name) const {
  // The test for contexts also protects front() below, which is undefined on an empty list.
  if (mt5_symbol_name.empty() || GetContexts().empty()) return ecn::Symbol();
  const Utf8Name name(mt5_symbol_name);
  // The collection is shared by all workers; any context reaches it.
  return GetContexts().front()->mt_symbol_name_collection.GetEcnSymbolName(name.c_str());
}

threading::ICommandProcessor* Mt5PublishPortImpl::GetRequestCommandProcessor(
    std::u16string_view mt5_symbol_name) const {
  // An empty name gives an empty symbol, for which the lookup finds no processor. The failure is
  // logged here, but the null is still returned, so callers must test it.
  const ecn::Symbol symbol = GetEcnSymbol(mt5_symbol_name);
  auto* command_processor = GetCommandProcessor(symbol);
  (void)OXEL_CHECK_FAILED(!command_processor);
  return command_processor;
}

}  // namespace oxel::mt5
