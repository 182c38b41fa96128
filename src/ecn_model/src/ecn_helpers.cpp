/*
 * Writes execution reports and market data updates as one line of text into a buffer the caller
 * owns. Small writer functions for prices, ids and timestamps are streamed into a bounded text
 * output, and a common last step decides whether the line counts. A line is delivered whole or not
 * at all: on failure the buffer holds an empty string and the result is false. Timestamps can also
 * be formatted by themselves.
 */
#include "oxel/ecn_model/ecn_helpers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "log_text.h"
#include "oxel/core/datetime.h"
#include "oxel/core/logger.h"
#include "oxel/core/text_out.h"
#include "oxel/ecn_model/price.h"

namespace oxel::ecn {
namespace {

// The price as Price::ToString writes it.
auto PriceOf(int64_t ticks, uint64_t decimal_places) {
  // Returns a writer that runs when it is streamed. It captures by value, so it may outlive the
  // arguments it was made from.
  return [=](string::TextOut& out) {
    char text[kPriceTextSize];
    Price(ticks, decimal_places).ToString(text, sizeof(text));
    out << text;
  };
}

// A quantity in units, as printf's "%.8f" of the quantity / 1e8.
auto Units(uint64_t quantity) { return string::Fixed(static_cast<double>(quantity) / 1e8, 8); }

// "#<id>".
auto Id(uint64_t id) {
  return [id](string::TextOut& out) { out << '#' << id; };
}

// An invalid time writes a fixed text in place of the date and does not fail the line around it.
void AppendTimestamp(string::TextOut& out, int64_t milliseconds) {
  const datetime::DateTime at(milliseconds);
  if (!at.IsValid()) {
    out << kInvalidDateTimeString;
    return;
  }
  const datetime::UtcTime utc = at.ToUtc();
  out.AppendDateTime(utc);
  out << '.';
  // Padding keeps the fraction readable: 7 milliseconds are written as .007, not .7.
  out.AppendPadded(utc.millisecond, 3);
}

// Ends a record's text: one that was cut is no text.
bool Finish(const string::TextOut& out, char* buffer, size_t buffer_size) {
  // Text that was cut is given the buffer's full size as its length, which the next check then
  // refuses. A buffer of 100 takes at most 99 characters, leaving one for the terminator; an empty
  // text is refused as well.
  const int count = out.cut() ? static_cast<int>(std::min<size_t>(buffer_size, INT32_MAX)) : static_cast<int>(out.size());
  if (OXEL_CHECK_FAILED(count <= 0 || count >= static_cast<int>(buffer_size))) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace

// The array reference fixes the buffer's size at compile time, so there is no length to pass and
// no result to check.
void FormatTimestamp(int64_t milliseconds, char (&text)[kTimestampTextSize]) {
  string::TextOut out(text, sizeof(text));
  AppendTimestamp(out, milliseconds);
}

std::string FormatTimestamp(int64_t milliseconds) {
  char text[kTimestampTextSize];
  FormatTimestamp(milliseconds, text);
  return text;
}

// The texts are built piece by piece rather than by snprintf: the execution report's line was written
// on the worker before the MT5 execution (the log's thread writes most of them now, see WritesQuietly),
// and printf's parsing and its "%.8f" took about 2 us of it.
bool Helpers::ToString(const ExecutionReportMessage& execution_report, char* buffer, size_t buffer_size,
                       uint64_t decimal_places) {
  // This comes first because the failure paths below write to buffer[0].
  if (OXEL_CHECK_FAILED(!buffer || !buffer_size)) return false;
  const ExecutionReportMessage& report = execution_report;
  const OrderType order_type = report.order_type;
  const char* const type_text = OrderTypeToString(order_type);
  const char* const side_text = OrderSideToString(report.side);
  const char* const expiration_text = ExpirationTypeToString(report.expiration_type);
  const char* const status_text = ExecutionResultToString(report.result);
  const SymbolText symbol(report.symbol);
  const auto timestamp = [&report](string::TextOut& out) { AppendTimestamp(out, report.timestamp); };
  // These writers refer to the locals above and run while `out` is being filled, so they must not
  // be kept beyond this call.
  const auto quantities = [&](string::TextOut& out) {
    out << side_text << ' ' << Units(report.total_quantity) << " (A Book " << Units(report.abook_quantity) << ") in "
        << symbol.text;
  };
  const auto tail = [&](string::TextOut& out) {
    out << ", client id = " << Id(report.client_id) << ", originator id = " << Id(report.originator_order_id) << ", "
        << expiration_text << ", status = '" << status_text << "', timestamp '" << timestamp << "'";
  };

  string::TextOut out(buffer, buffer_size);
  switch (order_type) {
    case OrderType::kLimit:
    case OrderType::kMarket:
      out << type_text << ' ' << Id(report.order_id) << ", " << quantities;
      // A limit order shows its price even when it is zero; a market order shows one if it carries
      // one.
      if (order_type == OrderType::kLimit || report.limit_price != 0) {
        out << " at " << PriceOf(report.limit_price, decimal_places);
      }
      out << tail;
      break;
    // Two prices appear here: the stop price before the quantities and the limit price after them.
    case OrderType::kStopLimit:
      out << type_text << ' ' << Id(report.order_id) << " at " << PriceOf(report.stop_price, decimal_places) << ", "
          << quantities << " at " << PriceOf(report.limit_price, decimal_places) << " or better" << tail;
      break;
    case OrderType::kStopLoss:
      out << type_text << ' ' << Id(report.order_id) << " at " << PriceOf(report.stop_price, decimal_places) << ", "
          << quantities << tail;
      break;
    default:
      OXEL_LOG_ERROR("invalid order type: %d", static_cast<int>(order_type));
      buffer[0] = '\0';
      return false;
  }
  return Finish(out, buffer, buffer_size);
}

// Tells, without formatting anything, whether the report's own values are ones ToString can write
// without complaint. The buffer plays no part in the answer, so the caller still has to provide
// enough room.
bool Helpers::WritesQuietly(const ExecutionReportMessage& execution_report, uint64_t decimal_places) {
  // These are the order types ToString has a case for; a type added there belongs here too.
  switch (execution_report.order_type) {
    case OrderType::kLimit:
    case OrderType::kMarket:
    case OrderType::kStopLimit:
    case OrderType::kStopLoss:
      break;
    default:
      return false;
  }
  // Both prices count whatever the order type, so a negative stop price gives false even for a
  // market order, whose line does not show it.
  return execution_report.limit_price >= 0 && execution_report.stop_price >= 0 && decimal_places <= Price::MaxDigits();
}

bool Helpers::ToString(const MarketDataUpdate& market_data_update, char* buffer, size_t buffer_size,
                       uint64_t decimal_places) {
  if (OXEL_CHECK_FAILED(!buffer || !buffer_size)) return false;
  const MarketDataUpdate& update = market_data_update;
  const SymbolText symbol(update.symbol);
  string::TextOut out(buffer, buffer_size);
  // Quantities are scaled by 1e8: 150000000 is written as 1.50000000.
  out << MarketDataUpdateActionToString(update.action) << " (" << MarketDataUpdateTypeToString(update.update_type)
      << "): " << OrderSideToString(update.side) << ' ' << Units(update.quantity) << " in " << symbol.text << " at "
      << PriceOf(update.price, decimal_places) << " [" << uint64_t{update.order_count} << " order(s), min quantity "
      << Units(update.min_quantity) << ", visible quantity " << Units(update.visible_quantity)
      << ", A Book quantity " << Units(update.abook_quantity) << ", client id = " << Id(update.client_id)
      << ", order " << Id(update.order_id) << ", sender id " << Id(update.sender_id) << ", "
      << SenderTypeToString(update.sender_type) << ", stream id = " << Id(update.stream_id) << "]";
  return Finish(out, buffer, buffer_size);
}

}  // namespace oxel::ecn
