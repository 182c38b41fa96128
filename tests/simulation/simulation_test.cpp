// A seeded simulation of the whole gateway: the stand-in MT5 server, the real gateway and the engine
// test peer, driven through drawn interleavings of MT5 requests and engine behaviour, and checked
// against invariants rather than scripted answers:
//  - every MT5 request is answered exactly once (a "placed" answer is followed by the order's end);
//  - the price an engine receives is the price MT5 asked for, in the engine's decimal places, and a
//    price those places cannot hold never reaches the engine;
//  - every fill the engine reports reaches MT5 once, with its price and volume;
//  - once quiet, the orders MT5 holds on the engine and the engine's resting orders agree;
//  - a book level's lots times the contract size is the engine's quantity, at the engine's price.
//
// One gateway serves a batch of seeds. A seed is one episode: it draws a symbol of the pool (shapes
// of every kind: engine places 2 to 6 against MT5 digits 2 to 5, contract sizes 1, 100 and 100,000,
// forex and other calculation modes, volume steps), a book, and a few rounds of requests that race
// each other and the engine, whose answers it draws per order and sends in any order. The engine
// peer answers nothing by itself: the episode is the engine. Every episode ends quiet, with nothing
// resting, so the next one starts from the same state and a seed replays on its own: its draws are
// the same in every run, the threads' timing is not, so a race a seed found may need a few replays
// (--gtest_repeat).
//
// Environment:
//   OXEL_SIM_SEED=N          replays seed N alone
//   OXEL_SIM_SEEDS=N         runs N seeds (default 120, 30 under TSan), from OXEL_SIM_FIRST_SEED (default 1)
//   OXEL_SIM_SPARE=a,b       areas the draw leaves out (default and "none": the full draw)
//   OXEL_SIM_KEEP_GOING=1    runs every seed and lists every failing one, instead of stopping at the first
//   OXEL_SIM_VERBOSE=1       prints each seed's episode as it runs

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/support/poll.h"

namespace oxel::integration {
namespace {

using mt5server::Control;
namespace wire = peers::ecn_wire;

// Areas a run can spare (OXEL_SIM_SPARE, to narrow a hunt): a spared area's behaviours are left out
// of the draw. By default none is spared.
//  - prices:  engine-held limit prices (placement, modification, stop-limit) of symbols whose engine
//             places differ from MT5's digits, and prices the engine's places cannot hold;
//  - books:   the book's volume check on forex symbols (calculation mode 0);
//  - answers: an engine that fills a placement without "New", fills an order while a modification
//             or cancellation waits, or never answers an activation;
//  - links:   link drops, logouts and engine restarts.
constexpr char kSparedByDefault[] = "";
// The short form: CI's run, a smaller one under ThreadSanitizer, which is several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kShortFormSeeds = 30;
#else
constexpr uint64_t kShortFormSeeds = 120;
#endif
// How long an awaited event may take; reached only when it never comes.
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr uint64_t kPriceScale = 1000000;  // prices are held as millionths
constexpr uint32_t kPriceChanged = 0x04;    // flag of a modification that moves the price
// The symbols' execution time-out: an order the engine leaves unanswered ends this long after.
constexpr char kExecutionTimeoutSeconds[] = "3";

uint64_t Pow10(uint32_t n) {
  uint64_t value = 1;
  while (n-- > 0) value *= 10;
  return value;
}

std::string EnvText(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != 0 ? std::strtoull(value, nullptr, 10) : fallback;
}

// A small, fast generator whose sequence is the same on every platform (splitmix64).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  uint64_t Between(uint64_t low, uint64_t high) { return low + Below(high - low + 1); }
  bool Percent(uint32_t percent) { return Below(100) < percent; }
  // One of the choices, by weight.
  template <typename T>
  T Weighted(const std::vector<std::pair<T, uint32_t>>& choices) {
    uint64_t total = 0;
    for (const auto& choice : choices) total += choice.second;
    uint64_t at = Below(total);
    for (const auto& choice : choices) {
      if (at < choice.second) return choice.first;
      at -= choice.second;
    }
    return choices.back().first;
  }

 private:
  uint64_t state_;
};

// The symbols every episode draws from: each row a shape.
struct Shape {
  const char* name;
  uint32_t digits;
  uint32_t ecn_places;
  double contract_size;
  uint32_t calc_mode;
  uint64_t volume_step_ext;
  bool limits_on_engine;
};
constexpr Shape kShapes[] = {
    {"XAAUSD", 5, 5, 100000, mt5api::kCalcForex, 1000000, true},
    {"XBBUSD", 2, 2, 1, mt5api::kCalcCfd, 100000000, true},
    {"XCCUSD", 3, 3, 100, mt5api::kCalcFutures, 10000000, true},
    {"XDDUSD", 4, 4, 100000, mt5api::kCalcForex, 10000000, false},
    {"XEEUSD", 5, 4, 100000, mt5api::kCalcForex, 1000000, true},
    {"XFFUSD", 5, 6, 100000, mt5api::kCalcForex, 1000000, true},
    {"XGGUSD", 2, 3, 100, mt5api::kCalcCfd, 1000000, true},
    {"XHHUSD", 5, 2, 1, mt5api::kCalcFutures, 100000000, true},
    {"XIIUSD", 3, 4, 1, mt5api::kCalcForex, 10000000, true},
    {"XJJUSD", 4, 6, 100, mt5api::kCalcCfd, 10000000, true},
    {"XKKUSD", 3, 5, 100000, mt5api::kCalcForexNoLeverage, 1000000, false},
};

std::set<std::string> SpareList() {
  std::set<std::string> spared;
  std::stringstream list(EnvText("OXEL_SIM_SPARE", kSparedByDefault));
  for (std::string area; std::getline(list, area, ',');) {
    if (!area.empty() && area != "none") spared.insert(area);
  }
  return spared;
}

// What MT5 asks.
enum class Ask { kMarket, kPlaceLimit, kPlaceStop, kActivateStop, kActivateStopLimit, kModify, kCancel };
// How the engine treats an order, a modification or a cancellation.
enum class Answer {
  kFill, kNewThenFill, kPartialThenFill, kPartialThenExpire, kReject, kExpire, kSilent,  // market orders
  kRest, kNewThenPartial, kFillWithoutNew, kPartialWithoutNew,                           // limit orders
  kUpdate, kUpdateReject, kCancel, kCancelReject, kFillFirst,                             // changes
};

const char* AskName(Ask ask) {
  static const char* const kNames[] = {"market", "limit", "stop", "activate-stop", "stop-limit", "modify", "cancel"};
  return kNames[static_cast<int>(ask)];
}
const char* AnswerName(Answer answer) {
  static const char* const kNames[] = {"fill",   "new+fill",         "partial+fill",   "partial+expire",
                                       "reject", "expire",           "silent",         "rest",
                                       "new+partial", "fill-without-new", "partial-without-new",
                                       "updated", "update-rejected", "cancelled", "cancel-rejected", "fill-first"};
  return kNames[static_cast<int>(answer)];
}

// One order the episode made, as MT5 and the engine each hold it.
struct Order {
  uint64_t ticket = 0;
  uint32_t side = 0;  // 0 buy, 1 sell
  uint64_t volume_ext = 0;
  uint64_t quantity = 0;  // on the engine, 1e-8 units
  int64_t price = 0;       // millionths; 0 for a market order
  bool engine_held = false;  // a limit order resting on the engine
  uint32_t mt5_type = 0;
  uint32_t place_request = 0;
  Answer answer = Answer::kFill;
  // The engine's side.
  std::optional<uint64_t> originator;
  // kLost: the engine dropped it with the session; the gateway is to place it again.
  enum class State { kUnseen, kAwaiting, kResting, kDone, kLost } state = State::kUnseen;
  uint64_t left = 0;
  int64_t engine_price = 0;
  std::vector<std::pair<uint64_t, int64_t>> fills;  // (quantity, millionths), as the engine reported them
};

// One request MT5 sent.
struct Request {
  uint32_t id = 0;
  Ask ask = Ask::kMarket;
  size_t order = 0;        // index into the episode's orders
  int64_t price = 0;       // the price it asks for (millionths); 0 none
  bool unrepresentable = false;  // the engine's places cannot hold the price
  Answer answer = Answer::kFill;  // of the engine, for modifications and cancellations
  bool expects_engine = false;
  bool engine_seen = false;
  bool answered_by_engine = false;
};

class Episode;

class SimulationTest : public GatewayIntegrationTest {
 protected:
  friend class Episode;

  SimulationTest() {
    symbols_.clear();
    for (const Shape& shape : kShapes) {
      IntegrationSymbol symbol;
      symbol.name = shape.name;
      symbol.digits = shape.digits;
      symbol.ecn_places = shape.ecn_places;
      symbol.contract_size = shape.contract_size;
      symbol.calc_mode = shape.calc_mode;
      symbol.volume_step_ext = shape.volume_step_ext;
      symbol.bid = static_cast<int64_t>(Pow10(shape.ecn_places));
      symbol.ask = symbol.bid + static_cast<int64_t>(Pow10(shape.ecn_places - std::min(shape.ecn_places, shape.digits)));
      symbol.parameters = {{"PendingExecutionTimeout", "int", kExecutionTimeoutSeconds}};
      if (shape.limits_on_engine) symbol.parameters.push_back({"ShouldSendLimitOrderToMatchingEngine", "bool", "true"});
      symbols_.push_back(symbol);
    }
  }

  // Runs episode `seed`; the violations it found.
  std::vector<std::string> RunEpisode(uint64_t seed);

  std::set<std::string> spared_ = SpareList();
  bool verbose_ = EnvNumber("OXEL_SIM_VERBOSE", 0) != 0;
  uint32_t next_request_id_ = 1;
  uint64_t next_ticket_ = 1000000;
};

// One episode's run.
class Episode {
 public:
  Episode(SimulationTest& test, uint64_t seed, const std::set<std::string>& spared, uint32_t& next_request_id,
          uint64_t& next_ticket, bool verbose)
      : test_(test),
        rng_(seed),
        spared_(spared),
        next_request_id_(next_request_id),
        next_ticket_(next_ticket),
        verbose_(verbose),
        shape_(kShapes[rng_.Below(std::size(kShapes))]) {
    places_equal_ = shape_.digits == shape_.ecn_places;
    // The coarser of the two places: every book and fill price is one both sides can hold.
    grain_ = static_cast<int64_t>(Pow10(6 - std::min(shape_.digits, shape_.ecn_places)));
  }

  std::vector<std::string> Run();

 private:
  bool Spared(const char* area) const { return spared_.count(area) != 0; }
  void Log(const std::string& line) {
    if (verbose_) std::cerr << "  " << line << '\n';
  }
  void Violation(const std::string& text) { violations_.push_back(text); }
  std::string Name() const { return shape_.name; }
  std::u16string WideName() const { return mt5::Convert::ToUnicodeString(shape_.name); }
  int64_t EngineTicks(int64_t millionths) const {
    return millionths / static_cast<int64_t>(Pow10(6 - shape_.ecn_places));
  }
  double Mt5Price(int64_t millionths) const { return static_cast<double>(millionths) / kPriceScale; }
  uint64_t QuantityOf(uint64_t volume_ext) const {
    return static_cast<uint64_t>(std::llround(static_cast<double>(volume_ext) * shape_.contract_size));
  }

  void QuoteAndCheckBook();
  void Round();
  std::optional<Request> DrawRequest(std::set<size_t>& touched);
  void Send(const Request& request);
  void ReadEngine();
  void AwaitEngine(const std::vector<uint32_t>& ids);
  void AnswerAdd(Order& order);
  void AnswerChange(Request& request);
  void EngineActsOnItsOwn(const std::set<size_t>& spared_orders);
  enum class LinkFault { kDrop, kLogout, kRestart };
  void LinkFails(LinkFault fault);
  void Report(Order& order, uint32_t result, uint64_t quantity, int64_t price);
  void Fill(Order& order, uint64_t quantity);
  void Quiet();
  void CheckInvariants();
  void ClearUp();

  std::vector<mt5server::ConfirmRecord> Confirms(uint32_t id) const {
    std::vector<mt5server::ConfirmRecord> found;
    for (const auto& confirm : confirms_) {
      if (confirm.id == id) found.push_back(confirm);
    }
    return found;
  }
  std::vector<mt5server::ExecutionRecord> Executions(uint64_t ticket) const {
    std::vector<mt5server::ExecutionRecord> found;
    for (const auto& execution : executions_) {
      if (execution.order == ticket) found.push_back(execution);
    }
    return found;
  }
  void Record() {
    confirms_ = Control().Confirms();
    executions_ = Control().Executions();
  }
  bool Ended(const Order& order) const;
  bool RequestAnswered(const Request& request) const;

  SimulationTest& test_;
  Rng rng_;
  const std::set<std::string>& spared_;
  uint32_t& next_request_id_;
  uint64_t& next_ticket_;
  bool verbose_;
  const Shape& shape_;
  bool places_equal_ = true;
  int64_t grain_ = 1;
  int64_t bid_ = 0;
  int64_t ask_ = 0;
  std::vector<Order> orders_;
  std::vector<Request> requests_;
  size_t engine_read_ = 0;  // messages of the engine read so far
  size_t reports_sent_ = 0;
  std::vector<std::string> violations_;
  std::vector<mt5server::ConfirmRecord> confirms_;
  std::vector<mt5server::ExecutionRecord> executions_;
};

bool Await(const std::function<bool()>& condition) { return ::oxel::testing::PollUntil(condition, kDeadline); }

std::vector<std::string> Episode::Run() {
  // The last episode's recordings go; a failed one's stay for the journal the fixture prints.
  Control().ClearRecordings();
  Log("symbol " + Name() + ": digits " + std::to_string(shape_.digits) + ", engine places " +
      std::to_string(shape_.ecn_places) + ", contract " + std::to_string(static_cast<uint64_t>(shape_.contract_size)) +
      ", calculation mode " + std::to_string(shape_.calc_mode));
  QuoteAndCheckBook();
  const uint64_t rounds = rng_.Between(1, 4);
  for (uint64_t round = 0; round < rounds && violations_.empty(); ++round) Round();
  Quiet();
  if (violations_.empty()) CheckInvariants();
  ClearUp();
  return violations_;
}

// A new book: both sides at prices both places hold, `lots` a side. MT5 must show the engine's prices,
// and lots that times the contract size make the engine's quantity.
void Episode::QuoteAndCheckBook() {
  bid_ = static_cast<int64_t>(kPriceScale) + grain_ * static_cast<int64_t>(rng_.Between(0, 40));
  ask_ = bid_ + grain_ * static_cast<int64_t>(rng_.Between(1, 4));
  const uint64_t lots = rng_.Between(1, 50);
  const uint64_t quantity = QuantityOf(lots * kOneLot);
  Log("book " + std::to_string(bid_) + " / " + std::to_string(ask_) + ", " + std::to_string(lots) + " lots");
  mt5server::Book book;
  // The update is sent again until MT5 shows it: after a link fault of the last episode the gateway
  // may log on before it has subscribed the symbol again, and an update sent before that is not its.
  const auto show = [&](int64_t bid, int64_t ask, uint64_t size) {
    const auto give_up = std::chrono::steady_clock::now() + kDeadline;
    do {
      if (test_.Engine().SendBook(Name(), EngineTicks(bid), EngineTicks(ask), size) &&
          ::oxel::testing::PollUntil(
              [&] {
                book = Control().GetBook(WideName());
                return !book.bids.empty() && !book.asks.empty() &&
                       std::fabs(book.bids[0].price - Mt5Price(bid)) < 1e-9 &&
                       std::fabs(book.asks[0].price - Mt5Price(ask)) < 1e-9;
              },
              std::chrono::seconds(1))) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < give_up);
    return false;
  };
  // First prices no episode draws, so that the drawn book is never the one MT5 already shows.
  if (!show(static_cast<int64_t>(kPriceScale) - 2 * grain_, static_cast<int64_t>(kPriceScale) - grain_, quantity)) {
    Violation("MT5's book never showed the engine's parking prices");
    return;
  }
  if (!show(bid_, ask_, quantity)) {
    std::ostringstream shows;
    for (const auto& level : book.bids) shows << " bid " << level.price << " x " << level.volume_ext;
    for (const auto& level : book.asks) shows << " ask " << level.price << " x " << level.volume_ext;
    Violation("MT5's book never showed the engine's prices " + std::to_string(bid_) + " / " + std::to_string(ask_) +
              "; it shows" + shows.str());
    return;
  }
  if (Spared("books") && (shape_.calc_mode == mt5api::kCalcForex)) return;
  for (const auto* side : {&book.bids, &book.asks}) {
    const double engine_lots = static_cast<double>((*side)[0].volume_ext) * shape_.contract_size;
    if (side->size() != 1 || std::fabs(engine_lots - static_cast<double>(quantity)) > 0.5) {
      Violation("MT5's book level of " + std::to_string((*side)[0].volume_ext) + " (1e-8 lots) times the contract size " +
                std::to_string(static_cast<uint64_t>(shape_.contract_size)) + " is not the engine's quantity " +
                std::to_string(quantity) + " (1e-8 units): it should show " +
                std::to_string(static_cast<uint64_t>(static_cast<double>(quantity) / shape_.contract_size)));
    }
  }
}

// One round: a few requests sent at once, racing each other and, now and then, the engine's own
// report on a resting order; then the engine answers what it received, in a drawn order.
void Episode::Round() {
  const uint64_t count = rng_.Between(1, 4);
  std::set<size_t> touched;  // orders this round already asks about
  std::vector<uint32_t> ids;
  for (uint64_t i = 0; i < count; ++i) {
    std::optional<Request> request = DrawRequest(touched);
    if (!request) continue;
    requests_.push_back(*request);
    ids.push_back(request->id);
  }
  const bool engine_races = rng_.Percent(30);
  for (const uint32_t id : ids) Send(requests_[id - requests_.front().id]);
  // An order whose change or cancellation waits on the engine ends another way only in the full draw.
  if (engine_races) EngineActsOnItsOwn(Spared("answers") ? touched : std::set<size_t>{});
  AwaitEngine(ids);
  // Now and then the session ends before the engine answers: the link drops, or the engine logs the
  // gateway out.
  if (!Spared("links") && rng_.Percent(12)) {
    LinkFails(static_cast<LinkFault>(rng_.Below(3)));
    return;
  }
  // The engine answers in an order of its own.
  std::vector<uint32_t> order = ids;
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng_.Below(i)]);
  for (const uint32_t id : order) {
    Request& request = requests_[id - requests_.front().id];
    if (!request.engine_seen) continue;
    if (request.ask == Ask::kModify || request.ask == Ask::kCancel) {
      AnswerChange(request);
    } else {
      AnswerAdd(orders_[request.order]);
    }
  }
  if (!engine_races && rng_.Percent(20)) EngineActsOnItsOwn({});
}

std::optional<Request> Episode::DrawRequest(std::set<size_t>& touched) {
  // Orders MT5 holds that a request may name.
  std::vector<size_t> resting;  // on the engine, placed in MT5
  std::vector<size_t> stops;    // stop orders MT5 holds
  Record();
  // MT5 sends one change of an order at a time: two racing each other only in the full draw.
  std::set<size_t> changing;
  for (const Request& request : requests_) {
    if (Spared("answers") && Confirms(request.id).empty()) changing.insert(request.order);
  }
  for (size_t i = 0; i < orders_.size(); ++i) {
    const Order& order = orders_[i];
    if (touched.count(i) || changing.count(i)) continue;
    const std::vector<mt5server::ConfirmRecord> placed = Confirms(order.place_request);
    const bool confirmed = !placed.empty() && placed[0].retcode == kDone;
    if (order.engine_held && order.state == Order::State::kResting && confirmed && !Ended(order)) resting.push_back(i);
    if (order.mt5_type == mt5api::kOrderBuyStop || order.mt5_type == mt5api::kOrderSellStop) {
      if (confirmed && order.state == Order::State::kUnseen) stops.push_back(i);
    }
  }
  const bool engine_prices = shape_.limits_on_engine && (places_equal_ || !Spared("prices"));
  std::vector<std::pair<Ask, uint32_t>> asks = {{Ask::kMarket, 25}, {Ask::kPlaceStop, 8}};
  if (engine_prices) asks.push_back({Ask::kPlaceLimit, 25});
  if (engine_prices) asks.push_back({Ask::kActivateStopLimit, 8});
  if (!stops.empty()) asks.push_back({Ask::kActivateStop, 12});
  if (!resting.empty() && engine_prices) asks.push_back({Ask::kModify, 15});
  if (!resting.empty()) asks.push_back({Ask::kCancel, 15});

  Request request;
  request.id = next_request_id_++;
  request.ask = rng_.Weighted(asks);
  const bool answers = !Spared("answers");
  // A price the engine's places cannot hold: one more digit than they have, where MT5 has it.
  const bool odd_price = !Spared("prices") && shape_.digits > shape_.ecn_places && rng_.Percent(15);
  const int64_t odd = odd_price ? static_cast<int64_t>(Pow10(6 - shape_.digits)) : 0;
  const auto new_order = [&](uint32_t type, int64_t price) {
    Order order;
    order.ticket = next_ticket_++;
    order.side = type % 2;
    // Volumes differ within an episode, so that the engine's quantity names the order.
    order.volume_ext = shape_.volume_step_ext * (orders_.size() + 2);
    order.quantity = QuantityOf(order.volume_ext);
    order.price = price;
    order.mt5_type = type;
    order.place_request = request.id;
    orders_.push_back(order);
    request.order = orders_.size() - 1;
    touched.insert(request.order);
  };
  const uint32_t side = static_cast<uint32_t>(rng_.Below(2));
  // Limit prices away from the market on the passive side; stop prices on the other.
  const int64_t away = grain_ * static_cast<int64_t>(rng_.Between(1, 20));
  const int64_t limit_price = side == 0 ? bid_ - away : ask_ + away;
  const int64_t stop_price = side == 0 ? ask_ + away : bid_ - away;
  switch (request.ask) {
    case Ask::kMarket: {
      new_order(side == 0 ? mt5api::kOrderBuy : mt5api::kOrderSell, 0);
      std::vector<std::pair<Answer, uint32_t>> choices = {{Answer::kFill, 30}, {Answer::kNewThenFill, 15},
                                                          {Answer::kPartialThenFill, 15}, {Answer::kPartialThenExpire, 10},
                                                          {Answer::kReject, 15}, {Answer::kExpire, 10},
                                                          {Answer::kSilent, 2}};
      orders_.back().answer = rng_.Weighted(choices);
      request.expects_engine = true;
      break;
    }
    case Ask::kPlaceLimit:
    case Ask::kActivateStopLimit: {
      const bool stop_limit = request.ask == Ask::kActivateStopLimit;
      const uint32_t type = stop_limit ? (side == 0 ? mt5api::kOrderBuyStopLimit : mt5api::kOrderSellStopLimit)
                                       : (side == 0 ? mt5api::kOrderBuyLimit : mt5api::kOrderSellLimit);
      new_order(type, limit_price + (side == 0 ? -odd : odd));
      request.price = orders_.back().price;
      request.unrepresentable = odd != 0;
      orders_.back().engine_held = true;
      std::vector<std::pair<Answer, uint32_t>> choices = {{Answer::kRest, 45}, {Answer::kNewThenFill, 15},
                                                          {Answer::kNewThenPartial, 15}, {Answer::kReject, 10}};
      if (answers) choices.push_back({Answer::kFillWithoutNew, 8});
      if (answers) choices.push_back({Answer::kPartialWithoutNew, 7});
      orders_.back().answer = rng_.Weighted(choices);
      request.expects_engine = !request.unrepresentable;
      break;
    }
    case Ask::kPlaceStop:
      new_order(side == 0 ? mt5api::kOrderBuyStop : mt5api::kOrderSellStop, stop_price);
      request.price = stop_price;
      break;
    case Ask::kActivateStop: {
      request.order = stops[rng_.Below(stops.size())];
      touched.insert(request.order);
      request.price = orders_[request.order].price;
      std::vector<std::pair<Answer, uint32_t>> choices = {{Answer::kFill, 40}, {Answer::kPartialThenFill, 15},
                                                          {Answer::kPartialThenExpire, 10}, {Answer::kReject, 20},
                                                          {Answer::kExpire, 10}};
      if (answers) choices.push_back({Answer::kSilent, 3});
      orders_[request.order].answer = rng_.Weighted(choices);
      request.expects_engine = true;
      break;
    }
    case Ask::kModify: {
      request.order = resting[rng_.Below(resting.size())];
      touched.insert(request.order);
      const Order& order = orders_[request.order];
      const int64_t moved = grain_ * static_cast<int64_t>(rng_.Between(1, 5));
      request.price = (order.side == 0 ? bid_ - moved : ask_ + moved) + (order.side == 0 ? -odd : odd);
      if (request.price == order.engine_price) request.price += order.side == 0 ? -grain_ : grain_;
      request.unrepresentable = odd != 0;
      std::vector<std::pair<Answer, uint32_t>> choices = {{Answer::kUpdate, 70}, {Answer::kUpdateReject, 20}};
      if (answers) choices.push_back({Answer::kFillFirst, 10});
      request.answer = rng_.Weighted(choices);
      request.expects_engine = !request.unrepresentable;
      break;
    }
    case Ask::kCancel: {
      request.order = resting[rng_.Below(resting.size())];
      touched.insert(request.order);
      std::vector<std::pair<Answer, uint32_t>> choices = {{Answer::kCancel, 70}, {Answer::kCancelReject, 20}};
      if (answers) choices.push_back({Answer::kFillFirst, 10});
      request.answer = rng_.Weighted(choices);
      request.expects_engine = true;
      break;
    }
  }
  std::ostringstream line;
  line << "request " << request.id << ": " << AskName(request.ask) << " #" << orders_[request.order].ticket << " side "
       << orders_[request.order].side << " volume " << orders_[request.order].volume_ext << " price " << request.price
       << (request.unrepresentable ? " (beyond the engine's places)" : "") << ", engine: "
       << AnswerName(request.ask == Ask::kModify || request.ask == Ask::kCancel ? request.answer
                                                                                : orders_[request.order].answer);
  Log(line.str());
  return request;
}

void Episode::Send(const Request& request) {
  const Order& order = orders_[request.order];
  static const uint32_t kActions[] = {mt5api::kActionMarket,      mt5api::kActionPendingPlace,
                                      mt5api::kActionPendingPlace, mt5api::kActionActivate,
                                      mt5api::kActionActivateStopLimit, mt5api::kActionPendingModify,
                                      mt5api::kActionPendingDelete};
  mt5server::DealerRequest dealer =
      ClientRequest(request.id, kActions[static_cast<int>(request.ask)], order.mt5_type, WideName(), order.volume_ext);
  dealer.request.order = order.ticket;
  dealer.order = mt5server::OrderSpec{order.ticket, 0, order.volume_ext};
  dealer.request.price_bid = Mt5Price(bid_);
  dealer.request.price_ask = Mt5Price(ask_);
  switch (request.ask) {
    case Ask::kMarket:
      break;
    case Ask::kPlaceLimit:
    case Ask::kModify:
      dealer.request.type_fill = mt5api::kFillReturn;
      dealer.request.price_order = Mt5Price(request.price);
      dealer.request.flags = request.ask == Ask::kModify ? kPriceChanged : 0;
      if (order.mt5_type >= mt5api::kOrderBuyStopLimit) {
        // A triggered stop limit is a limit order from then on.
        dealer.request.type = order.side == 0 ? mt5api::kOrderBuyLimit : mt5api::kOrderSellLimit;
      }
      break;
    case Ask::kPlaceStop:
    case Ask::kActivateStop:
      dealer.request.price_order = Mt5Price(request.price);
      break;
    case Ask::kActivateStopLimit:
      // The stop's price triggered; the limit is the trigger price.
      dealer.request.type_fill = mt5api::kFillReturn;
      dealer.request.price_order = Mt5Price(order.side == 0 ? ask_ : bid_);
      dealer.request.price_trigger = Mt5Price(request.price);
      break;
    case Ask::kCancel:
      dealer.request.type_fill = mt5api::kFillReturn;
      dealer.request.price_order = Mt5Price(order.engine_price != 0 ? order.engine_price : order.price);
      if (order.mt5_type >= mt5api::kOrderBuyStopLimit) {
        dealer.request.type = order.side == 0 ? mt5api::kOrderBuyLimit : mt5api::kOrderSellLimit;
      }
      break;
  }
  Control().SendDealerRequest(std::move(dealer));
}

// Reads what the engine received since the last look and ties each message to its order and request.
void Episode::ReadEngine() {
  const std::vector<peers::EcnReceived> received = test_.Engine().Received();
  for (; engine_read_ < received.size(); ++engine_read_) {
    const peers::EcnReceived& message = received[engine_read_];
    const std::vector<uint8_t> record = message.Record();
    if (message.type == wire::kAddOrder && record.size() == wire::kAddOrderSize) {
      const uint64_t quantity = wire::GetU64(record, 32);
      const int64_t price = static_cast<int64_t>(wire::GetU64(record, 16));
      const auto lost = std::find_if(orders_.begin(), orders_.end(), [&](const Order& o) {
        return o.state == Order::State::kLost && o.originator == wire::GetU64(record, 0);
      });
      if (lost != orders_.end()) {
        // Placed again after a new logon: it rests again, at the price it carries.
        lost->state = Order::State::kAwaiting;
        lost->answer = Answer::kRest;
        lost->left = quantity;
        lost->engine_price = price * static_cast<int64_t>(Pow10(6 - shape_.ecn_places));
        continue;
      }
      const auto order = std::find_if(orders_.begin(), orders_.end(), [&](const Order& o) {
        return o.quantity == quantity && o.state == Order::State::kUnseen;
      });
      if (wire::GetText(record, 64, 16) != Name() || order == orders_.end()) {
        Violation("the engine received an order nobody asked for: quantity " + std::to_string(quantity) + " of " +
                  wire::GetText(record, 64, 16));
        continue;
      }
      order->originator = wire::GetU64(record, 0);
      order->state = Order::State::kAwaiting;
      order->left = quantity;
      order->engine_price = order->price != 0 && order->engine_held ? order->price : 0;
      // The request that sent it: its placement or its activation, the latest one, as an earlier one
      // still unseen was answered by the gateway without the engine (an activation refused at once).
      for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
        Request& request = *it;
        if (&orders_[request.order] != &*order || request.ask == Ask::kModify || request.ask == Ask::kCancel ||
            (!request.expects_engine && !request.unrepresentable) || request.engine_seen) {
          continue;
        }
        request.engine_seen = true;
        const int64_t expected = order->engine_held ? EngineTicks(request.price) : 0;
        if (request.unrepresentable) {
          Violation("request " + std::to_string(request.id) + ": a price of " + std::to_string(request.price) +
                    " millionths, which " + std::to_string(shape_.ecn_places) +
                    " places cannot hold, reached the engine as " + std::to_string(price));
        } else if (price != expected) {
          Violation("request " + std::to_string(request.id) + " (" + AskName(request.ask) + " at " +
                    std::to_string(request.price) + " millionths) reached the engine at " + std::to_string(price) +
                    " ticks of " + std::to_string(shape_.ecn_places) + " places, not " + std::to_string(expected));
        }
        break;
      }
    } else if ((message.type == wire::kUpdateOrder && record.size() == wire::kUpdateOrderSize) ||
               (message.type == wire::kCancelOrder && record.size() == wire::kCancelOrderSize)) {
      const uint64_t originator = wire::GetU64(record, 0);
      const Ask ask = message.type == wire::kUpdateOrder ? Ask::kModify : Ask::kCancel;
      // The latest change of the order asked for it: an earlier one still unseen was answered by the
      // gateway without the engine, or was waiting when the session ended and was settled at the
      // reconnect (the engine forgot it with the session).
      Request* found = nullptr;
      for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
        if (it->ask == ask && !it->engine_seen && orders_[it->order].originator == originator) {
          found = &*it;
          break;
        }
      }
      if (found == nullptr) {
        Violation(std::string("the engine received a ") + AskName(ask) + " of order " + std::to_string(originator) +
                  " that no request asked for");
        continue;
      }
      found->engine_seen = true;
      if (ask == Ask::kModify) {
        const int64_t price = static_cast<int64_t>(wire::GetU64(record, 40));
        if (found->unrepresentable) {
          Violation("request " + std::to_string(found->id) + ": a modification to " + std::to_string(found->price) +
                    " millionths, which " + std::to_string(shape_.ecn_places) +
                    " places cannot hold, reached the engine as " + std::to_string(price));
        } else if (price != EngineTicks(found->price)) {
          Violation("request " + std::to_string(found->id) + " (modify to " + std::to_string(found->price) +
                    " millionths) reached the engine at " + std::to_string(price) + " ticks of " +
                    std::to_string(shape_.ecn_places) + " places, not " + std::to_string(EngineTicks(found->price)));
        }
      }
    }
  }
}

// Waits until each request has reached the engine or been answered without it.
void Episode::AwaitEngine(const std::vector<uint32_t>& ids) {
  for (const uint32_t id : ids) {
    Request& request = requests_[id - requests_.front().id];
    const bool settled = Await([&] {
      ReadEngine();
      if (request.engine_seen) return true;
      Record();
      for (const auto& confirm : Confirms(request.id)) {
        if (confirm.retcode != kPlaced) return true;
      }
      // A change that lost its race with the engine's own report may end with the order.
      return !request.expects_engine && !Confirms(request.id).empty();
    });
    if (!settled) {
      Violation("request " + std::to_string(id) + " (" + AskName(request.ask) +
                ") neither reached the engine nor was answered");
    }
  }
}

void Episode::Report(Order& order, uint32_t result, uint64_t quantity, int64_t price) {
  if (!test_.Engine().SendReport(*order.originator, result, quantity, price == 0 ? 0 : EngineTicks(price))) {
    Violation("the engine could not report on order #" + std::to_string(order.ticket));
    return;
  }
  ++reports_sent_;
}

void Episode::Fill(Order& order, uint64_t quantity) {
  // A market order fills at the book's far side; a limit order at its limit.
  const int64_t price = order.engine_held ? order.engine_price : (order.side == 0 ? ask_ : bid_);
  order.left -= quantity;
  order.fills.emplace_back(quantity, price);
  Report(order, order.left == 0 ? wire::kFilled : wire::kPartiallyFilled, quantity, price);
  if (order.left == 0) order.state = Order::State::kDone;
}

void Episode::AnswerAdd(Order& order) {
  if (order.state != Order::State::kAwaiting) return;
  // A part on the MT5 volume step, at least one step and less than the whole.
  const uint64_t steps = order.volume_ext / shape_.volume_step_ext;
  const uint64_t part = QuantityOf(shape_.volume_step_ext * rng_.Between(1, std::max<uint64_t>(steps - 1, 1)));
  order.state = Order::State::kResting;
  switch (order.answer) {
    case Answer::kFill:
    case Answer::kFillWithoutNew:
      Fill(order, order.left);
      break;
    case Answer::kNewThenFill:
      Report(order, wire::kNew, order.left, 0);
      Fill(order, order.left);
      break;
    case Answer::kPartialThenFill:
      Fill(order, part);
      Fill(order, order.left);
      break;
    case Answer::kPartialThenExpire:
      Fill(order, part);
      Report(order, wire::kExpired, order.left, 0);
      order.state = Order::State::kDone;
      break;
    case Answer::kReject:
      Report(order, wire::kRejected, order.left, 0);
      order.state = Order::State::kDone;
      break;
    case Answer::kExpire:
      Report(order, wire::kExpired, order.left, 0);
      order.state = Order::State::kDone;
      break;
    case Answer::kSilent:
      // Nothing: the gateway's execution time-out ends it.
      order.state = Order::State::kDone;
      break;
    case Answer::kRest:
      Report(order, wire::kNew, order.left, 0);
      break;
    case Answer::kNewThenPartial:
      Report(order, wire::kNew, order.left, 0);
      Fill(order, part);
      break;
    case Answer::kPartialWithoutNew:
      Fill(order, part);
      break;
    default:
      break;
  }
}

void Episode::AnswerChange(Request& request) {
  Order& order = orders_[request.order];
  request.answered_by_engine = true;
  const bool modify = request.ask == Ask::kModify;
  if (order.state != Order::State::kResting) {
    // The order ended before the change arrived.
    Report(order, modify ? wire::kUpdateRejected : wire::kCancelRejected, order.left, 0);
    return;
  }
  switch (request.answer) {
    case Answer::kUpdate:
      order.engine_price = request.price;
      Report(order, wire::kUpdated, order.left, request.price);
      break;
    case Answer::kCancel:
      Report(order, wire::kCancelled, order.left, 0);
      order.state = Order::State::kDone;
      break;
    case Answer::kFillFirst:
      Fill(order, order.left);
      Report(order, modify ? wire::kUpdateRejected : wire::kCancelRejected, 0, 0);
      break;
    default:
      Report(order, modify ? wire::kUpdateRejected : wire::kCancelRejected, order.left, 0);
      break;
  }
}

// The engine fills, partly fills or expires one of its resting orders by itself.
void Episode::EngineActsOnItsOwn(const std::set<size_t>& spared_orders) {
  std::vector<size_t> resting;
  for (size_t i = 0; i < orders_.size(); ++i) {
    if (orders_[i].state == Order::State::kResting && !spared_orders.count(i)) resting.push_back(i);
  }
  if (resting.empty()) return;
  Order& order = orders_[resting[rng_.Below(resting.size())]];
  const uint64_t left_steps = order.left / QuantityOf(shape_.volume_step_ext);
  switch (rng_.Below(3)) {
    case 0:
      Log("engine fills #" + std::to_string(order.ticket));
      Fill(order, order.left);
      break;
    case 1:
      if (left_steps > 1) {
        Log("engine fills part of #" + std::to_string(order.ticket));
        Fill(order, QuantityOf(shape_.volume_step_ext * rng_.Between(1, left_steps - 1)));
        break;
      }
      [[fallthrough]];
    default:
      Log("engine expires #" + std::to_string(order.ticket));
      Report(order, wire::kExpired, order.left, 0);
      order.state = Order::State::kDone;
      break;
  }
}

// The session ends: the link drops, or the engine logs the gateway out. The engine forgets the
// session's orders and every answer it owed; the gateway must log on again and place again what MT5
// still holds on the engine, which the engine then takes as new.
void Episode::LinkFails(LinkFault fault) {
  static const char* const kWhat[] = {"the link dropped", "the engine logged it out", "the engine restarted"};
  const std::string what = kWhat[static_cast<int>(fault)];
  Log(what);
  uint64_t before = test_.Engine().LoggedOnConnection();
  switch (fault) {
    case LinkFault::kDrop:
      test_.Engine().Server().CloseAll();
      break;
    case LinkFault::kLogout:
      test_.Engine().SendLogout();
      break;
    case LinkFault::kRestart:
      // Killed and started again: a new process that knows nothing of the old one's orders.
      test_.EngineGoesAway(test_.Engine());
      test_.EngineComesBack(test_.Engine());
      test_.Engine().SetAnswer(peers::OrderAnswer::kSilent);
      before = 0;
      engine_read_ = 0;
      break;
  }
  for (Order& order : orders_) {
    if (order.state == Order::State::kResting || order.state == Order::State::kAwaiting) {
      order.state = order.engine_held ? Order::State::kLost : Order::State::kDone;
    }
  }
  for (Request& request : requests_) {
    if (!request.answered_by_engine) request.engine_seen = false;
  }
  if (!test_.Engine().WaitFor([&] { return test_.Engine().LoggedOnConnection() > before; }, kDeadline)) {
    Violation("the gateway did not log on again after " + what);
    return;
  }
  // What MT5 holds on the engine comes back; the engine takes each as new.
  Await([&] {
    ReadEngine();
    Record();
    for (const Order& order : orders_) {
      if (order.state != Order::State::kLost) continue;
      const auto placed = Confirms(order.place_request);
      if (!placed.empty() && placed[0].retcode == kDone && !Ended(order)) return false;
    }
    return true;
  });
  for (Order& order : orders_) AnswerAdd(order);
  for (Request& request : requests_) {
    if (request.engine_seen && !request.answered_by_engine &&
        (request.ask == Ask::kModify || request.ask == Ask::kCancel)) {
      AnswerChange(request);
    }
  }
}

// An order has left the engine in MT5's eyes: filled whole, rejected or cancelled by an execution,
// its activation reset, or deleted by a request MT5 saw done.
bool Episode::Ended(const Order& order) const {
  uint64_t filled = 0;
  for (const auto& execution : Executions(order.ticket)) {
    if (execution.action == mt5api::kExecutionFill) filled += execution.deal_volume_ext;
    if (execution.action == mt5api::kExecutionReject || execution.action == mt5api::kExecutionCancel) return true;
    // A triggered stop limit whose limit order ended unfilled waits in MT5 again.
    if (execution.action == mt5api::kExecutionModify && execution.order_activation_mode == 0) return true;
  }
  if (filled >= order.volume_ext) return true;
  for (const Request& request : requests_) {
    if (request.ask != Ask::kCancel || &orders_[request.order] != &order) continue;
    for (const auto& confirm : Confirms(request.id)) {
      if (confirm.retcode == kDone) return true;
    }
  }
  return false;
}

// A request has its answer: a confirmation, and after "placed" the order's end.
bool Episode::RequestAnswered(const Request& request) const {
  const std::vector<mt5server::ConfirmRecord> confirms = Confirms(request.id);
  if (confirms.empty()) return false;
  return confirms[0].retcode != kPlaced || Ended(orders_[request.order]);
}

// Waits until every request has its answer and the gateway has read every report the engine sent;
// then one request that the symbol's worker answers at once proves it has nothing left queued.
void Episode::Quiet() {
  for (const Request& request : requests_) {
    const bool answered = Await([&] {
      Record();
      return RequestAnswered(request);
    });
    if (!answered) {
      const auto confirms = Confirms(request.id);
      Violation("request " + std::to_string(request.id) + " (" + AskName(request.ask) + " #" +
                std::to_string(orders_[request.order].ticket) + ") was never answered" +
                (confirms.empty() ? "" : " beyond its confirmation " + std::to_string(confirms[0].retcode)));
    }
  }
  if (!Await([&] { return test_.JournalCount("execution report: ") >= reports_sent_; })) {
    Violation("the gateway did not read every report the engine sent");
  }
  Request probe;
  probe.id = next_request_id_++;
  probe.ask = Ask::kPlaceStop;
  Order order;
  order.ticket = next_ticket_++;
  order.volume_ext = shape_.volume_step_ext;
  order.mt5_type = mt5api::kOrderBuyStop;
  orders_.push_back(order);
  probe.order = orders_.size() - 1;
  probe.price = ask_ + 100 * grain_;
  Send(probe);
  if (!Await([&] {
        for (const auto& confirm : Control().Confirms()) {
          if (confirm.id == probe.id) return true;
        }
        return false;
      })) {
    Violation("the symbol's worker never answered a request it answers at once");
  }
  orders_.pop_back();
  Record();
}

void Episode::CheckInvariants() {
  // Every request answered exactly once.
  for (const Request& request : requests_) {
    const auto confirms = Confirms(request.id);
    if (confirms.size() > 1) {
      std::string codes;
      for (const auto& confirm : confirms) codes += " " + std::to_string(confirm.retcode);
      Violation("request " + std::to_string(request.id) + " (" + AskName(request.ask) + ") was answered " +
                std::to_string(confirms.size()) + " times:" + codes);
    }
    if (request.unrepresentable && !confirms.empty() && (confirms[0].retcode == kDone || confirms[0].retcode == kPlaced)) {
      Violation("request " + std::to_string(request.id) + ": a price the engine's places cannot hold was accepted (" +
                std::to_string(confirms[0].retcode) + ")");
    }
  }
  for (const Order& order : orders_) {
    // Every fill reaches MT5 once, with its price and volume, and nothing else fills.
    std::vector<std::pair<uint64_t, int64_t>> mt5_fills;
    for (const auto& execution : Executions(order.ticket)) {
      if (execution.action != mt5api::kExecutionFill) continue;
      mt5_fills.emplace_back(execution.deal_volume_ext, std::llround(execution.deal_price * kPriceScale));
    }
    std::vector<std::pair<uint64_t, int64_t>> engine_fills;
    for (const auto& [quantity, price] : order.fills) {
      engine_fills.emplace_back(static_cast<uint64_t>(std::llround(static_cast<double>(quantity) / shape_.contract_size)),
                                price);
    }
    if (mt5_fills != engine_fills) {
      std::ostringstream text;
      text << "order #" << order.ticket << ": the engine filled";
      for (const auto& [volume, price] : engine_fills) text << " " << volume << "@" << price;
      text << ", MT5 received";
      for (const auto& [volume, price] : mt5_fills) text << " " << volume << "@" << price;
      Violation(text.str());
    }
    // Once quiet, MT5's orders on the engine are the engine's resting orders, at the same price.
    if (!order.engine_held) continue;
    const auto placed = Confirms(order.place_request);
    const bool in_mt5 = !placed.empty() && placed[0].retcode == kDone && !Ended(order);
    const bool on_engine = order.state == Order::State::kResting;
    if (in_mt5 != on_engine) {
      std::string actions;
      for (const auto& execution : Executions(order.ticket)) actions += " " + std::to_string(execution.action);
      Violation("order #" + std::to_string(order.ticket) +
                (in_mt5 ? " is pending in MT5 but not resting on the engine" : " rests on the engine but MT5 does not hold it") +
                " (MT5's executions of it:" + (actions.empty() ? " none" : actions) + ")");
    } else if (in_mt5) {
      int64_t mt5_price = order.price;
      for (const Request& request : requests_) {
        if (request.ask != Ask::kModify || &orders_[request.order] != &order) continue;
        const auto confirms = Confirms(request.id);
        if (!confirms.empty() && confirms[0].retcode == kDone) mt5_price = request.price;
      }
      if (mt5_price != order.engine_price) {
        Violation("order #" + std::to_string(order.ticket) + " is at " + std::to_string(mt5_price) +
                  " millionths in MT5 but at " + std::to_string(order.engine_price) + " on the engine");
      }
    }
  }
}

// Ends every order still resting, so that the next episode starts from nothing resting.
void Episode::ClearUp() {
  for (Order& order : orders_) {
    if (order.state == Order::State::kResting) {
      Report(order, wire::kExpired, order.left, 0);
      order.state = Order::State::kDone;
    }
  }
  Await([&] { return test_.JournalCount("execution report: ") >= reports_sent_; });
  test_.Engine().ClearRecords();
}

std::vector<std::string> SimulationTest::RunEpisode(uint64_t seed) {
  Episode episode(*this, seed, spared_, next_request_id_, next_ticket_, verbose_);
  return episode.Run();
}

TEST_F(SimulationTest, SeedsKeepTheInvariants) {
  StartTrading();
  // Every answer of the engine is the episode's own.
  Engine().SetAnswer(peers::OrderAnswer::kSilent);
  const bool one = std::getenv("OXEL_SIM_SEED") != nullptr;
  const uint64_t first = one ? EnvNumber("OXEL_SIM_SEED", 1) : EnvNumber("OXEL_SIM_FIRST_SEED", 1);
  const uint64_t count = one ? 1 : EnvNumber("OXEL_SIM_SEEDS", kShortFormSeeds);
  const bool keep_going = EnvNumber("OXEL_SIM_KEEP_GOING", 0) != 0;
  std::string spared;
  for (const std::string& area : spared_) spared += (spared.empty() ? "" : ",") + area;
  std::cerr << "simulation: seeds " << first << " to " << first + count - 1 << ", sparing "
            << (spared.empty() ? "nothing (the full draw)" : spared) << '\n';
  std::vector<uint64_t> failed;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    if (verbose_) std::cerr << "seed " << seed << '\n';
    const std::vector<std::string> violations = RunEpisode(seed);
    if (violations.empty()) continue;
    failed.push_back(seed);
    std::ostringstream text;
    text << "seed " << seed << " broke an invariant (replay: OXEL_SIM_SEED=" << seed
         << (spared == kSparedByDefault ? "" : " OXEL_SIM_SPARE=" + (spared.empty() ? std::string("none") : spared))
         << " OXEL_SIM_VERBOSE=1 simulation_tests):";
    for (const std::string& violation : violations) text << "\n  " << violation;
    ADD_FAILURE() << text.str();
    if (!keep_going) break;
    // The next seeds get an engine that starts afresh, as a failed seed may leave the link broken.
    EngineGoesAway(Engine());
    ASSERT_NO_FATAL_FAILURE(EngineComesBack(Engine()));
    Engine().SetAnswer(peers::OrderAnswer::kSilent);
    ASSERT_TRUE(WaitForEngineLogon(Engine()));
    for (const IntegrationSymbol& symbol : symbols_) {
      ASSERT_NO_FATAL_FAILURE(WaitForBook(mt5::Convert::ToUnicodeString(symbol.name.c_str())));
    }
  }
  if (!failed.empty()) {
    std::string seeds;
    for (const uint64_t seed : failed) seeds += " " + std::to_string(seed);
    std::cerr << "failing seeds:" << seeds << '\n';
  }
}

}  // namespace
}  // namespace oxel::integration
