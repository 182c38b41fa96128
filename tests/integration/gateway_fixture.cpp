/*
 * Runs the gateway application on a thread of its own, between a simulated MT5 server reached
 * through Control() and loopback peers that play the engines and, if asked for, the configuration
 * server. SetUp starts the peers first because their ports go into the configuration file, then
 * writes that file, loads the MT5 scenario and launches the application; StartTrading then
 * delivers configuration and start and waits until the engine's books show in MT5. A test pushes
 * dealer requests in at the MT5 end, reads the orders that arrive at an engine peer, sends fills
 * back and looks for the resulting confirmations and executions. The waits poll against a shared
 * deadline, and most helpers report a timeout as a test failure that says what was seen instead.
 */
#include "gateway_fixture.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>

#include "oxel/core/logger.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/platform/process.h"
#include "oxel/support/poll.h"

namespace oxel::integration {

namespace {

using mt5server::Control;
namespace wire = peers::ecn_wire;

// Long enough for a TSan build on two busy cores; reached only when the awaited event never comes.
constexpr auto kDeadline = std::chrono::seconds(60);
// The engine's books: 100 lots a side, in its quantity units (1e-8) of a 100,000 contract.
constexpr uint64_t kUnitsPerLot = 100000ull * 100000000ull;
// One lot is 100000 * 100000000 = 1e13 units, so a side of 100 lots is 1e15, which fits a uint64_t
// with room to spare.
constexpr uint64_t kBookLots = 100;
// MakeEngine gives a peer this id and PutBookRecord writes the same id into the book records sent
// in that peer's name, so the two uses have to stay on one constant per engine.
constexpr uint64_t kEngineId = 7001;
constexpr uint64_t kSecondEngineId = 7002;
// How the gateway's configuration identifies the two engines' links.
constexpr uint32_t kEngineTargetId = 11;
constexpr uint32_t kEngineStreamId = 2;
constexpr uint32_t kSecondEngineTargetId = 12;
constexpr uint32_t kSecondEngineStreamId = 3;
constexpr char kKeyPhrase[] = "integration key phrase";
// Nothing listens there: the configuration server stays out of these scenarios.
constexpr char16_t kConfigurationServer[] = u"127.0.0.1:1";

std::string Narrow(const std::u16string& text) { return mt5::Convert::FromUnicodeString(text); }

std::u16string Wide(const std::string& text) { return mt5::Convert::ToUnicodeString(text.c_str()); }

// Builds MT5's side of a scenario from the same symbol list that scripts the engine's books, so
// names and digits agree at both ends. The one user it creates has the login and group that
// ClientRequest puts into requests.
mt5server::Scenario World(const std::vector<IntegrationSymbol>& symbols) {
  mt5server::Scenario world;
  world.gateway.name = kGatewayName;
  world.gateway.server = kConfigurationServer;
  world.gateway.login = kSenderIdText;
  world.gateway.password = Wide(kToken);
  world.gateway.groups = {u"demo\\*"};
  for (const IntegrationSymbol& symbol : symbols) {
    const std::u16string name = Wide(symbol.name);
    world.gateway.symbols.push_back(name);
    mt5server::SymbolSpec spec;
    spec.name = name;
    spec.path = u"Forex\\" + name;
    // The currencies are cut from the name by position: EURUSD gives EUR as base and margin
    // currency and USD as profit currency. A name shorter than three characters makes the second
    // substr throw std::out_of_range.
    spec.currency_base = Wide(symbol.name.substr(0, 3));
    spec.currency_profit = Wide(symbol.name.substr(3, 3));
    spec.currency_margin = spec.currency_base;
    spec.digits = symbol.digits;
    // The point follows from the digits: 5 digits give 10^-5 = 0.00001.
    spec.point = std::pow(10.0, -static_cast<double>(symbol.digits));
    spec.contract_size = symbol.contract_size;
    spec.calc_mode = symbol.calc_mode;
    spec.volume_step_ext = symbol.volume_step_ext;
    if (symbol.trade_session_open) {
      for (auto& day : spec.sessions) day = {mt5server::SessionSpec{0, 1440}};
    }
    world.symbols.push_back(std::move(spec));
  }
  world.groups = {mt5server::EverySymbolGroup(kClientGroup, u"USD")};
  world.users = {{kClientLogin, kClientGroup, 0}};
  return world;
}

// Copies the matching items in their original order, so the result stays valid after a temporary
// list passed in is gone. Callers name T explicitly, because it cannot be deduced from a lambda
// passed for a std::function parameter.
template <typename T>
std::vector<T> Matching(const std::vector<T>& all, const std::function<bool(const T&)>& keep) {
  std::vector<T> kept;
  for (const T& item : all) {
    if (keep(item)) kept.push_back(item);
  }
  return kept;
}

}  // namespace

// Turns a whole number of ticks into a price: 110002 with 5 digits is 110002 / 100000 = 1.10002.
// The result is a rounded double, so comparisons here allow 1e-9, far less than one tick of
// 0.00001.
double Price(int64_t ticks, uint32_t digits) {
  return static_cast<double>(ticks) / std::pow(10.0, static_cast<double>(digits));
}

// The order ticket is derived from the request id: id 1 gets ticket 7001, in the request and in
// its order spec alike. Executions are looked up by that ticket, so ids must differ within a
// scenario or two requests would share an order.
mt5server::DealerRequest ClientRequest(uint32_t id, uint32_t action, uint32_t type, const std::u16string& symbol,
                                       uint64_t volume_ext, double price) {
  mt5server::DealerRequest request;
  request.request.id = id;
  request.request.action = action;
  request.request.type = type;
  request.request.login = kClientLogin;
  request.request.group = kClientGroup;
  request.request.symbol = symbol;
  request.request.order = 7000 + id;
  request.request.volume_ext = volume_ext;
  request.request.price_order = price;
  request.order = mt5server::OrderSpec{7000 + id, 0, volume_ext};
  return request;
}

// The executable path is process-wide state, so the earlier value is kept here and put back by the
// destructor; otherwise a later test would inherit a path into this fixture's directory.
GatewayIntegrationTest::GatewayIntegrationTest() {
  previous_executable_path_ = platform::SetExecutablePathForTests((dir_.path() / kExecutableName).string());
}

GatewayIntegrationTest::~GatewayIntegrationTest() { platform::SetExecutablePathForTests(previous_executable_path_); }

// Needs engine_key_, which SetUp generates first. SetUp passes port 0 and reads the port obtained
// through Port(); EngineComesBack passes the old port, so that the address in the gateway's
// configuration stays right.
std::unique_ptr<peers::EcnEnginePeer> GatewayIntegrationTest::MakeEngine(
    uint64_t engine_id, const std::vector<IntegrationSymbol>& symbols, uint16_t port) const {
  // Every engine proves the one engine key the gateway trusts.
  peers::EcnEnginePeerOptions options = peers::GatewayEngineOptions(engine_key_, kSenderId, kEnginePassword, engine_id);
  options.transport.port = port;
  for (const IntegrationSymbol& symbol : symbols) {
    // Deep enough that no scenario's order is short of liquidity.
    options.symbols[symbol.name] = peers::EcnSymbolScript{
        symbol.EcnPlaces(), symbol.bid, symbol.ask,
        kBookLots * static_cast<uint64_t>(symbol.contract_size * static_cast<double>(kOneLot))};
  }
  return std::make_unique<peers::EcnEnginePeer>(std::move(options));
}

void GatewayIntegrationTest::SetUp() {
  engine_key_ = peers::PeerRsaKey::Generate();
  ASSERT_TRUE(engine_key_);
  const std::shared_ptr<peers::PeerRsaKey>& key = engine_key_;
  engine_ = MakeEngine(kEngineId, symbols_, 0);
  ASSERT_TRUE(engine_->Server().IsListening());
  if (!second_engine_symbols_.empty()) {
    second_engine_ = MakeEngine(kSecondEngineId, second_engine_symbols_, 0);
    ASSERT_TRUE(second_engine_->Server().IsListening());
  }
  std::string config_server_ca_file;
  if (with_configuration_server_) {
    // The authority's certificate goes to a file whose path is handed to the gateway in its
    // settings; without a configuration server that path stays empty. The server certificate and
    // the port are kept in members because ConfigServerComesBack needs the same ones again.
    config_ca_ = std::make_unique<peers::TestCertificateAuthority>("oxel integration configuration CA");
    ASSERT_TRUE(config_ca_->IsValid());
    config_server_certificate_ = config_ca_->Issue("localhost", {"localhost"}, {"127.0.0.1"});
    ASSERT_FALSE(config_server_certificate_.certificate_pem.empty());
    config_server_ = std::make_unique<peers::ConfigServerPeer>(0, config_server_certificate_);
    ASSERT_TRUE(config_server_->IsListening());
    config_server_port_ = config_server_->Port();
    config_server_ca_file = (dir_.path() / "config-ca.pem").string();
    ASSERT_TRUE(config_ca_->WriteCertificateFile(config_server_ca_file));
  }
  // Must come after the peers are created: it reads the engines' ports and writes the
  // configuration server's host and port only if config_server_ exists.
  WriteConfiguration();

  mt5::Mt5GatewayApp::Options app_options;
  mt5::Mt5GatewayAppSettings settings;
  settings.configuration = {kKeyPhrase, "127.0.0.1", "integration slack pass phrase"};
  settings.engine_server_key = key->PublicKeyPem();
  settings.config_server_ca_file = config_server_ca_file;
  app_options.settings = std::move(settings);
  // Clears what an earlier test left in the simulated MT5 server before the new scenario goes in.
  // Both steps come before StartApp, since the application calls into that server as soon as its
  // thread runs.
  Control().Reset();
  Control().SetScenario(World(symbols_));
  app_ = std::make_unique<mt5::Mt5GatewayApp>(std::move(app_options));
  StartApp();
}

// Stops an application that the test left running and joins its thread, since destroying a
// std::thread that is still joinable ends the process. The diagnostics have to be printed before
// the resets below, which discard the journal and the peers they read from.
void GatewayIntegrationTest::TearDown() {
  if (IsRunning()) {
    app_->DoOnGatewayShutdown();
    thread_.join();
  }
  if (HasFailure()) {
    // What the gateway wrote to MT5's journal tells most of the story of a failed scenario.
    for (const mt5server::JournalLine& line : Control().Journal()) std::cerr << Narrow(line.text) << '\n';
    const peers::EngineLoopbackServer& server = engine_->Server();
    std::cerr << "engine: " << server.AcceptedCount() << " accepted, " << server.ReadyCount() << " ready, "
              << server.ClosedCount() << " closed; last refusal: '" << server.LastRefusal() << "'; received:";
    for (const peers::EcnReceived& message : engine_->Received()) std::cerr << ' ' << message.type;
    std::cerr << '\n';
    if (second_engine_) {
      std::cerr << "second engine: " << second_engine_->Server().ReadyCount() << " ready, received:";
      for (const peers::EcnReceived& message : second_engine_->Received()) std::cerr << ' ' << message.type;
      std::cerr << '\n';
    }
    if (config_server_) {
      std::cerr << "configuration server: " << config_server_->AcceptedCount() << " accepted, "
                << config_server_->FailedHandshakeCount() << " failed handshakes, " << config_server_->FrameCount()
                << " frames\n";
    }
  }
  // The application goes first, while the simulated MT5 server and the peers it is connected to
  // still exist. The peers follow once nothing in the gateway can use them.
  app_.reset();
  Control().ClearFailures();
  Control().Reset();
  config_server_.reset();
  second_engine_.reset();
  engine_.reset();
}

// Writes one engine as a JSON object. Each symbol becomes a pattern with a plus sign in front, so
// EURUSD and GBPUSD come out as "+EURUSD", "+GBPUSD". Nothing is escaped, so names must not
// contain quotes or backslashes.
void GatewayIntegrationTest::WriteEngineEntry(std::ostream& json, const char* name, uint32_t target_id,
                                              uint32_t stream_id, uint16_t port, uint32_t priority,
                                              const std::vector<IntegrationSymbol>& symbols) const {
  // A dropped engine is called again a second after the close.
  json << "{\"TargetId\": " << target_id << ", \"StreamId\": " << stream_id << ", \"Name\": \"" << name
       << "\", \"RemoteHost\": \"127.0.0.1\", \"RemotePort\": " << port << ", \"ReconnectTimeout\": 1, \"Password\": \""
       << kEnginePassword << "\", \"Priority\": " << priority << ", \"Symbols\": [";
  for (size_t i = 0; i < symbols.size(); ++i) json << (i ? ", " : "") << "\"+" << symbols[i].name << '"';
  json << "]}";
}

void GatewayIntegrationTest::WriteConfiguration() const {
  // The gateway's identity, the engine and the symbols it serves.
  std::ostringstream json;
  json << "{\n  \"Verbosity\": 7,\n";
  if (identity_in_configuration_) json << "  \"SenderId\": " << kSenderId << ",\n  \"Token\": \"" << kToken << "\",\n";
  if (config_server_) {
    // The name its certificate was made for.
    json << "  \"GatewayHostname\": \"localhost\",\n  \"GatewayPort\": " << config_server_port_ << ",\n";
  }
  json << "  \"MatchingEngines\": [";
  WriteEngineEntry(json, kEngineName, kEngineTargetId, kEngineStreamId, engine_->Port(), engine_priority_,
                   symbols_);
  // A second engine can be running and still be left out of the file; SecondEngineEntry builds the
  // equivalent entry as a message for the configuration server.
  if (second_engine_ && second_engine_in_configuration_) {
    json << ",\n    ";
    WriteEngineEntry(json, kSecondEngineName, kSecondEngineTargetId, kSecondEngineStreamId,
                     second_engine_->Port(), second_engine_priority_, second_engine_symbols_);
  }
  json << "],\n  \"Symbols\": [";
  for (size_t i = 0; i < symbols_.size(); ++i) {
    json << (i ? ",\n    " : "\n    ") << "{\"Name\": \"" << symbols_[i].name << "\", \"Parameters\": [";
    const auto& parameters = symbols_[i].parameters;
    // The third element of a parameter is written without quotes around it: "true" comes out as
    // the JSON literal true, so a string value has to bring its own quotes.
    for (size_t p = 0; p < parameters.size(); ++p) {
      json << (p ? ", " : "") << "{\"Name\": \"" << parameters[p][0] << "\", \"Type\": \"" << parameters[p][1]
           << "\", \"Value\": " << parameters[p][2] << '}';
    }
    json << "]}";
  }
  json << "\n  ]";
  // The extra text is pasted in as further members of the top-level object. It must be valid JSON
  // members without a leading or trailing comma, because the separator is added here.
  if (!extra_configuration_.empty()) json << ",\n  " << extra_configuration_;
  json << "\n}\n";
  std::filesystem::create_directories(dir_.path() / kGatewayFolder);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before SetUp goes on to launch the application that reads it.
  std::ofstream(ConfigurationFile()) << json.str();
}

std::string GatewayIntegrationTest::ConfigurationFile() const { return GatewayFile("cfg"); }

std::string GatewayIntegrationTest::GatewayFile(const std::string& extension) const {
  return (dir_.path() / kGatewayFolder / (std::string(kExecutableName) + "." + extension)).string();
}

// argv_ points into the strings of args_, and both are members because the thread may still use
// them after this method returns. Rebuilding them while the thread runs would leave it with
// dangling pointers, and assigning to a joinable thread_ would end the process, so an earlier run
// must be joined first. The closing null pointer is not counted in the argument count.
void GatewayIntegrationTest::StartApp() {
  args_ = {Wide(kExecutableName)};
  argv_.clear();
  for (std::u16string& arg : args_) argv_.push_back(arg.data());
  argv_.push_back(nullptr);
  thread_ = std::thread([this] { run_result_ = app_->Run(static_cast<int>(args_.size()), argv_.data()); });
  ASSERT_TRUE(WaitFor([] { return Control().CallCount("Start") > 0; })) << "the API object never started";
}

// Blocks without a deadline until Run returns. run_result_ is written by the application's thread,
// so it may be read only after the join; a second join on the same thread would throw.
bool GatewayIntegrationTest::Join() {
  thread_.join();
  return run_result_;
}

// The configuration goes before the start signal, and WaitIdle lets the simulated server work off
// both. The final wait is for dealing, which shows as start flags that have a value.
void GatewayIntegrationTest::DeliverConfigAndStart() {
  Control().DeliverConfig();
  Control().DeliverStart();
  Control().WaitIdle();
  ASSERT_TRUE(WaitFor([] { return Control().DealerStartFlags().has_value(); })) << "dealing never started";
}

// Brings the gateway to the point where orders can be sent. A connection number of 0 means that no
// logon has happened yet. The logon wait covers the first engine alone; a test with two engines
// waits for the second one itself.
void GatewayIntegrationTest::StartTrading() {
  ASSERT_NO_FATAL_FAILURE(DeliverConfigAndStart());
  ASSERT_TRUE(WaitFor([this] { return engine_->LoggedOnConnection() != 0; })) << "the engine was never logged on";
  // The engine answers each subscription with the symbol's trading status, then its book.
  for (const IntegrationSymbol& symbol : symbols_) {
    // The expected prices use EcnPlaces(), the scale in which the engine's script gives bid and
    // ask. Indexing the first level is valid here because WaitForBook calls the predicate only
    // when both sides have entries.
    ASSERT_NO_FATAL_FAILURE(WaitForBook(Wide(symbol.name), [&](const mt5server::Book& book) {
      return std::fabs(book.bids[0].price - Price(symbol.bid, symbol.EcnPlaces())) < 1e-9 &&
             std::fabs(book.asks[0].price - Price(symbol.ask, symbol.EcnPlaces())) < 1e-9;
    }));
  }
}

// Ends the run from the MT5 side and returns what Run returned, whereas StopThroughProgram asks
// the application itself to shut down. Either one joins the thread, so a scenario uses one of
// them, once per run.
bool GatewayIntegrationTest::StopThroughMt5() {
  Control().DeliverShutdown(0);
  return Join();
}

bool GatewayIntegrationTest::StopThroughProgram() {
  app_->DoOnGatewayShutdown();
  return Join();
}

void GatewayIntegrationTest::SendDealerRequest(mt5server::DealerRequest request) {
  Control().SendDealerRequest(std::move(request));
}

// Returns all confirmations of the request, repeats included, so a test can show that a request
// was answered once by checking for a size of 1.
std::vector<mt5server::ConfirmRecord> GatewayIntegrationTest::Mt5Confirmations(uint32_t id) const {
  return Matching<mt5server::ConfirmRecord>(Control().Confirms(),
                                            [id](const mt5server::ConfirmRecord& confirm) { return confirm.id == id; });
}

// Looks through all confirmations of the request, so an earlier one with another code does not get
// in the way: a request confirmed first as placed and then as done satisfies a wait for either. On
// a timeout the codes seen are listed in the failure.
bool GatewayIntegrationTest::WaitForMt5Confirmation(uint32_t id, uint32_t retcode) {
  const bool came = WaitFor([&] {
    for (const mt5server::ConfirmRecord& confirm : Mt5Confirmations(id)) {
      if (confirm.retcode == retcode) return true;
    }
    return false;
  });
  if (!came) {
    std::string seen;
    for (const mt5server::ConfirmRecord& confirm : Mt5Confirmations(id)) seen += " " + std::to_string(confirm.retcode);
    ADD_FAILURE() << "request " << id << " was not confirmed with " << retcode << "; confirmations:" << seen;
  }
  return came;
}

std::vector<mt5server::ExecutionRecord> GatewayIntegrationTest::Mt5Executions(uint64_t order) const {
  return Matching<mt5server::ExecutionRecord>(
      Control().Executions(), [order](const mt5server::ExecutionRecord& execution) { return execution.order == order; });
}

// Waits for at least count executions but returns all of that action, so a caller that expects
// exactly one must check the size, which also exposes a duplicate. After a timeout the list may be
// shorter than count or empty, so check it before indexing.
std::vector<mt5server::ExecutionRecord> GatewayIntegrationTest::WaitForMt5Execution(uint64_t order, uint32_t action,
                                                                                    size_t count) {
  const auto of_action = [&] {
    return Matching<mt5server::ExecutionRecord>(
        Mt5Executions(order), [action](const mt5server::ExecutionRecord& execution) { return execution.action == action; });
  };
  if (!WaitFor([&] { return of_action().size() >= count; })) {
    std::string seen;
    for (const mt5server::ExecutionRecord& execution : Mt5Executions(order)) {
      seen += " " + std::to_string(execution.action);
    }
    ADD_FAILURE() << "order " << order << " has no " << count << " executions of action " << action
                  << "; actions seen:" << seen;
  }
  return of_action();
}

// Both sides must have entries before accept is called, so a predicate may read the first level
// directly; an empty accept takes any such book. The result is the book from the last poll, which
// after a timeout may lack a side.
mt5server::Book GatewayIntegrationTest::WaitForBook(const std::u16string& symbol,
                                                    const std::function<bool(const mt5server::Book&)>& accept) {
  mt5server::Book book;
  const bool came = WaitFor([&] {
    book = Control().GetBook(symbol);
    return !book.bids.empty() && !book.asks.empty() && (!accept || accept(book));
  });
  if (!came) ADD_FAILURE() << "the book of " << Narrow(symbol) << " never reached MT5 as expected";
  return book;
}

// Counts lines, not occurrences: a line that contains the fragment twice adds one, and an empty
// fragment matches every line.
size_t GatewayIntegrationTest::JournalCount(const std::string& fragment) const {
  log::GetLoggerManager()->Flush();  // the lines logged before the call reach the journal first
  size_t count = 0;
  for (const mt5server::JournalLine& line : Control().Journal()) {
    count += Narrow(line.text).find(fragment) != std::string::npos ? 1 : 0;
  }
  return count;
}

std::optional<uint64_t> GatewayIntegrationTest::StreamOf(const std::string& symbol) const {
  return StreamOf(*engine_, symbol);
}

// Finds the stream in the subscriptions the engine received: the symbol is the 16-byte text at
// offset 0 and the stream the 64-bit value at offset 16. The loop runs on after a match, so the
// latest subscription wins, which matters once a reconnect has brought a new one. The size is
// checked before any field is read.
std::optional<uint64_t> GatewayIntegrationTest::StreamOf(const peers::EcnEnginePeer& engine,
                                                         const std::string& symbol) {
  std::optional<uint64_t> stream;
  for (const peers::EcnReceived& message : engine.Received(wire::kSubscription)) {
    const std::vector<uint8_t> record = message.Record();
    if (record.size() == wire::kSubscriptionSize && wire::GetText(record, 0, 16) == symbol &&
        wire::GetU32(record, 24) == 0) {
      stream = wire::GetU64(record, 16);
    }
  }
  return stream;
}

void GatewayIntegrationTest::PutBookRecord(std::vector<uint8_t>& message, size_t index, const std::string& symbol,
                                           uint32_t side, int64_t price, uint32_t action, uint32_t update_type,
                                           bool last) const {
  PutBookRecord(*engine_, message, index, symbol, side, price, action, update_type, last);
}

// Fills one record in place, at kHeaderSize + index * kMarketDataSize. The message must already
// have been made large enough for that index. If the symbol was never subscribed to on this
// engine, the stream is written as 0.
void GatewayIntegrationTest::PutBookRecord(const peers::EcnEnginePeer& engine, std::vector<uint8_t>& message,
                                           size_t index, const std::string& symbol, uint32_t side, int64_t price,
                                           uint32_t action, uint32_t update_type, bool last) const {
  // The engine is recognised by its address, so the argument must be the fixture's own peer and
  // not some other object.
  const uint64_t engine_id = &engine == second_engine_.get() ? kSecondEngineId : kEngineId;
  const uint64_t quantity = kBookLots * kUnitsPerLot;
  const size_t at = wire::kHeaderSize + index * wire::kMarketDataSize;
  wire::PutText(message, at, symbol, 16);
  wire::PutU64(message, at + 16, quantity);
  wire::PutU64(message, at + 24, quantity);  // a maker's order rests on the A book
  wire::PutU64(message, at + 40, quantity);
  wire::PutU64(message, at + 48, static_cast<uint64_t>(price));
  wire::PutU64(message, at + 64, engine_id);
  wire::PutU64(message, at + 72, side + 1);  // one order per side: a new price replaces it
  wire::PutU64(message, at + 80, StreamOf(engine, symbol).value_or(0));
  wire::PutU32(message, at + 88, side);
  wire::PutU32(message, at + 96, 1);
  wire::PutU32(message, at + 100, action);
  wire::PutU32(message, at + 104, update_type);
  // The flag is inverted on the wire: the last record carries 0 and an earlier one 1, so
  // EngineQuotes writes 1 for the bid and 0 for the ask that ends its batch.
  wire::PutU32(message, at + 108, last ? 0 : 1);
}

bool GatewayIntegrationTest::EngineQuotes(const std::string& symbol, int64_t bid, int64_t ask) {
  return EngineQuotes(*engine_, symbol, bid, ask);
}

// Sends both sides as one snapshot message, the bid in record 0 and the ask in record 1. It
// returns once the message is handed over and does not wait for the gateway, so follow it with
// WaitForMt5Quote.
bool GatewayIntegrationTest::EngineQuotes(peers::EcnEnginePeer& engine, const std::string& symbol, int64_t bid,
                                          int64_t ask) {
  constexpr uint32_t kAdd = 0;
  constexpr uint32_t kSnapshot = 0;
  std::vector<uint8_t> message = wire::Message(wire::kMarketData, 2, wire::kMarketDataSize, kEngineId);
  PutBookRecord(engine, message, 0, symbol, 0, bid, kAdd, kSnapshot, false);
  PutBookRecord(engine, message, 1, symbol, 1, ask, kAdd, kSnapshot, true);
  return engine.SendRaw(message);
}

bool GatewayIntegrationTest::EngineQuoteUpdate(const std::string& symbol, uint32_t side, int64_t price) {
  return EngineQuoteUpdate(*engine_, symbol, side, price);
}

// Changes one side and leaves the other alone: with 110000 / 110002 in the book, side 0 at 110001
// should give 110001 / 110002 in MT5.
bool GatewayIntegrationTest::EngineQuoteUpdate(peers::EcnEnginePeer& engine, const std::string& symbol, uint32_t side,
                                               int64_t price) {
  constexpr uint32_t kUpdate = 1;
  constexpr uint32_t kRealTime = 1;
  std::vector<uint8_t> message = wire::Message(wire::kMarketData, 1, wire::kMarketDataSize, kEngineId);
  PutBookRecord(engine, message, 0, symbol, side, price, kUpdate, kRealTime, true);
  return engine.SendRaw(message);
}

std::optional<EngineOrder> GatewayIntegrationTest::WaitForEngineOrder(size_t count) {
  return WaitForEngineOrder(*engine_, count);
}

// Returns the count-th order this peer has received, counting from 1 over its whole life. Dropped
// connections do not restart the count, so an order placed again after CloseAll is number 2; a
// peer replaced by EngineComesBack starts again at 1.
std::optional<EngineOrder> GatewayIntegrationTest::WaitForEngineOrder(peers::EcnEnginePeer& engine, size_t count) {
  if (!engine.WaitForReceived(wire::kAddOrder, count, kDeadline)) {
    ADD_FAILURE() << "the engine did not receive order " << count;
    return std::nullopt;
  }
  const std::vector<uint8_t> record = engine.Received(wire::kAddOrder).at(count - 1).Record();
  // The fields below are read at fixed offsets, so a record of another length is rejected before
  // any of them is touched.
  if (record.size() != wire::kAddOrderSize) {
    ADD_FAILURE() << "an add-order record of " << record.size() << " bytes";
    return std::nullopt;
  }
  EngineOrder order;
  order.originator_id = wire::GetU64(record, 0);
  order.login = wire::GetU64(record, 8);
  order.limit_price = static_cast<int64_t>(wire::GetU64(record, 16));
  order.quantity = wire::GetU64(record, 32);
  order.symbol = wire::GetText(record, 64, 16);
  order.side = wire::GetU32(record, 96);
  order.order_type = wire::GetU32(record, 104);
  return order;
}

std::optional<uint64_t> GatewayIntegrationTest::WaitForEngineCancel(size_t count) {
  return WaitForEngineCancel(*engine_, count);
}

// Counts like WaitForEngineOrder, from 1 over the peer's life, and returns the 64-bit value at the
// start of the cancellation record.
std::optional<uint64_t> GatewayIntegrationTest::WaitForEngineCancel(peers::EcnEnginePeer& engine, size_t count) {
  if (!engine.WaitForReceived(wire::kCancelOrder, count, kDeadline)) {
    ADD_FAILURE() << "the engine did not receive cancellation " << count;
    return std::nullopt;
  }
  return wire::GetU64(engine.Received(wire::kCancelOrder).at(count - 1).Record(), 0);
}

bool GatewayIntegrationTest::EngineSendsFill(const EngineOrder& order, uint64_t quantity, bool last) {
  return EngineSendsFill(*engine_, order, quantity, last);
}

// Precondition: the engine has already sent a report on this order, since that report serves as
// the template; without one the call fails the test and sends nothing.
bool GatewayIntegrationTest::EngineSendsFill(peers::EcnEnginePeer& engine, const EngineOrder& order, uint64_t quantity,
                                             bool last) {
  // The engine's own last report on the order carries what a further one repeats (its order id
  // among them); only the quantity, the result and the execution id are new.
  std::optional<std::vector<uint8_t>> report;
  // The search goes on to the end, so the latest report wins. An order placed again after a
  // reconnect keeps its originator id and has several reports, of which the last belongs to the
  // current placement.
  for (const std::vector<uint8_t>& sent : engine.Sent()) {
    if (sent.size() == wire::kHeaderSize + wire::kExecutionReportSize && wire::GetU32(sent, 32) == wire::kExecutionReport &&
        wire::GetU64(sent, wire::kHeaderSize + 16) == order.originator_id) {
      report = sent;
    }
  }
  if (!report) {
    ADD_FAILURE() << "the engine has not answered order " << order.originator_id;
    return false;
  }
  constexpr uint32_t kFilled = 2;
  constexpr uint32_t kPartiallyFilled = 3;
  const size_t at = wire::kHeaderSize;
  wire::PutU64(*report, at + 40, quantity);
  wire::PutU64(*report, at + 48, 0);
  // The counter moves on with each fill, so two fills sent through this method do not share an
  // execution id.
  wire::PutU64(*report, at + 72, next_execution_id_++);
  wire::PutU32(*report, at + 112, last ? kFilled : kPartiallyFilled);
  return engine.SendRaw(*report);
}

// Stops the server but keeps the peer object: tests can still count what it received, and
// EngineComesBack can still ask it for its port.
void GatewayIntegrationTest::EngineGoesAway(peers::EcnEnginePeer& engine) { engine.Server().Stop(); }

// Replaces the peer with a fresh one on the same port. The reference passed in dangles afterwards,
// so callers must fetch the engine again. The new peer has received nothing and has none of the
// answers set on the old one, so a test has to set those again.
void GatewayIntegrationTest::EngineComesBack(peers::EcnEnginePeer& engine) {
  // Which engine is meant, and its port, must be settled before the reset below destroys the
  // object that the argument refers to.
  const bool second = &engine == second_engine_.get();
  std::unique_ptr<peers::EcnEnginePeer>& peer = second ? second_engine_ : engine_;
  const uint16_t port = peer->Port();
  // The old peer is gone before the new one listens on its port.
  peer.reset();
  peer = MakeEngine(second ? kSecondEngineId : kEngineId, second ? second_engine_symbols_ : symbols_, port);
  ASSERT_TRUE(peer->Server().IsListening()) << "port " << port << " was taken meanwhile";
}

// Waits for a logon on a connection numbered above after_connection. To wait for a reconnect, read
// LoggedOnConnection() before dropping the link and pass it here; otherwise the old logon would
// satisfy the wait at once.
bool GatewayIntegrationTest::WaitForEngineLogon(peers::EcnEnginePeer& engine, uint64_t after_connection) {
  const bool came =
      engine.WaitFor([&engine, after_connection] { return engine.LoggedOnConnection() > after_connection; }, kDeadline);
  if (!came) ADD_FAILURE() << "the gateway did not log on to the engine again after connection " << after_connection;
  return came;
}

// Compares the first level of each side with prices given in ticks of MT5's digits for the symbol,
// or of 5 digits if symbols_ does not list it: 110010 / 110013 means 1.10010 / 1.10013. In the
// failure text an empty side shows as 0.
bool GatewayIntegrationTest::WaitForMt5Quote(const std::string& symbol, int64_t bid, int64_t ask) {
  uint32_t digits = 5;
  for (const IntegrationSymbol& known : symbols_) {
    if (known.name == symbol) digits = known.digits;
  }
  mt5server::Book book;
  const bool came = WaitFor([&] {
    book = Control().GetBook(Wide(symbol));
    return !book.bids.empty() && !book.asks.empty() && std::fabs(book.bids[0].price - Price(bid, digits)) < 1e-9 &&
           std::fabs(book.asks[0].price - Price(ask, digits)) < 1e-9;
  });
  if (!came) {
    ADD_FAILURE() << "MT5's book of " << symbol << " never showed " << Price(bid, digits) << " / "
                  << Price(ask, digits) << "; it shows " << (book.bids.empty() ? 0.0 : book.bids[0].price) << " / "
                  << (book.asks.empty() ? 0.0 : book.asks[0].price);
  }
  return came;
}

namespace {

// Describes an engine as a message with the same ids, address, password and reconnect time that
// WriteEngineEntry puts into the file. Patterns are taken as given, so the caller writes the plus
// sign itself, as in "+EURUSD".
api::mt_gateway::MatchingEngine EngineProto(const char* name, uint64_t target_id, uint64_t stream_id, uint16_t port,
                                            uint32_t priority, const std::vector<std::string>& symbol_patterns) {
  api::mt_gateway::MatchingEngine engine;
  engine.set_target_id(target_id);
  engine.set_stream_id(stream_id);
  engine.set_name(name);
  engine.set_remote_host("127.0.0.1");
  engine.set_remote_port(port);
  engine.set_ipv4(true);
  engine.set_password(kEnginePassword);
  engine.set_reconnect_timeout(1);
  engine.set_priority(priority);
  for (const std::string& pattern : symbol_patterns) engine.add_symbol_patterns(pattern);
  return engine;
}

}  // namespace

api::mt_gateway::MatchingEngine GatewayIntegrationTest::EngineEntry(
    const std::vector<std::string>& symbol_patterns) const {
  return EngineProto(kEngineName, kEngineTargetId, kEngineStreamId, engine_->Port(), engine_priority_,
                     symbol_patterns);
}

// Dereferences second_engine_, so it may be called only in a scenario that set
// second_engine_symbols_ before SetUp.
api::mt_gateway::MatchingEngine GatewayIntegrationTest::SecondEngineEntry(
    const std::vector<std::string>& symbol_patterns) const {
  return EngineProto(kSecondEngineName, kSecondEngineTargetId, kSecondEngineStreamId, second_engine_->Port(),
                     second_engine_priority_, symbol_patterns);
}

// Waits until connection number count, counted from 1, is open and has carried a frame. For count
// 2 it first waits for one close and notes the frames so far; with 5 of them, it then needs two
// accepted connections and a sixth frame. The count belongs to the current peer, so it starts
// again at 1 after ConfigServerComesBack.
bool GatewayIntegrationTest::WaitForConfigurationLink(size_t count) {
  // Frames of earlier connections all arrived before their close was seen; the gateway's first
  // frame on a new one comes after it.
  const size_t frames_before =
      count > 1 && config_server_->WaitForClosed(count - 1, kDeadline) ? config_server_->FrameCount() : 0;
  const bool came = WaitFor([&] {
    return config_server_->AcceptedCount() >= count && config_server_->FrameCount() > frames_before;
  });
  if (!came) {
    ADD_FAILURE() << "the gateway did not open connection " << count << " to the configuration server ("
                  << config_server_->AcceptedCount() << " accepted, " << config_server_->FailedHandshakeCount()
                  << " failed handshakes)";
  }
  return came;
}

// An answer is returned only if it came in time, passed CheckAnswer for this request and its id,
// and carries SUCCESS. Each other outcome records its own failure and gives nullopt, so a test
// that expects a refusal cannot use this method.
std::optional<peers::ConfigAnswer> GatewayIntegrationTest::ConfigServerRequests(const peers::ConfigRequest& request) {
  uint64_t request_id = 0;
  const std::optional<peers::ConfigFrame> answer =
      config_server_->Exchange(request, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline), &request_id);
  if (!answer) {
    ADD_FAILURE() << "request of type " << request.message_type << " was not answered";
    return std::nullopt;
  }
  peers::ConfigAnswer parsed;
  const std::string fault = peers::CheckAnswer(request, request_id, *answer, &parsed);
  if (!fault.empty()) {
    ADD_FAILURE() << "request of type " << request.message_type << ": " << fault;
    return std::nullopt;
  }
  if (parsed.result != api::mt_gateway::SUCCESS) {
    ADD_FAILURE() << "request of type " << request.message_type << " answered with result " << parsed.result;
    return std::nullopt;
  }
  return parsed;
}

// Leaves config_server_ null, so the methods that talk to the configuration server must not be
// called until ConfigServerComesBack has run.
void GatewayIntegrationTest::ConfigServerGoesAway() { config_server_.reset(); }

// The gateway's configuration is not rewritten, so the new server has to take the old port and
// present the same certificate to be reached again.
void GatewayIntegrationTest::ConfigServerComesBack() {
  config_server_ = std::make_unique<peers::ConfigServerPeer>(config_server_port_, config_server_certificate_);
  ASSERT_TRUE(config_server_->IsListening()) << "port " << config_server_port_ << " was taken meanwhile";
}

// Reports a timeout only through its result and records no failure, which leaves the wording to
// the caller.
bool GatewayIntegrationTest::WaitFor(const std::function<bool()>& condition) {
  return ::oxel::testing::PollUntil(condition, kDeadline);
}

}  // namespace oxel::integration
