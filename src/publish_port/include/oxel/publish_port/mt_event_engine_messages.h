#pragma once

// An engine's execution report and trade request, carried to the worker that owns their symbol. The
// report goes to the worker's order execution; the trade request is acknowledged at once by echoing
// it to the engine.

#include <cstddef>
#include <memory>

#include "oxel/core/logger.h"
#include "oxel/engines/ecn_protocol.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/platform/countof.h"
#include "oxel/publish_port/order_execution.h"
#include "oxel/publish_port/ring_buffer_event.h"
#include "oxel/transport/path_stages.h"

namespace oxel::mt5 {

template <typename TContext>
class MtEventExecutionReport final : public ecn::IRingBufferEvent<TContext> {
 public:
  MtEventExecutionReport(const ecn::ExecutionReportMessage& execution_report,
                         std::shared_ptr<metatrader::IMatchingEngine> matching_engine)
      : execution_report_(execution_report), matching_engine_(std::move(matching_engine)) {}

  void Process(TContext& context, bool /*last*/) override {
    metatrader::MarkPathStage(metatrader::PathStage::kReportRun);
    context.pending_execution_manager.OnExecutionReport(execution_report_, context.symbols, *matching_engine_,
                                                        context.mt5_group_collection, context.mt5_symbol_collection);
    metatrader::MarkPathStage(metatrader::PathStage::kReportDone);
  }

 private:
  ecn::ExecutionReportMessage execution_report_;
  std::shared_ptr<metatrader::IMatchingEngine> matching_engine_;
};

// The fills an acknowledgement holds. Counted outside the event's class template: inside it, a
// compiler may take the member's name for a member of the event's dependent base.
inline constexpr size_t kTradeRequestAckFills = _countof(ecn::TradeRequestAckMessage::order_fills);

template <typename TContext>
class MtEventTradeRequest final : public ecn::IRingBufferEvent<TContext> {
 public:
  MtEventTradeRequest(const ecn::TradeRequestMessage& trade_request,
                      std::shared_ptr<metatrader::IMatchingEngine> matching_engine)
      : trade_request_(trade_request), matching_engine_(std::move(matching_engine)) {}

  void Process(TContext& /*context*/, bool /*last*/) override {
    if (trade_request_.order_fill_count > kTradeRequestAckFills) {
      log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                  "trade_request_.order_fill_count > _countof(ecn::TradeRequestAckMessage::order_fills)");
      return;
    }
    // Built whole on the worker's stack: every byte the request does not fill is zero.
    ecn::TradeRequestAckMessage ack;
    if (!ecn::MakeTradeRequestAck(trade_request_, ack)) return;
    if (!matching_engine_->SendTradeRequestAck(ack)) OXEL_LOG_ERROR("Send() failed");
  }

 private:
  ecn::TradeRequestMessage trade_request_;
  std::shared_ptr<metatrader::IMatchingEngine> matching_engine_;
};

}  // namespace oxel::mt5
