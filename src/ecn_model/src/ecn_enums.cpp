/*
 * Translates enum values into fixed English text for log lines and message dumps. Each function is
 * a switch without a default label, followed by a bracketed text for numbers that match no
 * enumerator, so a caller can print the result without a null check. The strings are literals:
 * they live as long as the program and must not be freed.
 */
#include "oxel/ecn_model/ecn_enums.h"

namespace oxel::ecn {

const char* OrderSideToString(OrderSide side) {
  switch (side) {
    case OrderSide::kBuy: return "BUY";
    case OrderSide::kSell: return "SELL";
  }
  return "<invalid order side>";
}

// Helpers::ToString starts an execution report's line with this text, so a change here changes
// that line.
const char* OrderTypeToString(OrderType type) {
  switch (type) {
    case OrderType::kLimit: return "limit order";
    case OrderType::kMarket: return "market order";
    case OrderType::kStopLimit: return "stop limit order";
    case OrderType::kStopLoss: return "stop loss order";
  }
  return "<invalid order type>";
}

const char* ExpirationTypeToString(ExpirationType type) {
  switch (type) {
    case ExpirationType::kGtc: return "GTC";
    case ExpirationType::kIoc: return "IOC";
    case ExpirationType::kGtd: return "GTD";
    case ExpirationType::kGoodForMilliseconds: return "Good For Milliseconds";
  }
  return "<invalid expiration type>";
}

const char* SenderTypeToString(SenderType type) {
  switch (type) {
    case SenderType::kMaker: return "Maker";
    case SenderType::kTaker: return "Taker";
  }
  return "<invalid sender type>";
}

// Some of these texts contain spaces; the execution report's line puts the status in quotes, which
// keeps it apart from its neighbours.
const char* ExecutionResultToString(ExecutionResult result) {
  switch (result) {
    case ExecutionResult::kNew: return "New";
    case ExecutionResult::kRejected: return "Rejected";
    case ExecutionResult::kFilled: return "Filled";
    case ExecutionResult::kPartiallyFilled: return "Partially Filled";
    case ExecutionResult::kUpdated: return "Updated";
    case ExecutionResult::kUpdateRejected: return "Update Rejected";
    case ExecutionResult::kCancelled: return "Cancelled";
    case ExecutionResult::kCancelRejected: return "Cancel Rejected";
    case ExecutionResult::kCancelPending: return "Cancel Pending";
    case ExecutionResult::kExpired: return "Expired";
    case ExecutionResult::kReplaced: return "Replaced";
  }
  return "<invalid execution result>";
}

// Together with the update type and side this opens a market data line, as in "ADD (Snapshot):
// BUY".
const char* MarketDataUpdateActionToString(MarketDataUpdateAction action) {
  switch (action) {
    case MarketDataUpdateAction::kAdd: return "ADD";
    case MarketDataUpdateAction::kUpdate: return "UPDATE";
    case MarketDataUpdateAction::kDelete: return "DELETE";
  }
  return "<invalid market data update action>";
}

const char* MarketDataUpdateTypeToString(MarketDataUpdateType type) {
  switch (type) {
    case MarketDataUpdateType::kSnapshot: return "Snapshot";
    case MarketDataUpdateType::kRealTime: return "Real-time";
  }
  return "<invalid market data update type>";
}

}  // namespace oxel::ecn
