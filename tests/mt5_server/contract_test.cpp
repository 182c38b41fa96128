// The contract of the stand-in MT5 server as the gateway relies on it: what it calls, in which order,
// on which threads, what it records, and how a failure it is told to inject reaches the caller.

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "oxel/mt5_server/control.h"
#include "oxel/support/poll.h"
#include "standin_test_support.h"

namespace oxel::mt5server {
namespace {

using testing::RecordingSink;
using testing::StandInTest;

using CallbackOrder = StandInTest;

TEST_F(CallbackOrder, ServerCallbacksRunInTheOrderAskedOnOneThreadOfTheStandIn) {
  // Set before the start, this name is what DeliverConfig hands to the sink further down, recorded
  // as "config gw-one".
  Control().SetGatewayConfig({.name = u"gw-one"});
  RecordingSink sink;
  ASSERT_EQ(CreateApi()->Start(&sink, 0), mt5api::MT_RET_OK);

  Control().DeliverConfig();
  Control().DeliverStart();
  Control().DeliverServerSymbolAdd(u"EURUSD");
  Control().DeliverServerSymbolDelete(u"EURUSD");
  // The missing first argument reaches the sink as a null text, recorded as "(null)";
  // kServerHistory shows up as the 2 and the last argument as the 7.
  Control().DeliverDisconnect(std::nullopt, mt5api::kServerHistory, 7);
  Control().DeliverStop();
  Control().DeliverShutdown(3);
  // The deliveries run on another thread, so the events may be read only once that thread has
  // worked through all of them.
  Control().WaitIdle();

  EXPECT_EQ(sink.Events(), (std::vector<std::string>{"config gw-one", "start", "server symbol+ EURUSD",
                                                     "server symbol- EURUSD", "disconnect (null) 2 7", "stop",
                                                     "shutdown 3"}));
  // Comparing every id with the first proves that one thread ran all the callbacks; comparing with
  // the current id proves that it is not the test's own.
  const auto threads = sink.Threads();
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST_F(CallbackOrder, SaysWhatItIsInItsVersionAndFirstJournalLine) {
  uint32_t version = 0;
  char16_t text[128] = {};
  ASSERT_EQ(MTGatewayVersion(&version, text, 128), mt5api::MT_RET_OK);
  EXPECT_EQ(version, kVersion);
  EXPECT_EQ(testing::Narrow(text), std::string(kDescription));

  RecordingSink sink;
  ASSERT_EQ(CreateApi()->Start(&sink, 0), mt5api::MT_RET_OK);
  // Read without WaitIdle: the line has to be in the journal by the time Start returns.
  const auto journal = Control().Journal();
  ASSERT_FALSE(journal.empty());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: the line may go on after the description.
  EXPECT_EQ(platform::Utf16ToUtf8(journal.front().text).rfind(std::string(kDescription), 0), 0u);
}

TEST_F(CallbackOrder, PlaysTheScenarioStepsOnceTheGatewayStarts) {
  // The test makes no Deliver call: Start alone sets the steps going, and they run in the order of
  // the list. The scenario's own symbols exist before that, which is why the total is 1 ahead of
  // Start and 2 once the symbol step has run.
  Scenario scenario;
  scenario.gateway.name = u"from-scenario";
  scenario.symbols.push_back({.name = u"EURUSD", .path = u"Forex\\EURUSD"});
  Step config, start, symbol;
  config.kind = Step::Kind::kConfig;
  start.kind = Step::Kind::kStart;
  symbol.kind = Step::Kind::kSymbolAdd;
  symbol.symbol = {.name = u"GBPUSD", .path = u"Forex\\GBPUSD"};
  scenario.steps = {config, start, symbol};
  Control().SetScenario(scenario);

  // The gateway subscribes to symbols while it starts, so the symbol added after reaches it.
  class SubscribingSink : public RecordingSink {
   public:
    // Filled in after the sink is built and before Start, since the start callback uses it on
    // another thread.
    mt5api::IMTGatewayAPI* api = nullptr;
    void OnGatewayStart() override {
      RecordingSink::OnGatewayStart();
      EXPECT_EQ(api->SymbolSubscribe(this), mt5api::MT_RET_OK);
    }
  } sink;
  sink.api = CreateApi();
  EXPECT_EQ(sink.api->SymbolTotal(), 1u);
  ASSERT_EQ(sink.api->Start(&sink, 0), mt5api::MT_RET_OK);
  Control().WaitIdle();

  EXPECT_EQ(sink.Events(), (std::vector<std::string>{"config from-scenario", "start", "symbol+ GBPUSD"}));
  EXPECT_EQ(sink.api->SymbolTotal(), 2u);
  api_->Stop();  // the stop goes to the sink while it still exists
}

TEST_F(CallbackOrder, StoppingTheApiStopsAStartedGatewayFirst) {
  RecordingSink sink;
  ASSERT_EQ(CreateApi()->Start(&sink, 0), mt5api::MT_RET_OK);
  Control().DeliverStart();
  Control().WaitIdle();
  // Stop returns only after the sink has had its "stop", so the events are read next without
  // another WaitIdle.
  EXPECT_EQ(api_->Stop(), mt5api::MT_RET_OK);
  EXPECT_EQ(sink.Events(), (std::vector<std::string>{"start", "stop"}));
  // A second stop, and a stop of a gateway that was never started, tell it nothing.
  EXPECT_EQ(api_->Stop(), mt5api::MT_RET_OK);
  EXPECT_EQ(sink.Events().size(), 2u);
}

TEST_F(CallbackOrder, ACallbackCannotStopTheApiUnderItselfAndSubscriptionsOutliveTheStop) {
  // Calls Stop from inside the start callback, on the very thread that delivers callbacks. The
  // call is refused with a state error, and the gateway stays started, so the later Stop from the
  // test's thread still succeeds and delivers the one "stop".
  class StoppingSink : public RecordingSink {
   public:
    mt5api::IMTGatewayAPI* api = nullptr;
    // Begins as success, so the later check for the state error also fails if the callback did not
    // run at all.
    mt5api::MTAPIRES stop_result = mt5api::MT_RET_OK;
    void OnGatewayStart() override {
      stop_result = api->Stop();
      Control().WaitIdle();  // returns at once on the stand-in's own thread
      RecordingSink::OnGatewayStart();
    }
  } sink;
  sink.api = CreateApi();
  ASSERT_EQ(sink.api->Start(&sink, 0), mt5api::MT_RET_OK);
  // Subscribed here and given back only after Stop: the subscription has to survive the stop for
  // that last call to find it.
  ASSERT_EQ(sink.api->GroupSubscribe(&sink), mt5api::MT_RET_OK);
  Control().DeliverStart();
  Control().WaitIdle();
  EXPECT_EQ(sink.stop_result, mt5api::MT_RET_ERR_STATE);
  EXPECT_EQ(sink.api->Stop(), mt5api::MT_RET_OK);
  EXPECT_EQ(sink.Events(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(sink.api->GroupUnsubscribe(&sink), mt5api::MT_RET_OK) << "a sink unsubscribes after the stop";
}

TEST_F(CallbackOrder, ChangesReachSubscribedSinksOnlyAsAddUpdateAndDelete) {
  RecordingSink sink;
  auto* api = CreateApi();
  ASSERT_EQ(api->Start(&sink, 0), mt5api::MT_RET_OK);
  Control().AddSymbol({.name = u"EURUSD"});  // before any subscription: not delivered
  ASSERT_EQ(api->SymbolSubscribe(&sink), mt5api::MT_RET_OK);
  ASSERT_EQ(api->GroupSubscribe(&sink), mt5api::MT_RET_OK);
  ASSERT_EQ(api->UserSubscribe(&sink), mt5api::MT_RET_OK);

  // The name is already known, so this second add arrives as an update, "symbol~", while GBPUSD is
  // new and arrives as "symbol+". Groups and users follow the same rule below: the first add is
  // "+", the repeat "~", the delete "-".
  Control().AddSymbol({.name = u"EURUSD", .digits = 3});
  Control().AddSymbol({.name = u"GBPUSD"});
  Control().DeleteSymbol(u"EURUSD");
  Control().AddGroup({.name = u"real"});
  Control().AddGroup({.name = u"real"});
  Control().DeleteGroup(u"real");
  Control().AddUser({.login = 7});
  Control().AddUser({.login = 7});
  Control().DeleteUser(7);
  // Sends the sink a change for a symbol that was not added; the lookup at the end of the test
  // finds no such symbol.
  Control().NotifySymbol(Change::kUpdate, {.name = u"XAUUSD"});
  // Everything queued so far must reach the sink before it unsubscribes, or the last changes would
  // be missing from the list.
  Control().WaitIdle();
  ASSERT_EQ(api->SymbolUnsubscribe(&sink), mt5api::MT_RET_OK);
  // The first call removed the subscription, so a repeat is reported as not found rather than as
  // success.
  EXPECT_EQ(api->SymbolUnsubscribe(&sink), mt5api::MT_RET_ERR_NOTFOUND);
  // Added after the unsubscription, so USDJPY must be missing from the expected events.
  Control().AddSymbol({.name = u"USDJPY"});
  Control().WaitIdle();

  EXPECT_EQ(sink.Events(),
            (std::vector<std::string>{"symbol~ EURUSD", "symbol+ GBPUSD", "symbol- EURUSD", "group+ real",
                                      "group~ real", "group- real", "user+ 7", "user~ 7", "user- 7",
                                      "symbol~ XAUUSD"}));
  // NotifySymbol left the world as it was.
  mt5api::IMTConSymbol* symbol = api->SymbolCreate();
  EXPECT_EQ(api->SymbolGet(u"XAUUSD", symbol), mt5api::MT_RET_ERR_NOTFOUND);
  symbol->Release();
}

using DealerThreads = StandInTest;

// Blocks every dealer callback until `expected` of them are inside at once: the test ends only when
// the stand-in does run that many requests concurrently.
class RendezvousSink : public RecordingSink {
 public:
  // `expected` must not exceed the number of callbacks that can run at once: with fewer inside,
  // the condition stays false and all of them wait forever.
  explicit RendezvousSink(int expected) : expected_(expected) {}
  void OnDealerLock(mt5api::MTAPIRES retcode, const mt5api::IMTRequest* request, const mt5api::IMTUser* user,
                    const mt5api::IMTConGroup* group, const mt5api::IMTOrder* order,
                    const mt5api::IMTPosition* position) override {
    RecordingSink::OnDealerLock(retcode, request, user, group, order, position);
    std::unique_lock lock(mutex_);
    // The entry is counted and the peak updated under one lock, so two threads entering together
    // cannot lose a count.
    max_inside_ = std::max(max_inside_, ++inside_);
    // Stays true once set, so a later callback passes straight through. One sink can therefore
    // prove only one rendezvous, and the test builds a new one for every round.
    if (inside_ >= expected_) released_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    --inside_;
  }
  // Takes the lock because dealer threads may still be writing the peak; the mutex is mutable for
  // the sake of this const method.
  int max_inside() const {
    std::lock_guard lock(mutex_);
    return max_inside_;
  }

 private:
  const int expected_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int inside_ = 0;
  int max_inside_ = 0;
  bool released_ = false;
};

TEST_F(DealerThreads, RunSeveralRequestsAtOnceAndOnlyAfterDealerStart) {
  // How the threads interleave differs from run to run, so the meeting is repeated, each time with
  // a reset server, a new sink and a new API.
  for (int round = 0; round < 20; ++round) {
    Control().Reset();
    Control().AddUser({.login = 1001, .group = u"real"});
    Control().AddGroup({.name = u"real"});
    RendezvousSink sink(kDealerThreads);
    auto* api = CreateApi();
    ASSERT_EQ(api->Start(&sink, 0), mt5api::MT_RET_OK);
    // Sends exactly as many requests as there are dealer threads, so the rendezvous completes only
    // if every thread holds one at the same moment.
    for (uint32_t id = 1; id <= kDealerThreads; ++id) {
      DealerRequest request;
      request.request = {.id = id, .login = 1001, .group = u"real"};
      // Only request 1 carries an order and only request 2 a position. For the others the sink is
      // given nothing, recorded as "-", as in "order 55 position -".
      if (id == 1) request.order = OrderSpec{.order = 55};
      if (id == 2) request.position = PositionSpec{.position = 66};
      Control().SendDealerRequest(request);
    }
    // Returns although requests are waiting: those held back until DealerStart do not count as
    // work under way.
    Control().WaitIdle();
    EXPECT_TRUE(sink.Events().empty()) << "delivered before DealerStart";

    ASSERT_EQ(api->DealerStart(89), mt5api::MT_RET_OK);
    Control().WaitIdle();
    // The peak equals the thread count: fewer would have hung above, and no more requests were
    // sent.
    EXPECT_EQ(sink.max_inside(), kDealerThreads);
    EXPECT_EQ(Control().DealerStartFlags(), 89u);
    const auto events = sink.Events();
    ASSERT_EQ(events.size(), static_cast<size_t>(kDealerThreads));
    // The dealer threads record in whatever order they are scheduled, so the events are searched
    // for rather than compared by position.
    EXPECT_NE(std::find(events.begin(), events.end(), "dealer 0 1 user 1001 group real order 55 position -"),
              events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "dealer 0 2 user 1001 group real order - position 66"),
              events.end());
    // The API goes before this round's sink leaves scope, so it cannot call into a destroyed
    // object. Clearing the pointer keeps the fixture from using what has been released.
    api_->Release();
    api_ = nullptr;
  }
}

// Writes down each request's id and when it arrived.
class TimingSink : public RecordingSink {
 public:
  // Replaces the base recording instead of adding to it; the sink keeps nothing but times and
  // threads.
  void OnDealerLock(mt5api::MTAPIRES, const mt5api::IMTRequest* request, const mt5api::IMTUser*,
                    const mt5api::IMTConGroup*, const mt5api::IMTOrder*, const mt5api::IMTPosition*) override {
    // The clock is read before the lock is taken, so time spent waiting for another dealer thread
    // is not counted into the arrival.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::lock_guard lock(mutex_);
    // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns become 2,000,000,005.
    arrivals_.emplace_back(request->ID(), int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
    threads_.insert(static_cast<uint64_t>(::gettid()));
  }
  // Returns a copy made under the lock, so the caller can walk it while callbacks go on.
  std::vector<std::pair<uint32_t, int64_t>> Arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::set<uint64_t> Threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<uint32_t, int64_t>> arrivals_;
  std::set<uint64_t> threads_;
};

// An open-loop run: every request is delivered once, none before it is due, and the run waits for
// dealing to start.
TEST_F(DealerThreads, DeliverPacedRequestsEachOnceAndNoneBeforeItIsDue) {
  Control().AddUser({.login = 1001, .group = u"real"});
  TimingSink sink;
  auto* api = CreateApi();
  ASSERT_EQ(api->Start(&sink, 0), mt5api::MT_RET_OK);
  constexpr uint64_t kCount = 300;
  // At 20,000 a second the requests are 50,000 ns apart, so the last of the 300 is due 14.95 ms
  // after the start.
  constexpr double kPerSecond = 20000;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Places the start 2 ms ahead on the same monotonic clock that the sink reads; with different
  // clocks the comparison of due and arrival times would mean nothing.
  const int64_t start = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec + 2'000'000;
  PacedDealerRequests run;
  run.start_ns = start;
  run.per_second = kPerSecond;
  run.count = kCount;
  // The index counts from 0 and the id from 1, so id 1 belongs to the start time itself; the due
  // time below relies on that offset.
  run.make = [](uint64_t index) {
    DealerRequest request;
    request.request = {.id = static_cast<uint32_t>(index + 1), .login = 1001};
    return request;
  };
  // A running total, so the test compares it with its value before the run instead of with zero.
  const int64_t cpu_before = Control().PacedDealerCallbackCpuNanoseconds();
  Control().SendPacedDealerRequests(run);
  // Comes back with the run still pending, since dealing has not begun; waiting for the requests
  // themselves here would hang.
  Control().WaitIdle();
  EXPECT_TRUE(sink.Arrivals().empty()) << "delivered before DealerStart";
  ASSERT_EQ(api->DealerStart(89), mt5api::MT_RET_OK);
  Control().WaitIdle();
  // One counter per request, request `id` in slot id - 1, so that both a lost and a repeated
  // delivery show up as a count other than 1.
  std::vector<int> seen(kCount, 0);
  for (const auto& [id, at] : sink.Arrivals()) {
    // These bounds end the test before a stray id could index outside the counters.
    ASSERT_GE(id, 1u);
    ASSERT_LE(id, kCount);
    ++seen[id - 1];
    // Request 3 is due 2 * 1e9 / 20000 = 100,000 ns after the start. Only an early arrival fails:
    // a late one depends on how busy the machine is.
    const int64_t due = start + static_cast<int64_t>(static_cast<double>(id - 1) * 1e9 / kPerSecond);
    EXPECT_GE(at, due) << "request " << id << " came early";
  }
  for (uint64_t i = 0; i < kCount; ++i) EXPECT_EQ(seen[i], 1) << "request " << i + 1;
  EXPECT_GT(Control().PacedDealerCallbackCpuNanoseconds(), cpu_before);
  // The stand-in tells its own threads: the dealer threads among them.
  const std::vector<uint64_t> own = Control().ThreadIds();
  for (const uint64_t thread : sink.Threads()) {
    EXPECT_NE(std::find(own.begin(), own.end(), thread), own.end()) << "thread " << thread;
  }
}

using ObjectLifetime = StandInTest;

// Keeps what it is handed, as a faulty gateway would, or copies it, as the gateway must.
class KeepingSink : public RecordingSink {
 public:
  explicit KeepingSink(mt5api::IMTGatewayAPI* api) : api_(api) {}
  void OnDealerLock(mt5api::MTAPIRES, const mt5api::IMTRequest* request, const mt5api::IMTUser*,
                    const mt5api::IMTConGroup*, const mt5api::IMTOrder*, const mt5api::IMTPosition*) override {
    // The pointer is good only until this callback returns; the field goes on holding the address
    // afterwards.
    kept_ = request;
  }
  void OnGatewayConfig(const mt5api::IMTConGateway* config) override {
    // An object the sink creates itself belongs to the sink, and Assign fills it from the one lent
    // for the call. It must be released once, which the test does at its end.
    copy_ = api_->GatewayCreate();
    EXPECT_EQ(copy_->Assign(config), mt5api::MT_RET_OK);
  }
  const mt5api::IMTRequest* kept_ = nullptr;
  mt5api::IMTConGateway* copy_ = nullptr;

 private:
  mt5api::IMTGatewayAPI* api_;
};

TEST_F(ObjectLifetime, ACopyMadeWithAssignOutlivesTheCallback) {
  Control().SetGatewayConfig({.name = u"kept", .symbols = {u"EURUSD"}});
  // CreateApi returns the same API that the fixture keeps in api_, which the next line uses.
  KeepingSink sink(CreateApi());
  ASSERT_EQ(api_->Start(&sink, 0), mt5api::MT_RET_OK);
  Control().DeliverConfig();
  Control().WaitIdle();
  // Ends the test here if the configuration did not arrive, since the following lines go through
  // the pointer.
  ASSERT_NE(sink.copy_, nullptr);
  EXPECT_EQ(testing::Narrow(sink.copy_->Name()), "kept");
  EXPECT_EQ(testing::Narrow(sink.copy_->Symbol(0)), "EURUSD");
  // Released by the test because the sink has no destructor that does it.
  sink.copy_->Release();
}

#if defined(__SANITIZE_ADDRESS__)
// Built only under the address sanitizer: elsewhere reading freed memory is undefined and need not
// end the process, so the expected death could not be relied on.
TEST_F(ObjectLifetime, ASinkThatKeepsAHandedObjectIsCaughtByAddressSanitizer) {
  // The child process runs the test binary afresh instead of continuing from a bare fork, which
  // would carry over only the calling thread and none of the other running ones.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // WaitIdle lets the callback return and the request be freed before the pointer is used.
  // Printing the value keeps the read from being optimised away, and the pattern accepts no other
  // cause of death.
  EXPECT_DEATH(
      {
        KeepingSink sink(CreateApi());
        api_->Start(&sink, 0);
        Control().SendDealerRequest({.request = {.id = 9, .login = 1}});
        api_->DealerStart(89);
        Control().WaitIdle();
        const auto login = sink.kept_->Login();  // freed when the callback returned
        std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(login));
      },
      "heap-use-after-free");
}
#endif

using Unsubscription = StandInTest;

// A sink whose add callbacks are held until the test lets them go.
class HoldingSink : public RecordingSink {
 public:
  // Records first and blocks afterwards, so the event is already in the list while the call is
  // held. Only add callbacks block; an update or a delete would pass through and leave
  // WaitUntilHeld waiting.
  void OnGroupAdd(const mt5api::IMTConGroup* group) override {
    RecordingSink::OnGroupAdd(group);
    Hold();
  }
  void OnSymbolAdd(const mt5api::IMTConSymbol* symbol) override {
    RecordingSink::OnSymbolAdd(symbol);
    Hold();
  }
  void OnUserAdd(const mt5api::IMTUser* user) override {
    RecordingSink::OnUserAdd(user);
    Hold();
  }

  // Returns once a callback is inside the sink. The flag is not cleared, so it is also right when
  // the callback came before this wait.
  void WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return held_; });
  }
  // Opens the gate for good: a later add on the same sink no longer blocks.
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // The held call has returned to the stand-in (or is just returning).
  bool CallEnded() const { return call_ended_.load(); }

 private:
  // Announces the arrival, then waits. Waiting on the condition gives up the mutex, which is what
  // lets WaitUntilHeld and Release get in.
  void Hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    call_ended_ = true;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  // Atomic because the unsubscribing thread reads it without taking the mutex.
  std::atomic<bool> call_ended_{false};
};

// The three kinds of change sink: how a sink subscribes and unsubscribes, and a change that reaches it
// as an add.
struct SinkKind {
  // Put into the failure messages, as one loop runs through all the kinds.
  const char* name;
  std::function<mt5api::MTAPIRES(mt5api::IMTGatewayAPI&, RecordingSink&)> subscribe;
  std::function<mt5api::MTAPIRES(mt5api::IMTGatewayAPI&, RecordingSink&)> unsubscribe;
  // Must bring in something not yet known to the server: adding it again would be an update, which
  // HoldingSink does not hold.
  std::function<void()> add;
};

// The entries capture nothing and take the API and sink as arguments, so one table serves both
// tests, each making new sinks for every kind.
std::vector<SinkKind> SinkKinds() {
  using Api = mt5api::IMTGatewayAPI;
  return {
      {"group", [](Api& api, RecordingSink& sink) { return api.GroupSubscribe(&sink); },
       [](Api& api, RecordingSink& sink) { return api.GroupUnsubscribe(&sink); },
       [] { Control().AddGroup({.name = u"real"}); }},
      {"symbol", [](Api& api, RecordingSink& sink) { return api.SymbolSubscribe(&sink); },
       [](Api& api, RecordingSink& sink) { return api.SymbolUnsubscribe(&sink); },
       [] { Control().AddSymbol({.name = u"EURUSD"}); }},
      {"user", [](Api& api, RecordingSink& sink) { return api.UserSubscribe(&sink); },
       [](Api& api, RecordingSink& sink) { return api.UserUnsubscribe(&sink); },
       [] { Control().AddUser({.login = 7}); }},
  };
}

// Whether thread `tid` of this process sleeps in the kernel (on a lock or a condition).
bool Asleep(pid_t tid) {
  // A thread that has already ended has no such file; the text then stays empty, no bracket is
  // found and the answer is false.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name may itself hold brackets or spaces, so the last bracket counts. In "12 (a) b) S 1" it
  // is at index 8, and the state letter two places on, at 10.
  const size_t name_end = text.rfind(')');  // the state follows the thread's name
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

// The gateway frees a change sink as soon as its Unsubscribe returns: by then the call into it that
// was under way on the server thread has ended.
TEST_F(Unsubscription, WaitsForACallUnderWayIntoTheSink) {
  RecordingSink gateway;
  mt5api::IMTGatewayAPI* api = CreateApi();
  ASSERT_EQ(api->Start(&gateway, 0), mt5api::MT_RET_OK);
  for (const SinkKind& kind : SinkKinds()) {
    HoldingSink sink;
    ASSERT_EQ(kind.subscribe(*api, sink), mt5api::MT_RET_OK);
    kind.add();
    // The call must be inside the sink before the unsubscription starts, or there would be nothing
    // for it to wait for.
    sink.WaitUntilHeld();
    // Zero until the new thread has stored its id, so the poll does not look up a thread that is
    // not there yet.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> call_ended_at_return{false};
    // Needs no atomic: it is read only after the join.
    mt5api::MTAPIRES result = mt5api::MT_RET_ERROR;
    // Runs on its own thread because the unsubscription blocks until the held call ends, and the
    // test's thread is the one that must release that call.
    std::thread unsubscribing([&] {
      tid = ::gettid();
      result = kind.unsubscribe(*api, sink);
      // Taken straight after the return, before anything else can happen: false here means the
      // sink was still in use when its owner was told it was free.
      call_ended_at_return = sink.CallEnded();
      returned = true;
    });
    // The call goes on once the unsubscription has returned, or sleeps waiting for it.
    ASSERT_TRUE(oxel::testing::PollUntil([&] { return returned || (tid != 0 && Asleep(tid)); },
                                         std::chrono::seconds(60)));
    // Let go only after the poll: released earlier, the call could end before the unsubscription
    // began, and the test would pass without proving anything.
    sink.Release();
    unsubscribing.join();
    EXPECT_EQ(result, mt5api::MT_RET_OK) << kind.name;
    EXPECT_TRUE(call_ended_at_return) << kind.name << ": Unsubscribe returned while a call into the sink ran";
    // Lets the server thread finish with this change before the sink is destroyed and the next
    // kind begins.
    Control().WaitIdle();
  }
}

TEST_F(Unsubscription, NoCallIntoTheSinkBeginsAfterItReturns) {
  RecordingSink gateway;
  mt5api::IMTGatewayAPI* api = CreateApi();
  ASSERT_EQ(api->Start(&gateway, 0), mt5api::MT_RET_OK);
  for (const SinkKind& kind : SinkKinds()) {
    // The change reaches `first`, then `second`: it is held at `first` while `second` unsubscribes.
    HoldingSink first;
    // Needs no blocking of its own; it only has to show an empty event list at the end.
    RecordingSink second;
    // The order of subscription matters: `first` must be reached first, so that `second` is still
    // to come while the change is held.
    ASSERT_EQ(kind.subscribe(*api, first), mt5api::MT_RET_OK);
    ASSERT_EQ(kind.subscribe(*api, second), mt5api::MT_RET_OK);
    kind.add();
    first.WaitUntilHeld();
    // Made on the test's own thread while `first` is held, so it must not wait for a call into a
    // different sink; if it did, the release below would not be reached.
    EXPECT_EQ(kind.unsubscribe(*api, second), mt5api::MT_RET_OK);
    first.Release();
    // Gives the change time to run to its end; checked sooner, the empty list would prove nothing.
    Control().WaitIdle();
    EXPECT_EQ(second.Events(), std::vector<std::string>{}) << kind.name << ": called after it unsubscribed";
    EXPECT_EQ(kind.unsubscribe(*api, first), mt5api::MT_RET_OK);
  }
}

using Recordings = StandInTest;

TEST_F(Recordings, KeepAnswersExecutionsJournalLinesAndConnectionStatus) {
  auto* api = CreateApi();
  mt5api::IMTConfirm* confirm = api->DealerConfirmCreate();
  confirm->ID(7);
  confirm->Retcode(mt5api::kTradeRetDone);
  confirm->Price(1.1);
  confirm->PriceGateway(1.2);
  confirm->VolumeExt(100);
  EXPECT_EQ(api->DealerAnswerAsync(confirm), mt5api::MT_RET_OK);
  confirm->Release();

  mt5api::IMTExecution* execution = api->DealerExecutionCreate();
  execution->Action(mt5api::kExecutionFill);
  execution->Login(1001);
  execution->Symbol(u"EURUSD");
  execution->DealVolumeExt(5);
  execution->OrderExternalID(u"42");
  // Accepted with the slots 6 and 9, refused with 4096 as the first argument or 16 as the second.
  // The refused calls leave no entry, so the execution carries two.
  EXPECT_EQ(execution->ApiDataSet(2943, 6, uint64_t{99}), mt5api::MT_RET_OK);
  EXPECT_EQ(execution->ApiDataSet(2943, 9, int64_t{-3}), mt5api::MT_RET_OK);
  EXPECT_EQ(execution->ApiDataSet(4096, 1, uint64_t{1}), mt5api::MT_RET_ERR_PARAMS);
  EXPECT_EQ(execution->ApiDataSet(1, 16, uint64_t{1}), mt5api::MT_RET_ERR_PARAMS);
  EXPECT_EQ(api->DealerExecuteAsync(execution), mt5api::MT_RET_OK);
  execution->Release();

  EXPECT_EQ(api->JournalOut(mt5api::kJournalError, u"line \u00e9"), mt5api::MT_RET_OK);
  // A null text is refused and writes no line, which is why the journal holds just one.
  EXPECT_EQ(api->JournalOut(mt5api::kJournalInfo, nullptr), mt5api::MT_RET_ERR_PARAMS);
  api->GatewayConnectionStatus(true);
  api->GatewayConnectionStatus(false);

  const auto confirms = Control().Confirms();
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].id, 7u);
  // Written as a number, like the 2 for the action and the journal code below, so that a changed
  // constant does not go unnoticed.
  EXPECT_EQ(confirms[0].retcode, 10009u);
  EXPECT_EQ(confirms[0].price, 1.1);
  EXPECT_EQ(confirms[0].price_gateway, 1.2);
  EXPECT_EQ(confirms[0].volume_ext, 100u);

  const auto executions = Control().Executions();
  ASSERT_EQ(executions.size(), 1u);
  EXPECT_EQ(executions[0].action, 2u);
  EXPECT_EQ(executions[0].login, 1001u);
  EXPECT_EQ(executions[0].symbol, u"EURUSD");
  EXPECT_EQ(executions[0].deal_volume_ext, 5u);
  EXPECT_EQ(executions[0].order_external_id, u"42");
  ASSERT_EQ(executions[0].api_data.size(), 2u);
  EXPECT_EQ(executions[0].api_data[0].id, 6);
  // Asking for the wrong type throws, so this checks that the unsigned value stayed unsigned, and
  // the next line that the signed one stayed signed.
  EXPECT_EQ(std::get<uint64_t>(executions[0].api_data[0].value), 99u);
  EXPECT_EQ(std::get<int64_t>(executions[0].api_data[1].value), -3);

  const auto journal = Control().Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].code, 2u);
  EXPECT_EQ(journal[0].text, u"line \u00e9");
  EXPECT_EQ(Control().ConnectionStatuses(), (std::vector<bool>{true, false}));
}

// With recording off nothing of the traffic is kept, and the execution observer still sees every
// execution; a reset turns recording on again and forgets the observer.
TEST_F(Recordings, OffKeepNothingWhileTheObserverSeesEveryExecution) {
  auto* api = CreateApi();
  // The observer refers to this local, so it must not be called after the test; the Reset below is
  // what makes the server forget it.
  std::vector<std::pair<uint64_t, uint32_t>> observed;
  Control().SetExecutionObserver([&](uint64_t order, uint32_t action) { observed.emplace_back(order, action); });
  // Sends one confirmation, one execution and one journal line. Each call must report success
  // whether or not it is recorded.
  const auto send_traffic = [api](uint64_t order) {
    mt5api::IMTConfirm* confirm = api->DealerConfirmCreate();
    confirm->ID(7);
    EXPECT_EQ(api->DealerAnswerAsync(confirm), mt5api::MT_RET_OK);
    confirm->Release();
    mt5api::IMTExecution* execution = api->DealerExecutionCreate();
    execution->Action(mt5api::kExecutionFill);
    execution->Order(order);
    EXPECT_EQ(api->DealerExecuteAsync(execution), mt5api::MT_RET_OK);
    execution->Release();
    EXPECT_EQ(api->JournalOut(mt5api::kJournalInfo, u"line"), mt5api::MT_RET_OK);
  };
  Control().SetRecording(false);
  send_traffic(41);
  EXPECT_TRUE(Control().Confirms().empty());
  EXPECT_TRUE(Control().Executions().empty());
  EXPECT_TRUE(Control().Journal().empty());
  // The observer has run by the time the execution call returns, so no wait is needed before
  // looking.
  EXPECT_EQ(observed, (std::vector<std::pair<uint64_t, uint32_t>>{{41, mt5api::kExecutionFill}}));

  Control().Reset();
  send_traffic(42);
  EXPECT_EQ(Control().Confirms().size(), 1u);
  EXPECT_EQ(Control().Executions().size(), 1u);
  EXPECT_EQ(Control().Journal().size(), 1u);
  // The execution for order 42 was recorded, but the forgotten observer did not see it, so only
  // the entry for 41 is there.
  EXPECT_EQ(observed.size(), 1u);
}

// The name is copied without a terminator and relies on the zeroed record to supply one, so it
// must be shorter than the array. The items are not checked against the room for them either;
// callers pass only a few.
mt5api::MTBookDiff Diff(const std::u16string& symbol, std::vector<mt5api::MTBookItem> items) {
  mt5api::MTBookDiff diff{};
  std::copy(symbol.begin(), symbol.end(), diff.symbol);
  for (size_t i = 0; i < items.size(); ++i) diff.items[i] = items[i];
  diff.items_total = static_cast<uint32_t>(items.size());
  return diff;
}

// Both volumes are given separately and neither is derived from the other; the last member is left
// zeroed.
mt5api::MTBookItem Item(uint32_t type, double price, int64_t volume, int64_t volume_ext) {
  return {type, price, volume, volume_ext, {}};
}

TEST_F(Recordings, RebuildEachSymbolsBookFromItsDiffsAndAClearingItemEmptiesIt) {
  using I = mt5api::MTBookItem;
  auto* api = CreateApi();
  const mt5api::MTBookDiff first[] = {
      Diff(u"EURUSD", {Item(I::kBookBuy, 1.1, 100, 1000), Item(I::kBookBuy, 1.2, 50, 500),
                       Item(I::kBookSell, 1.3, 70, 700), Item(I::kBookSell, 1.4, 10, 100)}),
      Diff(u"GBPUSD", {Item(I::kBookBuy, 1.5, 1, 10)}),
  };
  ASSERT_EQ(api->SendBookDiffs(first, 2), mt5api::MT_RET_OK);
  // Volumes are changes to a level, not new totals: at 1.1 the bid goes from 100 to 60 and from
  // 1000 to 600. A zero volume removes the level at 1.2, and 1.35 is a new ask.
  const mt5api::MTBookDiff second =
      Diff(u"EURUSD", {Item(I::kBookBuy, 1.1, -40, -400), Item(I::kBookBuy, 1.2, 0, 0), Item(I::kBookSell, 1.35, 5, 50)});
  ASSERT_EQ(api->SendBookDiffs(&second, 1), mt5api::MT_RET_OK);

  Book book = Control().GetBook(u"EURUSD");
  ASSERT_EQ(book.bids.size(), 1u);
  EXPECT_EQ(book.bids[0].price, 1.1);
  EXPECT_EQ(book.bids[0].volume, 60);
  EXPECT_EQ(book.bids[0].volume_ext, 600);
  // Asks run from the lowest price up, so the late 1.35 lands between 1.3 and 1.4 instead of at
  // the end.
  ASSERT_EQ(book.asks.size(), 3u);
  EXPECT_EQ(book.asks[0].price, 1.3);
  EXPECT_EQ(book.asks[1].price, 1.35);
  EXPECT_EQ(book.asks[2].price, 1.4);

  // Items apply in order within one diff: the clear empties both sides, and the ask that follows
  // it is the only level left.
  const mt5api::MTBookDiff clear = Diff(u"EURUSD", {Item(I::kBookClear, 0, 0, 0), Item(I::kBookSell, 2.0, 1, 1)});
  ASSERT_EQ(api->SendBookDiffs(&clear, 1), mt5api::MT_RET_OK);
  book = Control().GetBook(u"EURUSD");
  EXPECT_TRUE(book.bids.empty());
  ASSERT_EQ(book.asks.size(), 1u);
  EXPECT_EQ(book.asks[0].price, 2.0);
  EXPECT_EQ(Control().GetBook(u"GBPUSD").bids.size(), 1u) << "another symbol's book is untouched";
  // Each record counts by itself: two from the first call and one from each of the other two.
  EXPECT_EQ(Control().BookDiffs().size(), 4u);
}

// A long run's reader takes what is new from where it stopped, and drops what it has read; the
// rebuilt books are the server's state and stay.
TEST_F(Recordings, AReaderFollowsThemFromAnIndexAndClearingThemKeepsTheBooks) {
  using I = mt5api::MTBookItem;
  auto* api = CreateApi();
  // The id alone tells the confirmations apart, just as the order number does for the executions
  // below.
  const auto answer = [api](uint32_t id) {
    mt5api::IMTConfirm* confirm = api->DealerConfirmCreate();
    confirm->ID(id);
    EXPECT_EQ(api->DealerAnswerAsync(confirm), mt5api::MT_RET_OK);
    confirm->Release();
  };
  const auto execute = [api](uint64_t order) {
    mt5api::IMTExecution* execution = api->DealerExecutionCreate();
    execution->Order(order);
    EXPECT_EQ(api->DealerExecuteAsync(execution), mt5api::MT_RET_OK);
    execution->Release();
  };
  for (uint32_t id = 1; id <= 3; ++id) answer(id);
  execute(41);
  execute(42);
  const mt5api::MTBookDiff diff = Diff(u"EURUSD", {Item(I::kBookBuy, 1.1, 1, 10), Item(I::kBookSell, 1.2, 1, 10)});
  ASSERT_EQ(api->SendBookDiffs(&diff, 1), mt5api::MT_RET_OK);
  api->JournalOut(mt5api::kJournalInfo, u"a line");

  // The index counts from 0, so starting at 1 skips the first of three and gives ids 2 and 3.
  const auto confirms = Control().ConfirmsFrom(1);
  ASSERT_EQ(confirms.size(), 2u);
  EXPECT_EQ(confirms[0].id, 2u);
  EXPECT_EQ(confirms[1].id, 3u);
  // An index equal to the count is a reader that is up to date; one beyond it also gives an empty
  // list instead of an error.
  EXPECT_TRUE(Control().ConfirmsFrom(3).empty());
  EXPECT_TRUE(Control().ConfirmsFrom(100).empty());
  const auto executions = Control().ExecutionsFrom(1);
  ASSERT_EQ(executions.size(), 1u);
  EXPECT_EQ(executions[0].order, 42u);

  Control().ClearRecordings();
  EXPECT_TRUE(Control().Confirms().empty());
  EXPECT_TRUE(Control().Executions().empty());
  EXPECT_TRUE(Control().Journal().empty());
  EXPECT_TRUE(Control().BookDiffs().empty());
  EXPECT_EQ(Control().GetBook(u"EURUSD").bids.size(), 1u);
  answer(4);
  // Clearing starts the numbering again: the new confirmation is at index 0, so a reader that
  // clears must also set its own position back.
  const auto after = Control().ConfirmsFrom(0);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, 4u);
}

TEST_F(Recordings, RefuseABookDiffThatBreaksTheRecordsLimits) {
  auto* api = CreateApi();
  // A diff without a name cannot be assigned to a book and is refused, even though it carries no
  // items.
  mt5api::MTBookDiff unnamed = Diff(u"", {});
  EXPECT_EQ(api->SendBookDiffs(&unnamed, 1), mt5api::MT_RET_ERR_PARAMS);
  mt5api::MTBookDiff unterminated = Diff(u"EURUSD", {});
  // Fills the whole array, leaving no terminating zero to mark the end of the name.
  std::fill(std::begin(unterminated.symbol), std::end(unterminated.symbol), u'X');
  EXPECT_EQ(api->SendBookDiffs(&unterminated, 1), mt5api::MT_RET_ERR_PARAMS);
  mt5api::MTBookDiff too_many = Diff(u"EURUSD", {});
  // Only the count is raised, without writing any items: the refusal has to come from the number
  // itself, before the items are read.
  too_many.items_total = 129;
  EXPECT_EQ(api->SendBookDiffs(&too_many, 1), mt5api::MT_RET_ERR_PARAMS);
  EXPECT_EQ(api->SendBookDiffs(nullptr, 1), mt5api::MT_RET_ERR_PARAMS);
  // A refused diff is not recorded, so none of the four calls leaves a trace.
  EXPECT_TRUE(Control().BookDiffs().empty());
}

using FailureInjection = StandInTest;

TEST_F(FailureInjection, ANamedCallFailsWithTheGivenCodeAsOftenAsAsked) {
  // The symbol exists, so the errors below can come only from the injection.
  Control().AddSymbol({.name = u"EURUSD"});
  auto* api = CreateApi();
  mt5api::IMTConSymbol* symbol = api->SymbolCreate();

  // Two calls use up the count and the third works. The failed ones are counted as calls too,
  // which makes three.
  Control().InjectFailure("SymbolGet", mt5api::MT_RET_ERR_NOTREADY, 2);
  EXPECT_EQ(api->SymbolGet(u"EURUSD", symbol), mt5api::MT_RET_ERR_NOTREADY);
  EXPECT_EQ(api->SymbolGet(u"EURUSD", symbol), mt5api::MT_RET_ERR_NOTREADY);
  EXPECT_EQ(api->SymbolGet(u"EURUSD", symbol), mt5api::MT_RET_OK);
  EXPECT_EQ(Control().CallCount("SymbolGet"), 3u);

  // Without a count the failure does not wear off: both calls fail until ClearFailures. A call
  // that returns an object shows the failure as null, having no code to return.
  Control().InjectFailure("GroupCreate", mt5api::MT_RET_ERROR);
  EXPECT_EQ(api->GroupCreate(), nullptr);
  EXPECT_EQ(api->GroupCreate(), nullptr);

  // Object calls fail by name as well, on every object.
  Control().InjectFailure("Assign", mt5api::MT_RET_ERR_PARAMS, 1);
  mt5api::IMTConSymbol* copy = api->SymbolCreate();
  EXPECT_EQ(copy->Assign(symbol), mt5api::MT_RET_ERR_PARAMS);
  // The failed Assign left the object as it was created, with a null name; the same object then
  // takes the copy on the next try.
  EXPECT_EQ(copy->Symbol(), nullptr);
  EXPECT_EQ(copy->Assign(symbol), mt5api::MT_RET_OK);
  EXPECT_EQ(testing::Narrow(copy->Symbol()), "EURUSD");

  Control().InjectFailure("DealerAnswerAsync", mt5api::MT_RET_ERR_NOTREADY, 1);
  mt5api::IMTConfirm* confirm = api->DealerConfirmCreate();
  EXPECT_EQ(api->DealerAnswerAsync(confirm), mt5api::MT_RET_ERR_NOTREADY);
  // An answer that fails is not recorded, so a test can tell a refused answer from a delivered
  // one.
  EXPECT_TRUE(Control().Confirms().empty());

  Control().ClearFailures();
  // Works again, which shows that the open-ended failure injected earlier is gone.
  mt5api::IMTConGroup* group = api->GroupCreate();
  ASSERT_NE(group, nullptr);
  group->Release();
  confirm->Release();
  copy->Release();
  symbol->Release();
}

}  // namespace
}  // namespace oxel::mt5server
