/*
 * Gathers a trade request, with its order and position where they exist, into one Mt5Request
 * record. The request's own fields are read first. Values from its API data slots follow and may
 * replace the order price or fill in references, volumes and configured slots. The order and
 * position pointers may be null, and their fields then fall back to the request or to 0.
 */
#include "oxel/mt5_model/mt5_request_reader.h"

namespace oxel::mt5 {
namespace {

Mt5RequestText Text(const char16_t* text) { return text ? Mt5RequestText(text) : Mt5RequestText(); }

// An unsigned value at a location, stored as either integer kind; a negative integer is no count.
std::optional<uint64_t> ReadCount(const mt5api::IMTRequest& request, uint16_t app_id, uint8_t index) {
  // The slot's integer kind is not known beforehand, so the unsigned read is tried first and the
  // signed one after it.
  uint64_t value = 0;
  if (request.ApiDataGet(app_id, index, value) == mt5api::MT_RET_OK) return value;
  int64_t signed_value = 0;
  if (request.ApiDataGet(app_id, index, signed_value) == mt5api::MT_RET_OK && signed_value >= 0) {
    return static_cast<uint64_t>(signed_value);
  }
  return std::nullopt;
}

// A value of a configured location, as the 64 bits the engine order carries: a signed value keeps its
// sign (the order reads the slot as signed), an unsigned one is taken as it is.
std::optional<uint64_t> ReadValue(const mt5api::IMTRequest& request, uint16_t app_id, uint8_t index) {
  // Signed is tried first here, the reverse of ReadCount(): -5 must arrive as the 64-bit pattern
  // of -5 and not be refused.
  int64_t signed_value = 0;
  if (request.ApiDataGet(app_id, index, signed_value) == mt5api::MT_RET_OK) return static_cast<uint64_t>(signed_value);
  uint64_t value = 0;
  if (request.ApiDataGet(app_id, index, value) == mt5api::MT_RET_OK) return value;
  return std::nullopt;
}

}  // namespace

Mt5Request ReadMt5Request(const mt5api::IMTRequest& request, const mt5api::IMTOrder* order,
                          const mt5api::IMTPosition* position, const Mt5RequestApiDataSettings& settings) {
  Mt5Request record;
  record.request_id = request.ID();
  record.order_type = static_cast<Mt5OrderType>(request.Type());
  record.login = request.Login();
  record.order = request.Order();
  record.symbol = Text(request.Symbol());
  const char16_t* alias = request.SymbolAlias();
  // The alias is the MT5 name where there is one; a null or empty alias leaves the request's
  // symbol.
  record.mt5_symbol = alias && alias[0] ? Mt5RequestText(alias) : record.symbol;
  record.group = Text(request.Group());
  record.order_price = request.PriceOrder();
  record.trigger_price = request.PriceTrigger();
  record.stop_loss = request.PriceSL();
  record.take_profit = request.PriceTP();
  record.request_bid = request.PriceBid();
  record.request_ask = request.PriceAsk();
  record.volume_ext = request.VolumeExt();
  const uint32_t fill_type = request.TypeFill();
  // kReturn does not reach the record: the setting turns it into IOC or FOK. Other fill types pass
  // through unchanged.
  record.order_fill_type = fill_type == static_cast<uint32_t>(Mt5FillType::kReturn)
                               ? (settings.return_fill_policy_as_ioc ? Mt5FillType::kIOC : Mt5FillType::kFOK)
                               : static_cast<Mt5FillType>(fill_type);
  record.expiration_type = request.TypeTime();
  record.position_by_id = request.PositionBy();
  record.dealer = request.Dealer();
  record.flags = request.Flags();
  // Seconds become milliseconds, and 0 stays 0.
  record.expiration_time_ms = request.TimeExpiration() * 1000;

  // The position itself is preferred, then the position that the order names, then 0.
  record.position_id = position ? position->Position() : order ? order->PositionID() : 0;
  // Without an order the request's own volume stands in.
  record.order_volume_ext = order ? order->VolumeExt() : record.volume_ext;
  record.position_volume_ext = position ? position->VolumeExt() : 0;
  if (position) record.position_type = position->Action();

  double api_price = 0.0;
  // A price that can be read from the API data replaces PriceOrder(), and the flag records where
  // it came from.
  if (request.ApiDataGet(settings.app_id, kApiDataOrderPrice, api_price) == mt5api::MT_RET_OK) {
    record.order_price = api_price;
    record.price_from_api_data = true;
  }
  for (size_t i = 0; i < settings.locations.size(); ++i) {
    if (const auto& location = settings.locations[i]) {
      // Index i is the same in both arrays. A configured slot that cannot be read becomes 0; one
      // without a location keeps its initial value.
      record.api_data[i] = ReadValue(request, location->app_id, location->index).value_or(0);
    }
  }
  record.trade_request_id = ReadCount(request, settings.app_id, kApiDataTradeRequestId).value_or(0);
  const uint64_t first = ReadCount(request, settings.app_id, kApiDataReferenceFirst).value_or(0);
  const uint64_t second = ReadCount(request, settings.app_id, kApiDataReferenceSecond).value_or(0);
  // Half a pair is no reference: with 7 and 0 the field stays as it was.
  if (first != 0 && second != 0) record.reference_pair = {first, second};
  if (settings.abook_volume_location) {
    // No value_or(0) here, so a missing volume is not turned into a volume of 0.
    record.abook_volume_ext =
        ReadCount(request, settings.abook_volume_location->app_id, settings.abook_volume_location->index);
  }
  return record;
}

}  // namespace oxel::mt5
