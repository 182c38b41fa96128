/*
 * Drives one symbol through its life with several engines and checks which engine's price stream
 * it chooses and what the subscriber and the rate listener then receive. Engines are added, logged
 * on and enabled, then fed order book records; the clock is a plain argument, so a test moves time
 * only by the value it passes. Most checks follow a timer step, because that is where warm-ups,
 * intervals and stops are measured. Record batches carry no time of their own and are judged by
 * the time of the last timer step. Later tests take engines off again and check what remains of
 * them until the symbol can be released.
 */
#include "oxel/engines/symbol_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "market_data_builders.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader {
namespace {

using engines_testing::Add;
using engines_testing::Delete;
using engines_testing::FakeEngine;
using engines_testing::ReadyStream;

using engines_testing::kSecond;
using engines_testing::kStart;

// Keeps which stream each hand-over carried and the symbols cleared.
class RecordingSubscriber final : public IMarketDataUpdateSubscriber {
 public:
  // Only the address is kept, to tell which engine's stream was handed over. The tests hold the
  // streams by shared pointer, so the addresses stay distinct while they are compared.
  void OnMarketDataSnapshot(IPriceStream& price_stream) override { snapshots.push_back(&price_stream); }
  void ClearPrices(const std::string& symbol_name) override { cleared.push_back(symbol_name); }
  std::vector<const IPriceStream*> snapshots;
  std::vector<std::string> cleared;
};

// Copies the symbol name and price of each call, so that a test can check both how often the
// listener was fed and with what.
class RecordingRateListener final : public IRateListener {
 public:
  void OnPriceUpdate(const ecn::Symbol& symbol, double price) override {
    prices.push_back({symbol.GetName(), price});
  }
  std::vector<std::pair<std::string, double>> prices;
};

class SymbolDataTest : public ::testing::Test {
 protected:
  // Shares both objects with the symbol under test, so a test can change the engine's logon or
  // read the stream's prices behind the symbol's back.
  struct Engine {
    std::shared_ptr<FakeEngine> engine;
    std::shared_ptr<PriceStream> stream;
  };

  // A lower number is the preferred engine: with priorities 1 and 2 both usable, the tests expect
  // the stream of 1. The engine is only registered here and takes part in the choice after
  // Connect.
  Engine AddEngine(uint32_t priority) {
    Engine added{std::make_shared<FakeEngine>(priority), ReadyStream("EURUSD", 5, 5)};
    data.AddMatchingEngine(added.engine, added.stream, OrderParameterCollection::CreateDefault(), kStart);
    return added;
  }
  // The link must read logged on before the event is delivered, as it would with a real engine.
  // The record is then enabled by hand, since an engine that is not enabled gets no hand-over.
  // Find returns null for an engine taken off the symbol, so this works only for one that is still
  // on it.
  void Connect(const Engine& e, int64_t now) {
    e.engine->logged_on = true;
    data.OnMatchingEngineConnected(*e.engine, now);
    e.stream->SetState(kPriceStreamStateReady);
    data.Find(*e.engine)->enabled = true;
  }
  // Sends one bid and one ask as a single batch, with entry ids 1 and 2. Tests that later delete
  // an entry refer to these ids.
  void Quote(const Engine& e, int64_t bid, int64_t ask) {
    const ecn::MarketDataUpdate updates[] = {Add("EURUSD", ecn::OrderSide::kBuy, 1, bid, 100000000),
                                             Add("EURUSD", ecn::OrderSide::kSell, 2, ask, 100000000)};
    data.OnMarketDataUpdates(updates, 2, *e.engine);
  }
  // Null means that no engine is chosen, which several tests expect after an engine leaves.
  const IPriceStream* Chosen() const {
    return data.GetCurrent() ? data.GetCurrent()->price_stream.get() : nullptr;
  }

  SymbolData data{kStart};
  // Not attached by the fixture: a test that wants the calls recorded has to pass it to
  // SetSubscriber, and the last test relies on there being none.
  std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
};

// The warm-up lasts 60 seconds from the logon, not from AddMatchingEngine. Engine a was added at
// the start but logs on at 200 s, so b keeps the symbol until 260 s.
TEST_F(SymbolDataTest, ANewlyConnectedPreferredEngineWaitsOutItsWarmUp) {
  data.SetSubscriber(subscriber);
  const Engine a = AddEngine(1);
  const Engine b = AddEngine(2);
  Connect(b, kStart);
  data.OnTimer(kStart + 100 * kSecond);
  ASSERT_EQ(Chosen(), b.stream.get());

  const int64_t a_connected = kStart + 200 * kSecond;
  Connect(a, a_connected);
  EXPECT_EQ(a.engine->subscriptions, std::vector<std::string>{"+EURUSD"});
  data.OnTimer(a_connected + 10 * kSecond);
  EXPECT_EQ(Chosen(), b.stream.get());
  // One clock unit short of 60 seconds is still too early, while the exact 60 seconds below is
  // enough; the two steps pin the boundary.
  data.OnTimer(a_connected + 60 * kSecond - 1);
  EXPECT_EQ(Chosen(), b.stream.get());
  data.OnTimer(a_connected + 60 * kSecond);
  EXPECT_EQ(Chosen(), a.stream.get());
  // The choice hands the new stream over at once.
  ASSERT_FALSE(subscriber->snapshots.empty());
  EXPECT_EQ(subscriber->snapshots.back(), a.stream.get());

  // Its disconnection gives the symbol back to the other engine.
  a.engine->logged_on = false;
  // No timer step follows, so the disconnection event itself has to make the new choice.
  data.OnMatchingEngineDisconnected(*a.engine, a_connected + 61 * kSecond);
  EXPECT_EQ(Chosen(), b.stream.get());
}

TEST_F(SymbolDataTest, MtBookIsClearedWhenTheQuotingEngineLeavesAndNoneTakesOver) {
  struct Case {
    const char* name;
    std::function<void(SymbolData&, FakeEngine&, int64_t)> leave;
  };
  // Each case is one way for the quoting engine to go. They must all end in the same state,
  // whichever call notices the loss first.
  const Case cases[] = {
      {"withdrawn", [](SymbolData& d, FakeEngine& e, int64_t now) { d.OnSymbolRemoved(e, now); }},
      {"removed", [](SymbolData& d, FakeEngine& e, int64_t now) { d.RemoveMatchingEngine(e, now); }},
      {"disconnected",
       [](SymbolData& d, FakeEngine& e, int64_t now) {
         e.logged_on = false;
         d.OnMatchingEngineDisconnected(e, now);
       }},
      // The engine's link reads logged off at once; its event reaches the worker later, and a timer
      // step may run in between.
      {"logged off before a timer step, then disconnected",
       [](SymbolData& d, FakeEngine& e, int64_t now) {
         e.logged_on = false;
         d.OnTimer(now);
         d.OnMatchingEngineDisconnected(e, now);
       }},
  };
  // Chosen within the engine's warm-up, every timer step runs the whole choice again.
  for (const int64_t chosen_at : {kStart + 10 * kSecond, kStart + 61 * kSecond}) {
    for (const Case& c : cases) {
      for (const bool other_engine : {false, true}) {
        // Built anew for each of the 16 combinations, as leaving changes the symbol for good.
        SymbolData symbol{kStart};
        auto recorded = std::make_shared<RecordingSubscriber>();
        symbol.SetSubscriber(recorded);
        const Engine a{std::make_shared<FakeEngine>(1), ReadyStream("EURUSD", 5, 5)};
        const Engine b{std::make_shared<FakeEngine>(2), ReadyStream("EURUSD", 5, 5)};
        for (const Engine* e : {&a, &b}) {
          // Without the second engine nothing can take over, which is the one situation where the
          // book has to be cleared.
          if (e == &b && !other_engine) continue;
          symbol.AddMatchingEngine(e->engine, e->stream, OrderParameterCollection::CreateDefault(), kStart);
          e->engine->logged_on = true;
          symbol.OnMatchingEngineConnected(*e->engine, kStart);
          symbol.Find(*e->engine)->enabled = true;
        }
        symbol.OnTimer(chosen_at);
        ASSERT_EQ(symbol.GetCurrent()->price_stream.get(), a.stream.get()) << c.name;
        // Drops clearings made while the engines were set up, so that the comparison below counts
        // those caused by the leaving alone. It also demands exactly one: a second clearing by the
        // late disconnection event would fail the test.
        recorded->cleared.clear();
        c.leave(symbol, *a.engine, chosen_at + kSecond);
        // Another engine's stream replaces the book through the next snapshot instead.
        EXPECT_EQ(recorded->cleared, other_engine ? std::vector<std::string>{} : std::vector<std::string>{"EURUSD"})
            << c.name << (other_engine ? " with another engine" : " alone") << ", chosen at "
            << (chosen_at - kStart) / kSecond << " s";
      }
    }
  }
}

// Repeated steps past the warm-up show that a tie does not make the choice move back and forth; b
// never displaces a merely by being equal.
TEST_F(SymbolDataTest, OfTwoUsableEnginesOfEqualPriorityTheFirstStays) {
  const Engine a = AddEngine(1);
  const Engine b = AddEngine(1);
  Connect(a, kStart);
  Connect(b, kStart);
  for (int64_t step = 61; step < 65; ++step) {
    data.OnTimer(kStart + step * kSecond);
    EXPECT_EQ(Chosen(), a.stream.get());
  }
}

// The interval is in milliseconds and the clock runs at 10,000 units per millisecond. After the
// hand-over at 61 s, a step 50 ms later is too early and one 101 ms later is due. The three
// records sent in between lead to one hand-over, not three.
TEST_F(SymbolDataTest, HandsTheChosenStreamOverAtMostOncePerIntervalAndBatch) {
  data.SetSubscriber(subscriber);
  data.SetSnapshotInterval(100);  // ms
  const Engine a = AddEngine(1);
  Connect(a, kStart);
  data.OnTimer(kStart + 61 * kSecond);
  subscriber->snapshots.clear();

  const ecn::MarketDataUpdate batch[] = {
      Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000, ecn::MarketDataUpdateType::kRealTime, 1),
      Add("EURUSD", ecn::OrderSide::kBuy, 3, 109990, 100000000, ecn::MarketDataUpdateType::kRealTime, 1),
      Add("EURUSD", ecn::OrderSide::kSell, 2, 110002, 100000000, ecn::MarketDataUpdateType::kRealTime, 0)};
  // The timer published just now: the batch waits for the next step past the interval.
  data.OnMarketDataUpdates(batch, 3, *a.engine);
  EXPECT_TRUE(subscriber->snapshots.empty());
  data.OnTimer(kStart + 61 * kSecond + 50 * 10'000);
  EXPECT_TRUE(subscriber->snapshots.empty());
  data.OnTimer(kStart + 61 * kSecond + 101 * 10'000);
  EXPECT_EQ(subscriber->snapshots.size(), 1u);
  // A record batch hands the stream over when the timer time is past the interval and the timer
  // step itself did not (the engine was not enabled yet then).
  data.Find(*a.engine)->enabled = false;
  data.OnTimer(kStart + 61 * kSecond + 250 * 10'000);
  data.Find(*a.engine)->enabled = true;
  const ecn::MarketDataUpdate next[] = {Delete("EURUSD", ecn::OrderSide::kBuy, 3)};
  data.OnMarketDataUpdates(next, 1, *a.engine);
  EXPECT_EQ(subscriber->snapshots.size(), 2u);
  data.OnMarketDataUpdates(next, 1, *a.engine);
  EXPECT_EQ(subscriber->snapshots.size(), 2u);
}

// An interval longer than the clock can count (the setting is any positive 64-bit number of
// milliseconds) means the stream is not handed over again, on timer steps and batches alike; it never
// wraps round into "due at once".
TEST_F(SymbolDataTest, ASnapshotIntervalPastTheClocksRangeIsNeverDue) {
  data.SetSubscriber(subscriber);
  const Engine a = AddEngine(1);
  Connect(a, kStart);
  data.OnTimer(kStart + 61 * kSecond);
  const size_t handed_over = subscriber->snapshots.size();
  int64_t now = kStart + 61 * kSecond;
  // Both values overflow when turned into clock units: 10^15 ms times 10,000 is 10^19, above the
  // 64-bit limit of about 9.2 * 10^18. A wrapped product would be negative and so look due at
  // once.
  for (const int64_t interval : {std::numeric_limits<int64_t>::max(), int64_t{1'000'000'000'000'000}}) {
    SCOPED_TRACE(interval);
    data.SetSnapshotInterval(interval);
    // Each round moves ten years on, so a hand-over that was merely late would show up.
    now += 3650 * 86400 * kSecond;
    data.OnTimer(now);
    Quote(a, 110000, 110002);
    EXPECT_EQ(subscriber->snapshots.size(), handed_over);
  }
}

TEST_F(SymbolDataTest, AnUpdateOfAnotherStreamIsSkippedAndClearsTheRealTimeFlag) {
  const Engine a = AddEngine(1);
  Connect(a, kStart);
  Quote(a, 110000, 110002);
  EXPECT_TRUE(data.Find(*a.engine)->real_time);
  ecn::MarketDataUpdate other = Delete("EURUSD", ecn::OrderSide::kBuy, 1);
  // The record names another stream, so its deletion of entry 1 must not touch the bid that Quote
  // added under that id. The unchanged cached price of 110000 below proves it.
  other.stream_id = 2;
  data.OnMarketDataUpdates(&other, 1, *a.engine);
  EXPECT_FALSE(data.Find(*a.engine)->real_time);
  EXPECT_EQ(a.stream->GetCachedMtPrices().first.GetTicks(), 110000);
}

// A spoilt stream is replaced within the same batch call, and a fresh snapshot brings the
// preferred engine back just as directly. No new warm-up is served, because the engine never lost
// its logon.
TEST_F(SymbolDataTest, ASpoiltStreamClearsMt5AndYieldsToTheNextEngineUntilItRecovers) {
  testing::ScopedLogCapture log;
  data.SetSubscriber(subscriber);
  const Engine a = AddEngine(1);
  const Engine b = AddEngine(2);
  Connect(a, kStart);
  Connect(b, kStart);
  data.OnTimer(kStart + 61 * kSecond);
  Quote(a, 110000, 110002);
  Quote(b, 110001, 110003);
  ASSERT_EQ(Chosen(), a.stream.get());
  subscriber->snapshots.clear();

  // No entry 42 was ever added, so the deletion contradicts the book and the stream can no longer
  // be relied on.
  const ecn::MarketDataUpdate bad = Delete("EURUSD", ecn::OrderSide::kSell, 42);
  data.OnMarketDataUpdates(&bad, 1, *a.engine);
  // The old book is cleared even though b takes over, unlike when an engine leaves and another one
  // replaces it.
  EXPECT_EQ(subscriber->cleared, std::vector<std::string>{"EURUSD"});
  EXPECT_EQ(Chosen(), b.stream.get());
  ASSERT_FALSE(subscriber->snapshots.empty());
  EXPECT_EQ(subscriber->snapshots.back(), b.stream.get());
  data.OnTimer(kStart + 62 * kSecond);
  EXPECT_EQ(Chosen(), b.stream.get());

  const ecn::MarketDataUpdate snapshot[] = {
      Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000, ecn::MarketDataUpdateType::kSnapshot, 1),
      Add("EURUSD", ecn::OrderSide::kSell, 2, 110002, 100000000, ecn::MarketDataUpdateType::kSnapshot, 0)};
  data.OnMarketDataUpdates(snapshot, 2, *a.engine);
  EXPECT_EQ(Chosen(), a.stream.get());
}

// The bid of 110000 at five digits reaches the listener as 1.1. After the feed at 3 s, a step
// exactly one second later gives nothing and one clock unit more does: the gap must exceed a
// second, whereas a warm-up ends on its exact limit.
TEST_F(SymbolDataTest, FeedsTheRateListenerTheBidAtMostOnceASecond) {
  auto listener = std::make_shared<RecordingRateListener>();
  data.SetRateListener(listener);
  const Engine a = AddEngine(1);
  Connect(a, kStart);
  data.OnTimer(kStart + 2 * kSecond);
  EXPECT_TRUE(listener->prices.empty());  // no quote yet
  Quote(a, 110000, 110002);
  data.OnTimer(kStart + 3 * kSecond);
  ASSERT_EQ(listener->prices.size(), 1u);
  EXPECT_EQ(listener->prices[0].first, "EURUSD");
  EXPECT_DOUBLE_EQ(listener->prices[0].second, 1.1);
  data.OnTimer(kStart + 4 * kSecond);
  EXPECT_EQ(listener->prices.size(), 1u);
  data.OnTimer(kStart + 4 * kSecond + 1);
  EXPECT_EQ(listener->prices.size(), 2u);
}

// Two kinds of leftover hold the symbol back: a removed engine until its stop succeeds, and a
// withdrawn one until its pending executions are answered. Release needs both to be gone as well
// as the request for removal.
TEST_F(SymbolDataTest, RemovedEnginesAreStoppedOnEveryStepUntilDoneThenTheSymbolIsReleased) {
  const Engine a = AddEngine(1);
  const Engine b = AddEngine(2);
  Connect(a, kStart);
  Connect(b, kStart);
  b.engine->pending_executions = 1;
  data.OnSymbolRemoved(*b.engine, kStart);
  // The unsubscription goes out at once; only the record waits for the pending execution.
  EXPECT_EQ(b.engine->subscriptions.back(), "-EURUSD");
  data.RemoveMatchingEngine(*a.engine, kStart);
  EXPECT_EQ(Chosen(), nullptr);
  data.RequestRemoval();
  for (int step = 1; step <= 3; ++step) {
    data.OnTimer(kStart + step * kSecond);
    // One stop call for each timer step, and none from the removal itself, as the count equals the
    // step number.
    EXPECT_EQ(a.engine->stop_calls, step);
    EXPECT_FALSE(data.IsReleased());
  }
  a.engine->stop_result = true;
  data.OnTimer(kStart + 4 * kSecond);
  EXPECT_EQ(data.GetRemovedCount(), 0u);
  EXPECT_EQ(data.GetWithdrawnCount(), 1u);  // b still waits for an answer
  EXPECT_FALSE(data.IsReleased());
  b.engine->pending_executions = 0;
  data.OnTimer(kStart + 5 * kSecond);
  EXPECT_TRUE(data.IsReleased());
  // The fourth call succeeded, so the step at 5 s did not stop the engine again.
  EXPECT_EQ(a.engine->stop_calls, 4);
}

// An engine taken off the symbol (by the stop, by a change of its symbols, by its removal) keeps its
// record for the reports of the orders it still holds, and for nothing else: its prices and its
// logon change no stream, no subscription and no choice.
TEST_F(SymbolDataTest, AnEngineTakenOffTheSymbolIsFoundForItsReportsAlone) {
  struct Case {
    const char* name;
    std::function<void(SymbolData&, FakeEngine&)> leave;
  };
  const Case cases[] = {
      {"the stop", [](SymbolData& d, FakeEngine&) { d.RequestRemoval(); }},
      {"withdrawn", [](SymbolData& d, FakeEngine& e) { d.OnSymbolRemoved(e, kStart); }},
      {"removed", [](SymbolData& d, FakeEngine& e) { d.RemoveMatchingEngine(e, kStart); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SymbolData symbol{kStart};
    symbol.SetSubscriber(subscriber);
    const Engine a{std::make_shared<FakeEngine>(1), ReadyStream("EURUSD", 5, 5)};
    symbol.AddMatchingEngine(a.engine, a.stream, OrderParameterCollection::CreateDefault(), kStart);
    // The open execution is what gives the engine reports still to come, so it has to be set
    // before the engine leaves.
    a.engine->pending_executions = 1;
    c.leave(symbol, *a.engine);

    const auto record = symbol.FindReporting(*a.engine);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->price_stream, a.stream);
    EXPECT_EQ(symbol.Find(*a.engine), nullptr);
    // The lookup goes by the engine object: a new engine with the same priority of 1 is a
    // different one.
    EXPECT_EQ(symbol.FindReporting(FakeEngine(1)), nullptr) << "another engine object found the record";

    // The subscriber is shared by the three cases, so calls from the previous case or from the
    // leaving must not count here.
    subscriber->snapshots.clear();
    const ecn::MarketDataUpdate updates[] = {Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000),
                                             Add("EURUSD", ecn::OrderSide::kSell, 2, 110002, 100000000)};
    symbol.OnMarketDataUpdates(updates, 2, *a.engine);
    EXPECT_FALSE(a.stream->GetCachedMtPrices().first.IsValid()) << "its prices were applied";
    // Taken after the leaving, which may itself record an unsubscription; only a change caused by
    // the logon should fail the test.
    const size_t subscriptions = a.engine->subscriptions.size();
    a.engine->logged_on = true;
    symbol.OnMatchingEngineConnected(*a.engine, kStart + kSecond);
    // 99 seconds after the logon any warm-up would be over, so the missing choice below cannot be
    // put down to waiting.
    symbol.OnTimer(kStart + 100 * kSecond);
    EXPECT_EQ(a.engine->subscriptions.size(), subscriptions) << "its logon subscribed the symbol again";
    EXPECT_EQ(symbol.GetCurrent(), nullptr);
    EXPECT_TRUE(subscriber->snapshots.empty());
  }
}

// The logged text is the condition that led to the refusal, so a change to either check's
// expression also changes this test.
TEST_F(SymbolDataTest, RefusesUpdatesWithoutRecordsAndClearingWithoutSubscriber) {
  testing::ScopedLogCapture log;
  const Engine a = AddEngine(1);
  data.OnMarketDataUpdates(nullptr, 0, *a.engine);
  data.ClearAllPrices("EURUSD");
  EXPECT_TRUE(log->Contains("checks failed ['!market_data_updates || !count']"));
  EXPECT_TRUE(log->Contains("checks failed ['!market_data_update_subscriber']"));
}

}  // namespace
}  // namespace oxel::metatrader
