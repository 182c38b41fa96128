/*
 * Supplies do-nothing bodies for the callbacks of a publish port, so a fake needs code just for
 * the events its test cares about. Engine sessions do not take the port itself: OpenGate wraps it,
 * and the gate is what they are handed. The gate is built from a reference and does not own the
 * port, so the port must stay alive while an engine can still report through it.
 */
#pragma once

// A publish port that drops every engine notification and reports itself valid. Fakes derive from it
// and override only what they record or act on; `Port` is the publish port interface they implement.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "oxel/engines/mt_event_publish_port.h"
#include "oxel/engines/publish_port_gate.h"

namespace oxel::engines_testing {

// Port must declare each of these virtuals with the same signature, because override turns a
// mismatch into a compile error. A new pure virtual in the interface needs an empty body here, or
// the fakes that do not define it become abstract.
template <typename Port = metatrader::IMtEventPublishPort>
class NullPublishPort : public Port {
 public:
  bool IsValid() const override { return true; }
  void OnConnected(metatrader::IExternalOrderSender&) override {}
  void OnDisconnected(metatrader::IExternalOrderSender&) override {}
  void OnAddOrderMessage(metatrader::IExternalOrderSender&, const void*, size_t) override {}
  void OnAddStpTrade(metatrader::IExternalOrderSender&, const void*, size_t) override {}
  void OnSymbolAdded(const ecn::Symbol&, const std::shared_ptr<metatrader::IMatchingEngine>&, uint64_t,
                     uint64_t) override {}
  void OnSymbolRemoved(const ecn::Symbol&, metatrader::IMatchingEngine&) override {}
  void OnMatchingEngineRemoved(metatrader::IMatchingEngine&) override {}
  // With this event dropped the port starts no logon; a fake whose engine must log on overrides it
  // and calls Logon, as LogonPublishPort does.
  void OnMatchingEngineConnected(metatrader::IMatchingEngine&) override {}
  void OnMatchingEngineDisconnected(metatrader::IMatchingEngine&) override {}
  void OnMarketDataUpdate(const ecn::MarketDataUpdate*, size_t, metatrader::IMatchingEngine&) override {}
  void OnParameterAddedOrUpdated(const std::string&, const ecn::ParameterValue&) override {}
  void OnParameterRemoved(const std::string&) override {}
  void OnSymbolParameterAddedOrUpdated(const std::string&, const std::string&, const ecn::ParameterValue&) override {}
  void OnSymbolParameterRemoved(const std::string&, const std::string&) override {}
  void OnTradingSessionStatus(const ecn::TradingSessionStatusMessage&, metatrader::IMatchingEngine&) override {}
  void OnHedgingMultiplierPerLoginAddedOrUpdated(uint64_t, int32_t) override {}
  void OnHedgingMultiplierPerLoginRemoved(uint64_t) override {}
  void OnHedgingMultiplierColourAddedOrUpdated(uint32_t, int32_t) override {}
  void OnHedgingMultiplierColourRemoved(uint32_t) override {}
  void OnHedgingMultiplierConfigAdded(const std::string&, uint64_t, uint64_t, uint64_t, uint64_t, const std::string&,
                                      int32_t) override {}
  void OnHedgingMultiplierConfigRemoved(const std::string&, uint64_t, uint64_t, uint64_t, uint64_t,
                                        const std::string&) override {}
  void OnExecutionReport(const ecn::ExecutionReportMessage&, metatrader::IMatchingEngine&) override {}
  void OnTradeRequest(const ecn::TradeRequestMessage&, metatrader::IMatchingEngine&) override {}
};

// A gate to `port` that nothing closes: a test's port outlives the engines made on it.
inline std::shared_ptr<metatrader::PublishPortGate> OpenGate(metatrader::IMtEventPublishPort& port) {
  return std::make_shared<metatrader::PublishPortGate>(port);
}

}  // namespace oxel::engines_testing
