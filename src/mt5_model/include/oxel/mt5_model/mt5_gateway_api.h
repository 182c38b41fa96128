#pragma once

// The gateway's own view of the MT5 Gateway API object, for the parts that ask the MT5 server
// something while they run: one symbol, the server time and its working hours, a symbol's last
// prices, the list of groups, and the connection status the gateway reports.
//
// The senders of dealer confirmations and executions are made by order execution over the same API
// object (Api()), so that this model does not depend on it.
//
// Thread safety: the wrapper keeps nothing but the API pointer; every operation may run on any thread
// at once, and each makes and releases its own API objects.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oxel/mt5_model/mt5_group.h"
#include "oxel/mt5_model/mt5_symbol.h"
#include "oxel/mt5api/gateway_api.h"

namespace oxel::mt5 {

class IMt5GatewayApi {
 public:
  virtual ~IMt5GatewayApi() = default;

  // The API object is present.
  virtual bool IsValid() const = 0;
  // A new symbol read from the server, without an ECN symbol; empty when the server does not have it
  // (silently for "not ready" and "not found") or it cannot be read (with a line).
  virtual std::shared_ptr<IMt5Symbol> GetMt5Symbol(const std::u16string& symbol_name) const = 0;
  // Tells the server whether the gateway has a working matching engine.
  virtual void SetConnectionStatus(bool connected) const = 0;
  // Seconds since 1970; 0 without an API object.
  virtual int64_t MtServerTime() const = 0;
  // Whether the server's time table marks the hour of `time` (seconds, UTC) as a working hour.
  virtual bool IsWorkingHour(int64_t time) const = 0;
  // Bid and ask of the symbol's last tick of the past 60 s; false, leaving both as they were, when
  // there is none.
  virtual bool GetLastPrice(const std::u16string& symbol_name, double& bid, double& ask) const = 0;
  // Every group of the server, in its order; empty when one cannot be read.
  virtual std::vector<std::shared_ptr<IMt5Group>> GetGroups() const = 0;
  // The API object itself (not owned), for the makers of confirmation and execution senders.
  virtual mt5api::IMTGatewayAPI* Api() const = 0;
};

class Mt5GatewayApi final : public IMt5GatewayApi {
 public:
  // `api` is not owned: its owner releases it after every wrapper is gone.
  explicit Mt5GatewayApi(mt5api::IMTGatewayAPI* api) : mt_gateway_api_(api) {}

  bool IsValid() const override { return mt_gateway_api_ != nullptr; }
  std::shared_ptr<IMt5Symbol> GetMt5Symbol(const std::u16string& symbol_name) const override;
  void SetConnectionStatus(bool connected) const override;
  int64_t MtServerTime() const override;
  bool IsWorkingHour(int64_t time) const override;
  bool GetLastPrice(const std::u16string& symbol_name, double& bid, double& ask) const override;
  std::vector<std::shared_ptr<IMt5Group>> GetGroups() const override;
  mt5api::IMTGatewayAPI* Api() const override { return mt_gateway_api_; }

 private:
  mt5api::IMTGatewayAPI* mt_gateway_api_;
};

// Server times count seconds since 1970; a day has no leap second.
inline constexpr int64_t kSecondsPerDay = 86400;

// Weekday of a time in seconds since 1970, Sunday 0 (1970-01-01 was a Thursday). Times before 1970
// count back from it.
int32_t WeekDay(int64_t time);

}  // namespace oxel::mt5
