/*
 * Checks parameter and hedging-multiplier notifications and queues them for the workers; no state
 * is kept in the port itself. Symbol parameters take an extra step before the broadcast, because
 * they may alter the name mapping that GetEcnSymbol reads when it routes requests. Removals carry
 * only what identifies the entry, without its value or multiplier.
 */
#include "mt5_publish_port_impl.h"
#include "oxel/publish_port/mt_event_hedging_multiplier.h"
#include "oxel/publish_port/mt_event_parameter.h"
#include "oxel/publish_port/mt_event_symbol_parameter.h"

// Parameter, symbol-parameter and hedging-multiplier notifications: each is broadcast to every worker
// as its event, with the worker's own copy of the names and value. A symbol's "MtSymbolNames" goes to
// the shared symbol name collection here, on the reporting thread, so that it arrives once and in the
// order of the changes, also for a symbol that no worker holds yet.

namespace oxel::mt5 {

namespace {

using Context = Mt5PublishPortContext;

}  // namespace

void Mt5PublishPortImpl::OnParameterAddedOrUpdated(const std::string& parameter_name,
                                                   const ecn::ParameterValue& parameter_value) {
  if (OXEL_CHECK_FAILED(parameter_name.empty())) return;
  // A value of unknown type is stopped here, so no worker receives an added parameter without a
  // usable type.
  if (OXEL_CHECK_FAILED(parameter_value.GetParameterType() == ecn::ParameterType::kUnknown)) return;
  Broadcast<MtEventMt5ParameterAddedOrUpdated<Context>>(parameter_name, parameter_value);
}

void Mt5PublishPortImpl::OnParameterRemoved(const std::string& parameter_name) {
  if (OXEL_CHECK_FAILED(parameter_name.empty())) return;
  Broadcast<MtEventMt5ParameterRemoved<Context>>(parameter_name);
}

void Mt5PublishPortImpl::OnSymbolParameterAddedOrUpdated(const std::string& symbol_name,
                                                         const std::string& parameter_name,
                                                         const ecn::ParameterValue& parameter_value) {
  if (symbol_name.empty()) {
    // The line is logged by a direct call with its text written out, so the text does not follow
    // the condition if that is changed.
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "symbol_name .empty()");
    return;
  }
  if (OXEL_CHECK_FAILED(parameter_name.empty())) return;
  if (OXEL_CHECK_FAILED(parameter_value.GetParameterType() == ecn::ParameterType::kUnknown)) return;
  // All contexts share one collection, so the first is enough; applying the change through each of
  // them would repeat it. A port without contexts has no front() to use and skips this step.
  if (!GetContexts().empty()) {
    // Called for every parameter name, with the name passed along. It comes before the broadcast,
    // so a worker that handles the event does so after this call has returned.
    metatrader::ApplySymbolNamesParameter(GetContexts().front()->mt_symbol_name_collection, symbol_name,
                                          parameter_name, parameter_value);
  }
  Broadcast<MtEventMt5SymbolParameterAddedOrUpdated<Context>>(symbol_name, parameter_name, parameter_value);
}

void Mt5PublishPortImpl::OnSymbolParameterRemoved(const std::string& symbol_name, const std::string& parameter_name) {
  if (symbol_name.empty()) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "symbol_name .empty()");
    return;
  }
  if (OXEL_CHECK_FAILED(parameter_name.empty())) return;
  // Same order as for an update: first the shared collection, then the workers' events. Only the
  // two names are needed, as there is no value to withdraw.
  if (!GetContexts().empty()) {
    metatrader::RemoveSymbolNamesParameter(GetContexts().front()->mt_symbol_name_collection, symbol_name,
                                           parameter_name);
  }
  Broadcast<MtEventMt5SymbolParameterRemoved<Context>>(symbol_name, parameter_name);
}

// Login and multiplier are passed on as they come. A zero login is not refused here, unlike in
// OnMt5UserDeleted, and neither is a zero or negative multiplier.
void Mt5PublishPortImpl::OnHedgingMultiplierPerLoginAddedOrUpdated(uint64_t login, int32_t multiplier) {
  Broadcast<metatrader::MtEventHedgingMultiplierPerLoginAddedOrUpdated<Context>>(login, multiplier);
}

void Mt5PublishPortImpl::OnHedgingMultiplierPerLoginRemoved(uint64_t login) {
  Broadcast<metatrader::MtEventHedgingMultiplierPerLoginRemoved<Context>>(login);
}

// Every colour value is accepted, zero included, because zero is a possible colour and not a sign
// of a missing one.
void Mt5PublishPortImpl::OnHedgingMultiplierColourAddedOrUpdated(uint32_t colour, int32_t multiplier) {
  Broadcast<metatrader::MtEventHedgingMultiplierColourAddedOrUpdated<Context>>(colour, multiplier);
}

void Mt5PublishPortImpl::OnHedgingMultiplierColourRemoved(uint32_t colour) {
  Broadcast<metatrader::MtEventHedgingMultiplierColourRemoved<Context>>(colour);
}

void Mt5PublishPortImpl::OnHedgingMultiplierConfigAdded(const std::string& symbol_name, uint64_t min_volume,
                                                        uint64_t max_volume, uint64_t min_volume_ext,
                                                        uint64_t max_volume_ext, const std::string& groups,
                                                        int32_t multiplier) {
  // The group patterns are the only argument checked. An empty symbol name goes through, unlike
  // for symbol parameters, and the four volume bounds are passed on without being compared.
  if (OXEL_CHECK_FAILED(groups.empty())) return;
  Broadcast<metatrader::MtEventHedgingMultiplierConfigAdded<Context>>(symbol_name, min_volume, max_volume,
                                                                      min_volume_ext, max_volume_ext, groups,
                                                                      multiplier);
}

// The entry is named by the symbol, all four volume bounds and the group patterns, that is, by
// everything given when it was added except the multiplier. A caller therefore has to keep these
// six values to be able to remove it.
void Mt5PublishPortImpl::OnHedgingMultiplierConfigRemoved(const std::string& symbol_name, uint64_t min_volume,
                                                          uint64_t max_volume, uint64_t min_volume_ext,
                                                          uint64_t max_volume_ext, const std::string& groups) {
  if (OXEL_CHECK_FAILED(groups.empty())) return;
  Broadcast<metatrader::MtEventHedgingMultiplierConfigRemoved<Context>>(symbol_name, min_volume, max_volume,
                                                                        min_volume_ext, max_volume_ext, groups);
}

}  // namespace oxel::mt5
