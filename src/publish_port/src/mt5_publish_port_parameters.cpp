#include "mt5_publish_port_impl.h"

// Parameter, symbol-parameter and hedging-multiplier notifications. Their events are not built yet:
// each notification is refused with an error line, so nothing is applied half-way.

namespace oxel::mt5 {

void Mt5PublishPortImpl::OnParameterAddedOrUpdated(const std::string&, const ecn::ParameterValue&) {
  OXEL_LOG_ERROR("not implemented");
}
void Mt5PublishPortImpl::OnParameterRemoved(const std::string&) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::OnSymbolParameterAddedOrUpdated(const std::string&, const std::string&,
                                                         const ecn::ParameterValue&) {
  OXEL_LOG_ERROR("not implemented");
}
void Mt5PublishPortImpl::OnSymbolParameterRemoved(const std::string&, const std::string&) {
  OXEL_LOG_ERROR("not implemented");
}
void Mt5PublishPortImpl::OnHedgingMultiplierPerLoginAddedOrUpdated(uint64_t, int32_t) {
  OXEL_LOG_ERROR("not implemented");
}
void Mt5PublishPortImpl::OnHedgingMultiplierPerLoginRemoved(uint64_t) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::OnHedgingMultiplierColourAddedOrUpdated(uint32_t, int32_t) {
  OXEL_LOG_ERROR("not implemented");
}
void Mt5PublishPortImpl::OnHedgingMultiplierColourRemoved(uint32_t) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::OnHedgingMultiplierConfigAdded(const std::string&, uint64_t, uint64_t, uint64_t, uint64_t,
                                                        const std::string&, int32_t) {
  OXEL_LOG_ERROR("not implemented");
}
void Mt5PublishPortImpl::OnHedgingMultiplierConfigRemoved(const std::string&, uint64_t, uint64_t, uint64_t, uint64_t,
                                                          const std::string&) {
  OXEL_LOG_ERROR("not implemented");
}

}  // namespace oxel::mt5
