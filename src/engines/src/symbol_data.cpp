/*
 * Chooses, for one symbol, which matching engine's price stream feeds the subscriber, and retires
 * engines that lose the symbol. Connects, disconnects, removals and stream faults all end in the
 * same selection routine, which scans the active entries and may publish or clear the book at
 * once. Market data updates and the timer then publish the chosen stream at a limited rate. The
 * choice is a raw pointer into the active list, so code that drops or replaces an entry resets it
 * first. Retired entries wait in two side lists until the timer finds them finished, and their
 * reports can still be matched meanwhile.
 */
#include "oxel/engines/symbol_data.h"

#include <cstring>
#include <limits>

#include "oxel/core/logger.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/price_stream.h"

namespace oxel::metatrader {
namespace {

// The largest value stands for "none", so std::min with a real priority yields the real one. A
// lower number is the better priority.
constexpr uint32_t kNoPriority = std::numeric_limits<uint32_t>::max();
constexpr int64_t kTicksPerMillisecond = 10'000;

// The length is bounded by the field size, so a name that fills the field without a terminating
// zero is not read past its end.
std::string SymbolName(const ecn::Symbol& symbol) {
  return std::string(symbol.GetName(), ::strnlen(symbol.GetName(), ecn::Symbol::kSize));
}

// A stream the choice may take: present and not spoilt by an update it could not apply.
bool IsQuotable(const SymbolData::MatchingEngineData& data) { return data.price_stream && data.price_stream->IsValid(); }

}  // namespace

// A new entry starts as not yet usable; OnConnected later replaces this far-off time with the end
// of the warm-up.
SymbolData::MatchingEngineData::MatchingEngineData(std::shared_ptr<IMatchingEngine> engine,
                                                   std::shared_ptr<IPriceStream> stream,
                                                   std::shared_ptr<IOrderParameterCollection> parameters, int64_t now)
    : price_stream(std::move(stream)),
      order_parameters(std::move(parameters)),
      matching_engine(std::move(engine)),
      usable_from(now + kNeverTicks) {}

void SymbolData::MatchingEngineData::OnConnected(int64_t now) {
  enabled = false;
  // Until this time the engine loses to one already past its warm-up, whatever their priorities.
  usable_from = now + kEngineWarmUpTicks;
  if (OXEL_CHECK_FAILED(!price_stream)) return;
  price_stream->Reset();
}

void SymbolData::MatchingEngineData::OnDisconnected(int64_t now) {
  enabled = false;
  usable_from = now + kNeverTicks;
  if (OXEL_CHECK_FAILED(!price_stream)) return;
  price_stream->Reset();
}

SymbolData::SymbolData(int64_t now)
    : best_priority_(kNoPriority), released_(std::make_shared<bool>(false)), last_rate_feed_(now), now_(now) {}

std::shared_ptr<SymbolData::MatchingEngineData> SymbolData::AddMatchingEngine(
    const std::shared_ptr<IMatchingEngine>& engine, const std::shared_ptr<IPriceStream>& price_stream,
    const std::shared_ptr<IOrderParameterCollection>& parameters, int64_t now) {
  if (OXEL_CHECK_FAILED(!engine)) return nullptr;
  auto data = std::make_shared<MatchingEngineData>(engine, price_stream, parameters, now);
  const auto iter = FindEntry(*engine);
  if (iter != engines_.end()) {
    // The assignment below may free the old record, so a choice pointing at it has to go first.
    if (current_ == iter->get()) current_ = nullptr;
    *iter = data;
  } else {
    engines_.push_back(data);
  }
  return data;
}

SymbolData::Entries::iterator SymbolData::FindEntry(const IMatchingEngine& engine) {
  for (auto iter = engines_.begin(); iter != engines_.end(); ++iter) {
    if (*iter && (*iter)->matching_engine.get() == &engine) return iter;
  }
  return engines_.end();
}

std::shared_ptr<SymbolData::MatchingEngineData> SymbolData::Find(const IMatchingEngine& engine) const {
  for (const auto& data : engines_) {
    if (data && data->matching_engine.get() == &engine) return data;
  }
  return nullptr;
}

std::shared_ptr<SymbolData::MatchingEngineData> SymbolData::FindReporting(const IMatchingEngine& engine) const {
  if (auto data = Find(engine)) return data;
  // An engine given the symbol again after it was withdrawn can leave more than one record: the newest
  // one holds the symbol's latest settings.
  for (const Entries* left : {&removed_engines_, &withdrawn_engines_}) {
    // Records are appended on retirement, so walking backwards meets the newest first.
    for (auto iter = left->rbegin(); iter != left->rend(); ++iter) {
      if (*iter && (*iter)->matching_engine.get() == &engine) return *iter;
    }
  }
  return nullptr;
}

// Clearing both fields makes the next selection do a full scan instead of taking its early return.
// An equal priority matches too, so the current choice may be another engine's; the scan then
// picks it again if it still qualifies.
void SymbolData::ForgetBestWhenItIs(uint32_t priority) {
  if (priority != best_priority_) return;
  best_priority_ = kNoPriority;
  current_ = nullptr;
}

void SymbolData::OnMatchingEngineConnected(const IMatchingEngine& engine, int64_t now) {
  const auto iter = FindEntry(engine);
  if (iter == engines_.end()) return;
  if (OXEL_CHECK_FAILED(!*iter)) return;
  MatchingEngineData& data = **iter;
  data.OnConnected(now);
  // Lowering the best priority defeats the early return in the selection: with a current engine at
  // 5 and this one at 2, 5 no longer equals 2 and the entries are scanned again.
  best_priority_ = std::min(best_priority_, engine.GetPriority());
  if (!OXEL_CHECK_FAILED(!(*iter)->price_stream)) {
    const IPriceStream& stream = *data.price_stream;
    data.matching_engine->SendSubscriptionRequest(stream.GetSymbol(), stream.GetStreamId(),
                                                  stream.GetVirtualLiquidityPool(),
                                                  ecn::SubscriptionRequestAction::kSubscribe);
  }
  SwitchToHighestPriorityMatchingEngine(now);
}

void SymbolData::OnMatchingEngineDisconnected(const IMatchingEngine& engine, int64_t now) {
  const auto iter = FindEntry(engine);
  if (iter == engines_.end()) return;
  if (OXEL_CHECK_FAILED(!*iter)) return;
  (*iter)->OnDisconnected(now);
  ForgetBestWhenItIs(engine.GetPriority());
  SwitchToHighestPriorityMatchingEngine(now);
}

void SymbolData::RemoveMatchingEngine(const IMatchingEngine& engine, int64_t now) {
  const auto iter = FindEntry(engine);
  if (iter == engines_.end()) return;
  if (OXEL_CHECK_FAILED(!*iter || !(*iter)->matching_engine)) return;
  if (current_ == iter->get()) current_ = nullptr;
  // The copy is taken before the erase, so the record keeps its engine alive for the GetPriority
  // call below.
  removed_engines_.push_back(*iter);
  engines_.erase(iter);
  ForgetBestWhenItIs(engine.GetPriority());
  SwitchToHighestPriorityMatchingEngine(now);
}

// The caller must have checked the subscriber. The symbol is remembered so that the book can be
// cleared after its stream is gone. last_publish_ is left to the caller: a publish made by a
// switch does not set it and so does not delay the next regular one.
void SymbolData::Publish(IPriceStream& price_stream) {
  subscriber_->OnMarketDataSnapshot(price_stream);
  subscriber_holds_prices_ = true;
  published_symbol_ = price_stream.GetSymbol();
}

void SymbolData::ClearIfNoLongerQuoted() {
  // The last book sent must not stay standing in MT5 once no engine quotes the symbol.
  if (!current_ && subscriber_holds_prices_ && subscriber_) ClearAllPrices(SymbolName(published_symbol_));
}

void SymbolData::OnSymbolRemoved(const IMatchingEngine& engine, int64_t now) {
  const auto iter = FindEntry(engine);
  if (OXEL_CHECK_FAILED(iter == engines_.end() || !*iter || !(*iter)->matching_engine)) return;
  ForgetBestWhenItIs(engine.GetPriority());
  MatchingEngineData& data = **iter;
  if (data.matching_engine->IsLoggedOn() && data.price_stream) {
    const IPriceStream& stream = *data.price_stream;
    data.matching_engine->SendSubscriptionRequest(stream.GetSymbol(), stream.GetStreamId(),
                                                  stream.GetVirtualLiquidityPool(),
                                                  ecn::SubscriptionRequestAction::kUnsubscribe);
  }
  if (current_ == iter->get()) current_ = nullptr;
  // The record stays findable for reports until its engine has no pending executions.
  withdrawn_engines_.push_back(*iter);
  engines_.erase(iter);
  SwitchToHighestPriorityMatchingEngine(now);
}

void SymbolData::OnMarketDataUpdates(const ecn::MarketDataUpdate* market_data_updates, size_t count,
                                     const IMatchingEngine& engine) {
  if (OXEL_CHECK_FAILED(!market_data_updates || !count)) return;
  const auto matching_engine_iter = FindEntry(engine);
  if (matching_engine_iter == engines_.end()) return;
  if (!matching_engine_iter->get()) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "!matching_engine_iter->second");
    return;
  }
  // Held: a change of the choice below must not free the entry under this loop.
  const std::shared_ptr<MatchingEngineData> data = *matching_engine_iter;
  const std::shared_ptr<IPriceStream> price_stream = data->price_stream;
  if (OXEL_CHECK_FAILED(!price_stream)) return;
  const int64_t threshold = NextPublishAfter();
  for (size_t i = 0; i < count; ++i) {
    const ecn::MarketDataUpdate& update = market_data_updates[i];
    if (update.stream_id != price_stream->GetStreamId()) {
      data->real_time = false;
      continue;
    }
    data->real_time = update.update_type != ecn::MarketDataUpdateType::kSnapshot;
    const bool was_valid = price_stream->IsValid();
    price_stream->OnMarketDataUpdate(update);
    if (was_valid != price_stream->IsValid()) {
      // A spoilt stream must not leave its last quote standing in MT5; a recovered one may win the
      // choice back.
      if (was_valid && current_ == data.get()) ClearAllPrices(SymbolName(price_stream->GetSymbol()));
      // Resetting the choice forces a full scan. The clear has to come before it, since the scan
      // may publish another engine's book, which a later clear would wipe.
      best_priority_ = kNoPriority;
      current_ = nullptr;
      SwitchToHighestPriorityMatchingEngine(now_);
      continue;
    }
    // More updates of the same batch follow, so the book is not published half changed.
    if (update.batch_continuation != 0) continue;
    // now_ moves only with the timer, so updates between two timer calls are all judged by the
    // same time.
    if (subscriber_ && current_ == data.get() && current_->enabled && now_ > threshold) {
      Publish(*price_stream);
      last_publish_ = now_;
    }
  }
}

// Picks among logged-on engines with a valid stream: one past its warm-up beats one still in it,
// then the lower priority number wins, and a tie keeps the earlier entry. Say A has priority 1 but
// is warming up and B has priority 2 and is usable: B is chosen while best_priority_ becomes 1.
// B's 2 differs from 1, so each later call scans again, and A takes over once its warm-up ends.
void SymbolData::SwitchToHighestPriorityMatchingEngine(int64_t now) {
  if (current_ && current_->matching_engine && IsQuotable(*current_) &&
      current_->matching_engine->GetPriority() == best_priority_ && current_->usable_from <= now) {
    return;
  }
  best_priority_ = kNoPriority;
  current_ = nullptr;
  for (const auto& entry : engines_) {
    if (OXEL_CHECK_FAILED(!entry)) continue;
    const std::shared_ptr<IMatchingEngine>& matching_engine = entry->matching_engine;
    if (OXEL_CHECK_FAILED(!matching_engine)) continue;
    if (!matching_engine->IsLoggedOn() || !IsQuotable(*entry)) continue;
    const uint32_t priority = matching_engine->GetPriority();
    best_priority_ = std::min(best_priority_, priority);
    // The first candidate is taken even during its warm-up, so a lone engine can be chosen without
    // waiting.
    if (!current_) {
      current_ = entry.get();
      continue;
    }
    const bool candidate_usable = entry->usable_from <= now;
    const bool current_usable = current_->usable_from <= now;
    if (candidate_usable && !current_usable) {
      current_ = entry.get();
    } else if (!candidate_usable && current_usable) {
      continue;
    } else if (priority < current_->matching_engine->GetPriority()) {
      current_ = entry.get();
    }
  }
  if (subscriber_ && current_ && current_->price_stream && current_->enabled) Publish(*current_->price_stream);
  ClearIfNoLongerQuoted();
}

// Gives the time that must be passed before the next regular publish. An interval of 250 ms is
// 2,500,000 ticks; with the last publish at 10,000,000 the result is 12,500,000, and publishing
// resumes at 12,500,001. An unset interval counts as 0. On overflow the maximum is returned, which
// no time can exceed, so regular publishing stops.
int64_t SymbolData::NextPublishAfter() const {
  int64_t interval = 0;
  int64_t threshold = 0;
  if (__builtin_mul_overflow(snapshot_interval_.value_or(0), kTicksPerMillisecond, &interval) ||
      __builtin_add_overflow(interval, last_publish_, &threshold)) {
    return std::numeric_limits<int64_t>::max();
  }
  return threshold;
}

void SymbolData::PublishIfDue(int64_t now) {
  if (!subscriber_ || !current_ || !current_->price_stream || !current_->enabled) return;
  if (now <= NextPublishAfter()) return;
  Publish(*current_->price_stream);
  last_publish_ = now;
}

void SymbolData::OnTimer(int64_t now) {
  // Stored first, because the update path uses this time for its own publishing and switching.
  now_ = now;
  SwitchToHighestPriorityMatchingEngine(now);
  PublishIfDue(now);
  // Feeds the rate at most about once a second. The time advances only after a valid bid and ask,
  // so a missing quote is tried again on the next timer call.
  if (rate_listener_ && current_ && current_->price_stream && now > last_rate_feed_ + kTicksPerSecond) {
    const auto [bid, ask] = current_->price_stream->GetCachedMtPrices();
    if (bid.IsValid() && ask.IsValid()) {
      rate_listener_->OnPriceUpdate(current_->price_stream->GetSymbol(), bid.AsDouble());
      last_rate_feed_ = now;
    }
  }
  for (auto iter = removed_engines_.begin(); iter != removed_engines_.end();) {
    // Stop is asked again on each timer call until it returns true; only then is the record
    // dropped.
    if (!*iter || !(*iter)->matching_engine || (*iter)->matching_engine->Stop()) {
      iter = removed_engines_.erase(iter);
    } else {
      ++iter;
    }
  }
  for (auto iter = withdrawn_engines_.begin(); iter != withdrawn_engines_.end();) {
    if (!*iter || !(*iter)->matching_engine || (*iter)->matching_engine->GetPendingExecutionCount() == 0) {
      iter = withdrawn_engines_.erase(iter);
    } else {
      ++iter;
    }
  }
  // Checked after both clean-ups, so the call that drops the last record also sets the flag.
  if (removal_requested_ && engines_.empty() && removed_engines_.empty() && withdrawn_engines_.empty()) {
    *released_ = true;
  }
}

void SymbolData::ClearAllPrices(const std::string& symbol_name) {
  const std::shared_ptr<IMarketDataUpdateSubscriber>& market_data_update_subscriber = subscriber_;
  if (OXEL_CHECK_FAILED(!market_data_update_subscriber)) return;
  market_data_update_subscriber->ClearPrices(symbol_name);
  // Keeps ClearIfNoLongerQuoted from sending a second clear for the same book.
  subscriber_holds_prices_ = false;
}

// Only starts the removal: the entries move to the list that OnTimer stops and drops. The next
// timer call also finds no active engine and clears a book still held by the subscriber.
void SymbolData::RequestRemoval() {
  removal_requested_ = true;
  current_ = nullptr;
  best_priority_ = kNoPriority;
  for (auto& entry : engines_) removed_engines_.push_back(std::move(entry));
  engines_.clear();
}

}  // namespace oxel::metatrader
