/*
 * Holds requests for a set delay and then passes them to the dispatcher on a thread of its own.
 * Queue inserts into a list sorted by due time; Run wakes periodically, dispatches from the front
 * what is due and returns the nodes to free_items_ for reuse. The mutex stays locked during
 * dispatch, so the dispatcher must not call Queue or GetPassCount. Destruction sends out whatever
 * is still waiting.
 */
#include "oxel/execution/delayed_transaction_collection.h"

#include <chrono>
#include <utility>

#include "oxel/core/logger.h"
#include "oxel/core/thread.h"
#include "oxel/core/time.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_gateway_api.h"

namespace oxel::mt5 {
namespace {

constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;
// Queue doesn't wake the thread, so a request may go out about one period after its due time.
constexpr auto kWakeUpPeriod = std::chrono::milliseconds(10);

}  // namespace

DelayedTransactionCollection::DelayedTransactionCollection(Dispatcher dispatcher,
                                                           std::shared_ptr<IMt5GatewayApi> mt5_gateway_api, Clock clock)
    : dispatcher_(std::move(dispatcher)),
      mt5_gateway_api_(std::move(mt5_gateway_api)),
      clock_(clock ? std::move(clock) : Clock(core::MonotonicNanoseconds)) {
  if (OXEL_CHECK_FAILED(!dispatcher_)) return;
  if (OXEL_CHECK_FAILED(!mt5_gateway_api_ || !mt5_gateway_api_->IsValid())) return;
  mt5_confirm_ = CreateMt5Confirm(mt5_gateway_api_->Api());
  // Started after the dispatcher, clock and confirm object are set, since Run uses them.
  thread_ = std::thread([this] { Run(); });
  is_valid_ = true;
}

DelayedTransactionCollection::~DelayedTransactionCollection() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the thread can't miss the notification between testing the flag and
    // going to sleep.
    cancelled_ = true;
  }
  condition_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool DelayedTransactionCollection::Queue(const Mt5Request& request, uint32_t delay, int32_t target) {
  if (!is_valid_) return false;
  std::lock_guard lock(mutex_);
  if (free_items_.empty()) free_items_.emplace_back();
  // The delay is in milliseconds: 250 adds 250,000,000 ns.
  const int64_t due_time = clock_() + static_cast<int64_t>(delay) * kNanosecondsPerMillisecond;
  auto item = free_items_.begin();
  item->request = request;
  item->target = target;
  item->due_time = due_time;
  // After every item due no later than this one.
  auto position = queue_.end();
  while (position != queue_.begin() && std::prev(position)->due_time > due_time) --position;
  // Moves the node without copying the request. With 10 and 20 waiting, 15 goes between them and
  // another 20 goes last, so equal times keep their arrival order.
  queue_.splice(position, free_items_, item);
  return true;
}

uint64_t DelayedTransactionCollection::GetPassCount() const {
  std::lock_guard lock(mutex_);
  return pass_count_;
}

void DelayedTransactionCollection::Run() {
  const threading::ThreadCryptoStateRelease crypto_state_release;
  std::unique_lock lock(mutex_);
  while (true) {
    condition_.wait_for(lock, kWakeUpPeriod, [this] { return cancelled_; });
    if (cancelled_) break;
    // Read once per pass; what falls due during the pass waits for the next one.
    const int64_t now = clock_();
    while (!queue_.empty() && queue_.front().due_time <= now) {
      Dispatch(queue_.front());
      free_items_.splice(free_items_.end(), queue_, queue_.begin());
    }
    ++pass_count_;
    // Queue callers get in between two passes.
    lock.unlock();
    lock.lock();
  }
  // On shutdown the rest is dispatched at once, whatever its due time, so no request is silently
  // dropped.
  for (const QueueItem& item : queue_) Dispatch(item);
  queue_.clear();
  free_items_.clear();
}

// A false return from the dispatcher means that it did not take the target. The confirm object is
// reused, hence Clear() before the new id and result are set.
void DelayedTransactionCollection::Dispatch(const QueueItem& item) {
  if (dispatcher_(item.target, item.request)) return;
  log::Log(log::Severity::kError, "Unknown delayed transaction target : %d", item.target);
  // Every request is answered: one that reaches no operation is refused.
  if (!mt5_confirm_ || !mt5_confirm_->Clear() || !mt5_confirm_->SetID(item.request.request_id) ||
      !mt5_confirm_->SetErrorCode(Mt5RequestResult::kRejected) || !mt5_confirm_->Send()) {
    OXEL_LOG_ERROR("cannot send mt5 confirm");
  }
}

}  // namespace oxel::mt5
