#pragma once

// Conversions shared by every part that talks to the MT5 Gateway API: UTF-16 text to the system's
// narrow text (UTF-8) and back, the one-line journal text of a trade request, the names of order
// types and deal actions, API-data locations and extended volumes.
//
// No conversion of text fails: ill-formed input (a lone surrogate, a stray or truncated UTF-8 byte
// run) becomes U+FFFD, so a line is never dropped and a buffer is always sized for multibyte text.
// Failures of the other functions are logged as error lines and give an empty or absent result.
// Thread safety: no state; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oxel/mt5api/objects.h"

namespace oxel::mt5 {

// Where a value sits in a request's API data.
struct ApiDataLocation {
  uint16_t app_id = 0;  // 1..4095
  uint8_t index = 0;    // 1..15

  friend bool operator==(const ApiDataLocation&, const ApiDataLocation&) = default;
};

class Convert {
 public:
  Convert() = delete;

  // UTF-16 to narrow text, up to the first zero character. Empty input gives empty output.
  static std::string FromUnicodeString(std::u16string_view text);
  // The same for a zero-terminated text; null logs "checks failed ['!str']" and gives "".
  static std::string FromUnicodeString(const char16_t* str);
  // Narrow text (read as UTF-8) to UTF-16; null logs "checks failed ['!str']" and gives u"".
  static std::u16string ToUnicodeString(const char* str);

  // The one-line text of a trade request by its action; an action without a text logs
  // "unsupported action: %u" and gives "".
  static std::string ToString(const mt5api::IMTRequest& request);
  // Room for the text of any trade request as ToString writes it into a buffer.
  static constexpr size_t kRequestTextSize = 4096;
  // The same text written into `buffer` without touching the heap (the dealer thread writes one per
  // request), cut to fit and zero-terminated; returns its length.
  static size_t ToString(const mt5api::IMTRequest& request, char* buffer, size_t size);

  // "buy", "sell", ..., "<unknown order type>".
  static const char* OrderTypeToString(uint32_t order_type);
  // "buy", "sell", "balance transaction", ..., "<unknown deal action>".
  static const char* DealActionToString(uint32_t deal_action);
  // "FOK", "IOC", "Return", "<unknown order fill type>".
  static const char* FillTypeToString(uint32_t fill_type);
  // "GTC", "day order", "good until time", "good until date", "<unknown expiration type>".
  static const char* ExpirationTypeToString(uint32_t expiration_type);

  // "<app id>:<index>", both in canonical decimal; empty gives absent silently, anything else that
  // is not a location gives absent with an error line.
  static std::optional<ApiDataLocation> ToApiDataLocation(std::string_view text);

  // An extended volume (1e-8 units) as a double rounded to 8 decimal places.
  static double VolumeExtToDouble(uint64_t volume_ext);
};

}  // namespace oxel::mt5
