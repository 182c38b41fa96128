// The mt5_gateway program killed with SIGKILL at seeded random points while limit orders rest on its
// engine and fills arrive, and started again each time. The engine (a peer in this process) keeps its
// own account of what rests on it; after every kill the gateway's stores on disk must hold exactly
// that (the stores are what a start reads back), the trade contexts of every fill MT5 was told of must
// be there unchanged, the new process must place every stored order again under its old id, and fills
// the engine sends afterwards must reach MT5 (the stand-in's account of the new process).
//
// A fill the engine sends in the very moment of a kill is not sent again by the engine: whether the
// dead process still told MT5 decides what the next one finds, and the test accepts either state for
// that one fill (and reports it), never any other difference.
//
// The seed is printed; OXEL_RESTART_SEED (or --restart-seed=N) plays a round again, and
// OXEL_RESTART_KILLS (or --restart-kills=N) sets the number of kills (3 by default).

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"
#include "oxel/peers/ecn_engine_peer.h"
#include "oxel/peers/engine_transport_peer.h"
#include "oxel/support/poll.h"
#include "oxel/support/temp_dir.h"
#include "store_files.h"

namespace oxel::restart {
namespace {

using namespace std::chrono_literals;
namespace wire = peers::ecn_wire;

// Long enough for the TSan build on two busy cores; reached only when the awaited event never comes.
constexpr auto kDeadline = 120s;

constexpr char kGatewayName[] = "rs";
constexpr uint64_t kSenderId = 1001;
constexpr char kToken[] = "restart-token";
constexpr char kKeyPhrase[] = "restart key phrase";
constexpr char kEnginePassword[] = "engine secret";
constexpr uint64_t kTargetId = 11;
constexpr uint64_t kStreamId = 2;
constexpr uint64_t kEngineId = 7001;
constexpr uint64_t kLogin = 5001;
constexpr uint64_t kLot = 100'000'000;  // MT5 volume units
// Engine quantity units (1e-8) per MT5 volume unit at a contract size of 100,000; and the symbols'
// volume step (0.01 lot) in engine units, which every fill keeps to.
constexpr uint64_t kUnitsPerVolume = 100'000;
constexpr uint64_t kVolumeStep = 1'000'000 * kUnitsPerVolume;
constexpr uint64_t kBookQuantity = 100 * kLot * kUnitsPerVolume;
// What the stand-in writes for MT5's executions and confirmations.
constexpr uint32_t kExecutionFill = 2;
constexpr uint32_t kRetcodeDone = 10009;
constexpr uint32_t kReportFilled = 2;
constexpr uint32_t kReportPartiallyFilled = 3;
constexpr uint32_t kMarketOrderType = 2;

struct Book {
  const char* name;
  int64_t bid;
  int64_t ask;
};
constexpr Book kBooks[] = {{"EURUSD", 110000, 110002}, {"GBPUSD", 127000, 127003}};

std::optional<uint64_t> Setting(const char* variable, const std::string& option) {
  std::optional<uint64_t> value;
  if (const char* text = std::getenv(variable); text && *text) value = std::strtoull(text, nullptr, 10);
  for (const std::string& arg : ::testing::internal::GetArgvs()) {
    if (arg.rfind(option, 0) == 0) value = std::strtoull(arg.c_str() + option.size(), nullptr, 10);
  }
  return value;
}

// What the stand-in recorded of one process's run (its events file).
struct Mt5Execution {
  uint32_t action = 0;
  uint64_t order = 0;
  uint64_t volume = 0;
};
struct Mt5Record {
  std::vector<Mt5Execution> executions;
  std::map<uint32_t, std::vector<uint32_t>> confirms;  // request id -> retcodes

  std::vector<Mt5Execution> Fills(uint64_t order) const {
    std::vector<Mt5Execution> fills;
    for (const Mt5Execution& e : executions) {
      if (e.order == order && e.action == kExecutionFill) fills.push_back(e);
    }
    return fills;
  }
  bool Confirmed(uint32_t id, uint32_t retcode) const {
    const auto it = confirms.find(id);
    return it != confirms.end() && std::find(it->second.begin(), it->second.end(), retcode) != it->second.end();
  }
};

Mt5Record ReadEvents(const std::string& path) {
  Mt5Record record;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string ms, kind;
    in >> ms >> kind;
    if (kind == "execution") {
      Mt5Execution e;
      std::string login, symbol, price;
      in >> login >> symbol >> e.action >> e.order >> price >> e.volume;
      if (in) record.executions.push_back(e);
    } else if (kind == "confirm") {
      uint32_t id = 0, retcode = 0;
      in >> id >> retcode;
      if (in) record.confirms[id].push_back(retcode);
    }
  }
  return record;
}

// One MT5 request of a round's scenario.
struct Request {
  uint32_t id = 0;
  uint64_t ticket = 0;
  bool limit = false;
  std::string symbol;
  uint32_t side = 0;  // 0 buy, 1 sell
  int64_t price = 0;  // ticks, limit orders only
  uint64_t volume = 0;
};

// A limit order as the engine holds it.
struct EngineOrder {
  uint64_t ticket = 0;  // the MT5 order it rests for
  std::string symbol;
  uint32_t side = 0;
  int64_t price = 0;
  uint64_t remaining = 0;
  uint64_t abook = 0;
  // A fill the engine sent whose MT5 execution has not been seen yet (0: none).
  uint64_t unconfirmed_fill = 0;
  uint64_t connection = 0;       // the engine connection it was last placed on
  bool counted_as_lost = false;  // that fill is in fills_lost_at_kill_
};

// One step of a round, in the order the test plays them.
struct Action {
  enum class Kind { kReconnect, kRequest, kFill } kind;
  size_t request = 0;       // kRequest, and kFill of an order placed in this round
  uint64_t originator = 0;  // kFill of an order placed before (0: the request's)
  bool whole = false;       // kFill: the whole remainder
};

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = Setting("OXEL_RESTART_SEED", "--restart-seed=").value_or(std::random_device{}());
    kills_ = static_cast<int>(Setting("OXEL_RESTART_KILLS", "--restart-kills=").value_or(3));
    std::cout << "restart seed " << seed_ << " (OXEL_RESTART_SEED=" << seed_ << " plays it again), " << kills_
              << " kills" << std::endl;
    RecordProperty("seed", std::to_string(seed_));
    rng_.seed(seed_);

    const std::shared_ptr<peers::PeerRsaKey> key = peers::PeerRsaKey::Generate();
    ASSERT_TRUE(key);
    oxel::testing::WriteFile(dir_.File("engine.pem"), key->PublicKeyPem());
    peers::EcnEnginePeerOptions options = peers::GatewayEngineOptions(key, kSenderId, kEnginePassword, kEngineId);
    options.default_answer = peers::OrderAnswer::kByOrderType;
    // The gateway drops a link that stays silent for 30 s; a long run keeps its link.
    options.transport.heartbeat_period = 2s;
    for (const Book& book : kBooks) options.symbols[book.name] = peers::EcnSymbolScript{5, book.bid, book.ask, kBookQuantity};
    engine_ = std::make_unique<peers::EcnEnginePeer>(std::move(options));
    ASSERT_TRUE(engine_->Server().IsListening());

    gateway_ = std::make_unique<GatewayProcess>(dir_.File("install"), OXEL_RESTART_GATEWAY, OXEL_RESTART_STANDIN);
    ASSERT_TRUE(gateway_->IsInstalled()) << "cannot install " << OXEL_RESTART_GATEWAY;
    WriteConfiguration();
  }

  void TearDown() override {
    gateway_.reset();
    if (HasFailure()) {
      std::cerr << "seed " << seed_ << "; the last process's output and log end with:\n"
                << Tail(output_path_, 40) << "--- gateway log\n"
                << Tail(GatewayFile("log"), 60);
    }
    engine_.reset();
  }

  std::string GatewayFile(const std::string& extension) const {
    return dir_.File(std::string("install/") + kGatewayName + "/mt5_gateway." + extension);
  }

  // The gateway's configuration: its identity, the engine and the symbols whose limit orders rest on
  // it. Nothing listens at the configuration server's address: it stays out of this test.
  void WriteConfiguration() {
    std::ostringstream json;
    json << "{\n  \"Verbosity\": 7,\n  \"SenderId\": " << kSenderId << ",\n  \"Token\": \"" << kToken
         << "\",\n  \"GatewayHostname\": \"127.0.0.1\",\n  \"GatewayPort\": 1,\n"
         << "  \"MatchingEngines\": [{\"TargetId\": " << kTargetId << ", \"StreamId\": " << kStreamId
         << ", \"Name\": \"LD4\", \"RemoteHost\": \"127.0.0.1\", \"RemotePort\": " << engine_->Port()
         << ", \"ReconnectTimeout\": 1, \"Password\": \"" << kEnginePassword << "\", \"Priority\": 1, \"Symbols\": [";
    for (size_t i = 0; i < std::size(kBooks); ++i) json << (i ? ", " : "") << "\"+" << kBooks[i].name << '"';
    json << "]}],\n  \"Symbols\": [";
    for (size_t i = 0; i < std::size(kBooks); ++i) {
      json << (i ? ", " : "") << "{\"Name\": \"" << kBooks[i].name
           << "\", \"Parameters\": [{\"Name\": \"ShouldSendLimitOrderToMatchingEngine\", \"Type\": \"bool\", "
              "\"Value\": true}]}";
    }
    json << "]\n}\n";
    std::filesystem::create_directories(dir_.path() / "install" / kGatewayName);
    oxel::testing::WriteFile(GatewayFile("cfg"), json.str());
  }

  // MT5's world and this round's requests, one at a time, each after the answer of the one before.
  std::string WriteScenario(int round) const {
    std::ostringstream json;
    json << "{\"echo_journal\": true,\n \"gateway\": {\"name\": \"" << kGatewayName
         << "\", \"server\": \"127.0.0.1:1\", \"login\": \"" << kSenderId << "\", \"password\": \"" << kToken
         << "\", \"symbols\": [";
    for (size_t i = 0; i < std::size(kBooks); ++i) json << (i ? ", " : "") << '"' << kBooks[i].name << '"';
    json << "], \"groups\": [\"demo\\\\*\"]},\n \"symbols\": [";
    for (size_t i = 0; i < std::size(kBooks); ++i) {
      const std::string name = kBooks[i].name;
      json << (i ? ",\n  " : "\n  ") << "{\"name\": \"" << name << "\", \"path\": \"Forex\\\\" << name
           << "\", \"currency_base\": \"" << name.substr(0, 3) << "\", \"currency_profit\": \"" << name.substr(3)
           << "\", \"currency_margin\": \"" << name.substr(0, 3)
           << "\", \"digits\": 5, \"point\": 0.00001, \"contract_size\": 100000}";
    }
    json << "],\n \"groups\": [{\"name\": \"demo\\\\usd\", \"currency\": \"USD\", \"symbols\": [{\"path\": \"*\", "
            "\"fill_flags\": 3, \"fill_flags_default\": 3}]}],\n \"users\": [{\"login\": "
         << kLogin << ", \"group\": \"demo\\\\usd\"}],\n \"steps\": [\"config\", \"start\", {\"wait_quotes\": {\"symbols\": [";
    for (size_t i = 0; i < std::size(kBooks); ++i) json << (i ? ", " : "") << '"' << kBooks[i].name << '"';
    json << "], \"timeout_ms\": 120000}}";
    for (const Request& r : requests_) {
      char price[32];
      std::snprintf(price, sizeof(price), "%.5f", static_cast<double>(r.price) / 1e5);
      json << ",\n  {\"dealer_request\": {\"id\": " << r.id << ", \"action\": " << (r.limit ? 5 : 3)
           << ", \"login\": " << kLogin << ", \"group\": \"demo\\\\usd\", \"symbol\": \"" << r.symbol
           << "\", \"type\": " << (r.limit ? 2 + r.side : r.side) << ", \"type_fill\": " << (r.limit ? 2 : 0)
           << ", \"volume_ext\": " << r.volume << ", \"price_order\": " << (r.limit ? price : "0")
           << ", \"order_ticket\": " << r.ticket << ", \"order\": {\"order\": " << r.ticket
           << ", \"volume_ext\": " << r.volume << "}}},\n  {\"wait_answer\": {\"id\": " << r.id
           << ", \"timeout_ms\": 120000}}";
    }
    json << "]}\n";
    const std::string path = dir_.File("scenario-" + std::to_string(round) + ".json");
    oxel::testing::WriteFile(path, json.str());
    return path;
  }

  // This round's requests and the steps of the test around them: fills of orders that rest from
  // before the start, then each request with, for some limit orders, a partial or whole fill.
  void PlanRound(int round) {
    requests_.clear();
    actions_.clear();
    request_originator_.clear();
    if (round > 1) actions_.push_back({Action::Kind::kReconnect});
    for (const auto& [originator, stored] : stored_) {
      if (Chance(60)) actions_.push_back({Action::Kind::kFill, 0, originator, Chance(35)});
    }
    const uint32_t count = 3 + static_cast<uint32_t>(rng_() % 3);
    for (uint32_t id = 1; id <= count; ++id) {
      Request r;
      r.id = id;
      r.ticket = static_cast<uint64_t>(round) * 100 + id;
      r.limit = Chance(70);
      const Book& book = kBooks[rng_() % std::size(kBooks)];
      r.symbol = book.name;
      r.side = static_cast<uint32_t>(rng_() % 2);
      // Limit orders differ by price, market orders by volume: an engine order names its request.
      r.volume = r.limit ? (1 + rng_() % 3) * kLot : id * kLot;
      // Away from the market, so that only the engine's own fills fill them.
      if (r.limit) r.price = r.side == 0 ? book.bid - 100 - 10 * id : book.ask + 100 + 10 * id;
      requests_.push_back(r);
      actions_.push_back({Action::Kind::kRequest, requests_.size() - 1});
      if (r.limit && Chance(50)) actions_.push_back({Action::Kind::kFill, requests_.size() - 1, 0, Chance(25)});
    }
  }

  bool Chance(uint32_t percent) { return rng_() % 100 < percent; }

  // Waits until `condition` holds, taking in what the engine received meanwhile; false at the deadline
  // or when the gateway process ended by itself.
  bool WaitFor(const std::function<bool()>& condition, const std::string& what) {
    const bool held = oxel::testing::PollUntil(
        [&] {
          AbsorbEngineOrders();
          return condition() || gateway_->HasExited();
        },
        kDeadline);
    if (!gateway_->IsRunning()) {
      ADD_FAILURE() << "the gateway process ended by itself while waiting for " << what;
      return false;
    }
    if (!held) ADD_FAILURE() << "no " << what << " within the deadline";
    return held;
  }

  // Takes in the orders the engine received since the last look: an order placed again after a start
  // takes the gateway's quantity; a new one is matched to its MT5 request.
  void AbsorbEngineOrders() {
    const std::vector<peers::EcnReceived> received = engine_->Received(wire::kAddOrder);
    for (; absorbed_ < received.size(); ++absorbed_) {
      const std::vector<uint8_t> record = received[absorbed_].Record();
      if (record.size() != wire::kAddOrderSize) {
        ADD_FAILURE() << "an add-order record of " << record.size() << " bytes";
        continue;
      }
      const uint64_t originator = wire::GetU64(record, 0);
      const int64_t price = static_cast<int64_t>(wire::GetU64(record, 16));
      const uint64_t quantity = wire::GetU64(record, 32);
      const uint64_t abook = wire::GetU64(record, 40);
      const std::string symbol = wire::GetText(record, 64, 16);
      const uint32_t side = wire::GetU32(record, 96);
      const bool market = wire::GetU32(record, 104) == kMarketOrderType;

      const uint64_t connection = received[absorbed_].connection_id;
      if (const auto stored = stored_.find(originator); stored != stored_.end() && !placed_again_.count(originator)) {
        placed_again_.insert(originator);
        const StoredOrder& s = stored->second;
        EXPECT_EQ(quantity, s.total_quantity) << "order " << originator << " placed again with another quantity";
        EXPECT_EQ(price, s.price) << "order " << originator << " placed again at another price";
        EngineOrder& o = orders_[originator];
        if (o.ticket == 0) {
          // The dead process stored it, but its message never reached the engine.
          o = EngineOrder{s.mt5_order_id, s.ecn_symbol, s.side, s.price};
          ++stored_never_sent_;
        }
        o.remaining = quantity;
        o.abook = abook;
        o.unconfirmed_fill = 0;
        o.connection = connection;
        continue;
      }
      if (const auto known = orders_.find(originator);
          known != orders_.end() && known->second.remaining != 0 && known->second.connection != connection) {
        // The link dropped and came back within the run: the resting orders are placed again as they are.
        EXPECT_EQ(quantity, known->second.remaining) << "order " << originator << " placed again after a reconnect";
        known->second.connection = connection;
        continue;
      }
      if (orders_.count(originator) || market_orders_.count(originator)) {
        ADD_FAILURE() << "the engine received order id " << originator << " twice in one run: an id of an earlier"
                      << " run was given again, or an order was placed again that was not stored";
        continue;
      }
      // Requests of one run may overlap (the scenario moves on at the first execution of the client's),
      // so an order is matched by what it asks for, not by its place.
      std::optional<size_t> match;
      for (size_t i = 0; i < requests_.size() && !match; ++i) {
        const Request& r = requests_[i];
        if (!request_originator_.count(i) && r.symbol == symbol && r.side == side && r.limit == !market &&
            r.volume * kUnitsPerVolume == quantity && (market || r.price == price)) {
          match = i;
        }
      }
      if (!match) {
        ADD_FAILURE() << "the engine received order " << originator << " (" << symbol << ", side " << side
                      << ", price " << price << ", quantity " << quantity << ") that no request of this run asked for";
        continue;
      }
      const size_t index = *match;
      const Request& r = requests_[index];
      request_originator_[index] = originator;
      if (market) {
        market_orders_[originator] = r.ticket;
        continue;
      }
      orders_[originator] = EngineOrder{r.ticket, symbol, side, price, quantity, abook, 0, connection};
    }
  }

  // The engine fills `quantity` of a resting order, as a report of its own after its last one.
  bool EngineFills(uint64_t originator, uint64_t quantity, uint64_t abook, bool last) {
    std::optional<std::vector<uint8_t>> report;
    for (const std::vector<uint8_t>& sent : engine_->Sent()) {
      if (sent.size() == wire::kHeaderSize + wire::kExecutionReportSize &&
          wire::GetU32(sent, 32) == wire::kExecutionReport && wire::GetU64(sent, wire::kHeaderSize + 16) == originator) {
        report = sent;
      }
    }
    if (!report) {
      ADD_FAILURE() << "the engine has not answered order " << originator;
      return false;
    }
    const size_t at = wire::kHeaderSize;
    wire::PutU64(*report, at + 40, quantity);
    wire::PutU64(*report, at + 48, abook);
    wire::PutU64(*report, at + 72, next_execution_id_++);
    wire::PutU32(*report, at + 112, last ? kReportFilled : kReportPartiallyFilled);
    return engine_->SendRaw(*report);
  }

  void KillAfter(uint32_t delay_us) {
    if (delay_us) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    gateway_->Kill();
  }

  // Plays one action; with `kill` set, kills the gateway once the action's message is out (after the
  // delay given), before its outcome is known.
  void Play(const Action& action, std::optional<uint32_t> kill) {
    switch (action.kind) {
      case Action::Kind::kReconnect: {
        const uint64_t before = connection_;
        if (!WaitFor([&] { return engine_->LoggedOnConnection() > before; }, "logon of the new process")) return;
        connection_ = engine_->LoggedOnConnection();
        if (kill) return KillAfter(*kill);
        // Every stored order is placed again under its old id, and nothing else.
        WaitFor([&] { return placed_again_.size() == stored_.size(); }, "placement again of every stored order");
        return;
      }
      case Action::Kind::kRequest: {
        const Request& r = requests_[action.request];
        if (!WaitFor([&] { return request_originator_.count(action.request) != 0; },
                     "engine order of request " + std::to_string(r.id))) {
          return;
        }
        if (kill) return KillAfter(*kill);
        WaitFor(
            [&] {
              const Mt5Record mt5 = ReadEvents(events_path_);
              return r.limit ? mt5.Confirmed(r.id, kRetcodeDone) : !mt5.Fills(r.ticket).empty();
            },
            "MT5 answer of request " + std::to_string(r.id));
        return;
      }
      case Action::Kind::kFill: {
        const uint64_t originator = action.originator ? action.originator : request_originator_[action.request];
        const auto it = orders_.find(originator);
        if (it == orders_.end() || it->second.remaining == 0) return;
        EngineOrder& o = it->second;
        uint64_t quantity = o.remaining / 2 / kVolumeStep * kVolumeStep;
        if (action.whole || quantity == 0) quantity = o.remaining;
        const uint64_t abook = quantity == o.remaining ? o.abook : o.abook * quantity / o.remaining;
        const size_t fills_before = ReadEvents(events_path_).Fills(o.ticket).size();
        const bool last = quantity == o.remaining;
        if (!EngineFills(originator, quantity, abook, last)) return;
        o.remaining -= quantity;
        o.abook -= abook;
        o.unconfirmed_fill = quantity;
        o.counted_as_lost = false;
        if (kill) return KillAfter(*kill);
        if (!WaitFor([&] { return ReadEvents(events_path_).Fills(o.ticket).size() > fills_before; },
                     "MT5 execution of a fill of order #" + std::to_string(o.ticket))) {
          return;
        }
        const std::vector<Mt5Execution> fills = ReadEvents(events_path_).Fills(o.ticket);
        EXPECT_EQ(fills.back().volume, quantity / kUnitsPerVolume) << "MT5's deal volume of order #" << o.ticket;
        o.unconfirmed_fill = 0;
        return;
      }
    }
  }

  // What a start finds after the process ended: the resting orders the engine holds, each stored with
  // what is left of it; no finished order stored; every trade context of before, and one for every
  // market order MT5 saw filled.
  void CheckStores() {
    // What the dead process sent before it died is all in once the engine has seen its links close.
    const peers::EngineLoopbackServer& server = engine_->Server();
    ASSERT_TRUE(oxel::testing::PollUntil([&] { return server.ClosedCount() == server.AcceptedCount(); }, kDeadline))
        << "the engine's links to the dead process never closed";
    AbsorbEngineOrders();
    const Mt5Record mt5 = ReadEvents(events_path_);
    std::string error;
    const auto stored = ReadRestingOrders(GatewayFile("dat"), error);
    ASSERT_TRUE(stored) << error;
    const auto contexts = ReadTradeContexts(GatewayFile("pos"), error);
    ASSERT_TRUE(contexts) << error;

    // A fill in flight at the kill: MT5 heard of it or not; the engine will not send it again.
    for (auto& [originator, o] : orders_) {
      if (o.unconfirmed_fill == 0) continue;
      const std::vector<Mt5Execution> fills = mt5.Fills(o.ticket);
      if (!fills.empty() && fills.back().volume == o.unconfirmed_fill / kUnitsPerVolume) {
        o.unconfirmed_fill = 0;
      } else if (!o.counted_as_lost) {
        o.counted_as_lost = true;
        ++fills_lost_at_kill_;
      }
    }
    for (const auto& [originator, o] : orders_) {
      const auto s = stored->find(originator);
      const bool uncertain = o.unconfirmed_fill != 0;
      if (o.remaining != 0) {
        if (s == stored->end()) {
          ADD_FAILURE() << "order " << originator << " (MT5 #" << o.ticket << ") rests on the engine with "
                        << o.remaining << " but no store holds it: a start would not know it";
          continue;
        }
        EXPECT_TRUE(s->second.total_quantity == o.remaining ||
                    (uncertain && s->second.total_quantity == o.remaining + o.unconfirmed_fill))
            << "order " << originator << " is stored with " << s->second.total_quantity << ", the engine holds "
            << o.remaining;
        EXPECT_EQ(s->second.mt5_order_id, o.ticket);
        EXPECT_EQ(s->second.client_id, kLogin);
        EXPECT_EQ(s->second.price, o.price);
        EXPECT_EQ(s->second.side, o.side);
        EXPECT_EQ(s->second.ecn_symbol, o.symbol);
        EXPECT_EQ(s->second.target_id, kTargetId);
        EXPECT_EQ(s->second.stream_id, kStreamId);
      } else if (s != stored->end()) {
        EXPECT_TRUE(uncertain && s->second.total_quantity == o.unconfirmed_fill)
            << "order " << originator << " (MT5 #" << o.ticket << ") was filled and MT5 told, but is still stored "
            << "with " << s->second.total_quantity << ": a start would place it again";
      }
    }

    for (const auto& [id, context] : contexts_) {
      const auto now = contexts->find(id);
      EXPECT_TRUE(now != contexts->end() && now->second == context)
          << "the trade context of #" << id << " changed or went missing across a restart";
    }
    for (const auto& [originator, ticket] : market_orders_) {
      if (mt5.Fills(ticket).empty()) continue;
      const auto context = contexts->find(ticket);
      EXPECT_TRUE(context != contexts->end() && context->second.multiplier == 100000)
          << "MT5 saw market order #" << ticket << " filled, but its trade context is not stored";
    }
    contexts_ = *contexts;
    stored_ = *stored;
    placed_again_.clear();
  }

  // One run of the gateway: started, played up to the kill point (or to the end, then stopped in
  // order), and its stores checked.
  void PlayRound(int round, bool last) {
    PlanRound(round);
    events_path_ = dir_.File("events-" + std::to_string(round) + ".txt");
    output_path_ = dir_.File("gateway-" + std::to_string(round) + ".out");
    const std::string scenario = WriteScenario(round);
    const size_t kill_at = last ? actions_.size() : rng_() % actions_.size();
    const uint32_t delay_us = static_cast<uint32_t>(rng_() % 2000);
    std::cout << "run " << round << ": " << requests_.size() << " requests, " << stored_.size()
              << " orders resting from before, " << actions_.size() << " steps; "
              << (last ? std::string("stopped in order at the end")
                       : "killed in step " + std::to_string(kill_at + 1) + " after " + std::to_string(delay_us) + " us")
              << std::endl;

    ASSERT_TRUE(gateway_->Start({"/scenario:" + scenario, "/events:" + events_path_},
                                {"OXEL_ENGINE_SERVER_KEY=" + dir_.File("engine.pem"),
                                 std::string("OXEL_CONFIG_KEY_PHRASE=") + kKeyPhrase},
                                output_path_));
    if (round == 1) {
      // The first run places nothing again: it waits for its logon like every later one.
      WaitFor([&] { return engine_->LoggedOnConnection() > connection_; }, "logon of the first process");
      connection_ = engine_->LoggedOnConnection();
    }
    for (size_t i = 0; i < actions_.size() && !HasFailure(); ++i) {
      Play(actions_[i], i == kill_at ? std::optional<uint32_t>(delay_us) : std::nullopt);
      if (i == kill_at) break;
    }
    if (HasFailure()) return;
    if (last) {
      EXPECT_EQ(gateway_->Terminate(), 0) << "the gateway did not stop in order";
    } else {
      gateway_->Kill();
    }
    CheckStores();
  }

  oxel::testing::TempDir dir_;
  uint64_t seed_ = 0;
  int kills_ = 3;
  std::mt19937_64 rng_;
  std::unique_ptr<peers::EcnEnginePeer> engine_;
  std::unique_ptr<GatewayProcess> gateway_;
  std::string events_path_;
  std::string output_path_;

  // This round.
  std::vector<Request> requests_;
  std::vector<Action> actions_;
  std::map<size_t, uint64_t> request_originator_;
  std::set<uint64_t> placed_again_;

  // Across rounds.
  uint64_t connection_ = 0;
  size_t absorbed_ = 0;
  uint64_t next_execution_id_ = 1ull << 40;
  std::map<uint64_t, EngineOrder> orders_;         // limit orders by originator id
  std::map<uint64_t, uint64_t> market_orders_;     // originator id -> MT5 ticket
  std::map<uint64_t, StoredOrder> stored_;         // the "dat" store after the last run
  std::map<uint64_t, StoredContext> contexts_;     // the "pos" store after the last run
  size_t fills_lost_at_kill_ = 0;
  size_t stored_never_sent_ = 0;
};

TEST_F(RestartTest, RestingOrdersTradeContextsAndLaterFillsSurviveKills) {
  for (int round = 1; round <= kills_ + 1 && !HasFailure(); ++round) {
    ASSERT_NO_FATAL_FAILURE(PlayRound(round, round == kills_ + 1));
  }
  size_t resting = 0;
  for (const auto& [originator, o] : orders_) resting += o.remaining != 0 ? 1 : 0;
  std::cout << "after " << kills_ << " kills: " << orders_.size() << " limit orders placed, " << resting
            << " still resting, " << contexts_.size() << " trade contexts; " << fills_lost_at_kill_
            << " fills in flight at a kill were not carried over, " << stored_never_sent_
            << " stored orders reached the engine only after the restart" << std::endl;
}

}  // namespace
}  // namespace oxel::restart
