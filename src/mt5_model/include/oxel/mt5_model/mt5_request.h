#pragma once

// One MT5 trade request as the gateway keeps it once the MT5 Gateway API has handed it over, and the
// order and fill types it names. The record owns its texts and points into no API object, so it may
// outlive the callback that filled it; it travels by move from the MT5 sink through the gateway and
// the delayed-request queue into the request event of the symbol's worker.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace oxel::mt5 {

enum class Mt5OrderType : uint32_t {
  kBuy = 0,
  kSell = 1,
  kBuyLimit = 2,
  kSellLimit = 3,
  kBuyStop = 4,
  kSellStop = 5,
  kBuyStopLimit = 6,
  kSellStopLimit = 7,
  kCloseBy = 8,
};

enum class Mt5FillType : uint32_t {
  kFOK = 0,
  kIOC = 1,
  // The return policy: no symbol or group supports it, and a record never holds it (it arrives as
  // kIOC or kFOK, by the parameter "ReturnFillPolicyAsIOC").
  kReturn = 2,
};

// Expiration types of a request: 0 GTC, 1 day, 2 until a time, 3 until a date.
enum class Mt5ExpirationType : uint32_t {
  kGTC = 0,
  kDay = 1,
  kSpecified = 2,
  kSpecifiedDay = 3,
};

// Bits of Mt5Request::flags.
inline constexpr uint64_t kMt5RequestFlagClose = 0x01;
inline constexpr uint64_t kMt5RequestFlagPriceChanged = 0x04;
inline constexpr uint64_t kMt5RequestFlagStopLossChanged = 0x10;
inline constexpr uint64_t kMt5RequestFlagTakeProfitChanged = 0x20;
inline constexpr uint64_t kMt5RequestFlagExpirationChanged = 0x40;

// How many API-data values a record carries (one per configured API-data location).
inline constexpr size_t kMt5RequestApiDataCount = 8;

struct Mt5Request {
  uint32_t request_id = 0;
  Mt5OrderType order_type = Mt5OrderType::kBuy;
  uint64_t login = 0;
  uint64_t order = 0;
  // The request's symbol: routes the request and names its matching-engine symbol.
  std::u16string symbol;
  // The name under which the symbol object is looked up: the request's second symbol text when it
  // has one, else a copy of `symbol`.
  std::u16string mt5_symbol;
  std::u16string group;
  double order_price = 0.0;
  double trigger_price = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  // The market the client saw: the bound of a sell's client price (bid) and of a buy's (ask).
  double request_bid = 0.0;
  double request_ask = 0.0;
  uint64_t volume_ext = 0;  // 1e-8 contracts
  Mt5FillType order_fill_type = Mt5FillType::kFOK;
  uint32_t expiration_type = 0;  // Mt5ExpirationType values
  uint64_t position_id = 0;
  uint64_t position_by_id = 0;
  uint64_t dealer = 0;
  uint64_t flags = 0;
  int64_t expiration_time_ms = 0;
  bool price_from_api_data = false;
  // The values at the eight configured locations, as 64 bits: a signed value keeps its two's-complement
  // bits (the engine order reads them as signed); 0 where nothing is configured or stored.
  std::array<uint64_t, kMt5RequestApiDataCount> api_data{};
  uint64_t order_volume_ext = 0;
  uint64_t position_volume_ext = 0;
  uint64_t trade_request_id = 0;
  // Both values, or (0, 0).
  std::array<uint64_t, 2> reference_pair{};
  std::optional<uint64_t> abook_volume_ext;
  std::optional<uint32_t> position_type;  // 0 buy, 1 sell
};

}  // namespace oxel::mt5
