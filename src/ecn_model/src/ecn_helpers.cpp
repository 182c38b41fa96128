#include "oxel/ecn_model/ecn_helpers.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <cstdio>
#include <cstring>

#include "oxel/core/logger.h"
#include "oxel/ecn_model/price.h"

namespace oxel::ecn {
namespace {

// Room for any price text, "<invalid value>" included.
constexpr size_t kPriceTextSize = 64;

// The record's symbol as a zero-terminated text: a record from an engine may fill all 16 bytes.
struct SymbolText {
  explicit SymbolText(const Symbol& symbol) {
    std::memcpy(text, symbol.GetName(), Symbol::kSize);
    text[Symbol::kSize] = '\0';
  }
  char text[Symbol::kSize + 1];
};

struct PriceText {
  PriceText(int64_t ticks, uint64_t decimal_places) { Price(ticks, decimal_places).ToString(text, sizeof(text)); }
  char text[kPriceTextSize];
};

double Units(uint64_t quantity) { return static_cast<double>(quantity) / 1e8; }

unsigned long long Id(uint64_t id) { return static_cast<unsigned long long>(id); }

}  // namespace

void FormatTimestamp(int64_t milliseconds, char (&text)[kTimestampTextSize]) {
  if (milliseconds < 0) {
    std::snprintf(text, sizeof(text), "%.*s", static_cast<int>(kInvalidDateTimeString.size()),
                  kInvalidDateTimeString.data());
    return;
  }
  const absl::CivilSecond at = absl::ToCivilSecond(absl::FromUnixMillis(milliseconds), absl::UTCTimeZone());
  std::snprintf(text, sizeof(text), "%04lld-%02d-%02d %02d:%02d:%02d.%03d", static_cast<long long>(at.year()),
                at.month(), at.day(), at.hour(), at.minute(), at.second(), static_cast<int>(milliseconds % 1000));
}

std::string FormatTimestamp(int64_t milliseconds) {
  char text[kTimestampTextSize];
  FormatTimestamp(milliseconds, text);
  return text;
}

bool Helpers::ToString(const ExecutionReportMessage& execution_report, char* buffer, size_t buffer_size,
                       uint64_t decimal_places) {
  if (OXEL_CHECK_FAILED(!buffer || !buffer_size)) return false;
  const ExecutionReportMessage& report = execution_report;
  const OrderType order_type = report.order_type;
  const char* const type_text = OrderTypeToString(order_type);
  const char* const side_text = OrderSideToString(report.side);
  const char* const expiration_text = ExpirationTypeToString(report.expiration_type);
  const char* const status_text = ExecutionResultToString(report.result);
  const SymbolText symbol(report.symbol);
  char timestamp[kTimestampTextSize];
  FormatTimestamp(report.timestamp, timestamp);

  int count = 0;
  switch (order_type) {
    case OrderType::kLimit:
    case OrderType::kMarket:
      if (order_type == OrderType::kLimit || report.limit_price != 0) {
        const PriceText limit_price(report.limit_price, decimal_places);
        count = std::snprintf(buffer, buffer_size,
                              "%s #%llu, %s %.8f (A Book %.8f) in %s at %s, client id = #%llu, originator id = "
                              "#%llu, %s, status = '%s', timestamp '%s'",
                              type_text, Id(report.order_id), side_text, Units(report.total_quantity),
                              Units(report.abook_quantity), symbol.text, limit_price.text, Id(report.client_id),
                              Id(report.originator_order_id), expiration_text, status_text, timestamp);
      } else {
        count = std::snprintf(buffer, buffer_size,
                              "%s #%llu, %s %.8f (A Book %.8f) in %s, client id = #%llu, originator id = #%llu, %s, "
                              "status = '%s', timestamp '%s'",
                              type_text, Id(report.order_id), side_text, Units(report.total_quantity),
                              Units(report.abook_quantity), symbol.text, Id(report.client_id),
                              Id(report.originator_order_id), expiration_text, status_text, timestamp);
      }
      break;
    case OrderType::kStopLimit: {
      const PriceText stop_price(report.stop_price, decimal_places);
      const PriceText limit_price(report.limit_price, decimal_places);
      count = std::snprintf(buffer, buffer_size,
                            "%s #%llu at %s, %s %.8f (A Book %.8f) in %s at %s or better, client id = #%llu, "
                            "originator id = #%llu, %s, status = '%s', timestamp '%s'",
                            type_text, Id(report.order_id), stop_price.text, side_text, Units(report.total_quantity),
                            Units(report.abook_quantity), symbol.text, limit_price.text, Id(report.client_id),
                            Id(report.originator_order_id), expiration_text, status_text, timestamp);
      break;
    }
    case OrderType::kStopLoss: {
      const PriceText stop_price(report.stop_price, decimal_places);
      count = std::snprintf(buffer, buffer_size,
                            "%s #%llu at %s, %s %.8f (A Book %.8f) in %s, client id = #%llu, originator id = #%llu, "
                            "%s, status = '%s', timestamp '%s'",
                            type_text, Id(report.order_id), stop_price.text, side_text, Units(report.total_quantity),
                            Units(report.abook_quantity), symbol.text, Id(report.client_id),
                            Id(report.originator_order_id), expiration_text, status_text, timestamp);
      break;
    }
    default:
      OXEL_LOG_ERROR("invalid order type: %d", static_cast<int>(order_type));
      buffer[0] = '\0';
      return false;
  }
  // A text that was cut is no text.
  if (OXEL_CHECK_FAILED(count <= 0 || count >= static_cast<int>(buffer_size))) {
    buffer[0] = '\0';
    return false;
  }
  buffer[count] = '\0';
  return true;
}

bool Helpers::ToString(const MarketDataUpdate& market_data_update, char* buffer, size_t buffer_size,
                       uint64_t decimal_places) {
  if (OXEL_CHECK_FAILED(!buffer || !buffer_size)) return false;
  const MarketDataUpdate& update = market_data_update;
  const SymbolText symbol(update.symbol);
  const PriceText price(update.price, decimal_places);
  const int count = std::snprintf(
      buffer, buffer_size,
      "%s (%s): %s %.8f in %s at %s [%u order(s), min quantity %.8f, visible quantity %.8f, A Book quantity %.8f, "
      "client id = #%llu, order #%llu, sender id #%llu, %s, stream id = #%llu]",
      MarketDataUpdateActionToString(update.action), MarketDataUpdateTypeToString(update.update_type),
      OrderSideToString(update.side), Units(update.quantity), symbol.text, price.text,
      static_cast<unsigned>(update.order_count), Units(update.min_quantity), Units(update.visible_quantity),
      Units(update.abook_quantity), Id(update.client_id), Id(update.order_id), Id(update.sender_id),
      SenderTypeToString(update.sender_type), Id(update.stream_id));
  // A text that was cut is no text.
  if (OXEL_CHECK_FAILED(count <= 0 || count >= static_cast<int>(buffer_size))) {
    buffer[0] = '\0';
    return false;
  }
  buffer[count] = '\0';
  return true;
}

}  // namespace oxel::ecn
