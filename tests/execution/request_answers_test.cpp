// Every MT5 request the execution manager takes is answered exactly once, in every order in which an
// engine may answer, and once all is quiet MT5 and the engine hold the same resting order at the same
// price (or neither holds one). Each case is a script of MT5 requests and engine events played against
// the manager between a scripted engine session and the stand-in MT5 server, which records what MT5
// receives. The engine's side is modelled from what it was sent and what it reported: it holds a
// placed limit order until a report ends it, moves it on "Updated", and drops it with the link.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "execution_test_support.h"
#include "oxel/core/time.h"
#include "oxel/engines/ecn_protocol.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/engines/symbol_data.h"
#include "oxel/execution/api_data_transformer.h"
#include "oxel/execution/currency_converter.h"
#include "oxel/execution/mt_trade_context_collection.h"
#include "oxel/execution/pending_execution_manager.h"
#include "oxel/execution/placed_pending_order_collection.h"
#include "oxel/gateway_config/book_manager.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"
#include "store_test_support.h"

namespace oxel::mt5 {
namespace {

using mt5server::Control;

using test_support::kLogin;
using test_support::kLot;
using test_support::kStart;

constexpr uint64_t kMt5Order = 501;
constexpr int64_t kPlacePrice = 109000;   // 1.09000, in the stream's 5 places
constexpr int64_t kModifyPrice = 108500;  // 1.08500
constexpr uint32_t kFirstRequestId = 60;
const ecn::Symbol kSymbol("EURUSD");

// What a script does, in its order: MT5 requests, then what the engine and its link do.
enum class Do {
  kPlace,     // a buy limit at 1.09000, answered by confirmation
  kPlaceStopLimit,  // a triggered buy stop limit resting on the engine at 1.09000, the same way
  kActivate,  // a triggered buy stop, sent as a market order and answered by executions
  kModify,    // moves the placed order to 1.08500
  kCancel,
  kNew,
  kFill,  // of what remains
  kPartialFill,  // of half the order
  kReject,
  kExpire,
  kCancelled,
  kCancelRejected,
  kUpdated,
  kUpdateRejected,
  kCancelPending,
  kReplaced,
  kSilence,    // the engine says nothing while more than the request time-out passes
  kLateFill,   // the engine, silent past the time-out, fills the order before the gateway's cancel arrives
  kDrop,       // the link drops: the engine forgets the session's orders
  kReconnect,  // the link is back and the engine logged on again
};

// An engine session that takes what it is sent while logged on and counts what the gateway waits for.
class ScriptedEngine final : public metatrader::testing::IdentityMatchingEngine {
 public:
  struct Add {
    uint64_t originator_order_id;
    int64_t price;
    uint64_t quantity;
    ecn::ExpirationType time_in_force;
  };

  ScriptedEngine() : IdentityMatchingEngine(11, 1) {}
  bool IsLoggedOn() const override { return logged_on; }
  bool SendOrder(uint64_t total_quantity, uint64_t, uint64_t, const ecn::Symbol&, const ecn::Price& price,
                 uint64_t originator_order_id, ecn::OrderSide, uint64_t, int64_t, ecn::ExpirationType time_in_force,
                 uint64_t, const int64_t*, size_t, uint64_t, const metatrader::OrderReference&) override {
    if (!logged_on) return false;
    adds.push_back({originator_order_id, price.GetTicks(), total_quantity, time_in_force});
    return true;
  }
  bool CancelOrder(const ecn::CancelOrderMessage& message) override {
    if (!logged_on) return false;
    ++cancels;
    message_sides.push_back(message.side);
    return true;
  }
  bool UpdateOrder(const ecn::UpdateOrderMessage& message) override {
    if (!logged_on) return false;
    update_prices.push_back(message.limit_price);
    message_sides.push_back(message.side);
    return true;
  }
  uint64_t GetPendingExecutionCount() const override { return pending_executions; }
  void StartPendingExecution() override { ++pending_executions; }
  void StopPendingExecution() override { --pending_executions; }

  bool logged_on = true;
  std::vector<Add> adds;
  std::vector<int64_t> update_prices;
  std::vector<ecn::OrderSide> message_sides;  // of the changes and cancels, in order
  size_t cancels = 0;
  int64_t pending_executions = 0;
};

// The worker's confirmation sender, noting how many MT5 executions went out before each confirmation.
class OrderedConfirm final : public IMt5Confirm {
 public:
  explicit OrderedConfirm(std::shared_ptr<IMt5Confirm> inner) : inner_(std::move(inner)) {}
  bool IsValid() const override { return inner_->IsValid(); }
  bool Send() override {
    const size_t executions = Control().Executions().size();
    if (!inner_->Send()) return false;
    executions_before.push_back(executions);
    return true;
  }
  bool Clear() override { return inner_->Clear(); }
  bool SetID(uint32_t id) override { return inner_->SetID(id); }
  bool SetErrorCode(Mt5RequestResult result) override { return inner_->SetErrorCode(result); }
  bool SetVolumeExt(uint64_t volume_ext) override { return inner_->SetVolumeExt(volume_ext); }
  bool SetPrice(double price) override { return inner_->SetPrice(price); }
  bool PriceGateway(double price) override { return inner_->PriceGateway(price); }

  std::vector<size_t> executions_before;  // one per confirmation MT5 received, in order

 private:
  std::shared_ptr<IMt5Confirm> inner_;
};

// The name of an MT5 execution as the cases write it.
std::string ActionName(const mt5server::ExecutionRecord& execution) {
  switch (execution.action) {
    case 0: return "NewRequest";
    case 1: return "New";
    case 2: return "Fill";
    case 3: return "Reject";
    case 5: return execution.order_price > 0.0 ? "Modify" : "Reset";
    case 8: return "Cancel";
    default: return "action " + std::to_string(execution.action);
  }
}

// One script played against a fresh manager and fresh stores.
class Script {
 public:
  Script() {
    symbols_->AddOrUpdate(symbol_);
    groups_->AddOrUpdate(group_);
    parameters_->SetShouldSendLimitOrderToMatchingEngine(true);
    confirm_ = std::make_shared<OrderedConfirm>(CreateMt5Confirm(api_.Api()));
    manager_ = std::make_unique<PendingExecutionManager>(
        confirm_, CreateMt5Execution(api_.Api(), 1001, false), placed_,
        ApiDataTransformerCollection::CreateInternal(*configuration_, gateway_api_), configuration_.Get(), symbols_,
        CreateCurrencyConverter(), contexts_, [this] { return now_; });
    EXPECT_TRUE(stream_->Init(5));
    symbol_data_.try_emplace(kSymbol, kStart);
    symbol_data_.at(kSymbol).AddMatchingEngine(engine_, stream_, parameters_, kStart);
  }
  ~Script() { manager_.reset(); }

  void Play(const std::vector<Do>& steps) {
    for (const Do step : steps) Run(step);
    // Quiet: whatever still waits has had its time-out.
    now_ += 20 * core::kTicksPerSecond;
    manager_->OnTimer(now_);
  }

  // The codes MT5 received for the requests, in the order the script made them; every request that
  // got no answer or more than one is reported as failed.
  std::vector<uint32_t> AnswersOfRequests() const {
    std::map<uint32_t, std::vector<uint32_t>> by_id;
    for (const auto& confirm : Control().Confirms()) by_id[confirm.id].push_back(confirm.retcode);
    std::vector<uint32_t> answers;
    for (uint32_t id = kFirstRequestId; id < next_request_id_; ++id) {
      EXPECT_EQ(by_id[id].size(), 1u) << "request " << id << " is answered exactly once";
      answers.push_back(by_id[id].empty() ? 0 : by_id[id].front());
      by_id.erase(id);
    }
    EXPECT_TRUE(by_id.empty()) << "a confirmation of a request nobody made";
    return answers;
  }
  static std::vector<std::string> Executions() {
    std::vector<std::string> names;
    for (const auto& execution : Control().Executions()) names.push_back(ActionName(execution));
    return names;
  }

  // MT5's view of the placed order after everything it received, replayed in the order it came.
  std::optional<double> Mt5RestingPrice() const {
    const auto confirms = Control().Confirms();
    const auto executions = Control().Executions();
    std::optional<double> price;
    size_t next_confirm = 0;
    const auto apply_confirms_up_to = [&](size_t executions_seen) {
      for (; next_confirm < confirms.size() && confirm_->executions_before[next_confirm] <= executions_seen;
           ++next_confirm) {
        const auto& confirm = confirms[next_confirm];
        if (confirm.retcode != 10009) continue;
        const auto kind = requests_.find(confirm.id);
        if (kind == requests_.end()) continue;
        if (kind->second == Do::kPlace) price = kPlacePrice / 1e5;
        if (kind->second == Do::kModify && price) price = kModifyPrice / 1e5;
        if (kind->second == Do::kCancel) price.reset();
      }
    };
    for (size_t i = 0; i < executions.size(); ++i) {
      apply_confirms_up_to(i);
      const auto& execution = executions[i];
      const std::string name = ActionName(execution);
      if (name == "Reject" || name == "Cancel" || (name == "Fill" && execution.deal_volume_remaind_ext == 0)) {
        price.reset();
      }
      if (name == "Modify" && price) price = execution.order_price;
    }
    apply_confirms_up_to(executions.size());
    return price;
  }
  // The engine's view of the placed order.
  std::optional<double> EngineRestingPrice() const {
    return engine_holds_ ? std::optional<double>(engine_price_ / 1e5) : std::nullopt;
  }

  bool placed() const { return placed_order_; }
  size_t Stored() const {
    size_t count = 0;
    placed_->Traverse([&](const metatrader::PlacedPendingOrder&) { ++count; });
    return count;
  }
  size_t InFlight() const { return manager_->GetPendingExecutionCount(); }
  int64_t EngineWaits() const { return engine_->pending_executions; }
  const std::vector<ecn::OrderSide>& EngineMessageSides() const { return engine_->message_sides; }
  // Confirmation i came before any MT5 execution of the order.
  bool ConfirmedBeforeAnyExecution(size_t i) const {
    return i < confirm_->executions_before.size() && confirm_->executions_before[i] == 0;
  }

 private:
  Mt5Order MakeOrder(Mt5OrderType type) {
    Mt5Order order;
    order.mt5_order_id = kMt5Order;
    order.order_type = type;
    order.fill_type = 1;
    order.mt5_volume_ext = order.mt5_order_volume_ext = kLot;
    order.mt5_symbol = symbol_.get();
    order.mt5_group = group_.get();
    order.mt5_login = kLogin;
    return order;
  }
  uint32_t NewRequest(Do kind) {
    requests_[next_request_id_] = kind;
    return next_request_id_++;
  }
  // The engine's report on the script's order, as the engine would send it.
  void Report(ecn::ExecutionResult result, uint64_t quantity, int64_t price) {
    ASSERT_FALSE(engine_->adds.empty());
    const ScriptedEngine::Add& add = engine_->adds.back();
    ecn::ExecutionReportMessage report{};
    report.symbol = kSymbol;
    report.originator_order_id = add.originator_order_id;
    report.client_id = kLogin;
    report.order_id = 9000;
    report.total_quantity = quantity;
    report.limit_price = price;
    report.execution_id = ++execution_id_;
    report.expiration_type = add.time_in_force;
    report.side = ecn::OrderSide::kBuy;
    report.result = result;
    report.order_type = placed_order_ ? ecn::OrderType::kLimit : ecn::OrderType::kMarket;
    manager_->OnExecutionReport(report, symbol_data_, *engine_, *groups_, *symbols_);
  }
  // Takes the orders the engine was sent since `first` as resting (a placement's, not an activation's).
  void TakeAdds(size_t first) {
    for (size_t i = first; i < engine_->adds.size(); ++i) {
      if (engine_->adds[i].time_in_force != ecn::ExpirationType::kGtc) continue;
      engine_holds_ = true;
      engine_price_ = engine_->adds[i].price;
    }
  }

  void Run(Do step) {
    const int64_t price = engine_holds_ ? engine_price_ : kPlacePrice;
    const uint64_t total = engine_->adds.empty() ? 0 : engine_->adds.back().quantity;
    switch (step) {
      case Do::kPlace:
      case Do::kPlaceStopLimit: {
        Mt5Order order = MakeOrder(step == Do::kPlace ? Mt5OrderType::kBuyLimit : Mt5OrderType::kBuyStopLimit);
        order.mt5_request_id = NewRequest(Do::kPlace);
        placed_order_ = true;
        const size_t adds = engine_->adds.size();
        manager_->SendOrder(order, ecn::Price(kPlacePrice, 5), *engine_, *stream_, *parameters_, book_manager_,
                            static_cast<uint32_t>(ecn::ExpirationType::kGtc), 0, ecn::Price());
        TakeAdds(adds);
        remaining_ = total_of_last_add();
        return;
      }
      case Do::kActivate: {
        Mt5Order order = MakeOrder(Mt5OrderType::kBuyStop);
        order.trigger_mode = Mt5Order::Mt5OrderTriggerMode::kPendingOrder;
        manager_->SendOrder(order, ecn::Price(), *engine_, *stream_, *parameters_, book_manager_,
                            static_cast<uint32_t>(ecn::ExpirationType::kGoodForMilliseconds), 4000, ecn::Price());
        remaining_ = total_of_last_add();
        return;
      }
      case Do::kModify:
        EXPECT_TRUE(manager_->UpdateOrder(NewRequest(Do::kModify), kMt5Order, kLogin, *engine_, *stream_,
                                          ecn::Price(kModifyPrice, 5)));
        return;
      case Do::kCancel:
        EXPECT_TRUE(manager_->CancelOrder(NewRequest(Do::kCancel), kMt5Order, kLogin, *engine_));
        return;
      case Do::kNew: return Report(ecn::ExecutionResult::kNew, remaining_, price);
      case Do::kFill:
        engine_holds_ = false;
        return Report(ecn::ExecutionResult::kFilled, std::exchange(remaining_, 0), price);
      case Do::kPartialFill:
        remaining_ -= total / 2;
        return Report(ecn::ExecutionResult::kPartiallyFilled, total / 2, price);
      case Do::kReject:
        engine_holds_ = false;
        return Report(ecn::ExecutionResult::kRejected, remaining_, price);
      case Do::kExpire:
        engine_holds_ = false;
        return Report(ecn::ExecutionResult::kExpired, remaining_, price);
      case Do::kCancelled:
        engine_holds_ = false;
        return Report(ecn::ExecutionResult::kCancelled, remaining_, price);
      case Do::kCancelRejected: return Report(ecn::ExecutionResult::kCancelRejected, remaining_, price);
      case Do::kUpdateRejected: return Report(ecn::ExecutionResult::kUpdateRejected, remaining_, price);
      case Do::kCancelPending: return Report(ecn::ExecutionResult::kCancelPending, remaining_, price);
      case Do::kUpdated:
      case Do::kReplaced:
        ASSERT_FALSE(engine_->update_prices.empty());
        engine_price_ = engine_->update_prices.back();
        return Report(step == Do::kUpdated ? ecn::ExecutionResult::kUpdated : ecn::ExecutionResult::kReplaced,
                      remaining_, engine_price_);
      case Do::kSilence: {
        const size_t cancels = engine_->cancels;
        now_ += 16 * core::kTicksPerSecond;
        manager_->OnTimer(now_);
        // A cancel the gateway sends on its own is honoured, and the engine says so.
        if (engine_->cancels > cancels && engine_holds_) Run(Do::kCancelled);
        return;
      }
      case Do::kLateFill:
        now_ += 16 * core::kTicksPerSecond;
        manager_->OnTimer(now_);
        return Run(Do::kFill);
      case Do::kDrop:
        engine_->logged_on = false;
        engine_holds_ = false;
        return;
      case Do::kReconnect: {
        engine_->logged_on = true;
        const size_t adds = engine_->adds.size();
        manager_->OnMatchingEngineConnected(*engine_, kSymbol, 5);
        TakeAdds(adds);
        if (engine_->adds.size() > adds) remaining_ = total_of_last_add();
        return;
      }
    }
  }
  uint64_t total_of_last_add() const { return engine_->adds.empty() ? 0 : engine_->adds.back().quantity; }

  oxel::testing::TempDir dir_;
  test_support::StandInApi api_;
  test_support::TestConfiguration configuration_;
  std::shared_ptr<IMt5GatewayApi> gateway_api_ = std::make_shared<Mt5GatewayApi>(api_.Api());
  std::shared_ptr<IMt5Symbol> symbol_ = api_.Symbol();
  std::shared_ptr<IMt5Group> group_ = api_.Group(u"real-pro");
  std::shared_ptr<Mt5SymbolCollection> symbols_ = std::make_shared<Mt5SymbolCollection>();
  std::shared_ptr<Mt5GroupCollection> groups_ = std::make_shared<Mt5GroupCollection>();
  std::shared_ptr<metatrader::IPlacedPendingOrderCollection> placed_ =
      metatrader::CreatePlacedPendingOrderCollection(dir_.File("gateway.dat"));
  std::shared_ptr<metatrader::IMtTradeContextCollection> contexts_ =
      metatrader::CreateMtTradeContextCollection(dir_.File("gateway.pos"), nullptr);
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  std::shared_ptr<metatrader::PriceStream> stream_ = metatrader::PriceStream::CreateInternal(kSymbol, 1, 5);
  std::shared_ptr<metatrader::IOrderParameterCollection> parameters_ =
      metatrader::OrderParameterCollection::CreateDefault();
  metatrader::BookManager book_manager_{{}, nullptr};
  SymbolDataMap symbol_data_;
  std::shared_ptr<OrderedConfirm> confirm_;
  std::unique_ptr<PendingExecutionManager> manager_;
  int64_t now_ = kStart;

  uint32_t next_request_id_ = kFirstRequestId;
  std::map<uint32_t, Do> requests_;
  bool placed_order_ = false;
  bool engine_holds_ = false;
  int64_t engine_price_ = 0;
  uint64_t remaining_ = 0;
  uint64_t execution_id_ = 0;
};

struct Case {
  const char* name;
  std::vector<Do> steps;
  std::vector<uint32_t> answers;        // MT5 codes of the requests, in the order they were made
  std::vector<std::string> executions;  // MT5 executions of the order, in order
};

void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  oxel::testing::ScopedLogCapture log;
  Script script;
  script.Play(c.steps);
  EXPECT_EQ(script.AnswersOfRequests(), c.answers);
  EXPECT_EQ(Script::Executions(), c.executions);
  // Nothing is left waiting: the engine's stop is not held up by an order the gateway gave up on.
  EXPECT_EQ(script.EngineWaits(), 0);
  if (!script.placed()) {
    EXPECT_EQ(script.InFlight(), 0u);
    return;
  }
  // MT5 knows an order is placed before any of its executions arrives.
  if (!c.answers.empty() && c.answers.front() == 10009) {
    EXPECT_TRUE(script.ConfirmedBeforeAnyExecution(0));
  }
  // MT5 and the engine agree on the order once all is quiet, and the gateway keeps it exactly while
  // it rests.
  const std::optional<double> engine = script.EngineRestingPrice();
  EXPECT_EQ(script.Mt5RestingPrice(), engine);
  EXPECT_EQ(script.InFlight(), engine ? 1u : 0u);
  EXPECT_EQ(script.Stored(), engine ? 1u : 0u);
}

using D = Do;

// `then`, played on a placement the engine acknowledged.
std::vector<Do> Placed(std::vector<Do> then) {
  then.insert(then.begin(), {D::kPlace, D::kNew});
  return then;
}

TEST(RequestAnswers, APlacementIsAnsweredOnceWhateverTheEngineSaysFirst) {
  const Case cases[] = {
      {"acknowledged and left resting", {D::kPlace, D::kNew}, {10009}, {}},
      {"acknowledged, then filled", {D::kPlace, D::kNew, D::kFill}, {10009}, {"Fill"}},
      {"filled at once, without New", {D::kPlace, D::kFill}, {10009}, {"Fill"}},
      {"partly filled at once, then filled", {D::kPlace, D::kPartialFill, D::kFill}, {10009}, {"Fill", "Fill"}},
      {"partly filled at once, the rest cancelled by the engine",
       {D::kPlace, D::kPartialFill, D::kCancelled},
       {10009},
       {"Fill", "Reject"}},
      {"rejected", {D::kPlace, D::kReject}, {10006}, {}},
      {"expired before New", {D::kPlace, D::kExpire}, {10006}, {}},
      {"cancelled by the engine before New", {D::kPlace, D::kCancelled}, {10006}, {}},
      {"left unanswered, then taken back", {D::kPlace, D::kSilence}, {10006}, {}},
      {"waiting when the link drops, acknowledged after the reconnect",
       {D::kPlace, D::kDrop, D::kReconnect, D::kNew},
       {10009},
       {}},
      {"waiting when the link drops, rejected after the reconnect",
       {D::kPlace, D::kDrop, D::kReconnect, D::kReject},
       {10006},
       {}},
      {"waiting while the link stays down", {D::kPlace, D::kDrop, D::kSilence, D::kReconnect}, {10006}, {}},
      {"resting across a reconnect", {D::kPlace, D::kNew, D::kDrop, D::kReconnect, D::kNew}, {10009}, {"New"}},
      {"a triggered stop limit resting across a reconnect",
       {D::kPlaceStopLimit, D::kNew, D::kDrop, D::kReconnect, D::kNew},
       {10009},
       {"New"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(RequestAnswers, ACancelIsAnsweredOnceHoweverTheOrderEnds) {
  const Case cases[] = {
      {"cancelled", Placed({D::kCancel, D::kCancelled}), {10009, 10009}, {}},
      {"refused", Placed({D::kCancel, D::kCancelRejected}), {10009, 10006}, {}},
      {"pending, then cancelled", Placed({D::kCancel, D::kCancelPending, D::kCancelled}), {10009, 10009}, {}},
      {"loses to a fill", Placed({D::kCancel, D::kFill, D::kCancelRejected}), {10009, 10006}, {"Fill"}},
      {"loses to the last fill", Placed({D::kPartialFill, D::kCancel, D::kFill}), {10009, 10006}, {"Fill", "Fill"}},
      {"cancels the rest of a partial fill", Placed({D::kCancel, D::kPartialFill, D::kCancelled}), {10009, 10009},
       {"Fill"}},
      {"meets an expiry", Placed({D::kCancel, D::kExpire}), {10009, 10009}, {}},
      {"meets a rejection", Placed({D::kCancel, D::kReject}), {10009, 10009}, {}},
      {"left unanswered", Placed({D::kCancel, D::kSilence}), {10009, 10006}, {}},
      {"left unanswered, then made late", Placed({D::kCancel, D::kSilence, D::kCancelled}), {10009, 10006},
       {"Reject"}},
      {"waiting when the link drops", Placed({D::kCancel, D::kDrop, D::kReconnect}), {10009, 10009}, {}},
      {"waiting while the link stays down", Placed({D::kCancel, D::kDrop, D::kSilence, D::kReconnect}),
       {10009, 10006},
       {}},
      {"of an order placed again, before its New",
       Placed({D::kDrop, D::kReconnect, D::kCancel, D::kNew, D::kCancelled}),
       {10009, 10009},
       {"New"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(RequestAnswers, AModificationIsAnsweredOnceAndNeverConfirmedAtAPriceTheEngineDoesNotHold) {
  const Case cases[] = {
      {"moved", Placed({D::kModify, D::kUpdated}), {10009, 10009}, {}},
      {"moved, told as Replaced", Placed({D::kModify, D::kReplaced}), {10009, 10009}, {}},
      {"refused", Placed({D::kModify, D::kUpdateRejected}), {10009, 10006}, {}},
      {"loses to a fill", Placed({D::kModify, D::kFill}), {10009, 10006}, {"Fill"}},
      {"meets a cancellation by the engine", Placed({D::kModify, D::kCancelled}), {10009, 10006}, {"Reject"}},
      {"meets an expiry", Placed({D::kModify, D::kExpire}), {10009, 10006}, {"Reject"}},
      {"left unanswered", Placed({D::kModify, D::kSilence}), {10009, 10006}, {}},
      {"made by the engine after its time-out", Placed({D::kModify, D::kSilence, D::kUpdated}), {10009, 10006},
       {"Modify"}},
      {"waiting when the link drops", Placed({D::kModify, D::kDrop, D::kReconnect, D::kNew}), {10009, 10006},
       {"New"}},
      {"met by a cancel while it waits", Placed({D::kModify, D::kCancel, D::kUpdated}), {10009, 10009, 10028}, {}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(RequestAnswers, AnActivationEndsInOneExecutionEvenWhenTheEngineNeverAnswers) {
  const Case cases[] = {
      {"filled", {D::kActivate, D::kNew, D::kFill}, {}, {"NewRequest", "New", "Fill"}},
      {"filled without New", {D::kActivate, D::kFill}, {}, {"NewRequest", "Fill"}},
      {"rejected", {D::kActivate, D::kReject}, {}, {"NewRequest", "Reset"}},
      {"left unanswered", {D::kActivate, D::kSilence}, {}, {"NewRequest", "Reset"}},
      {"acknowledged, then left unanswered", {D::kActivate, D::kNew, D::kSilence}, {}, {"NewRequest", "New", "Reset"}},
      {"in flight when the link drops", {D::kActivate, D::kDrop, D::kSilence, D::kReconnect}, {},
       {"NewRequest", "Reset"}},
  };
  for (const Case& c : cases) Check(c);
}

// MT5 was told the order was refused, so the fill cannot reach it: it must reach the operator.
TEST(RequestAnswers, AFillOfAnOrderRefusedAtItsTimeOutIsReportedAsAnError) {
  for (const Do refused : {D::kPlace, D::kActivate}) {
    oxel::testing::ScopedLogCapture log;
    Script script;
    script.Play({refused, D::kLateFill});
    EXPECT_EQ(log->Count("unknown execution report"), 1u);
    EXPECT_EQ(script.InFlight(), 0u);
  }
}

TEST(RequestAnswers, AChangeOrCancelOfATriggeredBuyStopLimitGoesToTheEngineAsABuy) {
  oxel::testing::ScopedLogCapture log;
  Script script;
  script.Play({D::kPlaceStopLimit, D::kNew, D::kModify, D::kUpdated, D::kCancel, D::kCancelled});
  EXPECT_EQ(script.AnswersOfRequests(), (std::vector<uint32_t>{10009, 10009, 10009}));
  EXPECT_EQ(script.EngineMessageSides(), (std::vector<ecn::OrderSide>{ecn::OrderSide::kBuy, ecn::OrderSide::kBuy}));
  EXPECT_EQ(script.InFlight(), 0u);
}

}  // namespace
}  // namespace oxel::mt5
