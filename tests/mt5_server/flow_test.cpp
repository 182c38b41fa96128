// The waits of a scenario and the account of the run that a demo follows: played against a small
// gateway of the test's own that quotes and answers as the real one would.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "answering_gateway.h"
#include "oxel/support/poll.h"
#include "recording_sink.h"
#include "standin_test_support.h"

namespace oxel::mt5server {
namespace {

using testing::AnsweringGateway;
using testing::RecordingSink;
using testing::StandInTest;

class Flow : public StandInTest {
 protected:
  void TearDown() override {
    StandInTest::TearDown();
    std::remove(events_path_.c_str());
  }

  // Creates the API object on the command line of a run with an events file and, unless `scenario`
  // is null, a scenario file.
  void Create(const char* scenario) {
    std::u16string arg0 = u"mt5_gateway";
    std::u16string arg1 = u"/events:" + platform::Utf8ToUtf16(events_path_);
    std::vector<char16_t*> argv = {arg0.data(), arg1.data()};
    std::u16string arg2;
    if (scenario) {
      std::ofstream(scenario_path_) << scenario;
      arg2 = u"/scenario:" + platform::Utf8ToUtf16(scenario_path_);
      argv.push_back(arg2.data());
    }
    mt5api::MTGatewayInfo info{};
    ASSERT_EQ(MTGatewayCreateLocal(&info, &api_, static_cast<int>(argv.size()), argv.data()), mt5api::MT_RET_OK);
  }

  // The test's gateway; it outlives the API object and its threads, which TearDown releases.
  AnsweringGateway& Gateway(std::vector<std::u16string> quoted, std::map<uint32_t, uint32_t> retcodes) {
    return gateway_.emplace(api_, std::move(quoted), std::move(retcodes));
  }

  // The lines of the events file without their times.
  std::vector<std::string> Events() const {
    std::ifstream file(events_path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

  std::vector<std::string> EventsOf(const std::string& kind) const {
    std::vector<std::string> lines;
    for (const std::string& line : Events()) {
      if (line.rfind(kind + " ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  std::optional<AnsweringGateway> gateway_;
  const std::string events_path_ = ::testing::TempDir() + "standin_events_" + std::to_string(::getpid()) + ".txt";
  const std::string scenario_path_ = ::testing::TempDir() + "standin_flow_" + std::to_string(::getpid()) + ".json";
};

// The built-in scenario is the demo: with a gateway that quotes and answers, every wait ends well and
// the account shows the quotes, the fill, the resting order and its deletion. Its orders wait for
// several quotes of each symbol, so that a demo shows its prices moving.
TEST_F(Flow, TheBuiltInScenarioPlaysTheDemoToAGoodEnd) {
  const Scenario scenario = DefaultScenario();
  const auto wait = std::find_if(scenario.steps.begin(), scenario.steps.end(),
                                 [](const Step& step) { return step.kind == Step::Kind::kWaitQuotes; });
  ASSERT_NE(wait, scenario.steps.end());
  EXPECT_GE(wait->quotes, 3u);
  ASSERT_LE(wait->quotes, AnsweringGateway::kQuotesPerSymbol) << "the test's gateway quotes too few times";
  Control().SetScenario(scenario);
  Create(nullptr);
  AnsweringGateway& gateway = Gateway({u"EURUSD", u"GBPUSD", u"XAUUSD"},
                           {{mt5api::kActionMarket, mt5api::kTradeRetPlaced},
                            {mt5api::kActionPendingPlace, mt5api::kTradeRetDone},
                            {mt5api::kActionPendingDelete, mt5api::kTradeRetDone}});
  ASSERT_EQ(api_->Start(&gateway, 0), mt5api::MT_RET_OK);
  ASSERT_TRUE(gateway.WaitForShutdown());

  const std::vector<std::string> events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "step config oxel-demo");
  // Every quote of the gateway moved the top, so each is one line; the last is the final spread.
  std::map<std::string, std::vector<std::string>> quotes;
  for (const std::string& line : EventsOf("quote")) {
    std::istringstream fields(line.substr(6));
    std::string symbol;
    fields >> symbol;
    quotes[symbol].push_back(line);
  }
  ASSERT_EQ(quotes.size(), 3u);
  for (const auto& [symbol, lines] : quotes) EXPECT_EQ(lines.size(), AnsweringGateway::kQuotesPerSymbol) << symbol;
  EXPECT_EQ(quotes["EURUSD"].back(), "quote EURUSD 1.10000 1.20000");
  EXPECT_EQ(quotes["GBPUSD"].back(), "quote GBPUSD 1.10000 1.20000");
  EXPECT_EQ(quotes["XAUUSD"].back(), "quote XAUUSD 1.10 1.20");
  EXPECT_EQ(EventsOf("outcome"), (std::vector<std::string>{
                                     "outcome quotes ok every symbol quoted " + std::to_string(wait->quotes) + " times",
                                     "outcome 1 ok filled 1.00 lots at 1.2",
                                     "outcome 2 ok placed at 1.09, resting",
                                     "outcome 3 ok deleted",
                                 }));
  EXPECT_EQ(EventsOf("step"), (std::vector<std::string>{"step config oxel-demo", "step start", "step stop",
                                                        "step shutdown"}));
  EXPECT_EQ(events.back(), "end ok 0");
  // The gateway saw the requests only after the quotes, each after the previous one's answer.
  const auto sink_events = gateway.Events();
  std::vector<std::string> requests;
  for (const std::string& event : sink_events) {
    if (event.rfind("dealer ", 0) == 0) requests.push_back(event.substr(0, 10));
  }
  EXPECT_EQ(requests, (std::vector<std::string>{"dealer 0 1", "dealer 0 2", "dealer 0 3"}));
}

// Each way a wait can end badly is one failed outcome; the steps after it still run, so the gateway
// is stopped and shut down whatever happened.
TEST_F(Flow, FailedWaitsAreCountedAndTheRunStillEnds) {
  Create(R"({"steps": ["config", "start",
      {"wait_quotes": {"symbols": ["EURUSD", "GBPUSD"], "timeout_ms": 50}},
      {"wait_quotes": {"symbols": ["EURUSD"], "quotes": 13, "timeout_ms": 50}},
      {"wait_quotes": {"symbols": ["EURUSD"], "quotes": 12, "timeout_ms": 50}},
      {"dealer_request": {"id": 1, "action": 3, "login": 7, "volume_ext": 100000000}},
      {"wait_answer": {"id": 1}},
      {"dealer_request": {"id": 2, "action": 5, "login": 7}},
      {"wait_answer": {"id": 2}},
      {"dealer_request": {"id": 3, "action": 8, "login": 7}},
      {"wait_answer": {"id": 3, "timeout_ms": 50}},
      {"wait_answer": {"id": 9, "timeout_ms": 50}},
      "stop", "shutdown"]})");
  AnsweringGateway& gateway = Gateway({u"EURUSD"},
                           {{mt5api::kActionMarket, mt5api::kTradeRetPlaced},
                            {mt5api::kActionPendingPlace, 10006}});
  ASSERT_EQ(api_->Start(&gateway, 0), mt5api::MT_RET_OK);
  ASSERT_TRUE(gateway.WaitForShutdown());

  EXPECT_EQ(EventsOf("outcome"), (std::vector<std::string>{
                                     "outcome quotes failed no quotes for GBPUSD within 50 ms",
                                     "outcome quotes failed 12 of 13 quotes for EURUSD within 50 ms",
                                     "outcome quotes ok every symbol quoted 12 times",
                                     "outcome 1 ok filled 1.00 lots at 1.2",
                                     "outcome 2 failed rejected with 10006",
                                     "outcome 3 failed no answer within 50 ms",
                                     "outcome 9 failed no answer within 50 ms",
                                 }));
  EXPECT_EQ(Events().back(), "end failed 5");
  EXPECT_EQ(EventsOf("request").front(), "request 1 3 - 0 100000000 0");
}

// A journal wait holds MT5's next steps until the gateway has written a line that ends with its text,
// so that MT5 acts at a point of the gateway's own.
TEST_F(Flow, AJournalWaitHoldsTheNextStepsUntilTheGatewayWritesItsLine) {
  Create(R"({"steps": ["config", {"wait_journal": {"text": "drained", "timeout_ms": 60000}}, "start",
      {"wait_journal": {"text": "never written", "timeout_ms": 50}}, "shutdown"]})");
  class StartedSink : public RecordingSink {
   public:
    void OnGatewayStart() override {
      RecordingSink::OnGatewayStart();
      for (const JournalLine& line : Control().Journal()) {
        if (line.text == u"queue drained") line_before_start = true;
      }
    }
    std::atomic<bool> line_before_start{false};
  } sink;
  ASSERT_EQ(api_->Start(&sink, 0), mt5api::MT_RET_OK);
  ASSERT_TRUE(oxel::testing::PollUntil([&] { return !sink.Events().empty(); }, std::chrono::seconds(60)));
  ASSERT_EQ(api_->JournalOut(mt5api::kJournalInfo, u"drained? a line that only holds the text"), mt5api::MT_RET_OK);
  ASSERT_EQ(api_->JournalOut(mt5api::kJournalInfo, u"queue drained"), mt5api::MT_RET_OK);
  Control().WaitIdle();

  EXPECT_TRUE(sink.line_before_start) << "MT5's start came before the line it waited for";
  EXPECT_EQ(EventsOf("outcome"), (std::vector<std::string>{
                                     "outcome journal ok drained",
                                     "outcome journal failed no line ending with 'never written' within 50 ms",
                                 }));
  EXPECT_EQ(Events().back(), "end failed 1");
  api_->Stop();  // while the sink exists
}

TEST_F(Flow, WaitStepsAreReadWithTheirArgumentsAndCheckedLikeTheOthers) {
  Scenario scenario;
  std::string error;
  ASSERT_TRUE(ParseScenario(R"({"steps": [{"wait_quotes": {"symbols": ["A", "B"], "timeout_ms": 5}},
                                          {"wait_answer": {"id": 4}},
                                          {"wait_quotes": {"symbols": ["A"], "quotes": 7}},
                                          {"wait_journal": {"text": "Stopped - OK!", "timeout_ms": 9}}]})",
                            scenario, error))
      << error;
  ASSERT_EQ(scenario.steps.size(), 4u);
  EXPECT_EQ(scenario.steps[0].kind, Step::Kind::kWaitQuotes);
  EXPECT_EQ(scenario.steps[0].symbols, (std::vector<std::u16string>{u"A", u"B"}));
  EXPECT_EQ(scenario.steps[0].timeout_ms, 5u);
  EXPECT_EQ(scenario.steps[0].quotes, 1u) << "the default: one quote";
  EXPECT_EQ(scenario.steps[1].kind, Step::Kind::kWaitAnswer);
  EXPECT_EQ(scenario.steps[1].request_id, 4u);
  EXPECT_EQ(scenario.steps[1].timeout_ms, 10000u) << "the default";
  EXPECT_EQ(scenario.steps[2].quotes, 7u);
  EXPECT_EQ(scenario.steps[3].kind, Step::Kind::kWaitJournal);
  EXPECT_EQ(scenario.steps[3].name, u"Stopped - OK!");
  EXPECT_EQ(scenario.steps[3].timeout_ms, 9u);

  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"steps": [{"wait_answer": {}}]})", "scenario.steps[0].wait_answer: 'id' is expected"},
      {R"({"steps": [{"wait_answer": {"id": 1, "ms": 5}}]})", "scenario.steps[0].wait_answer: unknown key 'ms'"},
      {R"({"steps": [{"wait_quotes": {"symbols": [1]}}]})", "scenario.steps[0].wait_quotes.symbols[0]: a name"},
      {R"({"steps": [{"wait_quotes": {"timeout_ms": -1}}]})", "scenario.steps[0].wait_quotes.timeout_ms: an unsigned"},
      {R"({"steps": [{"wait_quotes": {"quotes": "3"}}]})", "scenario.steps[0].wait_quotes.quotes: an unsigned"},
      {R"({"steps": [{"wait_journal": {"timeout_ms": 5}}]})", "scenario.steps[0].wait_journal: 'text' is expected"},
      {R"({"steps": [{"wait_journal": {"text": null}}]})", "scenario.steps[0].wait_journal.text: a string"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseScenario(c.json, scenario, error)) << c.json;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.json << " -> " << error;
  }
}

TEST_F(Flow, AnEventsFileThatCannotBeWrittenRefusesTheRun) {
  std::u16string arg = u"/events:/nonexistent/folder/events.txt";
  char16_t* argv[] = {arg.data()};
  mt5api::MTGatewayInfo info{};
  EXPECT_EQ(MTGatewayCreateLocal(&info, &api_, 1, argv), mt5api::MT_RET_ERR_PARAMS);
  EXPECT_EQ(api_, nullptr);
}

}  // namespace
}  // namespace oxel::mt5server
