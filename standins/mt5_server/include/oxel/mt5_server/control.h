#pragma once

// The stand-in MT5 server: test equipment that implements the MT5 Gateway API in process, so that
// the gateway runs and is tested on Linux without a trade server. It feeds the gateway what a server
// would (its configuration, start, stop and shutdown, symbol, group and user changes, dealer
// requests), records what the gateway sends back (confirmations, executions, journal lines,
// connection status, book diffs, rebuilding each symbol's book), and fails any named call on
// request. It touches no network and holds no trade-server logic: it feeds, delivers and records.
//
// Delivery: configuration, start, stop, shutdown, server-symbol and change callbacks run in order
// on the server thread; dealer requests run on kDealerThreads dealer threads, several at once, once
// the gateway has called "DealerStart". Every object handed to a callback is made for that call and
// freed when the callback returns.
//
// Tests drive it through Control() after linking the library; a run of the gateway reads a JSON
// scenario (/scenario:<file> on the command line) or, without one, the built-in default scenario,
// and writes an account of the run, line by line, to the file named by /events:<file> on the command
// line or by the environment variable OXEL_STANDIN_EVENTS (the switch wins).
//
// Thread safety: every operation of IControl may be called from any thread, except WaitIdle from a
// callback of the stand-in itself.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oxel/mt5api/gateway_api.h"

namespace oxel::mt5server {

// What the stand-in says it is: its version text and the first line it writes to its journal.
inline constexpr std::string_view kDescription = "stand-in MT5 server for tests and demos";
inline constexpr uint32_t kVersion = 3280;
inline constexpr int kDealerThreads = 4;

// A text of an MT5 object; absent means the object's getter answers null.
using Text = std::optional<std::u16string>;

struct ParamSpec {
  Text name;
  uint32_t type = mt5api::kParamString;
  int64_t int_value = 0;
  double float_value = 0.0;
  Text text_value;
};

struct TranslateSpec {
  Text symbol;
  Text source;
};

struct GatewayConfigSpec {
  Text name;
  Text server;    // "host:port"
  Text login;     // decimal text
  Text password;
  std::vector<Text> symbols;
  std::vector<Text> groups;
  std::vector<TranslateSpec> translations;
  std::vector<ParamSpec> params;
};

struct SessionSpec {
  uint32_t open = 0;
  uint32_t close = 1440;
};

struct SymbolSpec {
  Text name;
  Text path;
  Text source;
  Text currency_base;
  Text currency_profit;
  Text currency_margin;
  uint32_t digits = 5;
  double point = 0.00001;
  uint32_t calc_mode = mt5api::kCalcForex;
  uint32_t fill_flags = mt5api::kFillFlagFOK | mt5api::kFillFlagIOC;
  uint32_t expiration_flags = 0x0F;
  double contract_size = 100000.0;
  int32_t stops_level = 0;
  int32_t freeze_level = 0;
  uint64_t volume_step_ext = 1000000;
  // Trade sessions of each weekday, Sunday first.
  std::array<std::vector<SessionSpec>, 7> sessions;
};

struct GroupSymbolSpec {
  Text path;
  uint32_t fill_flags = 0;
  uint32_t fill_flags_default = 0;
  int32_t spread_diff = 0;
  int32_t spread_diff_default = 0;
  uint64_t volume_step_ext = 0;
  uint64_t volume_step_ext_default = 0;
};

struct GroupSpec {
  Text name;
  Text currency;
  std::vector<GroupSymbolSpec> symbols;
};

// A group whose clients trade every symbol, with fill-or-kill and immediate-or-cancel fills.
inline GroupSpec EverySymbolGroup(Text name, Text currency) {
  GroupSymbolSpec every_symbol;
  every_symbol.path = u"*";
  every_symbol.fill_flags = mt5api::kFillFlagFOK | mt5api::kFillFlagIOC;
  every_symbol.fill_flags_default = every_symbol.fill_flags;
  return GroupSpec{std::move(name), std::move(currency), {every_symbol}};
}

struct UserSpec {
  uint64_t login = 0;
  Text group;
  uint32_t color = 0;
};

// One API-data value: application id, value id and the value in one of its three kinds.
struct ApiDataValue {
  uint16_t app_id = 0;
  uint8_t id = 0;
  std::variant<int64_t, uint64_t, double> value;
};

struct RequestSpec {
  uint32_t id = 0;
  uint32_t action = mt5api::kActionMarket;
  uint64_t login = 0;
  uint64_t dealer = 0;
  Text group;
  Text symbol;
  Text symbol_alias;
  uint64_t order = 0;
  uint32_t type = mt5api::kOrderBuy;
  uint32_t type_fill = mt5api::kFillFOK;
  uint32_t type_time = mt5api::kTimeGTC;
  int64_t time_expiration = 0;
  uint64_t volume_ext = 0;
  double price_order = 0.0;
  double price_trigger = 0.0;
  double price_sl = 0.0;
  double price_tp = 0.0;
  double price_bid = 0.0;
  double price_ask = 0.0;
  uint64_t position = 0;
  uint64_t position_by = 0;
  uint64_t flags = 0;
  Text external_account;
  Text order_external_id;
  Text position_external_id;
  Text ip;
  std::vector<ApiDataValue> api_data;
};

struct OrderSpec {
  uint64_t order = 0;
  uint64_t position_id = 0;
  uint64_t volume_ext = 0;
};

struct PositionSpec {
  uint64_t position = 0;
  uint64_t volume_ext = 0;
  uint32_t action = mt5api::kPositionBuy;
};

// One dealer request with what comes with it. The user and group handed along are the server's own
// (by the request's login and group) unless given here.
struct DealerRequest {
  mt5api::MTAPIRES retcode = mt5api::MT_RET_OK;
  RequestSpec request;
  std::optional<OrderSpec> order;
  std::optional<PositionSpec> position;
};

// What the gateway sent back, as recorded.
struct ConfirmRecord {
  uint32_t id = 0;
  uint32_t retcode = 0;
  double price = 0.0;
  double price_gateway = 0.0;
  uint64_t volume_ext = 0;
};

struct ExecutionRecord {
  uint32_t action = 0;
  uint64_t login = 0;
  Text symbol;
  uint64_t order = 0;
  double order_price = 0.0;
  uint32_t deal_action = 0;
  double deal_price = 0.0;
  double price_gateway = 0.0;
  uint32_t order_activation_mode = 0;
  int64_t datetime_msc = 0;
  uint64_t order_volume_ext = 0;
  uint64_t deal_volume_ext = 0;
  uint64_t deal_volume_remaind_ext = 0;
  Text external_account;
  Text deal_external_id;
  Text order_external_id;
  std::vector<ApiDataValue> api_data;  // ordered by application id, then value id
};

// The arguments of the last "MTGatewayExceptionHandler" call.
struct ExceptionHandlerRecord {
  Text crash_folder;
  Text name;
  uint32_t mode = 0;
  uint32_t version = 0;
  Text build_date;
  uint32_t revision = 0;
  Text report_address;
};

struct JournalLine {
  uint32_t code = 0;
  std::u16string text;
};

// One "SendBookDiffs" batch as it arrived.
struct BookDiffRecord {
  std::u16string symbol;
  std::vector<mt5api::MTBookItem> items;
};

struct BookLevel {
  double price = 0.0;
  int64_t volume = 0;
  int64_t volume_ext = 0;
};

// A symbol's book as rebuilt from every batch received: bids from the highest price down, asks from
// the lowest up.
struct Book {
  std::vector<BookLevel> bids;
  std::vector<BookLevel> asks;
};

// A run of the stand-in: the server's world at start and the steps it plays, in order, once the
// gateway has called "Start". A step is one of: "config", "start", "stop", "shutdown" (no argument);
// a dealer request; a symbol, group or user added, updated or deleted; a symbol added to or removed
// from the server's list; a server disconnection; a wait.
//
// Waits hold the steps after them until what they wait for has happened, or at most `timeout_ms`
// (or until the API stops), and record their outcome (see events.h of the library):
//  - kWaitQuotes: every symbol of `symbols` has a bid and an ask in the book rebuilt from the
//    gateway's diffs, and its best prices have been set that way `quotes` times or more (a
//    streaming feed's quotes keep changing);
//  - kWaitAnswer: the dealer request `request_id` has its answer: a confirmation other than "placed"
//    (10008; ok when it is "done", 10009), or, after "placed", an execution for the request's login
//    (ok when it is a fill);
//  - kWaitJournal: the gateway has written a journal line that ends with `name` (while the journal
//    is recorded), so that MT5's next steps come at a point of the gateway's own (its stop under way).
struct Step {
  enum class Kind {
    kConfig, kStart, kStop, kShutdown, kDealerRequest,
    kSymbolAdd, kSymbolUpdate, kSymbolDelete, kGroupAdd, kGroupUpdate, kGroupDelete,
    kUserAdd, kUserUpdate, kUserDelete, kServerSymbolAdd, kServerSymbolDelete, kDisconnect,
    kWaitQuotes, kWaitAnswer, kWaitJournal,
  };
  Kind kind = Kind::kConfig;
  DealerRequest dealer_request;
  SymbolSpec symbol;
  GroupSpec group;
  UserSpec user;
  std::u16string name;  // server-symbol steps; the address of a disconnection; the end of kWaitJournal's line
  uint32_t server_kind = mt5api::kServerTrade;
  uint64_t login = 0;
  std::vector<std::u16string> symbols;  // kWaitQuotes
  uint32_t quotes = 1;                  // kWaitQuotes
  uint32_t request_id = 0;              // kWaitAnswer
  uint32_t timeout_ms = 10000;          // waits
};

struct Scenario {
  GatewayConfigSpec gateway;
  std::vector<SymbolSpec> symbols;
  std::vector<GroupSpec> groups;
  std::vector<UserSpec> users;
  std::vector<Step> steps;
  // Also print every journal line to standard error (for demos).
  bool echo_journal = false;
};

// Reads a scenario from JSON text; false with `error` set when the text is not a valid scenario.
bool ParseScenario(std::string_view json, Scenario& scenario, std::string& error);
// The built-in scenario of a run without /scenario:<file>, the demo's flow: the configuration of a
// gateway with a few symbols (one of them translated), a group and a user; start; ten quotes of
// every symbol; a market order that fills; a limit order that rests and is then deleted; stop; shutdown.
Scenario DefaultScenario();
// The JSON text of the built-in scenario.
std::string_view DefaultScenarioJson();

// An open-loop run of dealer requests, as a busy server hands them over whatever became of the
// earlier ones: request i (from 0) is due at `start_ns` + i * 1e9 / `per_second` on the monotonic
// clock, and the first dealer thread free delivers it once it is due (a thread that falls behind
// delivers what is due at once). Queued requests (SendDealerRequest) go first.
struct PacedDealerRequests {
  int64_t start_ns = 0;
  double per_second = 0.0;
  uint64_t count = 0;
  // Builds request i on the dealer thread that delivers it.
  std::function<DealerRequest(uint64_t index)> make;
};

enum class Change { kAdd, kUpdate, kDelete };

inline constexpr uint32_t kEveryTime = 0xFFFFFFFFu;

class IControl {
 public:
  virtual ~IControl() = default;

  // Back to an empty world without steps, nothing recorded, no failure injected. The next API object
  // made plays this (empty) scenario unless another is set. Not while an API object is started.
  virtual void Reset() = 0;
  // The scenario the next API object plays (its world replaces the current one at creation).
  virtual void SetScenario(Scenario scenario) = 0;

  // The world. Changes made while the gateway is subscribed are also delivered to its sinks (on the
  // server thread): Add* of a name that exists is an update.
  virtual void SetGatewayConfig(GatewayConfigSpec config) = 0;
  virtual void AddSymbol(SymbolSpec symbol) = 0;
  virtual void DeleteSymbol(const std::u16string& name) = 0;
  virtual void AddGroup(GroupSpec group) = 0;
  virtual void DeleteGroup(const std::u16string& name) = 0;
  virtual void AddUser(UserSpec user) = 0;
  virtual void DeleteUser(uint64_t login) = 0;
  // Delivers a symbol change with `symbol` as the object, leaving the world as it is.
  virtual void NotifySymbol(Change change, SymbolSpec symbol) = 0;
  // The server's time (seconds); 0 follows the system clock.
  virtual void SetServerTime(int64_t seconds) = 0;
  virtual void SetTimeTable(uint32_t weekday, uint32_t hour, uint32_t mode) = 0;
  virtual void AddTick(const std::u16string& symbol, const mt5api::MTTickShort& tick) = 0;

  // Callbacks to deliver on the server thread, in the order asked.
  virtual void DeliverConfig() = 0;
  virtual void DeliverStart() = 0;
  virtual void DeliverStop() = 0;
  virtual void DeliverShutdown(uint32_t reason) = 0;
  virtual void DeliverServerSymbolAdd(const std::u16string& name) = 0;
  virtual void DeliverServerSymbolDelete(const std::u16string& name) = 0;
  virtual void DeliverDisconnect(const Text& address, uint32_t kind, uint64_t login) = 0;
  // A dealer request, delivered on a dealer thread once dealing has started.
  virtual void SendDealerRequest(DealerRequest request) = 0;

  // Starts a paced run (replacing the rest of one still running); its requests are delivered once
  // dealing has started, and WaitIdle waits for the last of them.
  virtual void SendPacedDealerRequests(PacedDealerRequests run) = 0;
  // The CPU time the dealer threads have spent inside the gateway's OnDealerLock during paced runs,
  // in ns: the gateway's own work on MT5's threads, apart from the stand-in's pacing.
  virtual int64_t PacedDealerCallbackCpuNanoseconds() const = 0;
  // The kernel's ids of the threads the stand-in started with the API object's last start (its server
  // and dealer threads), so that a benchmark can tell their CPU time from the gateway's. Threads the
  // gateway starts from a callback are the gateway's.
  virtual std::vector<uint64_t> ThreadIds() const = 0;

  // Blocks until nothing is queued or running on the server thread and, while dealing, on the dealer
  // threads. Never from inside a callback.
  virtual void WaitIdle() = 0;

  // Makes the named call ("SymbolGet", "Assign", "DealerAnswerAsync", "GroupCreate", "Start",
  // "MTGatewayCreate", ...) fail with `code` (makers answer null) the next `times` times it is made,
  // on any object. Every call that answers a result code can be made to fail; getters cannot.
  virtual void InjectFailure(const std::string& call, mt5api::MTAPIRES code, uint32_t times = kEveryTime) = 0;
  virtual void ClearFailures() = 0;
  // How often the named call was made on the API object since the last Reset.
  virtual uint64_t CallCount(const std::string& call) const = 0;

  // Recordings.
  virtual std::vector<ConfirmRecord> Confirms() const = 0;
  virtual std::vector<ExecutionRecord> Executions() const = 0;
  virtual std::vector<JournalLine> Journal() const = 0;
  virtual std::vector<bool> ConnectionStatuses() const = 0;
  virtual std::vector<BookDiffRecord> BookDiffs() const = 0;
  virtual Book GetBook(const std::u16string& symbol) const = 0;
  // The confirmations and executions recorded from the `first`-th on (0-based), for a reader that
  // follows a long run without copying it whole each time.
  virtual std::vector<ConfirmRecord> ConfirmsFrom(size_t first) const = 0;
  virtual std::vector<ExecutionRecord> ExecutionsFrom(size_t first) const = 0;
  // Forgets the confirmations, executions, journal lines, connection statuses and book diffs
  // recorded so far (the rebuilt books stay), so a long run holds only what its reader still needs.
  virtual void ClearRecordings() = 0;
  // Whether confirmations, executions, journal lines and book diffs are recorded from now on (the
  // default; Reset turns it back on). The rebuilt books and the call counts are kept either way.
  virtual void SetRecording(bool on) = 0;
  // Called on the gateway's thread with the order and action of each execution it hands over,
  // before it is recorded (a benchmark times requests by it); empty: none. Reset removes it.
  virtual void SetExecutionObserver(std::function<void(uint64_t order, uint32_t action)> observer) = 0;
  // The record the gateway passed at creation, and its command line (creation without one: empty).
  virtual std::optional<mt5api::MTGatewayInfo> GatewayInfo() const = 0;
  virtual std::vector<std::u16string> CommandLine() const = 0;
  virtual std::optional<ExceptionHandlerRecord> ExceptionHandler() const = 0;
  // The flags of the last "DealerStart"; absent while dealing has not started.
  virtual std::optional<uint32_t> DealerStartFlags() const = 0;

  // Objects of the stand-in made from specs, for tests of code that reads them. The caller releases
  // them with Release().
  virtual mt5api::IMTRequest* NewRequest(const RequestSpec& spec) const = 0;
  virtual mt5api::IMTConSymbol* NewSymbol(const SymbolSpec& spec) const = 0;
  virtual mt5api::IMTConGroup* NewGroup(const GroupSpec& spec) const = 0;
  virtual mt5api::IMTUser* NewUser(const UserSpec& spec) const = 0;
  virtual mt5api::IMTConGateway* NewGatewayConfig(const GatewayConfigSpec& spec) const = 0;
  virtual mt5api::IMTOrder* NewOrder(const OrderSpec& spec) const = 0;
  virtual mt5api::IMTPosition* NewPosition(const PositionSpec& spec) const = 0;
};

// The one stand-in server of the process.
IControl& Control();

}  // namespace oxel::mt5server

// The exports, for code that links the library instead of loading it.
extern "C" {
oxel::mt5api::MTAPIRES MTGatewayVersion(uint32_t* version, char16_t* text, uint32_t text_length);
oxel::mt5api::MTAPIRES MTGatewayCreate(const oxel::mt5api::MTGatewayInfo* info, oxel::mt5api::IMTGatewayAPI** api);
oxel::mt5api::MTAPIRES MTGatewayCreateLocal(const oxel::mt5api::MTGatewayInfo* info,
                                            oxel::mt5api::IMTGatewayAPI** api, int argc, char16_t** argv);
oxel::mt5api::MTAPIRES MTGatewayExceptionHandler(const char16_t* crash_folder, const char16_t* name, uint32_t mode,
                                                 uint32_t version, const char16_t* build_date, uint32_t revision,
                                                 const char16_t* report_address);
}
