#pragma once

// MT5 dealer requests that the configuration says to execute after a delay. Each waits in a queue
// ordered by its due time (requests due at the same time keep the order they were queued in) and is
// handed on by the collection's worker, which wakes every 10 ms, to the publish port operation its
// target names. A request is never handed on early and at most one wake-up late; at destruction every
// request still waiting is handed on at once, so none is lost.
//
// Thread safety: Queue may be called from any number of threads at once. Dispatching happens on the
// worker under the queue's mutex, so a Queue call may wait for one pass of dispatching.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "oxel/mt5_model/mt5_request.h"

namespace oxel::mt5 {

class IMt5Confirm;
class IMt5GatewayApi;

// The publish port operations a delayed request can reach.
enum class DelayedTransactionTarget : int32_t {
  kMarketOrder = 0,
  kActivatePendingOrder = 1,
  kModifyPendingOrder = 2,
  kDeletePendingOrder = 3,
  kActivateStopLimit = 4,
  kActivateStopLoss = 5,
  kActivateTakeProfit = 6,
  kStopoutOrder = 7,
  kStopoutPosition = 8,
};

class IDelayedTransactionCollection {
 public:
  virtual ~IDelayedTransactionCollection() = default;
  // The worker runs.
  virtual bool IsValid() const = 0;
  // Queues a copy of `request` for `target`, due `delay` milliseconds from now. False without queueing
  // while the collection is not valid: the caller then sends the request at once.
  virtual bool Queue(const Mt5Request& request, uint32_t delay, int32_t target) = 0;
};

class DelayedTransactionCollection final : public IDelayedTransactionCollection {
 public:
  // Hands one due request to the publish port operation of `target`; false when the target names no
  // operation (the request is then dropped with a line).
  using Dispatcher = std::function<bool(int32_t target, const Mt5Request& request)>;
  // Nanoseconds of a monotonic clock.
  using Clock = std::function<int64_t()>;

  // Starts the worker; without a dispatcher or a valid API the collection stays not valid. A request
  // whose target names no operation is answered through `mt5_gateway_api` as rejected. `clock` null:
  // the system's monotonic clock.
  DelayedTransactionCollection(Dispatcher dispatcher, std::shared_ptr<IMt5GatewayApi> mt5_gateway_api,
                               Clock clock = nullptr);
  // Hands on every request still queued, then stops the worker.
  ~DelayedTransactionCollection() override;
  DelayedTransactionCollection(const DelayedTransactionCollection&) = delete;
  DelayedTransactionCollection& operator=(const DelayedTransactionCollection&) = delete;

  bool IsValid() const override { return is_valid_; }
  bool Queue(const Mt5Request& request, uint32_t delay, int32_t target) override;

  // Passes of the worker so far (a test waits for one to know the worker looked at the queue).
  uint64_t GetPassCount() const;

 private:
  struct QueueItem {
    Mt5Request request;
    int32_t target = 0;
    int64_t due_time = 0;
  };

  void Run();
  void Dispatch(const QueueItem& item);

  const Dispatcher dispatcher_;
  const std::shared_ptr<IMt5GatewayApi> mt5_gateway_api_;
  std::shared_ptr<IMt5Confirm> mt5_confirm_;  // used by the worker only
  const Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  // Ordered by due time; equal times keep their queueing order. Dispatched items wait in free_items_
  // for reuse, so a steady flow of delayed requests allocates nothing.
  std::list<QueueItem> queue_;
  std::list<QueueItem> free_items_;
  bool cancelled_ = false;
  uint64_t pass_count_ = 0;
  std::thread thread_;
  bool is_valid_ = false;
};

}  // namespace oxel::mt5
