#pragma once

// The quotes monitor with MT5's answers: a symbol's trading session, the server's working hours and
// its time, asked through the MT5 Gateway API wrapper. The monitored names are engine symbol names;
// the session is asked of the MT5 symbol of the same name.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oxel/engines/quotes_monitor.h"

namespace oxel::mt5 {

class IMt5GatewayApi;

// Thread safety: as QuotesMonitor; the wrapper may be asked from any thread.
class Mt5QuotesMonitor final : public metatrader::QuotesMonitor {
 public:
  // Makes its own stale-symbol timeout collection. `symbol_names` may repeat a name (one symbol served
  // by several engines): it is watched once.
  Mt5QuotesMonitor(std::shared_ptr<IMt5GatewayApi> mt5_gateway_api, const std::vector<std::string>& symbol_names,
                   int64_t time, std::string slack_token_pass_phrase = {});

  bool IsSessionOpen(const std::string& symbol_name, int64_t mt_time_seconds) const override;
  bool IsWorkingHour(int64_t mt_time_seconds) const override;
  int64_t MtServerTime() const override;

 private:
  std::shared_ptr<IMt5GatewayApi> mt5_gateway_api_;
};

}  // namespace oxel::mt5
