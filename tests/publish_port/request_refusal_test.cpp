// MT5 waits for an answer to every trade request it hands the gateway. A request whose worker queue
// gives no slot never reaches order execution, so the port itself must refuse it to MT5.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mt5_publish_port_impl.h"
#include "oxel/core/command_processor.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/support/capturing_logger.h"
#include "publish_port_fakes.h"
#include "publish_port_test_support.h"

namespace oxel::publish_port_testing {
namespace {

using mt5::IMt5PublishPort;
using Operation = void (IMt5PublishPort::*)(mt5::Mt5Request, mt5::IMt5GatewayApi*);

// A worker whose queue has no free slot: every reservation comes back empty.
class FullQueueProcessor final : public threading::ICommandProcessor {
 public:
  // Takes the two arguments that the port's processor factory passes on, so a full-queue processor
  // can stand wherever a real one is built. The wrapped processor gets both the queue and the
  // callback.
  FullQueueProcessor(std::shared_ptr<memory::ICommandQueue> queue, threading::CommandCallback callback)
      : inner_(std::make_shared<threading::CommandProcessor>(std::move(queue), std::move(callback))) {}
  using ICommandProcessor::Publish;
  void Publish(const memory::CommandIterator& begin, const memory::CommandIterator& end) override {
    inner_->Publish(begin, end);
  }
  // The one call that is not forwarded. The default range has begin equal to end, which is how a
  // caller sees that it got no slot, whatever count it asked for. Start, Stop and the rest reach
  // the real processor, so the port otherwise runs as usual.
  memory::CommandRange Reserve(uint64_t) override { return {}; }
  bool Start() override { return inner_->Start(); }
  void Stop() override { inner_->Stop(); }
  uint64_t GetThreadId() const override { return inner_->GetThreadId(); }
  memory::CommandQueueStatistics GetStatistics(bool reset) override { return inner_->GetStatistics(reset); }
  void ReleaseFreeBlocks() override { inner_->ReleaseFreeBlocks(); }

 private:
  std::shared_ptr<threading::CommandProcessor> inner_;
};

class RequestRefusalTest : public StandInTest {};

TEST_F(RequestRefusalTest, ARequestThatFindsItsWorkersQueueFullIsRefusedToMt5) {
  using P = IMt5PublishPort;
  // Pointers to members let one loop drive all 21 request kinds through the same steps. A new
  // request operation is covered only once it is added here.
  const Operation operations[] = {
      &P::PlacePendingOrder,      &P::DeletePendingOrder,       &P::OrderExpiration,
      &P::ActivatePendingOrder,   &P::ActivateStopLimit,        &P::ActivateTakeProfit,
      &P::ActivateStopLoss,       &P::StopoutOrder,             &P::StopoutPosition,
      &P::MarketOrder,            &P::ModifySLTP,               &P::ModifyPendingOrder,
      &P::CloseBy,                &P::DealerCloseBy,            &P::DealerPlacePendingOrder,
      &P::DealerDeletePendingOrder, &P::DealerActivateStopLimit, &P::DealerActivatePendingOrder,
      &P::DealerPositionExecute,  &P::DealerModifySLTP,         &P::DealerModifyPendingOrder,
  };
  // Declared before the port, so the capture is already in place for the port's first log line and
  // outlives the port.
  oxel::testing::ScopedLogCapture log;
  Journal journal;
  Workers workers{journal};
  RecordingQuotesMonitor monitor{journal};
  const auto factory = [](std::shared_ptr<memory::ICommandQueue> queue, threading::CommandCallback callback) {
    return std::make_shared<FullQueueProcessor>(std::move(queue), std::move(callback));
  };
  mt5::Mt5PublishPortImpl port({workers.Context(0)}, {ecn::Symbol("EURUSD")},
                               std::make_shared<RecordingGatewayApi>(journal), monitor, factory);
  ASSERT_TRUE(port.IsValid());
  mt5::Mt5GatewayApi mt5(api_);

  uint32_t request_id = 100;
  for (const Operation operation : operations) {
    mt5::Mt5Request request;
    // Ids run from 100 to 120, one per operation, so each answer can be traced to its call.
    request.request_id = request_id++;
    request.login = 1001;
    request.order = 5001;
    // Both names match the one symbol the port is built with.
    request.symbol = request.mt5_symbol = u"EURUSD";
    request.volume_ext = 100000000;
    (port.*operation)(std::move(request), &mt5);
  }

  // Each request has exactly its one answer: refused (10011), under its own id.
  const auto confirms = Control().Confirms();
  // Read straight after the loop with no wait, so each refusal must be made before its operation
  // returns. The count is asserted first because the loop below would pass on an empty list.
  ASSERT_EQ(confirms.size(), std::size(operations));
  for (size_t i = 0; i < confirms.size(); ++i) {
    // Answers are expected in call order: the third operation, OrderExpiration, has index 2 and id
    // 102.
    EXPECT_EQ(confirms[i].id, 100 + i);
    EXPECT_EQ(confirms[i].retcode, 10011u);
  }
  // One failed check and one rejection per request, 21 of each, tie the refusals to the empty
  // reservation and not to some other cause.
  EXPECT_EQ(log->Count("checks failed ['begin == end']"), std::size(operations));
  EXPECT_EQ(log->Count("is rejected - internal error"), std::size(operations));
}

}  // namespace
}  // namespace oxel::publish_port_testing
