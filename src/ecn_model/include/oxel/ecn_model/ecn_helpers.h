#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oxel/ecn_model/ecn_messages.h"

namespace oxel::ecn {

// What FormatTimestamp gives for a time before 1970.
inline constexpr std::string_view kInvalidDateTimeString = "<invalid date/time>";

// `milliseconds` since 1970 as UTC time "YYYY-MM-DD hh:mm:ss.fff" (2024-03-05 07:08:09.012), or
// kInvalidDateTimeString for a negative value.
std::string FormatTimestamp(int64_t milliseconds);
// Room for any text of FormatTimestamp, its zero included.
inline constexpr size_t kTimestampTextSize = 40;
// The same into `text`, without touching the heap.
void FormatTimestamp(int64_t milliseconds, char (&text)[kTimestampTextSize]);

// One-line log texts of the matching-engine records. Thread safe.
class Helpers {
 public:
  Helpers() = delete;

  // Writes the text of the record into `buffer` (callers pass 1024 bytes); `decimal_places` are those
  // of the engine's prices for the symbol. Quantities print in units with 8 decimals, prices as
  // Price::ToString writes them ("<invalid value>" for 0 ticks). The text of an execution report
  // depends on its order type; an order type outside the enumeration gives an error line and an empty
  // text. A text that does not fit gives an empty text and a check line. Given a buffer, the caller
  // always gets a zero-terminated text; true when it holds the record's line.
  static bool ToString(const ExecutionReportMessage& execution_report, char* buffer, size_t buffer_size,
                       uint64_t decimal_places);
  // True when ToString writes the report's text, into 1024 bytes or more, without a line of its own
  // (an order type of the enumeration, prices not below zero, places a price may have): the text may
  // then be written where nothing may log, from a copy of the report.
  static bool WritesQuietly(const ExecutionReportMessage& execution_report, uint64_t decimal_places);
  static bool ToString(const MarketDataUpdate& market_data_update, char* buffer, size_t buffer_size,
                       uint64_t decimal_places);
};

}  // namespace oxel::ecn
