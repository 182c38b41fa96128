/*
 * Connects the general quotes monitor to an MT5 gateway, which answers its questions about trade
 * sessions, working hours and server time. The list of watched symbols is stripped of duplicates
 * before the base class gets it.
 */
#include "oxel/engines/mt5_quotes_monitor.h"

#include <set>

#include "oxel/core/logger.h"
#include "oxel/engines/stale_symbol_timeout_collection.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_model/mt5_symbol.h"

namespace oxel::mt5 {
namespace {

// The gateway lists a symbol once per engine that serves it; one watch is enough.
std::vector<std::string> Distinct(const std::vector<std::string>& symbol_names) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const std::string& name : symbol_names) {
    // Keeps the order of first appearance, which the set alone would lose. Empty names bypass the
    // set and are all kept: {A, "", A, ""} becomes {A, "", ""}.
    if (name.empty() || seen.insert(name).second) names.push_back(name);
  }
  return names;
}

}  // namespace

Mt5QuotesMonitor::Mt5QuotesMonitor(std::shared_ptr<IMt5GatewayApi> mt5_gateway_api,
                                   const std::vector<std::string>& symbol_names, int64_t time,
                                   std::string slack_token_pass_phrase)
    : QuotesMonitor(Distinct(symbol_names), time, std::make_shared<metatrader::StaleSymbolTimeoutCollection>(),
                    std::move(slack_token_pass_phrase)),
      mt5_gateway_api_(std::move(mt5_gateway_api)) {
  OXEL_CHECK_FAILED(!mt5_gateway_api_);
}

// The time is in seconds and must be positive. A symbol the gateway does not know counts as
// closed, without a log entry.
bool Mt5QuotesMonitor::IsSessionOpen(const std::string& symbol_name, int64_t mt_time_seconds) const {
  if (OXEL_CHECK_FAILED(!mt5_gateway_api_)) return false;
  if (OXEL_CHECK_FAILED(symbol_name.empty() || mt_time_seconds <= 0)) return false;
  const std::shared_ptr<IMt5Symbol> mt5_symbol = mt5_gateway_api_->GetMt5Symbol(Convert::ToUnicodeString(symbol_name.c_str()));
  if (!mt5_symbol) return false;
  return mt5_symbol->IsTradeSessionOpen(mt_time_seconds);
}

bool Mt5QuotesMonitor::IsWorkingHour(int64_t mt_time_seconds) const {
  if (OXEL_CHECK_FAILED(!mt5_gateway_api_)) return false;
  return mt5_gateway_api_->IsWorkingHour(mt_time_seconds);
}

int64_t Mt5QuotesMonitor::MtServerTime() const {
  // The 0 returned without a gateway is a time IsSessionOpen refuses.
  if (OXEL_CHECK_FAILED(!mt5_gateway_api_)) return 0;
  return mt5_gateway_api_->MtServerTime();
}

}  // namespace oxel::mt5
