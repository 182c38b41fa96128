// The engine collection: engines added, renamed, changed and removed at run time, their symbols
// announced to and withdrawn from the publish port, over fake links.

#include "oxel/engines/mt5_matching_engine_collection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_fakes.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using engines_testing::FakeTransportClientFactory;
using engines_testing::OpenGate;
using engines_testing::RecordingPublishPort;
using metatrader::MatchingEngineConfig;
using Events = std::vector<std::string>;

// The collection shares ownership of this source, while the test keeps its own pointer and can
// replace the public list after the collection has been built.
class FakeSymbols final : public IMt5EngineSymbolSource {
 public:
  std::vector<Mt5EngineSymbol> GetAll() const override { return symbols; }
  std::vector<Mt5EngineSymbol> symbols;
};

// Engines in one collection get different ports and target ids through the last two arguments. The
// target id is what the port's events report, so it tells engines apart there.
MatchingEngineConfig Config(const std::string& name, std::vector<std::string> patterns, uint32_t port = 7001,
                            uint64_t target_id = 42) {
  // 77 is the entry's own sender id, which serves as the login of the link. It differs on purpose
  // from the collection's sender id 9 set in SetUp, so a mix-up of the two would show.
  MatchingEngineConfig config(name, 77, target_id, "pw", 33, 5, "127.0.0.1", port);
  config.symbol_patterns = std::move(patterns);
  return config;
}

class EngineCollection : public ::testing::Test {
 protected:
  void SetUp() override {
    // An entry holds the MT5 name, the ECN symbol it maps to and its decimal places. The first one
    // has different names on the two sides, which shows which of them the patterns are matched
    // against.
    symbols_->symbols = {{"EURUSD.m", "EURUSD", 5}, {"GBPUSD", "GBPUSD", 5}, {"XAUUSD", "XAUUSD", 2},
                         {"USDJPY", "USDJPY", 3}};
    // Engines named in this set may run plain sessions; here that is the one called "plain".
    collection_ = std::make_unique<Mt5MatchingEngineCollection>(factory_, symbols_, OpenGate(port_),
                                                                std::set<std::string>{"plain"});
    // Must come before engines are added, since an engine gets its sender id when it is made.
    collection_->SetSenderId(9);
  }

  std::shared_ptr<FakeTransportClientFactory> factory_ = std::make_shared<FakeTransportClientFactory>();
  std::shared_ptr<FakeSymbols> symbols_ = std::make_shared<FakeSymbols>();
  RecordingPublishPort port_;
  std::unique_ptr<Mt5MatchingEngineCollection> collection_;
};

TEST_F(EngineCollection, AddsAnEngineAnnouncesItsSymbolsAndConnects) {
  // An empty first argument means a new engine. "+*USD" selects EURUSD, GBPUSD and XAUUSD, and
  // "-XAU*" takes XAUUSD out again. EURUSD is selected although its MT5 name ends in ".m", so the
  // patterns look at the ECN symbol.
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", Config("A", {"+*USD", "-XAU*"}), port_));
  // In the order of ecn::Symbol.
  EXPECT_EQ(port_.Events(), (Events{"OnSymbolAdded(GBPUSD,33,5,42)", "OnSymbolAdded(EURUSD,33,5,42)"}));
  const auto engine = collection_->Get("A");
  ASSERT_TRUE(engine);
  EXPECT_EQ(collection_->Get(Config("A", {})), engine) << "by the entry's name";
  EXPECT_EQ(engine->GetSymbols(), (std::set<ecn::Symbol>{ecn::Symbol("EURUSD"), ecn::Symbol("GBPUSD")}));
  EXPECT_EQ(engine->GetSenderId(), 9u) << "the collection's sender id";
  const auto link = factory_->Last();
  EXPECT_EQ(link->ConnectCalls(), 1);
  std::string login;
  std::string password;
  // Asks the handler installed on the link for the credentials, the way the transport does when it
  // logs in.
  link->Handler()->OnPassword(login, password);
  EXPECT_EQ(login, "77") << "the entry's sender id";
  EXPECT_EQ(password, "pw");
  EXPECT_FALSE(factory_->MadeClients()[0].plain_session_allowed);
}

TEST_F(EngineCollection, OnlyTheNamedEnginesMayRunPlainSessions) {
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", Config("plain", {"+EURUSD"}), port_));
  EXPECT_TRUE(factory_->MadeClients().back().plain_session_allowed);
}

TEST_F(EngineCollection, RefusesAnEngineWhoseNameExistsAndWithdrawsItsSymbols) {
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", Config("A", {"+EURUSD"}), port_));
  const auto first = collection_->Get("A");
  port_.Clear();
  testing::ScopedLogCapture capture;
  // Port and target id differ from those of the running engine, so the name is the sole clash.
  // Target 43 also lets the events below show which of the two engines was withdrawn.
  EXPECT_FALSE(collection_->AddOrUpdateMatchingEngine("", Config("A", {"+EURUSD"}, 7002, 43), port_));
  EXPECT_TRUE(capture->Contains("matching engine 'A' already exists"));
  EXPECT_TRUE(capture->Contains("cannot add a new matching engine 'A'"));
  // The symbols are announced before the name is found to be taken, so the refusal has to take
  // them back. Nothing is reported for target 42, whose engine keeps running.
  EXPECT_EQ(port_.Events(), (Events{"OnSymbolAdded(EURUSD,33,5,43)", "OnMatchingEngineRemoved(43)"}));
  EXPECT_EQ(collection_->Get("A"), first);
}

TEST_F(EngineCollection, ForgetsAnEngineThatCannotConnect) {
  // The link is made but its connect call fails, which is a later failure than a factory that
  // makes no link.
  factory_->SetConnectResult(false);
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(collection_->AddOrUpdateMatchingEngine("", Config("A", {"+EURUSD"}), port_));
  EXPECT_TRUE(capture->Contains("cannot connect matching engine 'A'"));
  // The symbols are announced before the link connects. A failed connect therefore has to withdraw
  // them, or the port would go on offering symbols that no engine serves.
  EXPECT_EQ(port_.Events(), (Events{"OnSymbolAdded(EURUSD,33,5,42)", "OnMatchingEngineRemoved(42)"}));
  EXPECT_FALSE(collection_->Get("A"));
}

TEST_F(EngineCollection, RefusesWhatCannotBeAdded) {
  struct Case {
    const char* name;
    MatchingEngineConfig config;
    bool refuse_links;
    const char* line;
  };
  const Case cases[] = {
      {"no symbol pattern", Config("A", {}), false, "checks failed ['!config.IsValid()']"},
      {"no link", Config("A", {"+EURUSD"}), true, "checks failed ['!matching_engine']"},
  };
  for (const Case& c : cases) {
    testing::ScopedLogCapture capture;
    // Set on every pass because the factory is shared by the cases and keeps its last setting.
    factory_->Refuse(c.refuse_links);
    EXPECT_FALSE(collection_->AddOrUpdateMatchingEngine("", c.config, port_)) << c.name;
    EXPECT_TRUE(capture->Contains(c.line)) << c.name;
    EXPECT_FALSE(collection_->Get("A")) << c.name;
  }
  // Started before the constructor runs, since the missing factory is logged there and not at the
  // first use.
  testing::ScopedLogCapture capture;
  Mt5MatchingEngineCollection without_factory(nullptr, symbols_, OpenGate(port_));
  EXPECT_TRUE(capture->Contains("checks failed ['!transport_client_factory']"));
  // Construction without a factory succeeds, but the collection stays invalid and refuses to add
  // an engine.
  EXPECT_FALSE(without_factory.AddOrUpdateMatchingEngine("", Config("A", {"+EURUSD"}), port_));
  EXPECT_TRUE(capture->Contains("checks failed ['!IsValid()']"));
}

TEST_F(EngineCollection, RenamesAndUpdatesInOneCall) {
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", Config("A", {"+EURUSD"}), port_));
  const auto engine = collection_->Get("A");
  port_.Clear();
  // The first argument is the current name and the config carries the new one, so this call
  // renames A to B and then applies the new patterns.
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("A", Config("B", {"+EURUSD", "+GBPUSD"}), port_));
  EXPECT_FALSE(collection_->Get("A"));
  EXPECT_EQ(collection_->Get("B"), engine);
  // Only the difference is announced: EURUSD was already served and gives no event, GBPUSD is new.
  EXPECT_EQ(port_.Events(), (Events{"OnSymbolAdded(GBPUSD,33,5,42)"}));
  EXPECT_EQ(factory_->MadeClients().size(), 1u) << "the running link stays";
}

TEST_F(EngineCollection, UpdateWithdrawsSymbolsThePatternsNoLongerSelect) {
  // "+*" selects all four symbols of the fixture, so the narrower patterns below have two to drop.
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", Config("A", {"+*"}), port_));
  port_.Clear();
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("A", Config("A", {"+EURUSD", "+XAUUSD"}), port_));
  EXPECT_EQ(port_.Events(), (Events{"OnSymbolRemoved(GBPUSD)", "OnSymbolRemoved(USDJPY)"}));
  EXPECT_EQ(collection_->Get("A")->GetSymbols(),
            (std::set<ecn::Symbol>{ecn::Symbol("EURUSD"), ecn::Symbol("XAUUSD")}));
}

TEST_F(EngineCollection, RefusesUpdatesThatWouldNeedANewLink) {
  struct Case {
    const char* name;
    MatchingEngineConfig config;
    const char* line;
  };
  // A running link keeps its endpoint and target, so an update that changes either is refused. The
  // second case leaves the port at 7001, so that the target id alone causes the refusal.
  const Case cases[] = {
      {"another port", Config("A", {"+*"}, 7002),
       "checks failed ['matching_engine->GetTransportOptions() != config.transport_options']"},
      {"another target", Config("A", {"+*"}, 7001, 43),
       "checks failed ['matching_engine->GetTargetId() != config.target_id']"},
      {"unknown engine", Config("C", {"+*"}), "cannot find matching engine 'C'"},
  };
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", Config("A", {"+EURUSD"}), port_));
  for (const Case& c : cases) {
    port_.Clear();
    testing::ScopedLogCapture capture;
    // Old and new name are the same here, which leaves the update as the one step that can fail.
    EXPECT_FALSE(collection_->AddOrUpdateMatchingEngine(c.config.name, c.config, port_)) << c.name;
    EXPECT_TRUE(capture->Contains(c.line)) << c.name;
    EXPECT_TRUE(capture->Contains("cannot update settings for matching engine")) << c.name;
    EXPECT_TRUE(port_.Events().empty()) << c.name;
  }
  // The refused configs carried "+*", yet the engine still serves EURUSD alone: the checks come
  // before any change to the symbols.
  EXPECT_EQ(collection_->Get("A")->GetSymbols(), std::set<ecn::Symbol>{ecn::Symbol("EURUSD")});
}

TEST_F(EngineCollection, RefusesRenamesOntoATakenOrFromAMissingName) {
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", Config("A", {"+EURUSD"}), port_));
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", Config("B", {"+GBPUSD"}, 7002), port_));
  testing::ScopedLogCapture capture;
  // The name B belongs to another engine, so the rename fails and the update after it is not
  // tried.
  EXPECT_FALSE(collection_->AddOrUpdateMatchingEngine("A", Config("B", {"+EURUSD"}), port_));
  EXPECT_TRUE(capture->Contains("matching engine 'B' already exists"));
  EXPECT_TRUE(capture->Contains("cannot rename matching engine from 'A' to 'B'"));
  EXPECT_FALSE(collection_->AddOrUpdateMatchingEngine("X", Config("Y", {"+EURUSD"}), port_));
  EXPECT_TRUE(capture->Contains("cannot find matching engine 'X'"));
  // Both engines are still found under their own names after the failed renames.
  EXPECT_TRUE(collection_->Get("A"));
  EXPECT_TRUE(collection_->Get("B"));
}

TEST_F(EngineCollection, RemovesAndClearsTellingThePort) {
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", Config("A", {"+EURUSD"}), port_));
  // Three different target ids, so that the events tell which engine was removed.
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", Config("B", {"+GBPUSD"}, 7002, 43), port_));
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", Config("C", {"+XAUUSD"}, 7003, 44), port_));
  port_.Clear();
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(collection_->RemoveMatchingEngine("", port_));
  EXPECT_TRUE(capture->Contains("checks failed ['name.empty()']"));
  EXPECT_FALSE(collection_->RemoveMatchingEngine("Z", port_));
  EXPECT_TRUE(capture->Contains("cannot find matching engine 'Z'"));
  EXPECT_TRUE(collection_->RemoveMatchingEngine("A", port_));
  EXPECT_FALSE(collection_->Get("A"));
  // The one event withdraws the engine as a whole; its symbols are not reported one by one.
  EXPECT_EQ(port_.Events(), (Events{"OnMatchingEngineRemoved(42)"}));
  port_.Clear();
  collection_->Clear(port_);
  // Compares the count and not the list, which leaves the order in which Clear drops the engines
  // open.
  EXPECT_EQ(port_.Count("OnMatchingEngineRemoved"), 2u);
  EXPECT_FALSE(collection_->Get("B"));
  // An empty name is refused by a check instead of being looked up.
  EXPECT_FALSE(collection_->Get(""));
  EXPECT_TRUE(capture->Contains("checks failed ['name.empty()']"));
}

TEST_F(EngineCollection, TimerStepReachesEveryEngine) {
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", Config("A", {"+EURUSD"}), port_));
  const auto engine = collection_->Get("A");
  const auto link = factory_->Last();
  link->SetConnected(true);
  engine->OnConnected();
  // The pending execution holds the logout back, so Stop leaves the engine waiting and there is
  // something for the timer to do.
  engine->StartPendingExecution();
  engine->Stop();
  // Forgets the logon message, so the count at the end covers the logout alone.
  link->ClearSent();
  // Ending the last execution sends nothing by itself; the waiting logout goes out on the next
  // timer step, which the collection has to pass on.
  engine->StopPendingExecution();
  collection_->OnTimer();
  EXPECT_EQ(engine->GetState(), metatrader::MatchingEngineState::kLogoutSent);
  EXPECT_EQ(link->SentCount(), 1u);
}

TEST_F(EngineCollection, LeavesOutASymbolWhoseMt5SymbolsDisagreeOnDecimalPlaces) {
  // EURUSD is listed with 5 places and then with 3, GBPUSD twice with 5. Several MT5 symbols may
  // map to one ECN symbol as long as their places agree.
  symbols_->symbols = {{"EURUSD", "EURUSD", 5}, {"EURUSD.pro", "EURUSD", 3}, {"GBPUSD", "GBPUSD", 5},
                       {"GBPUSD.pro", "GBPUSD", 5}};
  testing::ScopedLogCapture capture;
  std::map<ecn::Symbol, uint64_t> decimal_places;
  const auto symbols = collection_->GetSymbols(Config("A", {"+*"}), decimal_places);
  // EURUSD disappears altogether; it is not kept with the 5 places seen first. GBPUSD appears
  // once.
  EXPECT_EQ(symbols, std::set<ecn::Symbol>{ecn::Symbol("GBPUSD")});
  EXPECT_EQ(decimal_places, (std::map<ecn::Symbol, uint64_t>{{ecn::Symbol("GBPUSD"), 5}}));
  EXPECT_TRUE(capture->Contains("Decimal places mismatch for symbol EURUSD.pro [EURUSD, 3 vs 5]"));
}

TEST(EngineCollectionWithoutSymbols, ServesNone) {
  testing::ScopedLogCapture capture;
  Mt5MatchingEngineCollection collection(std::make_shared<FakeTransportClientFactory>(), nullptr, nullptr);
  // Holds an old entry on purpose: the output map must be emptied even when there is no symbol
  // source to read.
  std::map<ecn::Symbol, uint64_t> decimal_places{{ecn::Symbol("OLD"), 1}};
  EXPECT_TRUE(collection.GetSymbols(Config("A", {"+*"}), decimal_places).empty());
  EXPECT_TRUE(decimal_places.empty());
  EXPECT_TRUE(capture->Contains("checks failed ['!mt5_symbol_collection_']"));
}

}  // namespace
}  // namespace oxel::mt5
