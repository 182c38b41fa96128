#pragma once

// Conversions shared by every part that talks to the MT5 Gateway API: UTF-16 text to the system's
// narrow text (UTF-8) and back, the one-line journal text of a trade request, the names of order
// types and deal actions, API-data locations and extended volumes.
//
// No conversion of text fails: ill-formed input (a lone surrogate, a stray or truncated UTF-8 byte
// run) becomes U+FFFD, so a line is never dropped and a buffer is always sized for multibyte text.
// Failures of the other functions are logged as error lines and give an empty or absent result.
// Thread safety: no state; any thread.

#include <cstddef>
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

// What the text of a trade request reads, copied out of the request, so that the text can be written
// later and on another thread: the dealer thread copies the fields (a fraction of the text's cost)
// and the log's thread writes the text. A plain value: copied byte for byte, the first size() bytes
// carrying all of it. Its text (Convert::ToString) takes no lock, allocates nothing and logs nothing,
// so the crash handler may write it.
class RequestTextFields {
 public:
  // Room for the request's six texts together, in UTF-16 units with their terminators.
  static constexpr size_t kTextRoom = 512;

  // Copies the fields; false, the fields left unusable, when the text must be written from the
  // request itself: an action without a text or an absent symbol (each reported by a log line when
  // written), an expiration after the year 9999, or texts beyond kTextRoom.
  bool Capture(const mt5api::IMTRequest& request);
  // The bytes that hold the fields: a copy of these many bytes is the same fields.
  size_t size() const;

  uint32_t ID() const { return id_; }
  uint32_t Action() const { return action_; }
  uint64_t Login() const { return login_; }
  uint64_t Dealer() const { return dealer_; }
  uint64_t Order() const { return order_; }
  uint32_t Type() const { return type_; }
  uint32_t TypeFill() const { return type_fill_; }
  uint32_t TypeTime() const { return type_time_; }
  int64_t TimeExpiration() const { return time_expiration_; }
  uint64_t VolumeExt() const { return volume_ext_; }
  double PriceOrder() const { return price_order_; }
  double PriceTrigger() const { return price_trigger_; }
  double PriceSL() const { return price_sl_; }
  double PriceTP() const { return price_tp_; }
  uint64_t Position() const { return position_; }
  uint64_t PositionBy() const { return position_by_; }
  const char16_t* Symbol() const { return TextAt(kSymbol); }
  const char16_t* Group() const { return TextAt(kGroup); }
  const char16_t* ExternalAccount() const { return TextAt(kExternalAccount); }
  const char16_t* OrderExternalID() const { return TextAt(kOrderExternalId); }
  const char16_t* PositionExternalID() const { return TextAt(kPositionExternalId); }
  const char16_t* IP() const { return TextAt(kIp); }

 private:
  enum TextIndex { kSymbol, kGroup, kExternalAccount, kOrderExternalId, kPositionExternalId, kIp, kTextCount };
  static constexpr uint16_t kAbsent = 0xFFFF;

  const char16_t* TextAt(TextIndex index) const {
    return text_start_[index] == kAbsent ? nullptr : texts_ + text_start_[index];
  }

  uint32_t id_ = 0;
  uint32_t action_ = 0;
  uint64_t login_ = 0;
  uint64_t dealer_ = 0;
  uint64_t order_ = 0;
  uint32_t type_ = 0;
  uint32_t type_fill_ = 0;
  uint32_t type_time_ = 0;
  int64_t time_expiration_ = 0;
  uint64_t volume_ext_ = 0;
  double price_order_ = 0.0;
  double price_trigger_ = 0.0;
  double price_sl_ = 0.0;
  double price_tp_ = 0.0;
  uint64_t position_ = 0;
  uint64_t position_by_ = 0;
  uint16_t text_start_[kTextCount] = {};  // where each text starts in texts_; kAbsent for none
  uint16_t texts_used_ = 0;
  char16_t texts_[kTextRoom];             // the texts, each zero-terminated; only the used part is set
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
  // The same text from the request's copied fields.
  static size_t ToString(const RequestTextFields& fields, char* buffer, size_t size);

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
