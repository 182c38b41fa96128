/*
 * Writes MT5 trade requests as log text and converts MT5 values to and from plain C++ ones: UTF-16
 * strings, enum numbers, fixed-point volumes and "app:index" locations. A request is written
 * straight from IMTRequest, or copied first by RequestTextFields::Capture and written later. Both
 * ways meet in the WriteRequestText template, which picks a TextShape from the action and streams
 * the pieces of RequestText into a TextOut over the caller's buffer. The later write depends on
 * Capture having returned true, because Capture turns down the requests whose text would need a
 * log line or a C library date call.
 */
#include "oxel/mt5_common/convert.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "oxel/core/datetime.h"
#include "oxel/core/logger.h"
#include "oxel/core/text_out.h"
#include "oxel/platform/utf.h"

namespace oxel::mt5 {
namespace {

using namespace mt5api;

// The text of a trade request is built in a buffer of the caller's (see TextOut), from the request
// itself or from a copy of its fields (RequestTextFields), which the log's thread, or the crash
// handler, writes out later: so what it calls for the fields takes no lock, allocates nothing and
// logs nothing.
using string::Fixed;
using string::TextOut;

// A text of the request that must be there: an absent one logs as FromUnicodeString does.
auto Utf8(const char16_t* text) {
  // The lambda keeps the pointer and not the characters, so the text must stay alive until the
  // piece has been streamed.
  return [text](TextOut& out) {
    if (text == nullptr) {
      (void)Convert::FromUnicodeString(text);
      return;
    }
    out.AppendUtf16(text);
  };
}

// `head`, a text of the request that may be absent, and `end`; nothing when the text is absent or empty.
auto Tail(const char* head, const char16_t* text, const char* end) {
  // The default capture copies three pointers; `end` may be "" but not null, since it is streamed
  // without a test.
  return [=](TextOut& out) {
    if (text == nullptr || text[0] == u'\0') return;
    out << head;
    out.AppendUtf16(text);
    out << end;
  };
}

// " YYYY-MM-DD hh:mm:ss" of an expiration in seconds since 1970; nothing for none. Years up to 9999
// by the calendar of DateTime; a later one by the C library's, as it always was written (the fields
// of such a request are not copied: see RequestTextFields::Capture).
constexpr int64_t kLastExpirationByCalendar = 253402300799;  // 9999-12-31 23:59:59

// Zero and negative values both count as no expiration. For example, 86400 writes " 1970-01-02
// 00:00:00"; the leading space belongs to the piece, so callers add no separator of their own.
void AppendExpiration(TextOut& out, int64_t expiration) {
  if (expiration <= 0) return;
  if (expiration <= kLastExpirationByCalendar) {
    out << ' ';
    // DateTime is built from milliseconds. The bound tested above keeps the product near 2.5e14,
    // far inside int64_t.
    out.AppendDateTime(datetime::DateTime(expiration * 1000).ToUtc());
    return;
  }
  const std::time_t seconds = static_cast<std::time_t>(expiration);
  std::tm tm{};
  // gmtime_r returns null when the year does not fit its int field; the text then simply has no
  // expiration.
  if (!gmtime_r(&seconds, &tm)) return;
  char text[64];
  // strftime returns 0 when the result does not fit and leaves the array unspecified, so only the
  // returned length decides what is read from it.
  const size_t written = std::strftime(text, sizeof(text), " %Y-%m-%d %H:%M:%S", &tm);
  out << std::string_view(text, written);
}

// The pieces of a request text, read from the request (or its copied fields) as they are written.
template <typename Request>
class RequestText {
 public:
  // Holds a reference only, and the lambdas below hold `this`: both the request and this object
  // must outlive the streaming expression. Members that return a lambda read the request when they
  // are streamed, the others when they are called.
  explicit RequestText(const Request& request) : r_(request) {}

  auto Login() const {
    return [this](TextOut& out) { out << "'" << r_.Login() << "'"; };
  }
  auto Symbol() const { return Utf8(r_.Symbol()); }
  const char* Type() const { return Convert::OrderTypeToString(r_.Type()); }
  // Eight decimals show the full resolution of the extended volume: 150000000 prints as
  // 1.50000000.
  auto Volume() const { return Fixed(Convert::VolumeExtToDouble(r_.VolumeExt()), 8); }
  const char* Fill() const { return Convert::FillTypeToString(r_.TypeFill()); }
  const char* Expiration() const { return Convert::ExpirationTypeToString(r_.TypeTime()); }
  auto Dealer() const {
    return [this](TextOut& out) {
      // A dealer of 0 means none, so client and dealer actions can share one shape and differ only
      // by this piece.
      if (r_.Dealer()) out << " by dealer '" << r_.Dealer() << "'";
    };
  }
  auto Prices() const {
    return [this](TextOut& out) {
      // Prices of 1.1, 1.09 and 1.12 give "1.10000 sl: 1.09000 tp: 1.12000". A stop of 0 is still
      // printed, as 0.00000.
      out << Fixed(r_.PriceOrder(), 5) << " sl: " << Fixed(r_.PriceSL(), 5) << " tp: " << Fixed(r_.PriceTP(), 5);
    };
  }
  auto Price5(double price) const { return Fixed(price, 5); }
  auto Price2(double price) const { return Fixed(price, 2); }
  auto Limit(const char* label) const {
    return [this, label](TextOut& out) {
      const uint32_t type = r_.Type();
      // Stop-limit orders carry two prices: the trigger comes first, then the label, and the
      // caller streams the order price after it. For other types the piece is empty and the order
      // price directly follows " at ".
      if (type == kOrderBuyStopLimit || type == kOrderSellStopLimit) out << Price5(r_.PriceTrigger()) << label;
    };
  }
  auto Time() const {
    return [this](TextOut& out) { AppendExpiration(out, r_.TimeExpiration()); };
  }
  auto Group() const { return Tail(", group = '", r_.Group(), "'"); }
  auto Pos() const {
    return [this](TextOut& out) {
      // Position 0 is left out, which tells a request that names no position from one that does.
      if (r_.Position()) out << ", position #" << r_.Position();
    };
  }
  auto Acc() const { return Tail(", external account = '", r_.ExternalAccount(), "'"); }
  auto Eoid() const { return Tail(", external order id = '", r_.OrderExternalID(), "'"); }
  auto Epid() const { return Tail(", external position id = '", r_.PositionExternalID(), "'"); }
  auto Ip() const { return Tail(", ip ", r_.IP(), ""); }
  uint64_t Id() const { return r_.ID(); }
  uint64_t Order() const { return r_.Order(); }

 private:
  const Request& r_;
};

// Shared by market and exchange execution, which differ only in `what`. Unlike PendingText it
// includes the fill type and the position. A start could read "'1001': market execution by dealer
// '7', request id 5, #12 buy 1.00000000 in EURUSD at ".
template <typename Request>
void MarketText(TextOut& out, const RequestText<Request>& t, const char* what) {
  out << t.Login() << what << t.Dealer() << ", request id " << t.Id() << ", #" << t.Order() << " " << t.Type() << " "
      << t.Volume() << " in " << t.Symbol() << " at " << t.Prices() << ", " << t.Fill() << ", " << t.Expiration()
      << t.Time() << t.Group() << t.Pos() << t.Acc() << t.Eoid() << t.Epid() << t.Ip();
}

// Shared by the four pending order shapes. `limit_label` is printed only for the two stop-limit
// types, so it has no effect on plain limit and stop orders.
template <typename Request>
void PendingText(TextOut& out, const RequestText<Request>& t, const char* what, const char* limit_label) {
  out << t.Login() << what << t.Dealer() << ", request id " << t.Id() << ", #" << t.Order() << " " << t.Type() << " "
      << t.Volume() << " in " << t.Symbol() << " at " << t.Limit(limit_label) << t.Prices() << ", "
      << t.Expiration() << t.Time() << t.Group() << t.Acc() << t.Eoid() << t.Epid() << t.Ip();
}

// Takes the request besides its pieces because the position number follows the "#" that ends
// `what`; Pos() would add its own label and drop a zero.
template <typename Request>
void TriggerText(TextOut& out, const RequestText<Request>& t, const Request& r, const char* what) {
  out << t.Login() << what << r.Position() << " " << t.Type() << " " << t.Volume() << " in " << t.Symbol()
      << ", request id " << t.Id() << t.Group() << t.Acc() << t.Eoid() << t.Epid() << t.Ip();
}

// The shapes of the request texts, one per action that has a text.
enum class TextShape {
  // Doubles as the refusal value: Capture returns false for it, and WriteRequestText logs an error
  // in place of a text.
  kNone,
  kMarket,
  kExchange,
  kPlacePending,
  kModifyPending,
  kDeletePending,
  kTriggerPending,
  kStops,
  kTransfer,
  kCloseBy,
  kTriggerStopLoss,
  kTriggerTakeProfit,
  kTriggerStopLimit,
  kStopoutOrder,
  kStopoutPosition,
  kExpireOrder,
  kBalance,
};

// Client and dealer variants of an action share a shape where their texts match. Capture and
// WriteRequestText both decide through this function, so an action added here needs a case in the
// writer's switch as well.
TextShape ShapeOf(uint32_t action) {
  switch (action) {
    case kActionMarket:
    case kActionDealerPosExecute: return TextShape::kMarket;
    case kActionExchange: return TextShape::kExchange;
    case kActionPendingPlace:
    case kActionDealerOrderPending: return TextShape::kPlacePending;
    case kActionPendingModify:
    case kActionDealerOrderModify: return TextShape::kModifyPending;
    case kActionPendingDelete:
    case kActionDealerOrderRemove: return TextShape::kDeletePending;
    case kActionActivate:
    case kActionDealerOrderActivate: return TextShape::kTriggerPending;
    case kActionSLTP:
    case kActionDealerPosModify: return TextShape::kStops;
    case kActionTransfer: return TextShape::kTransfer;
    case kActionCloseBy:
    case kActionDealerCloseBy: return TextShape::kCloseBy;
    case kActionActivateSL: return TextShape::kTriggerStopLoss;
    case kActionActivateTP: return TextShape::kTriggerTakeProfit;
    case kActionActivateStopLimit:
    case kActionDealerOrderSLTP: return TextShape::kTriggerStopLimit;
    case kActionStopoutOrder: return TextShape::kStopoutOrder;
    case kActionStopoutPosition: return TextShape::kStopoutPosition;
    case kActionExpirationOrder: return TextShape::kExpireOrder;
    case kActionDealerBalance: return TextShape::kBalance;
    default: return TextShape::kNone;
  }
}

// Compiles for IMTRequest and for RequestTextFields, so both must offer getters of the same names
// and meanings. Returns the number of characters written, or 0 for a null buffer or zero size.
template <typename Request>
size_t WriteRequestText(const Request& request, char* buffer, size_t size) {
  if (OXEL_CHECK_FAILED(!buffer || !size)) return 0;
  TextOut out(buffer, size);
  // Lives until the switch is done, as the lambdas streamed below point back to it.
  const RequestText<Request> t(request);
  const uint32_t action = request.Action();
  switch (ShapeOf(action)) {
    case TextShape::kMarket:
      MarketText(out, t, ": market execution");
      break;
    case TextShape::kExchange:
      MarketText(out, t, ": exchange execution");
      break;
    case TextShape::kPlacePending:
      PendingText(out, t, ": place pending order", " limit price: ");
      break;
    case TextShape::kModifyPending:
      PendingText(out, t, ": modify pending order", " limit price: ");
      break;
    case TextShape::kDeletePending:
      PendingText(out, t, ": delete pending order", " limit price: ");
      break;
    case TextShape::kTriggerPending:
      PendingText(out, t, ": trigger pending order", "limit price: ");
      break;
    case TextShape::kStops: {
      out << t.Login() << ": modify S/L and/or T/P" << t.Dealer() << ", request id " << t.Id() << ", " << t.Type()
          << " in " << t.Symbol();
      // One piece of at most 63 characters, as a printf of both prices into 64 bytes wrote it.
      char prices[64];
      TextOut piece(prices, sizeof(prices));
      // The fixed words take 17 characters, which leaves 46 of the 63 for both numbers; only very
      // large prices reach that limit.
      piece << "new sl: " << Fixed(request.PriceSL(), 5) << " new tp: " << Fixed(request.PriceTP(), 5);
      out << std::string_view(prices, piece.size()) << t.Group() << t.Pos() << t.Acc() << t.Eoid() << t.Epid()
          << t.Ip();
      break;
    }
    case TextShape::kTransfer:
      // A transfer reuses general fields: the order price holds the amount, hence two decimals,
      // and the dealer field holds the receiving account.
      out << t.Login() << ": transfer of " << t.Price2(request.PriceOrder()) << " to '" << request.Dealer() << "'"
          << t.Ip();
      break;
    case TextShape::kCloseBy:
      out << t.Login() << ": close #" << request.Position() << " by #" << request.PositionBy() << " ";
      // Written out here because this text needs the dealer between spaces, while Dealer() starts
      // with one and ends without.
      if (request.Dealer()) out << "by dealer '" << request.Dealer() << "' ";
      out << "in " << t.Symbol() << ", request id " << t.Id() << t.Group() << t.Acc() << t.Eoid() << t.Epid()
          << t.Ip();
      break;
    case TextShape::kTriggerStopLoss:
      TriggerText(out, t, request, ": trigger stop loss on #");
      break;
    case TextShape::kTriggerTakeProfit:
      TriggerText(out, t, request, ": trigger take profit on #");
      break;
    case TextShape::kTriggerStopLimit:
      // The login stands without its closing quote in this text.
      out << "'" << request.Login();
      if (request.Dealer()) {
        out << ": dealer '" << request.Dealer() << "' triggers #";
      } else {
        out << ": trigger #";
      }
      out << t.Order() << " " << t.Type() << " " << t.Volume() << " in " << t.Symbol() << " at "
          << t.Price5(request.PriceTrigger()) << " limit price: " << t.Prices() << ", " << t.Fill() << ", "
          << t.Expiration() << ", request id " << t.Id() << t.Time() << t.Group() << t.Acc() << t.Eoid() << t.Epid()
          << t.Ip();
      break;
    case TextShape::kStopoutOrder:
      out << t.Login() << ": stopout order #" << t.Order() << " " << t.Type() << " " << t.Volume() << " in "
          << t.Symbol() << " at " << t.Limit("limit price: ") << t.Prices() << ", " << t.Fill() << ", "
          << t.Expiration() << ", request id " << t.Id() << t.Time() << t.Group() << t.Pos() << t.Acc() << t.Eoid()
          << t.Epid();
      break;
    case TextShape::kStopoutPosition:
      // Only the order price is printed, without stops, so Price5 stands where other shapes use
      // Prices().
      out << t.Login() << ": stopout position #" << request.Position() << " " << t.Type() << " " << t.Volume()
          << " in " << t.Symbol() << " at " << t.Limit("limit price: ") << t.Price5(request.PriceOrder()) << ", "
          << t.Fill() << ", " << t.Expiration() << ", request id " << t.Id() << t.Time() << t.Group() << t.Acc()
          << t.Eoid() << t.Epid();
      break;
    case TextShape::kExpireOrder:
      out << t.Login() << ": expire order #" << t.Order() << " " << t.Type() << " " << t.Volume() << " in "
          << t.Symbol() << " at " << t.Limit(" limit price: ") << t.Price5(request.PriceOrder()) << ", request id "
          << t.Id() << t.Group() << t.Acc() << t.Eoid() << t.Epid() << t.Ip();
      break;
    case TextShape::kBalance:
      // For a balance operation the type field is a deal action, not an order type: 2 must read
      // "balance transaction", where Type() would give "buy limit". The order price is the amount.
      out << t.Login() << ": " << " order #" << t.Order() << ", " << Convert::DealActionToString(request.Type()) << " "
          << t.Price2(request.PriceOrder());
      // The symbol is optional here, so it avoids Symbol(), which treats null as a failed check.
      // An empty but present symbol still prints as symbol = ''.
      if (request.Symbol()) {
        out << ", symbol = '";
        out.AppendUtf16(request.Symbol());
        out << "'";
      }
      out << t.Group();
      if (request.Dealer()) out << ", dealer '" << request.Dealer() << "'";
      out << t.Pos();
      if (request.PositionBy()) out << ", position by #" << request.PositionBy();
      out << t.Acc() << t.Eoid() << t.Epid() << t.Ip();
      break;
    case TextShape::kNone:
      // Not reached with fields from a successful Capture, which keeps logging out of the deferred
      // write.
      OXEL_LOG_ERROR("unsupported action: %u", action);
      break;
  }
  return out.size();
}

// Canonical decimal text of a number in [min, max]: digits only, no sign, no leading zero.
bool ParseCanonical(std::string_view text, int32_t min, int32_t max, int32_t& value) {
  // Ten digits are enough for INT32_MAX and cannot overflow the int64_t sum below. A single "0"
  // passes this test and is left to the range check; "07" fails.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  int64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  if (result > INT32_MAX || result < min || result > max) return false;
  // Assigned only on success; after a false return the caller's value is unchanged.
  value = static_cast<int32_t>(result);
  return true;
}

}  // namespace

// Copies what the text needs, so that it can be written after the request is gone. Returns false
// when the action has no text, the expiration is past year 9999, the symbol is null or the texts
// do not fit. A refused call may already have overwritten some members, so the object must not be
// written out then.
bool RequestTextFields::Capture(const IMTRequest& request) {
  action_ = request.Action();
  if (ShapeOf(action_) == TextShape::kNone) return false;
  time_expiration_ = request.TimeExpiration();
  // Later dates go through gmtime_r and strftime, which may take locks inside the C library and so
  // do not suit a deferred write.
  if (time_expiration_ > kLastExpirationByCalendar) return false;
  // The position in this array is the index under which text_start_ is stored, so the order must
  // agree with index constants such as kSymbol.
  const char16_t* const texts[kTextCount] = {request.Symbol(),          request.Group(),
                                             request.ExternalAccount(), request.OrderExternalID(),
                                             request.PositionExternalID(), request.IP()};
  // A null symbol would run a logging check during the write. It is refused for every shape, even
  // kBalance, which can do without one.
  if (!texts[kSymbol]) return false;
  size_t used = 0;
  for (size_t i = 0; i < kTextCount; ++i) {
    if (!texts[i]) {
      // Null is kept apart from an empty text, which is stored as a lone terminator.
      text_start_[i] = kAbsent;
      continue;
    }
    const size_t length = std::char_traits<char16_t>::length(texts[i]);
    // `used` never exceeds kTextRoom, so the subtraction cannot wrap; writing the test this way
    // also avoids overflow in a sum with a huge length.
    if (length + 1 > kTextRoom - used) return false;
    // The terminator is copied too, so each stored text can be read as a plain null-terminated
    // string. "EURUSD" takes units 0 to 6 and the next present text starts at 7.
    std::memcpy(texts_ + used, texts[i], (length + 1) * sizeof(char16_t));
    text_start_[i] = static_cast<uint16_t>(used);
    used += length + 1;
  }
  // Offsets and total are kept in 16 bits, so kTextRoom has to stay within that range and below
  // kAbsent.
  texts_used_ = static_cast<uint16_t>(used);
  id_ = request.ID();
  login_ = request.Login();
  dealer_ = request.Dealer();
  order_ = request.Order();
  type_ = request.Type();
  type_fill_ = request.TypeFill();
  type_time_ = request.TypeTime();
  volume_ext_ = request.VolumeExt();
  price_order_ = request.PriceOrder();
  price_trigger_ = request.PriceTrigger();
  price_sl_ = request.PriceSL();
  price_tp_ = request.PriceTP();
  position_ = request.Position();
  position_by_ = request.PositionBy();
  return true;
}

// Trivially copyable allows the object to be moved as raw bytes; standard layout is what makes
// offsetof in size() well defined.
static_assert(std::is_trivially_copyable_v<RequestTextFields> && std::is_standard_layout_v<RequestTextFields>);

// Counts the bytes up to the end of the used texts, so a copy can leave out the unused room: 20
// used units add 40 bytes to the offset. A member declared after texts_ would fall outside this
// count, so texts_ has to stay last.
size_t RequestTextFields::size() const { return offsetof(RequestTextFields, texts_) + texts_used_ * sizeof(char16_t); }

std::string Convert::FromUnicodeString(std::u16string_view text) {
  // Cuts at the first null character, so a view over a fixed-size, zero-padded array yields only
  // its text.
  const size_t end = text.find(u'\0');
  if (end != std::u16string_view::npos) text = text.substr(0, end);
  if (text.empty()) return {};
  return platform::Utf16ToUtf8(text);
}

std::string Convert::FromUnicodeString(const char16_t* str) {
  // Tested before the view is built, because constructing a view from a null pointer is undefined.
  // The result is empty for null and for an empty text alike; only null fails the check.
  if (OXEL_CHECK_FAILED(!str)) return {};
  return FromUnicodeString(std::u16string_view(str));
}

std::u16string Convert::ToUnicodeString(const char* str) {
  if (OXEL_CHECK_FAILED(!str)) return {};
  if (!str[0]) return {};
  return platform::Utf8ToUtf16(str);
}

std::string Convert::ToString(const IMTRequest& request) {
  char text[kRequestTextSize];
  // The inner call fills the array before the string is constructed, and its return value limits
  // the copy to the characters written.
  return std::string(text, ToString(request, text, sizeof(text)));
}

size_t Convert::ToString(const IMTRequest& request, char* buffer, size_t size) {
  return WriteRequestText(request, buffer, size);
}

size_t Convert::ToString(const RequestTextFields& fields, char* buffer, size_t size) {
  return WriteRequestText(fields, buffer, size);
}

const char* Convert::OrderTypeToString(uint32_t order_type) {
  // The position is the MT5 order type: 2 is "buy limit", 8 is "close by", and 9 falls back to the
  // unknown text. The results are string literals, so callers may keep the pointer.
  static constexpr const char* kNames[] = {"buy",       "sell",           "buy limit",       "sell limit", "buy stop",
                                           "sell stop", "buy stop limit", "sell stop limit", "close by"};
  return order_type < std::size(kNames) ? kNames[order_type] : "<unknown order type>";
}

const char* Convert::DealActionToString(uint32_t deal_action) {
  // Indexed by the MT5 deal action, from 0 "buy" to 19 "stopout compensation"; inserting a name in
  // the middle would shift the ones after it.
  static constexpr const char* kNames[] = {
      "buy",          "sell",           "balance transaction",    "credit transaction",      "charge transaction",
      "correction",   "bonus transaction", "commission",          "daily commission",        "monthly commission",
      "daily agent commission", "monthly agent commission", "interest", "buy cancelled",    "sell cancelled",
      "dividend",     "franked dividend", "tax",                  "agent commission",        "stopout compensation"};
  return deal_action < std::size(kNames) ? kNames[deal_action] : "<unknown deal action>";
}

const char* Convert::FillTypeToString(uint32_t fill_type) {
  static constexpr const char* kNames[] = {"FOK", "IOC", "Return"};
  return fill_type < std::size(kNames) ? kNames[fill_type] : "<unknown order fill type>";
}

const char* Convert::ExpirationTypeToString(uint32_t expiration_type) {
  static constexpr const char* kNames[] = {"GTC", "day order", "good until time", "good until date"};
  return expiration_type < std::size(kNames) ? kNames[expiration_type] : "<unknown expiration type>";
}

// Parses "app:index", so "12:3" gives application 12 and index 3 if both are in range. Empty text
// returns nothing without a log line, while malformed text is reported first.
std::optional<ApiDataLocation> Convert::ToApiDataLocation(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string_view> tokens;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    // Runs once more after the last colon, so "12:" yields an empty second token and "1:2:3"
    // yields three; the check after the loop rejects both.
    tokens.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (OXEL_CHECK_FAILED(tokens.size() != 2 || tokens[0].empty() || tokens[1].empty())) return std::nullopt;
  // A string_view need not be null-terminated, so the %s in the error lines needs this copy.
  const std::string whole(text);
  int32_t app_id = 0;
  if (!ParseCanonical(tokens[0], kApiDataMinAppId, kApiDataMaxAppId, app_id)) {
    OXEL_LOG_ERROR("SimpleAtoi() failed [%s]", whole.c_str());
    return std::nullopt;
  }
  int32_t index = 0;
  if (!ParseCanonical(tokens[1], kApiDataMinId, kApiDataMaxId, index)) {
    OXEL_LOG_ERROR("SimpleAtoi() failed [%s]", whole.c_str());
    return std::nullopt;
  }
  // The casts lose nothing as long as the kApiData limits fit 16 bits for the application and 8
  // bits for the index.
  return ApiDataLocation{static_cast<uint16_t>(app_id), static_cast<uint8_t>(index)};
}

// Converts units of 1e-8 to a double rounded to eight decimals. The whole part is split off so
// that only the fraction is scaled and rounded.
double Convert::VolumeExtToDouble(uint64_t volume_ext) {
  const double x = static_cast<double>(volume_ext) / 100000000.0;
  const double i = static_cast<double>(static_cast<uint64_t>(x));
  double f = (x - i) * 100000000.0;
  // Makes the truncating cast below round to nearest. For 230000000, x is 2.3 and the scaled
  // fraction comes out just under 30000000; truncation alone would give 29999999, but with the
  // half added it gives 30000000 and the result is 2.3. Zero takes the negative branch, and
  // -0.5000001 truncates to 0.
  f += x > 0 ? 0.5000001 : -0.5000001;
  f = static_cast<double>(static_cast<int64_t>(f));
  return f / 100000000.0 + i;
}

}  // namespace oxel::mt5
