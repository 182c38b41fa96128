#pragma once

// A gateway of the tests' own for the stand-in: it starts dealing when started, quotes each of its
// symbols kQuotesPerSymbol times, as a feed's first seconds would, with the spread narrowing to its
// last quote (bid 1.1, ask 1.2), and answers each dealer request by the return code given for the request's
// action; a request answered "placed" (10008) is then filled whole at 1.2. Actions without a return
// code are never answered. It records every callback as RecordingSink does.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "oxel/mt5api/gateway_api.h"
#include "recording_sink.h"

namespace oxel::mt5server::testing {

class AnsweringGateway : public RecordingSink {
 public:
  static constexpr uint32_t kQuotesPerSymbol = 12;

  AnsweringGateway(mt5api::IMTGatewayAPI* api, std::vector<std::u16string> quoted, std::map<uint32_t, uint32_t> retcodes)
      : api_(api), quoted_(std::move(quoted)), retcodes_(std::move(retcodes)) {}

  void OnGatewayStart() override {
    RecordingSink::OnGatewayStart();
    api_->DealerStart(89);
    // Each diff adds a better level on both sides, so each one moves the top of the book.
    for (uint32_t round = 0; round < kQuotesPerSymbol; ++round) {
      const double away = 0.01 * (kQuotesPerSymbol - 1 - round);
      for (const std::u16string& symbol : quoted_) {
        mt5api::MTBookDiff diff{};
        std::copy(symbol.begin(), symbol.end(), diff.symbol);
        diff.items[0] = {mt5api::MTBookItem::kBookBuy, 1.1 - away, 1, 100, {}};
        diff.items[1] = {mt5api::MTBookItem::kBookSell, 1.2 + away, 1, 100, {}};
        diff.items_total = 2;
        api_->SendBookDiffs(&diff, 1);
      }
    }
  }

  void OnGatewayShutdown(uint32_t reason) override {
    RecordingSink::OnGatewayShutdown(reason);
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    shutdown_cv_.notify_all();
  }

  void OnDealerLock(mt5api::MTAPIRES retcode, const mt5api::IMTRequest* request, const mt5api::IMTUser* user,
                    const mt5api::IMTConGroup* group, const mt5api::IMTOrder* order,
                    const mt5api::IMTPosition* position) override {
    RecordingSink::OnDealerLock(retcode, request, user, group, order, position);
    const auto answer = retcodes_.find(request->Action());
    if (answer == retcodes_.end()) return;  // never answered
    Confirm(request->ID(), answer->second, request->PriceOrder());
    if (answer->second != mt5api::kTradeRetPlaced) return;
    mt5api::IMTExecution* execution = api_->DealerExecutionCreate();
    execution->Action(mt5api::kExecutionFill);
    execution->Login(request->Login());
    execution->Symbol(request->Symbol());
    execution->DealPrice(1.2);
    execution->DealVolumeExt(request->VolumeExt());
    api_->DealerExecuteAsync(execution);
    execution->Release();
  }

  // False when the run has not reached its shutdown in a minute: it hangs.
  bool WaitForShutdown() {
    std::unique_lock lock(mutex_);
    return shutdown_cv_.wait_for(lock, std::chrono::minutes(1), [this] { return shut_down_; });
  }

 private:
  void Confirm(uint32_t id, uint32_t retcode, double price) {
    mt5api::IMTConfirm* confirm = api_->DealerConfirmCreate();
    confirm->ID(id);
    confirm->Retcode(retcode);
    confirm->Price(price);
    api_->DealerAnswerAsync(confirm);
    confirm->Release();
  }

  mt5api::IMTGatewayAPI* api_;
  std::vector<std::u16string> quoted_;
  std::map<uint32_t, uint32_t> retcodes_;
  std::mutex mutex_;
  std::condition_variable shutdown_cv_;
  bool shut_down_ = false;
};

}  // namespace oxel::mt5server::testing
