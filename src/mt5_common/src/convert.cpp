#include "oxel/mt5_common/convert.h"

#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include "oxel/core/logger.h"
#include "oxel/platform/utf.h"

namespace oxel::mt5 {
namespace {

using namespace mt5api;

// printf-style append; each piece here is a short number, so a small buffer holds it.
void AppendF(std::string& out, const char* format, ...) OXEL_PRINTF_FORMAT(2, 3);
void AppendF(std::string& out, const char* format, ...) {
  char buffer[64];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (written > 0) out.append(buffer, static_cast<size_t>(written) < sizeof(buffer) ? written : sizeof(buffer) - 1);
}

// The pieces joined in one allocation: every trade request logs its text on the dealer thread before
// it is handed on, so the text is on the order's path.
template <typename... Pieces>
std::string Concat(const Pieces&... pieces) {
  const std::string_view views[] = {std::string_view(pieces)...};
  size_t size = 0;
  for (const std::string_view view : views) size += view.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view view : views) out.append(view);
  return out;
}

std::string Number(uint64_t value) { return std::to_string(value); }

// printf's "%.Nf" of `value`, without printf's parsing of a format.
std::string Fixed(double value, int precision) {
  char buffer[64];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, precision);
  if (result.ec != std::errc()) {
    std::string out;
    AppendF(out, "%.*f", precision, value);  // beyond the buffer: printf cuts it as it always did
    return out;
  }
  return std::string(buffer, result.ptr);
}

// A text of the request that may be absent: absent and empty both give "".
std::string OptionalText(const char16_t* text) { return text ? Convert::FromUnicodeString(text) : std::string(); }

// The pieces of a request text, read once from the request.
class RequestText {
 public:
  explicit RequestText(const IMTRequest& request) : r_(request) {}

  std::string Login() const { return "'" + Number(r_.Login()) + "'"; }
  std::string Symbol() const { return Convert::FromUnicodeString(r_.Symbol()); }
  std::string Type() const { return Convert::OrderTypeToString(r_.Type()); }
  std::string Volume() const { return Fixed(Convert::VolumeExtToDouble(r_.VolumeExt()), 8); }
  std::string Fill() const { return Convert::FillTypeToString(r_.TypeFill()); }
  std::string Expiration() const { return Convert::ExpirationTypeToString(r_.TypeTime()); }
  std::string Dealer() const { return r_.Dealer() ? " by dealer '" + Number(r_.Dealer()) + "'" : std::string(); }
  std::string Prices() const {
    return Concat(Fixed(r_.PriceOrder(), 5), " sl: ", Fixed(r_.PriceSL(), 5), " tp: ", Fixed(r_.PriceTP(), 5));
  }
  std::string Price5(double price) const { return Fixed(price, 5); }
  std::string Price2(double price) const { return Fixed(price, 2); }
  std::string Limit(const char* label) const {
    const uint32_t type = r_.Type();
    if (type != kOrderBuyStopLimit && type != kOrderSellStopLimit) return {};
    return Price5(r_.PriceTrigger()) + label;
  }
  std::string Time() const {
    const int64_t expiration = r_.TimeExpiration();
    if (expiration <= 0) return {};
    const std::time_t seconds = static_cast<std::time_t>(expiration);
    std::tm tm{};
    if (!gmtime_r(&seconds, &tm)) return {};
    char buffer[64];
    const size_t written = std::strftime(buffer, sizeof(buffer), " %Y-%m-%d %H:%M:%S", &tm);
    return std::string(buffer, written);
  }
  std::string Group() const {
    const std::string group = OptionalText(r_.Group());
    return group.empty() ? std::string() : ", group = '" + group + "'";
  }
  std::string Pos() const { return r_.Position() ? ", position #" + Number(r_.Position()) : std::string(); }
  std::string Acc() const { return Tail(", external account = '", r_.ExternalAccount(), "'"); }
  std::string Eoid() const { return Tail(", external order id = '", r_.OrderExternalID(), "'"); }
  std::string Epid() const { return Tail(", external position id = '", r_.PositionExternalID(), "'"); }
  std::string Ip() const { return Tail(", ip ", r_.IP(), ""); }
  std::string Id() const { return Number(r_.ID()); }
  std::string Order() const { return Number(r_.Order()); }

 private:
  static std::string Tail(const char* head, const char16_t* text, const char* end) {
    const std::string value = OptionalText(text);
    return value.empty() ? std::string() : head + value + end;
  }

  const IMTRequest& r_;
};

std::string MarketText(const RequestText& t, const char* what) {
  return Concat(t.Login(), what, t.Dealer(), ", request id ", t.Id(), ", #", t.Order(), " ", t.Type(), " ",
                t.Volume(), " in ", t.Symbol(), " at ", t.Prices(), ", ", t.Fill(), ", ", t.Expiration(), t.Time(),
                t.Group(), t.Pos(), t.Acc(), t.Eoid(), t.Epid(), t.Ip());
}

std::string PendingText(const RequestText& t, const char* what, const char* limit_label) {
  return Concat(t.Login(), what, t.Dealer(), ", request id ", t.Id(), ", #", t.Order(), " ", t.Type(), " ",
                t.Volume(), " in ", t.Symbol(), " at ", t.Limit(limit_label), t.Prices(), ", ", t.Expiration(),
                t.Time(), t.Group(), t.Acc(), t.Eoid(), t.Epid(), t.Ip());
}

std::string TriggerText(const RequestText& t, const IMTRequest& r, const char* what) {
  return Concat(t.Login(), what, Number(r.Position()), " ", t.Type(), " ", t.Volume(), " in ", t.Symbol(),
                ", request id ", t.Id(), t.Group(), t.Acc(), t.Eoid(), t.Epid(), t.Ip());
}

// Canonical decimal text of a number in [min, max]: digits only, no sign, no leading zero.
bool ParseCanonical(std::string_view text, int32_t min, int32_t max, int32_t& value) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  int64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  if (result > INT32_MAX || result < min || result > max) return false;
  value = static_cast<int32_t>(result);
  return true;
}

}  // namespace

std::string Convert::FromUnicodeString(std::u16string_view text) {
  const size_t end = text.find(u'\0');
  if (end != std::u16string_view::npos) text = text.substr(0, end);
  if (text.empty()) return {};
  return platform::Utf16ToUtf8(text);
}

std::string Convert::FromUnicodeString(const char16_t* str) {
  if (OXEL_CHECK_FAILED(!str)) return {};
  return FromUnicodeString(std::u16string_view(str));
}

std::u16string Convert::ToUnicodeString(const char* str) {
  if (OXEL_CHECK_FAILED(!str)) return {};
  if (!str[0]) return {};
  return platform::Utf8ToUtf16(str);
}

std::string Convert::ToString(const IMTRequest& request) {
  const RequestText t(request);
  const uint32_t action = request.Action();
  switch (action) {
    case kActionMarket:
    case kActionDealerPosExecute:
      return MarketText(t, ": market execution");
    case kActionExchange:
      return MarketText(t, ": exchange execution");
    case kActionPendingPlace:
    case kActionDealerOrderPending:
      return PendingText(t, ": place pending order", " limit price: ");
    case kActionPendingModify:
    case kActionDealerOrderModify:
      return PendingText(t, ": modify pending order", " limit price: ");
    case kActionPendingDelete:
    case kActionDealerOrderRemove:
      return PendingText(t, ": delete pending order", " limit price: ");
    case kActionActivate:
    case kActionDealerOrderActivate:
      return PendingText(t, ": trigger pending order", "limit price: ");
    case kActionSLTP:
    case kActionDealerPosModify: {
      std::string text = t.Login() + ": modify S/L and/or T/P" + t.Dealer() + ", request id " + t.Id() + ", " +
                         t.Type() + " in " + t.Symbol();
      AppendF(text, "new sl: %.5f new tp: %.5f", request.PriceSL(), request.PriceTP());
      return text + t.Group() + t.Pos() + t.Acc() + t.Eoid() + t.Epid() + t.Ip();
    }
    case kActionTransfer:
      return t.Login() + ": transfer of " + t.Price2(request.PriceOrder()) + " to '" + Number(request.Dealer()) +
             "'" + t.Ip();
    case kActionCloseBy:
    case kActionDealerCloseBy: {
      std::string text = t.Login() + ": close #" + Number(request.Position()) + " by #" +
                         Number(request.PositionBy()) + " ";
      if (request.Dealer()) text += "by dealer '" + Number(request.Dealer()) + "' ";
      return text + "in " + t.Symbol() + ", request id " + t.Id() + t.Group() + t.Acc() + t.Eoid() + t.Epid() +
             t.Ip();
    }
    case kActionActivateSL:
      return TriggerText(t, request, ": trigger stop loss on #");
    case kActionActivateTP:
      return TriggerText(t, request, ": trigger take profit on #");
    case kActionActivateStopLimit:
    case kActionDealerOrderSLTP: {
      // The login stands without its closing quote in this text.
      std::string text = "'" + Number(request.Login());
      text += request.Dealer() ? ": dealer '" + Number(request.Dealer()) + "' triggers #" : ": trigger #";
      return text + t.Order() + " " + t.Type() + " " + t.Volume() + " in " + t.Symbol() + " at " +
             t.Price5(request.PriceTrigger()) + " limit price: " + t.Prices() + ", " + t.Fill() + ", " +
             t.Expiration() + ", request id " + t.Id() + t.Time() + t.Group() + t.Acc() + t.Eoid() + t.Epid() +
             t.Ip();
    }
    case kActionStopoutOrder:
      return t.Login() + ": stopout order #" + t.Order() + " " + t.Type() + " " + t.Volume() + " in " + t.Symbol() +
             " at " + t.Limit("limit price: ") + t.Prices() + ", " + t.Fill() + ", " + t.Expiration() +
             ", request id " + t.Id() + t.Time() + t.Group() + t.Pos() + t.Acc() + t.Eoid() + t.Epid();
    case kActionStopoutPosition:
      return t.Login() + ": stopout position #" + Number(request.Position()) + " " + t.Type() + " " + t.Volume() +
             " in " + t.Symbol() + " at " + t.Limit("limit price: ") + t.Price5(request.PriceOrder()) + ", " +
             t.Fill() + ", " + t.Expiration() + ", request id " + t.Id() + t.Time() + t.Group() + t.Acc() +
             t.Eoid() + t.Epid();
    case kActionExpirationOrder:
      return t.Login() + ": expire order #" + t.Order() + " " + t.Type() + " " + t.Volume() + " in " + t.Symbol() +
             " at " + t.Limit(" limit price: ") + t.Price5(request.PriceOrder()) + ", request id " + t.Id() +
             t.Group() + t.Acc() + t.Eoid() + t.Epid() + t.Ip();
    case kActionDealerBalance: {
      std::string text = t.Login() + ": " + " order #" + t.Order() + ", " +
                         DealActionToString(request.Type()) + " " + t.Price2(request.PriceOrder());
      if (request.Symbol()) text += ", symbol = '" + FromUnicodeString(request.Symbol()) + "'";
      text += t.Group();
      if (request.Dealer()) text += ", dealer '" + Number(request.Dealer()) + "'";
      text += t.Pos();
      if (request.PositionBy()) text += ", position by #" + Number(request.PositionBy());
      return text + t.Acc() + t.Eoid() + t.Epid() + t.Ip();
    }
    default:
      OXEL_LOG_ERROR("unsupported action: %u", action);
      return {};
  }
}

const char* Convert::OrderTypeToString(uint32_t order_type) {
  static constexpr const char* kNames[] = {"buy",       "sell",           "buy limit",       "sell limit", "buy stop",
                                           "sell stop", "buy stop limit", "sell stop limit", "close by"};
  return order_type < std::size(kNames) ? kNames[order_type] : "<unknown order type>";
}

const char* Convert::DealActionToString(uint32_t deal_action) {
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

std::optional<ApiDataLocation> Convert::ToApiDataLocation(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string_view> tokens;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    tokens.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (OXEL_CHECK_FAILED(tokens.size() != 2 || tokens[0].empty() || tokens[1].empty())) return std::nullopt;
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
  return ApiDataLocation{static_cast<uint16_t>(app_id), static_cast<uint8_t>(index)};
}

double Convert::VolumeExtToDouble(uint64_t volume_ext) {
  const double x = static_cast<double>(volume_ext) / 100000000.0;
  const double i = static_cast<double>(static_cast<uint64_t>(x));
  double f = (x - i) * 100000000.0;
  f += x > 0 ? 0.5000001 : -0.5000001;
  f = static_cast<double>(static_cast<int64_t>(f));
  return f / 100000000.0 + i;
}

}  // namespace oxel::mt5
