#pragma once

// Up to MaxMarketDataUpdateCount order-book changes of one symbol from one engine, carried from the
// network thread to the worker that owns the symbol and fed into the symbol's market state there.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "oxel/core/logger.h"
#include "oxel/ecn_model/ecn_messages.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/symbol_data.h"
#include "oxel/publish_port/ring_buffer_event.h"
#include "oxel/transport/path_stages.h"

namespace oxel::metatrader {

template <typename TContext, size_t MaxMarketDataUpdateCount>
class MtEventMarketDataUpdate final : public ecn::IRingBufferEvent<TContext> {
 public:
  // Copies `count` records, which must all be of one symbol; 0 or more than MaxMarketDataUpdateCount
  // records make an event that does nothing (with a line).
  MtEventMarketDataUpdate(const ecn::MarketDataUpdate* market_data_updates, size_t count,
                          std::shared_ptr<IMatchingEngine> matching_engine)
      : matching_engine_(std::move(matching_engine)) {
    if (OXEL_CHECK_FAILED(!market_data_updates || !count || count > MaxMarketDataUpdateCount)) return;
    std::memcpy(market_data_updates_, market_data_updates, count * sizeof(ecn::MarketDataUpdate));
    count_ = count;
  }

  void Process(TContext& context, bool /*last*/) override {
    MarkPathStage(PathStage::kMarketDataRun);
    if (count_ == 0 || !matching_engine_) return;
    // Updates of a symbol whose symbol-added event has not run here have no stream to feed yet.
    const auto it = context.symbols.find(market_data_updates_[0].symbol);
    if (it == context.symbols.end()) return;
    it->second.OnMarketDataUpdates(market_data_updates_, count_, *matching_engine_);
  }

 private:
  ecn::MarketDataUpdate market_data_updates_[MaxMarketDataUpdateCount];
  size_t count_ = 0;
  // Held so that an engine removed while its updates wait in the queue is not destroyed under them.
  std::shared_ptr<IMatchingEngine> matching_engine_;
};

}  // namespace oxel::metatrader
