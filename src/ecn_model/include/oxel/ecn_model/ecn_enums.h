#pragma once

#include <cstdint>

namespace oxel::ecn {

// The enumerations that the matching-engine records carry, as 32-bit fields. A record received from
// an engine may hold any value; each text function gives a text of its own for values outside the
// enumeration, so every value can be printed.

enum class OrderSide : uint32_t {
  kBuy = 0,
  kSell = 1,
};

enum class OrderType : uint32_t {
  kLimit = 1,
  kMarket = 2,
  kStopLimit = 3,
  kStopLoss = 4,
};

enum class ExpirationType : uint32_t {
  kGtc = 1,
  kIoc = 2,
  kGtd = 3,
  kGoodForMilliseconds = 4,
};

enum class SenderType : uint32_t {
  kMaker = 0,
  kTaker = 1,
};

// The status of an execution report.
enum class ExecutionResult : uint32_t {
  kNew = 0,
  kRejected = 1,
  kFilled = 2,
  kPartiallyFilled = 3,
  kUpdated = 4,
  kUpdateRejected = 5,
  kCancelled = 6,
  kCancelRejected = 7,
  kCancelPending = 8,
  kExpired = 9,
  kReplaced = 10,
};

enum class MarketDataUpdateAction : uint32_t {
  kAdd = 0,
  kUpdate = 1,
  kDelete = 2,
};

enum class MarketDataUpdateType : uint32_t {
  kSnapshot = 0,
  kRealTime = 1,
};

// Display texts: "BUY", "limit order", "GTC", "Maker", "New", "ADD", "Snapshot" and so on; an
// "<invalid ...>" text for any other value. The texts are constants that live for the whole process.
const char* OrderSideToString(OrderSide side);
const char* OrderTypeToString(OrderType type);
const char* ExpirationTypeToString(ExpirationType type);
const char* SenderTypeToString(SenderType type);
const char* ExecutionResultToString(ExecutionResult result);
const char* MarketDataUpdateActionToString(MarketDataUpdateAction action);
const char* MarketDataUpdateTypeToString(MarketDataUpdateType type);

}  // namespace oxel::ecn
