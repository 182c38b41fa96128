#pragma once

// The whole gateway in one process, on loopback: the stand-in MT5 server on one side, one or two engine
// test peers on the other (and, when a scenario asks for it, the configuration server peer), and the
// real gateway application between them, run on a thread of its own as the program runs it. The
// fixture writes the gateway's configuration file where the gateway looks for it (a temporary folder
// stands for the executable's), and offers helpers that read as the scenario: deliver MT5's
// configuration and start, send a dealer request, wait for the engine's order, answer it, wait for
// what MT5 receives, change the configuration from the server's side, stop.
//
// Every wait waits for the event that proves the state (a recording of the stand-in or the peer); the
// deadline only turns a hang into a failure.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oxel/gateway_app/mt5_gateway_app.h"
#include "oxel/mt5_server/control.h"
#include "oxel/peers/config_server_peer.h"
#include "oxel/peers/ecn_engine_peer.h"
#include "oxel/peers/test_certificates.h"
#include "oxel/support/temp_dir.h"

namespace oxel::integration {

// The gateway's name as MT5 hands it over, and the folder its files live in.
inline constexpr char16_t kGatewayName[] = u"gw1";
inline constexpr char kGatewayFolder[] = "gw1";
// The stand-in "executable" the gateway finds its files beside.
inline constexpr char kExecutableName[] = "mt5_gateway";
// The gateway's identity, from MT5's settings: the MT5 login becomes the sender id the engine
// expects as its transport login.
inline constexpr uint64_t kSenderId = 1001;
inline constexpr char16_t kSenderIdText[] = u"1001";
inline constexpr char kEnginePassword[] = "engine secret";
inline constexpr char kEngineName[] = "LD4";
inline constexpr char kSecondEngineName[] = "NY4";
// The gateway's token, which the configuration server's requests must carry.
inline constexpr char kToken[] = "integration-token";
// The client whose requests the scenarios send, and its group.
inline constexpr uint64_t kClientLogin = 5001;
inline constexpr char16_t kClientGroup[] = u"demo\\usd";
// One lot in MT5's extended volume units.
inline constexpr uint64_t kOneLot = 100000000;
// MT5 return codes of the answers the scenarios expect.
inline constexpr uint32_t kRejected = 10006;
inline constexpr uint32_t kPlaced = 10008;
inline constexpr uint32_t kDone = 10009;
inline constexpr uint32_t kNoConnection = 10021;
inline constexpr uint32_t kInProgress = 10028;

// One symbol both sides know: its engine book (best bid and ask in ticks of the engine's places).
struct IntegrationSymbol {
  std::string name;
  uint32_t digits = 5;
  int64_t bid = 110000;
  int64_t ask = 110002;
  // Parameters of the symbol in the gateway's configuration: {"Name", "Type", "Value" as JSON}.
  std::vector<std::array<std::string, 3>> parameters;
  // MT5 trades it all week; false: no trade session at all.
  bool trade_session_open = true;
  // The decimal places the engine quotes it in (0: MT5's digits), and its shape in MT5.
  uint32_t ecn_places = 0;
  double contract_size = 100000.0;
  uint32_t calc_mode = 0;  // forex
  uint64_t volume_step_ext = 1000000;
  uint32_t EcnPlaces() const { return ecn_places != 0 ? ecn_places : digits; }
};

// An order as it reached the engine (the add-order record's fields).
struct EngineOrder {
  uint64_t originator_id = 0;
  uint64_t login = 0;
  std::string symbol;
  int64_t limit_price = 0;  // ticks; 0 for a market order
  uint64_t quantity = 0;
  uint32_t side = 0;        // 0 buy, 1 sell
  uint32_t order_type = 0;
};

// A price as MT5 sees it: ticks of `digits` decimal places.
double Price(int64_t ticks, uint32_t digits = 5);

// A dealer request of the scenario's client for `symbol`.
mt5server::DealerRequest ClientRequest(uint32_t id, uint32_t action, uint32_t type, const std::u16string& symbol,
                                       uint64_t volume_ext = kOneLot, double price = 0.0);

class GatewayIntegrationTest : public ::testing::Test {
 protected:
  GatewayIntegrationTest();
  ~GatewayIntegrationTest() override;

  void SetUp() override;
  void TearDown() override;

  // What the engine peer and the gateway's configuration hold, before SetUp: the symbols the engine
  // serves (every one of them is an MT5 symbol of the gateway).
  std::vector<IntegrationSymbol> symbols_ = {{"EURUSD", 5, 110000, 110002, {}}, {"GBPUSD", 5, 127000, 127003, {}}};
  // The configuration file holds the gateway's identity (sender id and token); without it the gateway
  // takes MT5's (the MT5 login as the sender id, the password as the token) at start.
  bool identity_in_configuration_ = true;
  // Extra top-level members of the configuration file, as JSON text after the engines ("" none).
  std::string extra_configuration_;
  // A second engine ("NY4") serving these symbols with books of its own (each name one of symbols_);
  // none: one engine. The engines' priorities in the configuration (the lower value is preferred).
  std::vector<IntegrationSymbol> second_engine_symbols_;
  uint32_t engine_priority_ = 1;
  uint32_t second_engine_priority_ = 2;
  // false: the second engine runs but the configuration file does not name it (the configuration
  // server may add it while the gateway trades).
  bool second_engine_in_configuration_ = true;
  // The configuration names the configuration server peer, which the gateway trusts (its CA).
  bool with_configuration_server_ = false;

  // --- The gateway ---

  // MT5 delivers the gateway's settings and starts it; returns once dealing has started.
  void DeliverConfigAndStart();
  // DeliverConfigAndStart, then waits until the engine is logged on and every symbol's book has
  // reached MT5 (the engine answers a subscription with its trading status, then the book).
  void StartTrading();
  // MT5 shuts the gateway down; true when Run returned true.
  bool StopThroughMt5();
  // The program stops the gateway; true when Run returned true.
  bool StopThroughProgram();
  bool IsRunning() const { return thread_.joinable(); }
  // The configuration file the gateway reads and saves.
  std::string ConfigurationFile() const;
  std::string GatewayFile(const std::string& extension) const;

  // --- MT5's side ---

  void SendDealerRequest(mt5server::DealerRequest request);
  // Waits for the confirmation of request `id` with `retcode`; false at the deadline.
  bool WaitForMt5Confirmation(uint32_t id, uint32_t retcode);
  // Every confirmation of request `id`, in order.
  std::vector<mt5server::ConfirmRecord> Mt5Confirmations(uint32_t id) const;
  // Waits until MT5 holds `count` executions of order `order` with `action` (mt5api::kExecution*).
  std::vector<mt5server::ExecutionRecord> WaitForMt5Execution(uint64_t order, uint32_t action, size_t count = 1);
  std::vector<mt5server::ExecutionRecord> Mt5Executions(uint64_t order) const;
  // Waits until MT5's book of `symbol` has both sides and `accept` holds for it; the book.
  mt5server::Book WaitForBook(const std::u16string& symbol,
                              const std::function<bool(const mt5server::Book&)>& accept = {});
  // The journal lines that contain `fragment`.
  size_t JournalCount(const std::string& fragment) const;

  // --- The engine's side ---

  peers::EcnEnginePeer& Engine() { return *engine_; }
  // How the engine answers the orders it receives from now on.
  void EngineFills() { engine_->SetAnswer(peers::OrderAnswer::kFill); }
  void EngineFillsHalf() { engine_->SetAnswer(peers::OrderAnswer::kPartialFill); }
  void EngineRejects() { engine_->SetAnswer(peers::OrderAnswer::kReject); }
  void EngineRests() { engine_->SetAnswer(peers::OrderAnswer::kRestAsNew); }
  // The engine's whole book of `symbol` anew (a snapshot of its best bid and ask, in ticks), on the
  // stream the gateway subscribed to.
  bool EngineQuotes(const std::string& symbol, int64_t bid, int64_t ask);
  // A new best price on one side (0 bid, 1 ask) of `symbol`, as a real-time update.
  bool EngineQuoteUpdate(const std::string& symbol, uint32_t side, int64_t price);
  // Waits for the `count`-th order the engine receives; absent at the deadline.
  std::optional<EngineOrder> WaitForEngineOrder(size_t count = 1);
  // Waits for the `count`-th cancellation the engine receives; its originator id.
  std::optional<uint64_t> WaitForEngineCancel(size_t count = 1);
  // The engine fills `quantity` more of `order`, as a report of its own ("Filled" or "Partially
  // Filled") after the answer it already sent for the order.
  bool EngineSendsFill(const EngineOrder& order, uint64_t quantity, bool last);

  // The same with either engine.
  peers::EcnEnginePeer& SecondEngine() { return *second_engine_; }
  bool EngineQuotes(peers::EcnEnginePeer& engine, const std::string& symbol, int64_t bid, int64_t ask);
  bool EngineQuoteUpdate(peers::EcnEnginePeer& engine, const std::string& symbol, uint32_t side, int64_t price);
  std::optional<EngineOrder> WaitForEngineOrder(peers::EcnEnginePeer& engine, size_t count = 1);
  std::optional<uint64_t> WaitForEngineCancel(peers::EcnEnginePeer& engine, size_t count = 1);
  bool EngineSendsFill(peers::EcnEnginePeer& engine, const EngineOrder& order, uint64_t quantity, bool last);
  // The engine goes away: its connections close and it listens no more. It comes back on its port
  // as a new peer (with nothing received yet); `engine` names it from then on.
  void EngineGoesAway(peers::EcnEnginePeer& engine);
  void EngineComesBack(peers::EcnEnginePeer& engine);
  // Waits until the gateway has logged on to `engine` on a connection newer than `after_connection`
  // (its LoggedOnConnection() before a drop); a logon the engine refuses does not count.
  bool WaitForEngineLogon(peers::EcnEnginePeer& engine, uint64_t after_connection = 0);
  // Waits until MT5's book of `symbol` shows this best bid and ask (ticks of the symbol's digits).
  bool WaitForMt5Quote(const std::string& symbol, int64_t bid, int64_t ask);
  // The second engine's entry as the configuration server writes it (its symbols given as patterns).
  api::mt_gateway::MatchingEngine SecondEngineEntry(const std::vector<std::string>& symbol_patterns) const;
  // The first engine's entry the same way.
  api::mt_gateway::MatchingEngine EngineEntry(const std::vector<std::string>& symbol_patterns) const;

  // --- The configuration server's side (with_configuration_server_) ---

  peers::ConfigServerPeer& ConfigServer() { return *config_server_; }
  // Requests addressed to this gateway (its sender id and token).
  peers::ConfigRequestBuilder ConfigRequests() const { return peers::ConfigRequestBuilder(kSenderId, kToken); }
  // Waits until the gateway has opened its `count`-th connection to the configuration server and
  // introduced itself there (its first frame on it).
  bool WaitForConfigurationLink(size_t count = 1);
  // Sends `request` and waits for its answer; the answer when it passed the protocol's checks with
  // SUCCESS, else none (the failure added).
  std::optional<peers::ConfigAnswer> ConfigServerRequests(const peers::ConfigRequest& request);
  // The configuration server goes away (every connection closed, no longer listening) and comes back
  // on the same port with the same certificate.
  void ConfigServerGoesAway();
  void ConfigServerComesBack();

  // Waits until `condition`, made true by an event on another thread, holds; false at the deadline.
  static bool WaitFor(const std::function<bool()>& condition);

 private:
  void WriteConfiguration() const;
  std::unique_ptr<peers::EcnEnginePeer> MakeEngine(uint64_t engine_id, const std::vector<IntegrationSymbol>& symbols,
                                                   uint16_t port) const;
  // A market-data record of a resting maker order (its whole quantity on the A book) into `message`.
  void PutBookRecord(std::vector<uint8_t>& message, size_t index, const std::string& symbol, uint32_t side,
                     int64_t price, uint32_t action, uint32_t update_type, bool last) const;
  std::optional<uint64_t> StreamOf(const std::string& symbol) const;
  void PutBookRecord(const peers::EcnEnginePeer& engine, std::vector<uint8_t>& message, size_t index,
                     const std::string& symbol, uint32_t side, int64_t price, uint32_t action, uint32_t update_type,
                     bool last) const;
  static std::optional<uint64_t> StreamOf(const peers::EcnEnginePeer& engine, const std::string& symbol);
  void WriteEngineEntry(std::ostream& json, const char* name, uint32_t target_id, uint32_t stream_id, uint16_t port,
                        uint32_t priority, const std::vector<IntegrationSymbol>& symbols) const;
  void StartApp();
  bool Join();

  oxel::testing::TempDir dir_;
  std::string previous_executable_path_;
  std::unique_ptr<peers::EcnEnginePeer> engine_;
  std::unique_ptr<peers::EcnEnginePeer> second_engine_;
  std::shared_ptr<peers::PeerRsaKey> engine_key_;
  std::unique_ptr<peers::TestCertificateAuthority> config_ca_;
  peers::TestCertificate config_server_certificate_;
  uint16_t config_server_port_ = 0;
  std::unique_ptr<peers::ConfigServerPeer> config_server_;
  std::unique_ptr<mt5::Mt5GatewayApp> app_;
  std::vector<std::u16string> args_;
  std::vector<char16_t*> argv_;
  std::thread thread_;
  bool run_result_ = false;
  uint64_t next_execution_id_ = 1u << 30;
};

}  // namespace oxel::integration
