#pragma once

// The command slot of every publish-port queue. Every event kind of the port is built in a slot of
// this one size, so any kind fits any queue; the size covers the largest payloads (a whole trade
// request of an engine, a whole MT5 request record, four market-data updates) with room for an
// event's own bookkeeping. An event kind is published only through PublishPortEventFits, so a kind
// that outgrows the slot fails to compile rather than overrun it.

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "oxel/ecn_model/ecn_messages.h"
#include "oxel/engines/ecn_protocol.h"
#include "oxel/mt5_model/mt5_request.h"
#include "oxel/publish_port/mt5_publish_port_context.h"
#include "oxel/publish_port/ring_buffer_event.h"

namespace oxel::mt5 {

// Room beside the largest payload for the event's vtable pointer, its engine or API reference and a
// few fields of its own.
inline constexpr size_t kPublishPortEventOverhead = 128;
inline constexpr size_t kMaxMarketDataUpdateCount = 4;

inline constexpr size_t kPublishPortEventSize =
    (std::max({sizeof(ecn::TradeRequestMessage), sizeof(Mt5Request),
               kMaxMarketDataUpdateCount * sizeof(ecn::MarketDataUpdate), sizeof(ecn::ExecutionReportMessage)}) +
     kPublishPortEventOverhead + 63) /
    64 * 64;

// The slot type: the size and alignment of the largest event kind.
union Mt5PublishPortEvent {
  alignas(std::max_align_t) std::byte storage[kPublishPortEventSize];
};

using Mt5PublishPortEventBase = ecn::IRingBufferEvent<Mt5PublishPortContext>;

// An event kind the port may build in a slot: it runs against the worker's context and fits.
template <typename TEvent>
inline constexpr bool PublishPortEventFits = std::is_base_of_v<Mt5PublishPortEventBase, TEvent> &&
                                             sizeof(TEvent) <= sizeof(Mt5PublishPortEvent) &&
                                             alignof(TEvent) <= alignof(Mt5PublishPortEvent);

}  // namespace oxel::mt5
