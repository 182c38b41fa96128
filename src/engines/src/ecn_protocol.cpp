/*
 * Fills the order update, order cancel and trade acknowledgement records from plain values or from
 * the request being answered. Each record starts zeroed, so a field that is not assigned goes out
 * as zero. Nothing is sent from here; the records are handed back to the caller.
 */
#include "oxel/engines/ecn_protocol.h"

#include <cstring>

namespace oxel::ecn {

UpdateOrderMessage MakeUpdateOrderMessage(uint64_t originator_order_id, uint64_t client_id, const Symbol& symbol,
                                          int64_t limit_price, uint64_t total_quantity, uint64_t abook_quantity,
                                          uint64_t min_quantity, OrderSide side) {
  // The stream id is left at zero here; the engine's UpdateOrder writes its own into a copy before
  // sending, and CancelOrder does the same for cancels.
  UpdateOrderMessage message{};
  message.originator_order_id = originator_order_id;
  message.client_id = client_id;
  message.symbol = symbol;
  message.limit_price = limit_price;
  message.total_quantity = total_quantity;
  message.abook_quantity = abook_quantity;
  message.min_quantity = min_quantity;
  // The whole order is shown: visible quantity follows the total.
  message.visible_quantity = total_quantity;
  message.opaque_1a = 1;
  message.opaque_1b = 1;
  message.side = side;
  message.opaque_1c = 1;
  return message;
}

CancelOrderMessage MakeCancelOrderMessage(uint64_t originator_order_id, uint64_t client_id, const Symbol& symbol,
                                          OrderSide side) {
  CancelOrderMessage message{};
  message.originator_order_id = originator_order_id;
  message.client_id = client_id;
  message.symbol = symbol;
  message.side = side;
  message.opaque_1a = 1;
  message.opaque_1b = 1;
  return message;
}

bool MakeTradeRequestAck(const TradeRequestMessage& request, TradeRequestAckMessage& ack) {
  ack = TradeRequestAckMessage{};
  const uint32_t fill_count = request.order_fill_count;
  // The count comes from the request and bounds the loop over fixed arrays, so it is checked
  // first. On refusal the acknowledgement is already zeroed, with nothing of the request in it.
  if (fill_count > kMaxOrderFillCount) return false;
  ack.symbol = request.symbol;
  ack.request_id = request.request_id;
  ack.order_fill_count = fill_count;
  ack.echoed_28 = request.echoed_28;
  // Entries past the fill count stay zero.
  for (uint32_t i = 0; i < fill_count; ++i) {
    const TradeRequestFill& fill = request.order_fills[i];
    TradeRequestAckFill& entry = ack.order_fills[i];
    std::memcpy(entry.leading, fill.leading, sizeof(entry.leading));
    entry.word_32 = fill.word_32;
    entry.word_32_again = fill.word_32;
    std::memcpy(entry.bytes_40, fill.bytes_40, sizeof(entry.bytes_40));
    entry.word_56 = fill.word_56;
    entry.opaque_1 = 1;
    std::memcpy(entry.trailing, fill.trailing, sizeof(entry.trailing));
  }
  ack.echoed_5664 = request.echoed_5664;
  ack.echoed_5668 = request.echoed_5668;
  return true;
}

}  // namespace oxel::ecn
