/*
 * Exercises the publish port in two ways. Some tests build a whole port with real worker threads
 * through the fixture, send it notifications, and then wait for journal lines or compare counts of
 * published commands. Others take a single context and run an event or a timer slice on it in the
 * test thread, so the result can be checked at once. The captured log shows which check refused a
 * call. Since workers run side by side, only the order of lines from one worker is fixed, and
 * Drain has to come before a test may conclude that a line was not written.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mt5_publish_port_impl.h"
#include "oxel/publish_port/mt_event_engine_messages.h"
#include "oxel/publish_port/mt_event_matching_engine.h"
#include "oxel/publish_port/mt_event_symbol_added.h"
#include "oxel/support/capturing_logger.h"
#include "publish_port_fakes.h"

namespace oxel::mt5 {
namespace {

using publish_port_testing::FakeEngine;
using publish_port_testing::Journal;
using publish_port_testing::RecordingQuotesMonitor;
using publish_port_testing::Workers;

// A command processor that counts the events published to it; the real one does the work.
class CountingProcessor final : public threading::ICommandProcessor {
 public:
  // With start false, Start reports failure and the inner processor is not started, which is how a
  // test gets a worker that does not come up.
  CountingProcessor(std::shared_ptr<memory::ICommandQueue> queue, threading::CommandCallback callback, bool start)
      : inner_(std::make_shared<threading::CommandProcessor>(std::move(queue), std::move(callback))), start_(start) {}
  using ICommandProcessor::Publish;
  // Counts calls, whatever the length of the range. The count rises before the inner processor
  // gets the range, so it already includes an event by the time that event runs. The using line
  // above keeps the base class's other Publish overloads visible, which this override would hide.
  void Publish(const memory::CommandIterator& begin, const memory::CommandIterator& end) override {
    ++published;
    inner_->Publish(begin, end);
  }
  memory::CommandRange Reserve(uint64_t count) override { return inner_->Reserve(count); }
  bool Start() override { return start_ && inner_->Start(); }
  void Stop() override { inner_->Stop(); }
  uint64_t GetThreadId() const override { return inner_->GetThreadId(); }
  memory::CommandQueueStatistics GetStatistics(bool reset) override { return inner_->GetStatistics(reset); }
  void ReleaseFreeBlocks() override { inner_->ReleaseFreeBlocks(); }

  // Atomic because a worker publishes the slices of its own timer step from its thread, while the
  // test thread publishes and reads too.
  std::atomic<int> published{0};

 private:
  std::shared_ptr<threading::CommandProcessor> inner_;
  bool start_;
};

// Holds all that a port works with, fresh for each test. The tests keep their port in a local
// variable, so it is destroyed before these members, while the journal its workers write to still
// exists.
class PublishPortTest : public ::testing::Test {
 protected:
  // A port over `workers` contexts with `symbols` bound; processor `failing` (if any) does not start.
  std::unique_ptr<Mt5PublishPortImpl> MakePort(size_t workers, const std::set<ecn::Symbol>& symbols, int failing = -1) {
    std::vector<std::shared_ptr<Mt5PublishPortContext>> contexts;
    for (size_t i = 0; i < workers; ++i) {
      Workers::Parts parts;
      contexts.push_back(setup_.Context(i, &parts));
      // Set before the port gets the context, so no worker thread is running on it yet. A negative
      // value leaves the context's own slice length.
      if (contexts.back() && timer_slice_ns_ >= 0) contexts.back()->timer_slice_ns = timer_slice_ns_;
      // This list and processors_ grow with each MakePort call, so an index equals the worker's
      // number only for the first port of a test.
      managers_.push_back(parts.manager);
    }
    int index = 0;
    // The counter is a local captured by reference, so the factory may be called only while
    // MakePort runs. With failing = 1 the first processor gets index 0 and starts, and the second
    // gets 1 and does not; -1 matches no index.
    auto factory = [this, &index, failing](std::shared_ptr<memory::ICommandQueue> queue,
                                           threading::CommandCallback callback) {
      auto processor = std::make_shared<CountingProcessor>(std::move(queue), std::move(callback), index++ != failing);
      processors_.push_back(processor);
      return processor;
    };
    return std::make_unique<Mt5PublishPortImpl>(contexts, symbols, api_, monitor_, factory);
  }
  std::shared_ptr<FakeEngine> Engine(const std::string& name, bool logged_on = true) {
    return std::make_shared<FakeEngine>(name, journal_, logged_on);
  }
  // Every event published before this call has run once each worker has run this tick.
  void Drain(Mt5PublishPortImpl& port) {
    // Worker 0's count serves as the base for all workers, which needs them to have run equally
    // many ticks so far. If "w0 timer" is there twice, the call waits for the third timer line of
    // each worker. Clearing the journal between drains is fine, as it resets all of them together.
    const size_t before = journal_.Count("w0 timer");
    port.OnTimer();
    for (size_t i = 0; i < managers_.size(); ++i) {
      ASSERT_TRUE(journal_.WaitFor("w" + std::to_string(i) + " timer", before + 1));
    }
  }

  int64_t timer_slice_ns_ = -1;  // >= 0: the contexts' slice of their timer step
  testing::ScopedLogCapture log_;
  // Declared before the members that refer to it, so it is destroyed after them and a fake engine
  // that goes away late can still write its line.
  Journal journal_;
  Workers setup_{journal_};
  std::shared_ptr<publish_port_testing::RecordingGatewayApi> api_ =
      std::make_shared<publish_port_testing::RecordingGatewayApi>(journal_);
  RecordingQuotesMonitor monitor_{journal_};
  std::vector<std::shared_ptr<publish_port_testing::RecordingPendingExecutionManager>> managers_;
  std::vector<std::shared_ptr<CountingProcessor>> processors_;
  metatrader::IExternalOrderSender sender_;
};

TEST_F(PublishPortTest, AContextWithAMissingCollaboratorIsRefusedNamingTheFirstOne) {
  // Same order as the arguments of Create, so one index means the same collaborator here, in pick
  // and in the loop below.
  const char* names[] = {"configuration_ptr",
                         "book_manager_ptr",
                         "mt5_gateway_api_ptr",
                         "mt5_group_collection_ptr",
                         "mt5_symbol_collection_ptr",
                         "mt5_user_collection_ptr",
                         "market_data_update_subscriber",
                         "mt_symbol_name_collection_ptr",
                         "mt5_confirm_ptr",
                         "mt5_execution_ptr",
                         "pending_execution_manager_ptr",
                         "plugin_configuration",
                         "dealer_permission_collection_ptr_",
                         "api_data_transformer_collection_ptr_",
                         "currency_converter"};
  const auto full = setup_.Context(0);
  ASSERT_TRUE(full);
  // (The senders over no API object log their own lines.)
  // Builds a context from `full`'s collaborators with the one at `missing` (and the last one too, when
  // `and_last`) left out.
  const auto build = [&](int missing, bool and_last) {
    // Generic because the arguments have different pointer types; index 14 is the last
    // collaborator. For example, build(3, true) leaves out numbers 3 and 14, and the log has to
    // name mt5_group_collection_ptr alone.
    const auto pick = [&](int k, auto pointer) { return k == missing || (and_last && k == 14) ? nullptr : pointer; };
    return Mt5PublishPortContext::Create(
        pick(0, full->configuration_ptr), pick(1, full->book_manager_ptr), pick(2, full->mt5_gateway_api_ptr),
        pick(3, full->mt5_group_collection_ptr), pick(4, full->mt5_symbol_collection_ptr),
        pick(5, full->mt5_user_collection_ptr), pick(6, full->market_data_update_subscriber),
        pick(7, full->mt_symbol_name_collection_ptr), pick(8, full->mt5_confirm_ptr), pick(9, full->mt5_execution_ptr),
        pick(10, full->pending_execution_manager_ptr), pick(11, full->plugin_configuration),
        pick(12, full->dealer_permission_collection_ptr_), pick(13, full->api_data_transformer_collection_ptr_),
        pick(14, full->currency_converter));
  };
  for (int missing = 0; missing < 15; ++missing) {
    for (const bool and_last : {false, true}) {
      // Leaves only the lines of the coming refusal, since exactly one is expected. Without this,
      // lines from building the full context or from the previous round would be counted.
      log_->Clear();
      EXPECT_FALSE(build(missing, and_last)) << names[missing];
      ASSERT_EQ(log_->Lines().size(), 1u) << names[missing];
      EXPECT_TRUE(log_->Contains(std::string("checks failed ['!") + names[missing] + "']")) << names[missing];
    }
  }
}

TEST_F(PublishPortTest, RefusesAPortWithoutContextsOrWithAProcessorThatDoesNotStart) {
  EXPECT_FALSE(Mt5PublishPort::CreateInternal({}, {}, api_, monitor_));
  EXPECT_TRUE(log_->Contains("checks failed ['contexts.empty()']"));

  // Index 1 is the second of three processors. The constructor still yields an object, and the
  // failure shows through IsValid and the log.
  const auto port = MakePort(3, {ecn::Symbol("EURUSD")}, 1);
  EXPECT_FALSE(port->IsValid());
  EXPECT_TRUE(log_->Contains("Start() failed"));
  EXPECT_TRUE(log_->Contains("checks failed ['command_processors_.size() != contexts_.size()']"));
  EXPECT_EQ(processors_.size(), 2u) << "no processor is made for the third context";
}

TEST_F(PublishPortTest, BindsSymbolsRoundRobinInTheSetOrderAndOthersToTheFirstWorker) {
  // The set fixes the order in which symbols are dealt out, and the loop below walks the same set,
  // so the check holds for whatever order Symbol defines. The first three go to w0, w1 and w2, and
  // the fourth is back on w0, since 3 % 3 is 0.
  const std::set<ecn::Symbol> symbols{ecn::Symbol("EURUSD"), ecn::Symbol("GBPUSD"), ecn::Symbol("USDJPY"),
                                      ecn::Symbol("XAUUSD")};
  const auto port = MakePort(3, symbols);
  ASSERT_TRUE(port->IsValid());
  const auto engine = Engine("e");
  size_t index = 0;
  for (const auto& symbol : symbols) {
    // Removal serves as a probe: its event leaves a line with the worker's name even though the
    // symbol was never added.
    port->OnSymbolRemoved(symbol, *engine);
    EXPECT_TRUE(journal_.WaitFor("w" + std::to_string(index++ % 3) + " symbol removed " + symbol.GetName()));
  }
  // Symbols met only at run time all run on one worker, the first.
  for (const char* name : {"AUDCAD", "NZDUSD", "XAGUSD"}) {
    port->OnSymbolRemoved(ecn::Symbol(name), *engine);
    EXPECT_TRUE(journal_.WaitFor(std::string("w0 symbol removed ") + name));
  }
}

TEST_F(PublishPortTest, MarketDataRunsOfOneSymbolShareAnEventInOrderAndTheMonitorHearsEveryRecord) {
  const ecn::Symbol a("EURUSD");
  const ecn::Symbol b("GBPUSD");
  // A single worker, so the count of processors_[0] covers all events of the port.
  const auto port = MakePort(1, {a, b});
  const auto engine = Engine("e");
  struct Case {
    std::vector<ecn::Symbol> records;
    int events;
  };
  // An event holds at most four records, and a change of symbol ends it. In the first case the
  // fifth a starts a second event, b takes a third and the last a a fourth; joining that a to the
  // earlier ones would move it ahead of b.
  const Case cases[] = {
      {{a, a, a, a, a, b, a}, 4},  // [A A A A] [A] [B] [A]
      {{a, b, a}, 3},
      {{a, a, b, b}, 2},
      {{a}, 1},
  };
  for (const auto& c : cases) {
    std::vector<ecn::MarketDataUpdate> updates(c.records.size());
    for (size_t i = 0; i < updates.size(); ++i) {
      updates[i].symbol = c.records[i];
    }
    const int before = processors_[0]->published;
    // The count covers all journal lines, not just quotes, so it relies on the worker writing none
    // for symbols that were never added. It is read without waiting, as the quotes are reported
    // before the call returns.
    const size_t quotes_before = journal_.Lines().size();
    port->OnMarketDataUpdate(updates.data(), updates.size(), *engine);
    EXPECT_EQ(processors_[0]->published - before, c.events);
    EXPECT_EQ(journal_.Lines().size() - quotes_before, c.records.size()) << "one quote per record";
  }
  std::lock_guard lock(monitor_.mutex_);
  // The times are in a set, so four calls leave four entries only if the records of one call share
  // a time and no two calls have the same one.
  EXPECT_EQ(monitor_.times.size(), std::size(cases)) << "one time per call";
}

TEST_F(PublishPortTest, TheConnectionStatusFollowsWhetherAnyEngineIsConnected) {
  struct Case {
    const char* steps;  // +x connects engine x, -x disconnects it
    std::vector<std::string> statuses;
  };
  // In "+a +a -a" the second connect adds nothing, so one disconnect takes the status down; a
  // plain counter would still stand at one. In "+a +b -a -b" the status holds after -a because b
  // is still up.
  const Case cases[] = {
      {"+a +b -a -b", {"status connected", "status disconnected"}},
      {"-a +a", {"status connected"}},  // a disconnect without a connect changes nothing
      {"+a +a -a", {"status connected", "status disconnected"}},
      {"+a -a +b -b", {"status connected", "status disconnected", "status connected", "status disconnected"}},
  };
  for (const auto& c : cases) {
    // A new port for each case, so no engine connected by an earlier case is carried over.
    const auto port = MakePort(1, {});
    std::map<char, std::shared_ptr<FakeEngine>> engines{{'a', Engine("a")}, {'b', Engine("b")}};
    journal_.Clear();
    // Steps are two characters with a space between them. After "+a " the third character is the
    // space, so the pointer moves by three; after the last step it is the terminating zero, so it
    // moves by two and lands on the zero that ends the loop.
    for (const char* step = c.steps; *step; step += (step[2] ? 3 : 2)) {
      auto& engine = *engines[step[1]];
      step[0] == '+' ? port->OnMatchingEngineConnected(engine) : port->OnMatchingEngineDisconnected(engine);
    }
    std::vector<std::string> statuses;
    for (const auto& line : journal_.Lines()) {
      // With position 0, rfind can match only at the start of the line, so this is a prefix test
      // that leaves out the lines of workers and engines.
      if (line.rfind("status", 0) == 0) statuses.push_back(line);
    }
    EXPECT_EQ(statuses, c.statuses) << c.steps;
  }
}

TEST_F(PublishPortTest, TheConnectionStatusStaysRightWhenEnginesComeAndGoOnManyThreads) {
  const auto port = MakePort(2, {});
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::shared_ptr<FakeEngine>> engines;
  for (int i = 0; i < kThreads; ++i) engines.push_back(Engine("e" + std::to_string(i)));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      // Spins until all four threads have arrived, so that their rounds overlap instead of running
      // one after another.
      while (ready < kThreads) {
      }
      for (int round = 0; round < kRounds; ++round) {
        // Each thread uses its own engine, so that engine's calls stay in order, and the threads
        // compete only for the port's shared view of which engines are up.
        port->OnMatchingEngineConnected(*engines[i]);
        port->OnMatchingEngineDisconnected(*engines[i]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // After the joins each engine has been disconnected last, so this connect takes the port from
  // none to one and has to be reported.
  port->OnMatchingEngineConnected(*engines[0]);
  std::vector<std::string> statuses;
  for (const auto& line : journal_.Lines()) {
    if (line.rfind("status", 0) == 0) statuses.push_back(line);
  }
  // Reports alternate, so the last one always tells the truth; engine 0 is still up.
  ASSERT_FALSE(statuses.empty());
  // Holds only if noticing a change and reporting it happen as one step. If two threads could swap
  // their reports, the same status would turn up twice in a row.
  for (size_t i = 1; i < statuses.size(); ++i) ASSERT_NE(statuses[i], statuses[i - 1]) << i;
  EXPECT_EQ(statuses.back(), "status connected");
}

TEST_F(PublishPortTest, AnEngineLogonReachesEverySymbolOfEveryWorkerAlsoThoseAddedAfterStart) {
  const ecn::Symbol eurusd("EURUSD");
  const ecn::Symbol gbpusd("GBPUSD");
  const ecn::Symbol added_later("XAUUSD");
  const auto port = MakePort(2, {eurusd, gbpusd});
  const auto engine = Engine("e");
  // The last two arguments are the stream id and the number of decimal places. XAUUSD is not among
  // the symbols the port was built with, so it goes to the first worker.
  for (const auto& symbol : {eurusd, gbpusd, added_later}) port->OnSymbolAdded(symbol, engine, 7, 5);
  // Makes sure that the symbols are in place on their workers before the journal is cleared, so
  // that lines caused by adding them are not taken for lines of the logon.
  Drain(*port);
  journal_.Clear();

  port->OnMatchingEngineConnected(*engine);
  // The status is reported before the call returns and before a worker writes anything about this
  // logon, so it is the first line after the clear.
  EXPECT_EQ(journal_.Lines().front(), "status connected");
  // The start-up symbols on their workers, in the set's order; the later one on the first worker.
  size_t index = 0;
  for (const auto& symbol : std::set<ecn::Symbol>{eurusd, gbpusd}) {
    EXPECT_TRUE(journal_.WaitFor("w" + std::to_string(index++) + " resend " + symbol.GetName()));
  }
  EXPECT_TRUE(journal_.WaitFor("w0 resend XAUUSD")) << "a symbol added at run time";
  EXPECT_TRUE(journal_.WaitFor("w0 clear XAUUSD"));
  // The logon reaches two workers and three symbols, yet the engine's Logon is called only once.
  EXPECT_EQ(journal_.Count("e logon"), 1u);
}

// An engine's stored resting orders of a symbol are placed again once per logon, whether the symbol
// reached its worker before or after the logon's event ran there, and not while the engine is down:
// at a start the engine may log on before the symbols are added, and a fill of an order not placed
// again would find no order.
TEST_F(PublishPortTest, StoredOrdersArePlacedAgainOncePerLogonWhicheverArrivesFirst) {
  struct Case {
    const char* symbol;  // added at run time, so on the first worker
    std::vector<const char*> steps;
    size_t placements;
  };
  // In the first case the logon's event has run before the symbol exists, so the add has to place
  // the orders. In the second the logon follows the add at once, and the two together still give
  // one placement. In the fourth the engine is down again when the symbol comes, so none is due,
  // although the fake goes on answering true to IsLoggedOn.
  const Case cases[] = {
      {"XAUUSD", {"logon", "drain", "add"}, 1},
      {"XAGUSD", {"add", "logon"}, 1},
      {"USDJPY", {"add", "drain", "logon"}, 1},
      {"USDCHF", {"logon", "drain", "disconnect", "drain", "add"}, 0},
      {"USDCAD", {"logon", "disconnect", "add", "drain", "logon"}, 1},
  };
  const auto port = MakePort(2, {ecn::Symbol("EURUSD")});
  for (const Case& c : cases) {
    // Each case has its own engine and symbol. The resend lines carry only the symbol, so this
    // keeps the counts of the cases apart on the one port they share.
    const auto engine = Engine(std::string("e-") + c.symbol);
    for (const std::string step : c.steps) {
      if (step == "logon") port->OnMatchingEngineConnected(*engine);
      if (step == "disconnect") port->OnMatchingEngineDisconnected(*engine);
      if (step == "add") port->OnSymbolAdded(ecn::Symbol(c.symbol), engine, 7, 5);
      // Forces the earlier events to run before the next step is published. Steps without a drain
      // between them may still be queued together, which is the other order the cases cover.
      if (step == "drain") Drain(*port);
    }
    // Lets all remaining events run, so that the exact count below catches a second placement as
    // well as an absent one.
    Drain(*port);
    EXPECT_EQ(journal_.Count(std::string("w0 resend ") + c.symbol), c.placements) << c.symbol;
  }
}

TEST_F(PublishPortTest, QueuedEventsKeepTheirEngineAliveUntilTheyHaveRun) {
  const ecn::Symbol symbol("EURUSD");
  const auto port = MakePort(1, {symbol});
  // Set before the first tick, the first event that makes the worker read it.
  managers_[0]->hold_timer = true;
  port->OnTimer();
  // From here the worker is blocked inside its timer step, so the two events below are certain to
  // stay queued until Release.
  ASSERT_TRUE(journal_.WaitFor("w0 timer held"));

  auto engine = Engine("e");
  ecn::ExecutionReportMessage report{};
  report.symbol = symbol;
  ecn::TradeRequestMessage request{};
  request.symbol = symbol;
  // The port gets the engine by reference, so the queued events have to obtain shared ownership
  // themselves.
  port->OnExecutionReport(report, *engine);
  port->OnTradeRequest(request, *engine);
  // The engine leaves the gateway while its events wait behind the held timer.
  const std::weak_ptr<FakeEngine> weak = engine;
  engine.reset();
  // The test has given up its own pointer, so the engine can still exist only because something in
  // the port owns it.
  EXPECT_FALSE(weak.expired());

  managers_[0]->Release();
  EXPECT_TRUE(journal_.WaitFor("w0 report EURUSD"));
  EXPECT_TRUE(journal_.WaitFor("e ack"));
  EXPECT_TRUE(journal_.WaitFor("e destroyed"));
}

TEST_F(PublishPortTest, AfterShutdownTheTimerWindsTheSymbolsDownUntilThePortIsDisposable) {
  const ecn::Symbol symbol("EURUSD");
  const auto port = MakePort(2, {symbol});
  EXPECT_TRUE(port->IsDisposable()) << "no symbol state anywhere";
  // The engine is passed as a temporary, so after this statement the test holds no pointer to it.
  port->OnSymbolAdded(symbol, Engine("e"), 7, 5);
  Drain(*port);
  EXPECT_FALSE(port->IsDisposable());

  port->Shutdown();
  EXPECT_FALSE(port->IsDisposable());
  // Shutdown alone does not finish the work; the ticks do. The limit of five rounds makes a port
  // that does not wind down fail the check below instead of looping for ever.
  for (int tick = 0; tick < 5 && !port->IsDisposable(); ++tick) {
    Drain(*port);
    Drain(*port);  // the tick after a drain has certainly updated the flag
  }
  EXPECT_TRUE(port->IsDisposable());
  // At least once rather than exactly once, because the fake's IsStopped stays false after a stop
  // and the wind-down may ask again.
  EXPECT_GE(journal_.Count("e stop"), 1u);
}

// An order that comes during a worker's timer step waits for one slice of it, not for the whole: the
// rest of the step is queued behind the order. A tick during a step is taken up when the step ends.
TEST_F(PublishPortTest, ATimerStepRunsInSlicesQueuedBehindWhatCameMeanwhile) {
  const auto context = setup_.Context(0);
  ASSERT_TRUE(context);
  // The symbols are entered directly, without an engine, so that the step has three entries to
  // walk.
  for (const char* name : {"AUDUSD", "EURUSD", "GBPUSD"}) context->symbols.try_emplace(ecn::Symbol(name), 0);
  context->timer_slice_ns = 0;  // a symbol a slice
  std::vector<std::string> queue;  // the worker's queue: "slice" or "order"
  // The context calls this when it wants the rest of a step to be queued, and true tells it that
  // the slice was taken. A plain list instead of a worker's queue lets the test choose when each
  // entry runs.
  context->queue_timer_slice = [&] {
    queue.push_back("slice");
    return true;
  };
  // The entry is copied and removed before it runs, because the slice may append a new one to the
  // same queue. Passing nullopt continues the step in progress, while a time stands for a new
  // tick.
  const auto run_front = [&] {
    const std::string front = queue.front();
    queue.erase(queue.begin());
    if (front == "slice") context->RunTimerSlice(std::nullopt);
    return front;
  };

  // Handles the first of the three symbols, uses up its slice and queues the rest.
  context->RunTimerSlice(1000);
  EXPECT_EQ(queue, std::vector<std::string>{"slice"});
  EXPECT_EQ(journal_.Count("w0 timer"), 0u) << "the step's end waits for its other symbols";
  queue.push_back("order");
  context->RunTimerSlice(2000);  // the next tick, during the step
  EXPECT_EQ(queue, (std::vector<std::string>{"slice", "order"})) << "a tick during a step starts nothing";
  EXPECT_EQ(run_front(), "slice");
  EXPECT_EQ(queue, (std::vector<std::string>{"order", "slice"})) << "the rest of the step waits behind the order";
  EXPECT_EQ(run_front(), "order");
  // This third slice handles the last symbol, so order execution gets its timer call. The tick
  // with 2000 was remembered meanwhile, and its step is queued now.
  EXPECT_EQ(run_front(), "slice");
  EXPECT_EQ(journal_.Count("w0 timer"), 1u);
  EXPECT_EQ(queue, std::vector<std::string>{"slice"}) << "the tick that came during the step begins its own";
  while (!queue.empty()) run_front();
  EXPECT_EQ(journal_.Count("w0 timer"), 2u);

  // Without a queue to put the rest in, a step runs whole.
  context->queue_timer_slice = [] { return false; };
  // The slice length is still zero, yet all symbols are handled in this one call because queueing
  // answers false. The third timer line is therefore there as soon as it returns.
  context->RunTimerSlice(3000);
  EXPECT_EQ(journal_.Count("w0 timer"), 3u);
}

TEST_F(PublishPortTest, AWorkersTimerStepQueuesItsSlicesOnThatWorker) {
  // Has to come before MakePort, which copies the value into the contexts.
  timer_slice_ns_ = 0;
  const std::set<ecn::Symbol> symbols{ecn::Symbol("AUDUSD"), ecn::Symbol("EURUSD"), ecn::Symbol("GBPUSD")};
  const auto port = MakePort(1, symbols);
  const auto engine = Engine("e");
  uint64_t stream = 7;
  for (const auto& symbol : symbols) port->OnSymbolAdded(symbol, engine, stream++, 5);
  Drain(*port);
  const int before = processors_[0]->published;
  Drain(*port);
  // The tick handles the first symbol and queues a slice, which handles the second and queues
  // another for the third: 1 + 2 = 3. That last slice writes the timer line Drain waits for, so
  // all three are counted by now.
  EXPECT_EQ(processors_[0]->published - before, 3) << "the tick, then a slice for each symbol after the first";
}

TEST_F(PublishPortTest, ASessionStatusEnablesTheEnginesStreamOnlyWhileTheSessionIsOpen) {
  const auto context = setup_.Context(0);
  const ecn::Symbol symbol("EURUSD");
  const auto engine = Engine("e", false);
  // The event is built on the stack and run in the test thread, so its effect on the context can
  // be read in the next line.
  MtEventSymbolAdded<Mt5PublishPortContext>(engine, symbol, 7, 5).Process(*context, true);
  const auto record = context->symbols.at(symbol).Find(*engine);
  ASSERT_TRUE(record);
  struct Case {
    ecn::TradingSessionState state;
    uint32_t decimal_places;
    bool enabled;
    const char* line;
  };
  // The cases change one record in turn. Thirteen places are one over the limit, so the stream
  // that the second case enabled is switched off again, and twelve places bring it back.
  const Case cases[] = {
      {ecn::TradingSessionState::kInitial, 5, false, nullptr},
      {ecn::TradingSessionState::kReady, 5, true, nullptr},
      {ecn::TradingSessionState::kReady, 13, false, "Init() failed"},
      {ecn::TradingSessionState::kReady, 12, true, nullptr},
  };
  for (const auto& c : cases) {
    log_->Clear();
    ecn::TradingSessionStatusMessage status{};
    status.symbol = symbol;
    status.session_state = c.state;
    status.decimal_places = c.decimal_places;
    metatrader::MtEventTradingSessionStatus<Mt5PublishPortContext>(status, engine).Process(*context, true);
    EXPECT_EQ(record->enabled, c.enabled) << c.decimal_places;
    // The state follows the message even where Init failed: in the third case the stream reports
    // kReady while its record is disabled.
    EXPECT_EQ(record->price_stream->GetState(), static_cast<int32_t>(c.state));
    if (c.line) {
      EXPECT_TRUE(log_->Contains(c.line));
    }
  }
  ecn::TradingSessionStatusMessage unknown{};
  // This symbol was never added to the context, so the event finds no entry and is refused with a
  // line.
  unknown.symbol = ecn::Symbol("GBPUSD");
  metatrader::MtEventTradingSessionStatus<Mt5PublishPortContext>(unknown, engine).Process(*context, true);
  EXPECT_TRUE(log_->Contains("checks failed ['symbol_iter == context.symbols.cend()']"));
}

TEST_F(PublishPortTest, NotificationsThatFailTheirChecksAreRefusedWithTheirLineAndQueueNothing) {
  const ecn::Symbol symbol("EURUSD");
  const auto port = MakePort(2, {symbol});
  const auto engine = Engine("e");
  struct Case {
    const char* line;
    std::function<void()> notify;
  };
  // The thirteen decimal places are refused here before anything is queued, whereas a session
  // status with thirteen is turned down only when its event runs. Stream id 0 stands for all
  // streams, so it cannot name a single one.
  const Case cases[] = {
      {"checks failed ['stream_id == ecn::kAllStreams']", [&] { port->OnSymbolAdded(symbol, engine, 0, 5); }},
      {"checks failed ['mt_decimal_places > ecn::Price::MaxDigits()']",
       [&] { port->OnSymbolAdded(symbol, engine, 7, 13); }},
      {"checks failed ['symbol.IsEmpty()']", [&] { port->OnSymbolAdded(ecn::Symbol(), engine, 7, 5); }},
      {"checks failed ['!market_data_updates || !market_data_update_count']",
       [&] { port->OnMarketDataUpdate(nullptr, 0, *engine); }},
      {"checks failed ['trading_session_status_message.symbol.IsEmpty()']",
       [&] { port->OnTradingSessionStatus(ecn::TradingSessionStatusMessage{}, *engine); }},
      {"checks failed ['!login']", [&] { port->OnMt5UserDeleted(0); }},
      {"checks failed ['group_name.empty()']", [&] { port->OnMt5GroupDeleted(u""); }},
      {"checks failed ['ecn_symbol_name.empty()']", [&] { port->OnMt5SymbolDeleted(u"EURUSD", ""); }},
      {"checks failed ['!mt5_user || !mt5_user->IsValid()']", [&] { port->OnMt5UserAddedOrUpdated(nullptr); }},
      {"checks failed ['!plugin_configuration']", [&] { port->OnPluginConfigurationUpdate(nullptr); }},
      {"not implemented", [&] { port->OnAddStpTrade(sender_, nullptr, 0); }},
  };
  for (const auto& c : cases) {
    log_->Clear();
    // Summed over both workers, so an event queued on either of them would show.
    const int before = processors_[0]->published + processors_[1]->published;
    c.notify();
    EXPECT_TRUE(log_->Contains(c.line)) << c.line;
    EXPECT_EQ(processors_[0]->published + processors_[1]->published, before) << c.line;
  }
  // With twelve places the symbol is taken.
  port->OnSymbolAdded(symbol, engine, 7, 12);
  // A total and not a difference: the refused calls published nothing, so this add is the port's
  // first event, and it goes only to the worker its symbol is bound to.
  EXPECT_EQ(processors_[0]->published + processors_[1]->published, 1);
}

TEST_F(PublishPortTest, RequestsRunOnTheWorkerOfTheEcnSymbolThatServesTheirMt5Symbol) {
  const ecn::Symbol eurusd("EURUSD");
  const ecn::Symbol xauusd("XAUUSD");
  // Two symbols on two workers, so that a request sent to the wrong one shows up as a different
  // processor.
  const auto port = MakePort(2, {eurusd, xauusd});
  // Added after the port was built, so the name has to be looked up when the request comes. The
  // contexts share this collection.
  setup_.names->AddOrUpdate(xauusd, "GOLD");
  EXPECT_EQ(port->GetRequestCommandProcessor(u"GOLD"), port->GetCommandProcessor(xauusd));
  // The symbol's own name still leads to its worker although GOLD is registered for it.
  EXPECT_EQ(port->GetRequestCommandProcessor(u"XAUUSD"), port->GetCommandProcessor(xauusd));
  EXPECT_EQ(port->GetRequestCommandProcessor(u"EURUSD"), port->GetCommandProcessor(eurusd));
  EXPECT_NE(port->GetCommandProcessor(eurusd), port->GetCommandProcessor(xauusd));
  EXPECT_EQ(port->GetRequestCommandProcessor(u""), nullptr);
  EXPECT_TRUE(log_->Contains("checks failed ['symbol.IsEmpty()']"));
}

TEST_F(PublishPortTest, ACommandOfAnotherSizeIsRefusedUnrun) {
  const auto context = setup_.Context(0);
  // Zeroed bytes are not a constructed event, so the size has to be checked before they are
  // treated as one.
  alignas(64) std::byte command[64] = {};
  Mt5PublishPortImpl::Base::RunCommand(*context, command, sizeof(command), true);
  EXPECT_TRUE(log_->Contains("checks failed ['!command || command_size != sizeof(TEvent)']"));
}

TEST_F(PublishPortTest, TradeRequestsAreAcknowledgedByEchoUpToThirtyTwoFills) {
  const auto context = setup_.Context(0);
  struct Case {
    uint32_t fills;
    bool send_result;
    bool acknowledged;
    const char* line;
  };
  // Thirty-two fills fit exactly; with thirty-three no acknowledgement is sent at all, rather than
  // a shortened one. In the last case the message reaches the engine and is recorded there, but
  // sending reports failure, which has to be logged.
  const Case cases[] = {
      {0, true, true, nullptr},
      {32, true, true, nullptr},
      {33, true, false,
       "checks failed ['trade_request_.order_fill_count > _countof(ecn::TradeRequestAckMessage::order_fills)']"},
      {1, false, true, "Send() failed"},
  };
  for (const auto& c : cases) {
    log_->Clear();
    const auto engine = Engine("e");
    engine->ack_result = c.send_result;
    ecn::TradeRequestMessage request;
    // A non-zero pattern makes the echoed fields recognisable and also fills the entries beyond
    // the count. The symbol and the count have to be set after this, or it would overwrite them.
    std::memset(static_cast<void*>(&request), 0xAB, sizeof(request));
    request.symbol = ecn::Symbol("EURUSD");
    request.order_fill_count = c.fills;
    MtEventTradeRequest<Mt5PublishPortContext>(request, engine).Process(*context, true);
    // Stops the test if the number is wrong, which protects the access to acks[0] below.
    ASSERT_EQ(engine->acks.size(), c.acknowledged ? 1u : 0u) << c.fills;
    if (c.line) {
      EXPECT_TRUE(log_->Contains(c.line)) << c.fills;
    }
    if (!c.acknowledged) continue;
    const auto& ack = engine->acks[0];
    EXPECT_EQ(ack.request_id, request.request_id);
    EXPECT_EQ(ack.echoed_5668, request.echoed_5668);
    // Entries at and above the count are zero.
    for (uint32_t i = c.fills; i < ecn::kMaxOrderFillCount; ++i) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(&ack.order_fills[i]);
      for (size_t k = 0; k < sizeof(ack.order_fills[i]); ++k) {
        ASSERT_EQ(bytes[k], 0) << c.fills << " entry " << i;
      }
    }
  }
}

TEST_F(PublishPortTest, ASymbolAddedAtRunTimeGetsItsParametersAndItsStoredMt5NameRoutes) {
  const auto context = setup_.Context(0);
  auto& configuration = *setup_.configuration;
  struct Case {
    const char* symbol;
    std::vector<std::pair<const char*, ecn::ParameterValue>> parameters;
    int32_t bid_markup;
    int32_t ask_markup;
    const char* line;
  };
  // Markup takes precedence over BidMarkup: GBPUSD with 5 and 3 gets 5 on both sides. BidMarkup
  // alone leaves the ask at zero, as for USDJPY with 3 and 0. A value out of range, such as a
  // MinSpread of -1, is logged, and the symbol is added all the same.
  const Case cases[] = {
      {"EURUSD", {}, 0, 0, nullptr},
      {"GBPUSD",
       {{"Markup", ecn::ParameterValue(int64_t{5})}, {"BidMarkup", ecn::ParameterValue(int64_t{3})}},
       5,
       5,
       nullptr},
      {"USDJPY", {{"BidMarkup", ecn::ParameterValue(int64_t{3})}}, 3, 0, nullptr},
      {"USDCAD",
       {{"MinSpread", ecn::ParameterValue(int64_t{-1})}},
       0,
       0,
       "Invalid value for 'MinSpread' parameter for symbol USDCAD"},
      {"AUDUSD",
       {{"TargetSpreadPct", ecn::ParameterValue(0.0)}},
       0,
       0,
       "Invalid value 0.00000 for 'TargetSpreadPct' parameter for symbol AUDUSD"},
      {"XAUUSD", {{"MtSymbolNames", ecn::ParameterValue("GOLD")}}, 0, 0, nullptr},
  };
  const auto engine = Engine("e", false);
  for (const auto& c : cases) {
    log_->Clear();
    for (const auto& [name, value] : c.parameters) {
      // Stored before the symbol is added, so the event has to read the parameters from the
      // configuration itself; no parameter notification is sent here.
      ASSERT_TRUE(configuration.AddOrUpdateSymbolParameter(c.symbol, name, value));
    }
    const ecn::Symbol symbol(c.symbol);
    MtEventSymbolAdded<Mt5PublishPortContext>(engine, symbol, 7, 5).Process(*context, true);
    const auto record = context->symbols.at(symbol).Find(*engine);
    ASSERT_TRUE(record) << c.symbol;
    EXPECT_EQ(record->price_stream->GetBidMarkup(), c.bid_markup) << c.symbol;
    EXPECT_EQ(record->price_stream->GetAskMarkup(), c.ask_markup) << c.symbol;
    if (c.line) {
      EXPECT_TRUE(log_->Contains(c.line)) << c.symbol;
    }
  }
  // Processing the XAUUSD event entered GOLD in the shared name collection, which is what later
  // routes requests for that name.
  EXPECT_EQ(setup_.names->GetEcnSymbolName("GOLD"), ecn::Symbol("XAUUSD"));

  // The same engine again: refused, the symbol keeps its one record.
  log_->Clear();
  MtEventSymbolAdded<Mt5PublishPortContext>(engine, ecn::Symbol("EURUSD"), 7, 5).Process(*context, true);
  EXPECT_EQ(context->symbols.at(ecn::Symbol("EURUSD")).GetMatchingEngines().size(), 1u);
  // Exactly one refusal, so the repeated add is turned down by a single check.
  EXPECT_EQ(log_->Count("checks failed"), 1u);
}

}  // namespace
}  // namespace oxel::mt5
