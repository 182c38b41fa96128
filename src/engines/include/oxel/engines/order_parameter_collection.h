#pragma once

// The order parameters of one matching-engine symbol: how MT5 requests on it become engine orders and
// are answered. One collection per symbol, engine and worker, built from the configuration when the
// symbol is added and changed key by key afterwards. The per-mapped-symbol lookups take an MT5 symbol
// name; the table lookups take the login and group of the request.
//
// Thread safety: none. A collection is used only on the worker thread that owns the symbol.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace oxel::metatrader {

class IConfiguration;

enum class SpreadBettingMode : int32_t {
  kOff = 0,
  kStaticRate = 1,
  kRealtimeRate = 2,
};

// The default total volume increment, in engine quantity units.
inline constexpr uint64_t kDefaultTotalVolumeIncrement = 1000000;

class IOrderParameterCollection {
 public:
  virtual ~IOrderParameterCollection() = default;

  virtual void SetAutoConfirmDealerRequests(bool value) = 0;
  virtual bool GetAutoConfirmDealerRequests() const = 0;
  virtual void SetABookVolumeIncrement(uint64_t increment) = 0;
  // The mapped increment of the MT5 symbol; the symbol's own one when it has none.
  virtual uint64_t GetABookVolumeIncrement(const std::string& mt_symbol_name) const = 0;
  // Replaces the mapped A-book increments wholly ("increment^MT5 name^..."), or keeps them on any fault.
  virtual void SetABookVolumeIncrementForMappedSymbols(const std::string& text) = 0;
  virtual void ClearABookVolumeIncrementForMappedSymbols() = 0;
  virtual void SetUseOpeningHedgingMultiplier(bool value) = 0;
  virtual bool GetUseOpeningHedgingMultiplier() const = 0;
  virtual void SetTakeProfitByMarketOrder(bool value) = 0;
  virtual bool GetTakeProfitByMarketOrder() const = 0;
  virtual void SetStopLossByLimitOrder(bool value) = 0;
  virtual bool GetStopLossByLimitOrder() const = 0;
  virtual void SetLimitPendingByMarketOrder(bool value) = 0;
  virtual bool GetLimitPendingByMarketOrder() const = 0;
  virtual void SetStopPendingByLimitOrder(bool value) = 0;
  virtual bool GetStopPendingByLimitOrder() const = 0;
  virtual void SetTakeProfitFOK(bool value) = 0;
  virtual bool GetTakeProfitFOK() const = 0;
  virtual void SetStopLossFOK(bool value) = 0;
  virtual bool GetStopLossFOK() const = 0;
  virtual void SetPendingOrderFOK(bool value) = 0;
  virtual bool GetPendingOrderFOK() const = 0;
  virtual void SetStopoutFOK(bool value) = 0;
  virtual bool GetStopoutFOK() const = 0;
  // The per-login and per-group table "true|false:target|...".
  virtual void SetBestExecution(const std::string& text) = 0;
  // True for login 0, no group, no table, or no entry that applies.
  virtual bool IsBestExecution(uint64_t login, const char* group_name) const = 0;
  virtual void SetAllowRequestPricePositiveSlippage(bool value) = 0;
  virtual bool GetAllowRequestPricePositiveSlippage() const = 0;
  virtual bool GetShouldSendLimitOrderToMatchingEngine() const = 0;
  virtual void SetShouldSendLimitOrderToMatchingEngine(bool value) = 0;
  // The own settings while no MT5 symbol is mapped; otherwise the MT5 symbol's (off when unmapped).
  virtual SpreadBettingMode GetSpreadBettingMode(const std::string& mt_symbol_name) const = 0;
  virtual double GetSpreadBettingStaticRate(const std::string& mt_symbol_name) const = 0;
  virtual std::string GetSpreadBettingReferenceCurrency(const std::string& mt_symbol_name) const = 0;
  virtual void DisableSpreadBetting() = 0;
  virtual void DisableSpreadBettingForMappedSymbols() = 0;
  // "Static:<rate>" or "Realtime:<currency>"; false keeps the settings.
  virtual bool EnableSpreadBetting(const std::string& text) = 0;
  // Replaces the mapped spread-betting settings wholly, or keeps them on any fault.
  virtual void EnableSpreadBettingForMappedSymbols(const std::string& text) = 0;
  // The mapped total increment of the MT5 symbol; kDefaultTotalVolumeIncrement when it has none.
  virtual uint64_t GetTotalVolumeIncrement(const std::string& mt_symbol_name) const = 0;
  // Replaces the mapped total increments wholly, or keeps them on any fault (an increment of 0 is one).
  virtual void SetTotalVolumeIncrementForMappedSymbols(const std::string& text) = 0;
  virtual void ClearTotalVolumeIncrementForMappedSymbols() = 0;
  virtual int64_t GetOrderExpirationMilliseconds() const = 0;
  // Kept unless above 0.
  virtual void SetOrderExpirationMilliseconds(int64_t order_expiration_milliseconds) = 0;
  virtual bool GetDisablePriceBandMarkupForLimitOrders() const = 0;
  virtual void SetDisablePriceBandMarkupForLimitOrders(bool value) = 0;
  virtual bool GetConfirmABookLimitOrdersWithRequestedPrice() const = 0;
  virtual void SetConfirmABookLimitOrdersWithRequestedPrice(bool value) = 0;
  virtual bool GetConfirmBBookLimitOrdersWithRequestedPrice() const = 0;
  virtual void SetConfirmBBookLimitOrdersWithRequestedPrice(bool value) = 0;
  // A draw from the range of the login's or group's entry; 0 when none applies.
  virtual uint32_t GetRandomMarkup(uint64_t login, const char* group_name) const = 0;
  virtual void SetRandomMarkup(const std::string& text) = 0;
  virtual void SetApplyMaxSpreadToTrades(bool value) = 0;
  virtual bool GetApplyMaxSpreadToTrades() const = 0;
  virtual void SetApplyTargetSpreadToTrades(bool value) = 0;
  virtual bool GetApplyTargetSpreadToTrades() const = 0;
  virtual void SetEnableNegativeSpreadProtection(bool value) = 0;
  virtual bool GetEnableNegativeSpreadProtection() const = 0;
  virtual void SetEnableNegativeSpreadMarkup(bool value) = 0;
  virtual bool GetEnableNegativeSpreadMarkup() const = 0;
  virtual void SetUseStoredAbookVolume(bool value) = 0;
  virtual bool GetUseStoredAbookVolume() const = 0;
  // "<int32>:<int32>"; any other text leaves no pair.
  virtual void SetMarkQVTrades(const std::string& text) = 0;
  virtual std::optional<std::pair<int32_t, int32_t>> GetMarkQVTrades() const = 0;
};

class OrderParameterCollection {
 public:
  OrderParameterCollection() = delete;

  // The collection of `symbol_name` with every key read from the configuration (the symbol's value,
  // else the global one, else the default). Never empty: refused values are logged and the default
  // stays.
  static std::shared_ptr<IOrderParameterCollection> Create(const IConfiguration& configuration,
                                                           const std::string& symbol_name);
  // A collection with every default.
  static std::shared_ptr<IOrderParameterCollection> CreateDefault();

  struct SpreadBetting {
    SpreadBettingMode mode = SpreadBettingMode::kOff;
    double static_rate = 0;
    std::string reference_currency;
  };
  // "Static:<number above 1e-9>" or "Realtime:<three characters>".
  static std::optional<SpreadBetting> ParseSpreadBettingParameter(const std::string& parameter_value);
  // "<int32>:<int32>", each written as decimal formatting writes it.
  static std::optional<std::pair<int32_t, int32_t>> ParseMarkQVTradesParameter(const std::string& parameter_value);
};

}  // namespace oxel::metatrader
