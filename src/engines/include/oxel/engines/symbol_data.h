#pragma once

// The market-data state of one symbol inside one worker: per engine that serves the symbol its price
// stream and order parameters, the choice of the engine whose prices the gateway quotes, the hand-over
// of the chosen stream to the market-data subscriber (at most once per snapshot interval), the feed of
// the chosen bid to a rate listener, and the engines that were removed or withdrawn until they are done.
//
// Times are 100-nanosecond ticks of the system clock; the caller passes "now" into every timed
// operation, so the choice runs on the caller's clock.
//
// Thread safety: none. Only the owning worker's thread calls a SymbolData; the engines it holds are
// shared with other threads only through their own thread-safe operations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oxel/ecn_model/ecn_messages.h"
#include "oxel/ecn_model/symbol.h"

namespace oxel::metatrader {

class IMatchingEngine;
class IOrderParameterCollection;
class IPriceStream;

// Receives the chosen price stream of a symbol and the requests to clear a symbol's MT5 prices. The
// application implements it; it runs on the worker's thread.
class IMarketDataUpdateSubscriber {
 public:
  virtual ~IMarketDataUpdateSubscriber() = default;
  // Sends the stream's quote and depth levels to MT5.
  virtual void OnMarketDataSnapshot(IPriceStream& price_stream) = 0;
  // Forgets the last levels sent for the symbol and clears its MT5 book.
  virtual void ClearPrices(const std::string& symbol_name) = 0;
};

// Receives the bid of a symbol's chosen stream (the currency converter of order execution implements
// it). Called on the worker's thread, at most once a second per symbol.
class IRateListener {
 public:
  virtual ~IRateListener() = default;
  virtual void OnPriceUpdate(const ecn::Symbol& symbol, double price) = 0;
};

inline constexpr int64_t kTicksPerSecond = 10'000'000;
// How long a newly logged-on engine waits before it may take a symbol from a usable engine.
inline constexpr int64_t kEngineWarmUpTicks = 60 * kTicksPerSecond;
// "Never": ten years ahead.
inline constexpr int64_t kNeverTicks = 3650LL * 24 * 3600 * kTicksPerSecond;

class SymbolData {
 public:
  // One engine's state for the symbol.
  struct MatchingEngineData {
    MatchingEngineData(std::shared_ptr<IMatchingEngine> engine, std::shared_ptr<IPriceStream> stream,
                       std::shared_ptr<IOrderParameterCollection> parameters, int64_t now);

    // The engine logged on: not enabled, usable after the warm-up, fresh books.
    void OnConnected(int64_t now);
    // The engine's connection closed: not enabled, never usable, fresh books.
    void OnDisconnected(int64_t now);

    std::shared_ptr<IPriceStream> price_stream;
    std::shared_ptr<IOrderParameterCollection> order_parameters;
    std::shared_ptr<IMatchingEngine> matching_engine;
    // Ready for trading (the trading-session status says so).
    bool enabled = false;
    // The last update applied was a real-time one.
    bool real_time = false;
    // The engine may be chosen without restriction from this time on.
    int64_t usable_from = 0;
  };

  explicit SymbolData(int64_t now);
  SymbolData(const SymbolData&) = delete;
  SymbolData& operator=(const SymbolData&) = delete;

  // Adds (or replaces) the engine's entry; the symbol-added event calls it.
  std::shared_ptr<MatchingEngineData> AddMatchingEngine(const std::shared_ptr<IMatchingEngine>& engine,
                                                        const std::shared_ptr<IPriceStream>& price_stream,
                                                        const std::shared_ptr<IOrderParameterCollection>& parameters,
                                                        int64_t now);
  // The engine's entry, or empty.
  std::shared_ptr<MatchingEngineData> Find(const IMatchingEngine& engine) const;
  // The record that the engine's execution reports are priced against: its entry while it serves the
  // symbol, else its newest record among the removed and then the withdrawn engines, which are kept
  // until the engine has answered every order it holds, the stop's drain included. Only that engine
  // object's own record matches: another engine of the same name, added after this one was removed,
  // prices only its own orders. Empty when the symbol keeps no record of the engine.
  std::shared_ptr<MatchingEngineData> FindReporting(const IMatchingEngine& engine) const;
  // The entries in the order the engines were added.
  const std::vector<std::shared_ptr<MatchingEngineData>>& GetMatchingEngines() const { return engines_; }
  // The chosen entry, or null.
  MatchingEngineData* GetCurrent() const { return current_; }

  void SetSubscriber(std::shared_ptr<IMarketDataUpdateSubscriber> subscriber) { subscriber_ = std::move(subscriber); }
  void SetRateListener(std::shared_ptr<IRateListener> rate_listener) { rate_listener_ = std::move(rate_listener); }
  // The "MarketDataSnapshotInterval" in milliseconds; empty means 0.
  void SetSnapshotInterval(std::optional<int64_t> milliseconds) { snapshot_interval_ = milliseconds; }

  void OnMatchingEngineConnected(const IMatchingEngine& engine, int64_t now);
  void OnMatchingEngineDisconnected(const IMatchingEngine& engine, int64_t now);
  // The engine was removed from the gateway: its entry waits in the removed list until it stops.
  void RemoveMatchingEngine(const IMatchingEngine& engine, int64_t now);
  // The engine no longer serves the symbol: its entry waits in the withdrawn list while it has pending
  // executions.
  void OnSymbolRemoved(const IMatchingEngine& engine, int64_t now);
  // `count` updates of one engine, in order.
  void OnMarketDataUpdates(const ecn::MarketDataUpdate* market_data_updates, size_t count,
                           const IMatchingEngine& engine);
  void OnTimer(int64_t now);
  void ClearAllPrices(const std::string& symbol_name);
  void SwitchToHighestPriorityMatchingEngine(int64_t now);

  // Shutdown: every entry moves to the removed list; released once all of them are done.
  void RequestRemoval();
  bool IsReleased() const { return *released_; }
  std::shared_ptr<const bool> GetReleased() const { return released_; }

  size_t GetRemovedCount() const { return removed_engines_.size(); }
  size_t GetWithdrawnCount() const { return withdrawn_engines_.size(); }

 private:
  using Entries = std::vector<std::shared_ptr<MatchingEngineData>>;

  Entries::iterator FindEntry(const IMatchingEngine& engine);
  void ForgetBestWhenItIs(uint32_t priority);
  // Hands the stream to the subscriber and remembers that the subscriber now holds its prices.
  void Publish(IPriceStream& price_stream);
  // Clears the subscriber's prices of the symbol when it holds some and no engine quotes the symbol
  // any more.
  void ClearIfNoLongerQuoted();
  // Hands the chosen stream to the subscriber when it is due (or at once with `now` past every time).
  void PublishIfDue(int64_t now);
  // The time after which the chosen stream is due again; an interval too long to count in ticks
  // holds as "not within the clock's range" rather than wrapping round.
  int64_t NextPublishAfter() const;

  Entries engines_;
  MatchingEngineData* current_ = nullptr;
  uint32_t best_priority_;
  std::optional<int64_t> snapshot_interval_;
  int64_t last_publish_ = 0;
  Entries removed_engines_;
  Entries withdrawn_engines_;
  bool removal_requested_ = false;
  std::shared_ptr<bool> released_;
  std::shared_ptr<IMarketDataUpdateSubscriber> subscriber_;
  // The subscriber holds prices of the symbol, handed over since they were last cleared. Whichever
  // way the choice loses its engine (an engine event, or a timer step that found the engine logged
  // off before its event arrived), those prices are cleared once.
  bool subscriber_holds_prices_ = false;
  ecn::Symbol published_symbol_;
  std::shared_ptr<IRateListener> rate_listener_;
  int64_t last_rate_feed_;
  int64_t now_;
};

}  // namespace oxel::metatrader
