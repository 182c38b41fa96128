/*
 * Builds the market data that engine tests feed into price streams and order books. Add, Update
 * and Delete all go through Record, which fills one update from a few arguments and fixed
 * defaults, while ReadyStream makes a stream that can take such updates. Records and streams share
 * kStreamId by default; a test that uses another stream id has to pass it to both.
 */
#pragma once

// Market-data records and price streams for the engine tests.

#include <memory>
#include <string>

#include "oxel/ecn_model/ecn_messages.h"
#include "oxel/engines/price_stream.h"

namespace oxel::engines_testing {

inline constexpr uint64_t kStreamId = 1;
// Times of the tests' clocks: 100-ns ticks from a fixed start.
inline constexpr int64_t kSecond = 10'000'000;
// 1.7e9 seconds times 1e7 ticks is 1.7e16, well inside the range of int64_t.
inline constexpr int64_t kStart = 1'700'000'000 * kSecond;

inline ecn::MarketDataUpdate Record(const std::string& symbol, ecn::OrderSide side, ecn::MarketDataUpdateAction action,
                                    uint64_t order_id, int64_t price, uint64_t quantity,
                                    ecn::MarketDataUpdateType type = ecn::MarketDataUpdateType::kRealTime,
                                    uint32_t batch_continuation = 0, uint64_t stream_id = kStreamId) {
  // Value-initialised, so fields not set below are zero rather than leftover memory.
  ecn::MarketDataUpdate update{};
  update.symbol = ecn::Symbol(symbol.c_str());
  update.side = side;
  update.action = action;
  update.order_id = order_id;
  update.price = price;
  update.quantity = quantity;
  // All of the quantity is visible; a test of hidden quantity must change this field afterwards.
  update.visible_quantity = quantity;
  update.abook_quantity = quantity;  // resting orders are makers, whose A-book quantity is never 0
  update.update_type = type;
  update.batch_continuation = batch_continuation;
  update.stream_id = stream_id;
  update.order_count = 1;
  return update;
}

inline ecn::MarketDataUpdate Add(const std::string& symbol, ecn::OrderSide side, uint64_t order_id, int64_t price,
                                 uint64_t quantity, ecn::MarketDataUpdateType type = ecn::MarketDataUpdateType::kRealTime,
                                 uint32_t batch_continuation = 0) {
  return Record(symbol, side, ecn::MarketDataUpdateAction::kAdd, order_id, price, quantity, type, batch_continuation);
}

// Has no type, batch or stream argument: the result is a real-time record outside a batch on
// kStreamId. Call Record directly for other values.
inline ecn::MarketDataUpdate Update(const std::string& symbol, ecn::OrderSide side, uint64_t order_id, int64_t price,
                                    uint64_t quantity) {
  return Record(symbol, side, ecn::MarketDataUpdateAction::kUpdate, order_id, price, quantity);
}

inline ecn::MarketDataUpdate Delete(const std::string& symbol, ecn::OrderSide side, uint64_t order_id) {
  // Price and quantity are zero, so the order to delete is identified by symbol, side and order
  // id.
  return Record(symbol, side, ecn::MarketDataUpdateAction::kDelete, order_id, 0, 0);
}

// A stream in the ready session state with books at `ecn_decimal_places`.
inline std::shared_ptr<metatrader::PriceStream> ReadyStream(const std::string& symbol, uint64_t ecn_decimal_places,
                                                            uint64_t mt_decimal_places, uint64_t stream_id = kStreamId) {
  auto stream = metatrader::PriceStream::CreateInternal(ecn::Symbol(symbol.c_str()), stream_id, mt_decimal_places);
  stream->SetState(metatrader::kPriceStreamStateReady);
  stream->Init(ecn_decimal_places);
  return stream;
}

}  // namespace oxel::engines_testing
