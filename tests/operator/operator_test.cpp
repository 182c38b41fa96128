// The mt5_gateway program run as an operator runs it: installed into a folder of its own with the
// stand-in MT5 server beside it, started as a service would start it (as a service user when the
// test runs as root, under umask 022) and given what an operator's day brings: a second start on the
// same folder, a folder the service user cannot write, damaged and foreign files, MT5 sending its
// configuration again while the gateway trades, a second start callback, a configuration cleared by
// the configuration server. Each case checks what the operator sees and has: the exit status, the
// line that explains what happened (as the MT5 journal shows it, whatever the verbosity), and the
// files' bytes and modes afterwards. A file the gateway refuses is left byte for byte as it was.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_process.h"
#include "oxel/config_api_msgs/mt_gateway.pb.h"
#include "oxel/peers/config_server_peer.h"
#include "oxel/peers/ecn_engine_peer.h"
#include "oxel/peers/engine_transport_peer.h"
#include "oxel/support/poll.h"
#include "oxel/support/temp_dir.h"
#include "oxel/transport/engine_key_settings.h"
#include "store_files.h"

namespace oxel::restart {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mtg = api::mt_gateway;
namespace wire = peers::ecn_wire;

// Long enough for a sanitizer build on two busy cores; reached only when the awaited event never comes.
constexpr auto kDeadline = 60s;

constexpr char kGatewayName[] = "op";
constexpr uint64_t kSenderId = 1001;
constexpr char kToken[] = "operator-token";
// The secrets every start is given (the engine key's text is the third): no output and no file of the
// gateway may hold one of them.
constexpr char kKeyPhrase[] = "key phrase marker 4c1d";
constexpr char kSlackPassPhrase[] = "SlackPhraseMarker-20";
constexpr char kEnginePassword[] = "engine secret";
constexpr uint64_t kTargetId = 11;
constexpr uint64_t kStreamId = 2;
constexpr uint64_t kLogin = 5001;
constexpr uint64_t kLot = 100'000'000;  // MT5 volume units
constexpr char kSymbol[] = "EURUSD";
constexpr int64_t kBid = 110000;
constexpr int64_t kAsk = 110002;
// The user a service runs as when the test itself runs as root.
constexpr uid_t kServiceUser = 65534;

constexpr uint64_t kSecondLogin = 5002;
constexpr uint64_t kNewSenderId = 2002;

constexpr char kStarted[] = "Started - OK!";
constexpr char kStartRefused[] = "Start refused: the gateway ends";

std::string Bytes(size_t size) { return std::string(size, '\0'); }

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

template <typename T>
void Put(std::string& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// A store of resting orders with `total` slots, its header saying `header_total`, and the orders
// 77 (slot 0) and 78 (the last slot) in it.
std::string OrderStore(size_t total, size_t header_total) {
  std::string bytes = Bytes(kOrderHeaderSize + total * kOrderSize);
  Put<uint64_t>(bytes, 0, kOrderMagic);
  Put<uint64_t>(bytes, 8, 2);
  Put<uint64_t>(bytes, 16, header_total);
  for (const auto& [originator, slot] : {std::pair<uint64_t, size_t>{77, 0}, {78, total - 1}}) {
    const size_t at = kOrderHeaderSize + slot * kOrderSize;
    Put<uint64_t>(bytes, at, originator);
    Put<uint64_t>(bytes, at + 16, kLogin);
    Put<int64_t>(bytes, at + 24, kBid - 100);
    Put<uint64_t>(bytes, at + 32, kTargetId);
    Put<uint64_t>(bytes, at + 40, 100'000'000'000);
    std::memcpy(bytes.data() + at + 64, kSymbol, sizeof(kSymbol) - 1);
    Put<uint64_t>(bytes, at + 96, kStreamId);
    Put<uint64_t>(bytes, at + 112, 900 + originator);
    Put<double>(bytes, at + 120, 100000.0);
    Put<uint32_t>(bytes, at + 132, 1);
  }
  return bytes;
}

// A trade-context store of `capacity` records holding `count` contexts (ids 1001 on), its header
// saying `header_count`.
std::string ContextStore(size_t capacity, uint32_t count, uint32_t header_count) {
  std::string bytes = Bytes(kContextHeaderSize + capacity * kContextSize);
  Put<uint32_t>(bytes, 0, header_count);
  for (uint32_t i = 0; i < count && i < capacity; ++i) {
    const size_t at = kContextHeaderSize + i * kContextSize;
    Put<uint64_t>(bytes, at, 1001 + i);
    Put<uint32_t>(bytes, at + 8, 100000);
    Put<uint64_t>(bytes, at + 16, 1000 + i);
  }
  return bytes;
}

// A gateway configuration as an operator would write it (the identity comes from MT5 otherwise).
struct GatewayConfiguration {
  bool verbose = false;
  bool identity = false;                // sender id and token
  std::optional<uint16_t> engine_port;  // the matching engine's, with its symbol
};

std::string ConfigurationJson(const GatewayConfiguration& c) {
  std::ostringstream json;
  json << "{\n  \"Verbosity\": " << (c.verbose ? 1 : 0);
  if (c.identity) {
    json << ",\n  \"SenderId\": " << kSenderId << ",\n  \"Token\": \"" << kToken
         << "\",\n  \"GatewayHostname\": \"127.0.0.1\",\n  \"GatewayPort\": 1";
  }
  if (c.engine_port) {
    json << ",\n  \"MatchingEngines\": [{\"TargetId\": " << kTargetId << ", \"StreamId\": " << kStreamId
         << ", \"Name\": \"LD4\", \"RemoteHost\": \"127.0.0.1\", \"RemotePort\": " << *c.engine_port
         << ", \"ReconnectTimeout\": 1, \"Password\": \"" << kEnginePassword << "\", \"Priority\": 1, \"Symbols\": [\"+"
         << kSymbol << "\"]}],\n  \"Symbols\": [{\"Name\": \"" << kSymbol
         << "\", \"Parameters\": [{\"Name\": \"ShouldSendLimitOrderToMatchingEngine\", \"Type\": \"bool\", "
            "\"Value\": true}]}]";
  }
  json << "\n}\n";
  return json.str();
}

// MT5's steps, as the stand-in plays them.
namespace step {

constexpr char kConfig[] = "\"config\"";
constexpr char kStart[] = "\"start\"";
constexpr char kShutdown[] = "\"shutdown\"";

std::string WaitQuotes() {
  return std::string("{\"wait_quotes\": {\"symbols\": [\"") + kSymbol + "\"], \"timeout_ms\": 60000}}";
}

// A buy limit order below the market (it rests), MT5 ticket `ticket`.
std::string LimitOrder(uint32_t id, uint64_t ticket) {
  std::ostringstream json;
  json << "{\"dealer_request\": {\"id\": " << id << ", \"action\": 5, \"login\": " << kLogin
       << ", \"group\": \"demo\\\\usd\", \"symbol\": \"" << kSymbol << "\", \"type\": 2, \"type_fill\": 2"
       << ", \"volume_ext\": " << kLot << ", \"price_order\": 1.09000, \"order_ticket\": " << ticket
       << ", \"order\": {\"order\": " << ticket << ", \"volume_ext\": " << kLot << "}}}";
  return json.str();
}

// A market buy of client `login`, MT5 ticket `ticket`.
std::string MarketOrder(uint32_t id, uint64_t ticket, uint64_t login) {
  std::ostringstream json;
  json << "{\"dealer_request\": {\"id\": " << id << ", \"action\": 3, \"login\": " << login
       << ", \"group\": \"demo\\\\usd\", \"symbol\": \"" << kSymbol << "\", \"type\": 0, \"type_fill\": 0"
       << ", \"volume_ext\": " << kLot << ", \"order_ticket\": " << ticket << ", \"order\": {\"order\": " << ticket
       << ", \"volume_ext\": " << kLot << "}}}";
  return json.str();
}

// A request MT5 hands over with a failed lock: the gateway refuses it with an error line.
std::string FailedLock(uint32_t id) {
  std::ostringstream json;
  json << "{\"dealer_request\": {\"retcode\": 1, \"id\": " << id << ", \"action\": 3, \"login\": " << kLogin
       << ", \"group\": \"demo\\\\usd\", \"symbol\": \"" << kSymbol << "\", \"volume_ext\": " << kLot << "}}";
  return json.str();
}

std::string WaitAnswer(uint32_t id) {
  return "{\"wait_answer\": {\"id\": " + std::to_string(id) + ", \"timeout_ms\": 60000}}";
}

}  // namespace step

class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_umask_ = ::umask(022);
    gateway_ = &MakeProcess();
    ASSERT_TRUE(gateway_->IsInstalled()) << "cannot install " << OXEL_OPERATOR_GATEWAY;
    fs::create_directories(GatewayFolder());
    // Without a trusted engine key the gateway cannot be built.
    engine_key_ = peers::PeerRsaKey::Generate();
    ASSERT_TRUE(engine_key_);
    oxel::testing::WriteFile(dir_.File("engine.pem"), engine_key_->PublicKeyPem());
  }

  void TearDown() override {
    for (auto& process : processes_) process.reset();
    ExpectNoSecretWritten();
    if (HasFailure()) {
      for (const std::string& output : outputs_) {
        std::cerr << "--- " << output << "\n" << Tail(output, 40);
      }
      std::cerr << "--- gateway log\n" << Tail(GatewayFile("log"), 40);
    }
    ::umask(previous_umask_);
  }

  // No output of the test's starts and no file the gateway wrote (its folder, the install folder)
  // holds a secret it was given.
  void ExpectNoSecretWritten() {
    const std::string pem = engine_key_ ? engine_key_->PublicKeyPem() : std::string();
    const size_t body = pem.find('\n') + 1;
    const std::pair<const char*, std::string> secrets[] = {
        {"the key phrase", kKeyPhrase},
        {"the Slack token pass phrase", kSlackPassPhrase},
        {"the engine key's text", pem.substr(body, pem.find('\n', body) - body)},
    };
    std::vector<std::string> files = outputs_;
    const fs::path program = dir_.path() / "install" / "mt5_gateway";
    const fs::path standin = dir_.path() / "install" / "libs" / "MT5APIGateway64.so";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_.path() / "install", error)) {
      if (entry.is_regular_file() && entry.path() != program && entry.path() != standin) {
        files.push_back(entry.path().string());
      }
    }
    for (const std::string& file : files) {
      const std::string bytes = oxel::testing::ReadFile(file);
      for (const auto& [name, secret] : secrets) {
        if (secret.empty()) continue;
        EXPECT_EQ(bytes.find(secret), std::string::npos) << file << " holds " << name;
      }
    }
  }

  // The program in the install folder, run as a service user when the test runs as root.
  GatewayProcess& MakeProcess() {
    auto process = std::make_unique<GatewayProcess>(dir_.File("install"), OXEL_OPERATOR_GATEWAY, OXEL_OPERATOR_STANDIN);
    if (::geteuid() == 0) {
      process->SetLauncher({"/usr/bin/setpriv", "--reuid=" + std::to_string(kServiceUser),
                            "--regid=" + std::to_string(kServiceUser), "--clear-groups", "--"});
    }
    processes_.push_back(std::move(process));
    return *processes_.back();
  }

  std::string GatewayFolder() const { return dir_.File(std::string("install/") + kGatewayName); }
  std::string GatewayFile(const std::string& extension) const {
    return GatewayFolder() + "/mt5_gateway." + extension;
  }

  // MT5's world (the gateway's identity, one symbol, one group, one user) and `steps`.
  std::string WriteScenario(const std::vector<std::string>& steps, uint16_t config_server_port = 1) {
    std::ostringstream json;
    json << "{\"echo_journal\": true,\n \"gateway\": {\"name\": \"" << kGatewayName << "\", \"server\": \"127.0.0.1:"
         << config_server_port << "\", \"login\": \"" << kSenderId << "\", \"password\": \"" << kToken
         << "\", \"symbols\": [\"" << kSymbol << "\"], \"groups\": [\"demo\\\\*\"]},\n \"symbols\": [{\"name\": \""
         << kSymbol << "\", \"path\": \"Forex\\\\" << kSymbol
         << "\", \"currency_base\": \"EUR\", \"currency_profit\": \"USD\", \"currency_margin\": \"EUR\", \"digits\": 5, "
            "\"point\": 0.00001, \"contract_size\": 100000}],\n \"groups\": [{\"name\": \"demo\\\\usd\", "
            "\"currency\": \"USD\", \"symbols\": [{\"path\": \"*\", \"fill_flags\": 3, \"fill_flags_default\": 3}]}],\n"
            " \"users\": [{\"login\": "
         << kLogin << ", \"group\": \"demo\\\\usd\"}, {\"login\": " << kSecondLogin
         << ", \"group\": \"demo\\\\usd\"}],\n \"steps\": [";
    for (size_t i = 0; i < steps.size(); ++i) json << (i ? ",\n  " : "\n  ") << steps[i];
    json << "]}\n";
    const std::string path = dir_.File("scenario-" + std::to_string(++scenarios_) + ".json");
    oxel::testing::WriteFile(path, json.str());
    return path;
  }

  // Starts `process` with the scenario; its standard output and error (the MT5 journal among them)
  // go to a file of its own, whose path is returned.
  // `arguments` come after the stand-in's. The secrets are given as an operator gives them, in the
  // environment: the key phrase, the Slack token pass phrase and, unless `engine_key` is false, the
  // trusted engine key's text (an OXEL_ENGINE_SERVER_KEY of `environment` comes first and wins).
  std::string StartGateway(GatewayProcess& process, const std::string& scenario,
                           std::vector<std::string> environment = {}, const std::vector<std::string>& arguments = {},
                           bool engine_key = true) {
    const std::string output = dir_.File("gateway-" + std::to_string(outputs_.size() + 1) + ".out");
    outputs_.push_back(output);
    events_ = dir_.File("events-" + std::to_string(outputs_.size()) + ".txt");
    environment.push_back(std::string("OXEL_CONFIG_KEY_PHRASE=") + kKeyPhrase);
    environment.push_back(std::string("OXEL_SLACK_TOKEN_PASS_PHRASE=") + kSlackPassPhrase);
    if (engine_key) environment.push_back("OXEL_ENGINE_SERVER_KEY=" + engine_key_->PublicKeyPem());
    HandToServiceUser();
    std::vector<std::string> command_line = {"/scenario:" + scenario, "/events:" + events_};
    command_line.insert(command_line.end(), arguments.begin(), arguments.end());
    EXPECT_TRUE(process.Start(command_line, environment, output)) << "cannot start " << OXEL_OPERATOR_GATEWAY;
    return output;
  }
  std::string StartGateway(const std::string& scenario, std::vector<std::string> environment = {}) {
    return StartGateway(*gateway_, scenario, std::move(environment));
  }

  // The folder's files belong to the service user, as an installation gives them to it (the
  // program and the stand-in are links to the build's own files and stay as they are).
  void HandToServiceUser() {
    if (::geteuid() != 0) return;
    const fs::path program = dir_.path() / "install" / "mt5_gateway";
    const fs::path standin = dir_.path() / "install" / "libs" / "MT5APIGateway64.so";
    EXPECT_EQ(::lchown(dir_.path().c_str(), kServiceUser, kServiceUser), 0);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.path() == program || entry.path() == standin) continue;
      EXPECT_EQ(::lchown(entry.path().c_str(), kServiceUser, kServiceUser), 0) << entry.path();
    }
  }

  // The exit status of a process that ends by itself; none when it is still running at the deadline.
  static std::optional<int> WaitForExit(GatewayProcess& process, std::chrono::milliseconds deadline = kDeadline) {
    if (!oxel::testing::PollUntil([&] { return process.HasExited(); }, deadline)) return std::nullopt;
    return process.ExitStatus();
  }
  std::optional<int> WaitForExit() { return WaitForExit(*gateway_); }

  // The lines of `path` that end with `message` (the message whole, after the prefix of its kind).
  static size_t CountLines(const std::string& path, const std::string& message) {
    std::ifstream file(path);
    size_t count = 0;
    for (std::string line; std::getline(file, line);) {
      if (line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0) {
        ++count;
      }
    }
    return count;
  }
  static bool HasLine(const std::string& path, const std::string& message) { return CountLines(path, message) > 0; }

  // Waits until a line of `path` ends with `message`; false at the deadline or when `process` ended
  // by itself without writing it.
  static bool WaitForLine(GatewayProcess& process, const std::string& path, const std::string& message) {
    oxel::testing::PollUntil([&] { return HasLine(path, message) || process.HasExited(); }, kDeadline);
    return HasLine(path, message);
  }
  bool WaitForLine(const std::string& path, const std::string& message) {
    return WaitForLine(*gateway_, path, message);
  }

  // Waits for the stand-in's outcome of the wait step for request `id` (or of "quotes").
  bool WaitForOutcome(const std::string& what) {
    return oxel::testing::PollUntil(
        [&] {
          std::ifstream file(events_);
          for (std::string line; std::getline(file, line);) {
            if (line.find(" outcome " + what + " ") != std::string::npos) return true;
          }
          return gateway_->HasExited();
        },
        kDeadline) &&
           gateway_->IsRunning();
  }
  bool OutcomeOk(const std::string& what) const {
    std::ifstream file(events_);
    for (std::string line; std::getline(file, line);) {
      if (line.find(" outcome " + what + " ok") != std::string::npos) return true;
    }
    return false;
  }

  static void ExpectFileUnchanged(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(fs::exists(path)) << path << " is gone";
    const std::string now = oxel::testing::ReadFile(path);
    EXPECT_EQ(now.size(), bytes.size()) << path << " changed its size";
    EXPECT_TRUE(now == bytes) << path << " changed";
  }

  // The file's mode as an operator reads it ("0600"); empty when there is no such file.
  static std::string Mode(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return "";
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return text;
  }

  // A matching engine on 127.0.0.1 with EURUSD quoting, whose key the gateway trusts; limit orders
  // rest on it.
  void StartEngine() {
    peers::EcnEnginePeerOptions options = peers::GatewayEngineOptions(engine_key_, kSenderId, kEnginePassword, 7001);
    options.default_answer = peers::OrderAnswer::kByOrderType;
    options.symbols[kSymbol] = peers::EcnSymbolScript{5, kBid, kAsk, 100 * kLot * 100'000};
    engine_ = std::make_unique<peers::EcnEnginePeer>(std::move(options));
    ASSERT_TRUE(engine_->Server().IsListening());
  }

  // The engine order id the engine gave the order `originator` (0: none).
  uint64_t EngineOrderId(uint64_t originator) const {
    for (const std::vector<uint8_t>& sent : engine_->Sent(wire::kExecutionReport)) {
      if (sent.size() >= wire::kHeaderSize + wire::kExecutionReportSize &&
          wire::GetU64(sent, wire::kHeaderSize + 16) == originator) {
        return wire::GetU64(sent, wire::kHeaderSize + 32);
      }
    }
    return 0;
  }

  oxel::testing::TempDir dir_;
  mode_t previous_umask_ = 0;
  std::vector<std::unique_ptr<GatewayProcess>> processes_;
  std::vector<std::string> outputs_;
  std::string events_;
  int scenarios_ = 0;
  std::shared_ptr<peers::PeerRsaKey> engine_key_;
  std::unique_ptr<peers::EcnEnginePeer> engine_;
  GatewayProcess* gateway_ = nullptr;  // the first process, which most cases run alone
};


// A line of `path` that holds `text` anywhere.
bool HasLineWith(const std::string& path, const std::string& text) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::map<std::string, std::string> FolderBytes(const std::string& folder) {
  std::map<std::string, std::string> bytes;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes[entry.path().string()] = oxel::testing::ReadFile(entry.path().string());
  }
  return bytes;
}

// The lines of a file, in order.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

size_t CountLinesEndingWith(const std::string& path, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : Lines(path)) {
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) ++count;
  }
  return count;
}

// What a start that fails says, where the operator looks: on the console at once (before MT5's
// journal has a line), then in the journal and the log file once they exist, whatever the verbosity.
void ExpectSaidAtOnceThenLogged(const std::string& output, const std::string& log, const std::string& line) {
  const std::vector<std::string> printed = Lines(output);
  const auto console = std::find(printed.begin(), printed.end(), line);
  ASSERT_NE(console, printed.end()) << "not on the console: " << line;
  const auto journal = std::find_if(printed.begin(), printed.end(),
                                    [](const std::string& text) { return text.rfind("[MT5 journal ", 0) == 0; });
  EXPECT_LT(console - printed.begin(), journal - printed.begin()) << "said only once the journal was there";
  EXPECT_EQ(CountLinesEndingWith(output, "] " + line), 1u) << "not in the MT5 journal: " << line;
  EXPECT_EQ(CountLinesEndingWith(log, line), 1u) << "not in the log file: " << line;
}

TEST_F(OperatorTest, AMissingOrDamagedMt5LibraryIsSaidWithEveryPlaceLookedIn) {
  const std::string folder = dir_.File("install");
  const std::string library = folder + "/libs/MT5APIGateway64.so";
  ASSERT_TRUE(fs::remove(library));  // a link to the build's copy: that one stays

  const std::string scenario = WriteScenario({step::kConfig, step::kStart, step::kShutdown});
  const std::string missing = StartGateway(scenario);
  EXPECT_EQ(WaitForExit(), 1);
  const std::vector<std::string> said = Lines(missing);
  ASSERT_GE(said.size(), 3u) << oxel::testing::ReadFile(missing);
  EXPECT_EQ(said[0], "cannot load the MT5 Gateway API library MT5APIGateway64.so; looked for it here:");
  EXPECT_EQ(said[1], "  " + folder + "/MT5APIGateway64.so: not there");
  EXPECT_EQ(said[2], "  " + library + ": not there");
  EXPECT_EQ(said.back(),
            "  MT5APIGateway64.so (the system's library search): cannot open shared object file: No such file or "
            "directory");
  EXPECT_FALSE(fs::exists(GatewayFile("log"))) << "nothing started";

  oxel::testing::WriteFile(library, "not a library");
  const std::string damaged = StartGateway(scenario);
  EXPECT_EQ(WaitForExit(), 1);
  EXPECT_TRUE(HasLine(damaged, "  " + library + ": file too short")) << oxel::testing::ReadFile(damaged);
}

// Without a usable trusted engine key the start is refused, even with no engine configured; why is
// said at once and logged.
TEST_F(OperatorTest, AStartWithoutAUsableEngineKeySaysWhy) {
  oxel::testing::WriteFile(GatewayFile("cfg"), ConfigurationJson({.verbose = false}));
  const std::string missing = dir_.File("no-such-key.pem");
  struct Case {
    std::vector<std::string> environment;
    bool engine_key;
    std::string line;
  };
  const Case cases[] = {
      {{}, false, "no trusted engine server key: set OXEL_ENGINE_SERVER_KEY or the option --engine-server-key"},
      {{"OXEL_ENGINE_SERVER_KEY=" + missing}, true,
       "cannot open the trusted engine server key file '" + missing +
           "' given by OXEL_ENGINE_SERVER_KEY: No such file or directory"},
      {{"OXEL_ENGINE_SERVER_KEY="}, true, "the trusted engine server key given by OXEL_ENGINE_SERVER_KEY is empty"},
  };
  const std::string scenario = WriteScenario({step::kConfig, step::kStart, step::kShutdown});
  for (const Case& c : cases) {
    // A build that carries a default key has no start without one.
    if (!c.engine_key && !transport::BuiltInServerKey().empty()) continue;
    const std::string output = StartGateway(*gateway_, scenario, c.environment, {}, c.engine_key);
    EXPECT_EQ(WaitForExit(), 1) << c.line;
    ExpectSaidAtOnceThenLogged(output, GatewayFile("log"), c.line);
    EXPECT_TRUE(HasLine(output, kStartRefused));
  }
}

TEST_F(OperatorTest, AMistypedOptionIsRefusedBeforeAnythingStarts) {
  const std::string output = StartGateway(*gateway_, WriteScenario({step::kConfig, step::kStart, step::kShutdown}),
                                          {}, {"--engine-server-keys=" + dir_.File("engine.pem")});
  EXPECT_EQ(WaitForExit(), 2);
  EXPECT_EQ(oxel::testing::ReadFile(output),
            "mt5_gateway: unknown option '--engine-server-keys' (mt5_gateway --help lists the options)\n");
  EXPECT_FALSE(fs::exists(GatewayFile("log"))) << "nothing started";
}

// An option whose value was forgotten takes neither the option after it nor one of MT5's arguments or
// switches, and a secret setting given "=" and nothing has no value: the start is refused at once
// (exit 2) with the line that names the option, and what follows it (a secret, which the fixture then
// looks for everywhere) is printed nowhere.
TEST_F(OperatorTest, AForgottenValueIsRefusedBeforeAnythingStartsAndTakesNoSecret) {
  const std::string scenario = WriteScenario({step::kConfig, step::kStart, step::kShutdown});
  const std::vector<std::string> command_lines[] = {
      {"--engine-server-key", std::string("--config-key-phrase=") + kKeyPhrase},
      {"--tcp-write-queue-limit", std::string("--slack-token-pass-phrase=") + kSlackPassPhrase},
      {"--config-server-ca-file", std::string("--slack-token-pass-phrase=") + kSlackPassPhrase},
      {"--config-server-host", std::string("/name:") + kGatewayName},
      {"--config-server-host", "/standalone"},
      {"--engine-server-key", "/timecorrect"},
      {"--slack-token-pass-phrase=", std::string("--") + kSlackPassPhrase},
      {"--config-key-phrase=", std::string("--") + kSlackPassPhrase},
  };
  for (const std::vector<std::string>& arguments : command_lines) {
    const std::string output = StartGateway(*gateway_, scenario, {}, arguments);
    const std::string option = arguments[0].substr(0, arguments[0].find('='));
    EXPECT_EQ(WaitForExit(), 2) << arguments[0];
    EXPECT_EQ(oxel::testing::ReadFile(output),
              "mt5_gateway: the option '" + option + "' needs a value (mt5_gateway --help lists the options)\n");
    EXPECT_FALSE(fs::exists(GatewayFile("log"))) << "nothing started";
  }
}

// The configuration server's CA file is named with the setting that gave it and the TLS library's
// reason: at once, and again when the link cannot make its TLS context and the start is refused.
TEST_F(OperatorTest, AConfigurationServerCaFileThatDoesNotLoadIsNamedWithItsSetting) {
  oxel::testing::WriteFile(GatewayFile("cfg"), ConfigurationJson({.verbose = false, .identity = true}));
  const std::string ca_file = dir_.File("no-such-ca.pem");
  const std::string output = StartGateway(WriteScenario({step::kConfig, step::kStart, step::kShutdown}),
                                          {"OXEL_CONFIG_SERVER_CA_FILE=" + ca_file});
  EXPECT_EQ(WaitForExit(), 1);
  ExpectSaidAtOnceThenLogged(output, GatewayFile("log"),
                             "the configuration server's CA file '" + ca_file +
                                 "' given by OXEL_CONFIG_SERVER_CA_FILE does not load: No such file or directory");
  EXPECT_TRUE(HasLine(output, "cannot make a TLS context: the CA file '" + ca_file +
                                  "' does not load [No such file or directory]"));
  EXPECT_TRUE(HasLine(output, kStartRefused));
}

TEST_F(OperatorTest, ASecondGatewayOnTheFolderIsRefusedAndTheFirstRunsOn) {
  const std::string scenario = WriteScenario({step::kConfig, step::kStart});
  const std::string first = StartGateway(scenario);
  ASSERT_TRUE(WaitForLine(first, kStarted));

  GatewayProcess& second = MakeProcess();
  const std::string refused = StartGateway(second, scenario);
  const std::optional<int> status = WaitForExit(second);
  ASSERT_TRUE(status) << "the refused gateway stays up, answering nothing";
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(HasLine(refused, "another gateway process holds '" + GatewayFile("lock") +
                                   "': its configuration and stores are in use"));
  EXPECT_TRUE(HasLine(refused, kStartRefused));
  EXPECT_FALSE(HasLine(refused, kStarted));

  EXPECT_FALSE(gateway_->HasExited()) << "the first gateway ended";
  EXPECT_EQ(gateway_->Terminate(), 0);
}

TEST_F(OperatorTest, AGatewayFolderTheServiceCannotWriteRefusesTheStart) {
  // A first run leaves the folder as a working gateway has it: configuration, backup, stores, lock.
  StartGateway(WriteScenario({step::kConfig, step::kStart, step::kShutdown}));
  ASSERT_EQ(WaitForExit(), 0);
  ASSERT_TRUE(fs::exists(GatewayFile("cfg")));
  HandToServiceUser();
  ASSERT_EQ(::chmod(GatewayFolder().c_str(), 0555), 0);
  const std::map<std::string, std::string> before = FolderBytes(GatewayFolder());

  // Its files stay writable; the folder does not: the configuration cannot be saved.
  const std::string output = StartGateway(WriteScenario({step::kConfig, step::kStart, step::kShutdown}));
  const std::optional<int> status = WaitForExit();
  ::chmod(GatewayFolder().c_str(), 0755);
  ASSERT_TRUE(status) << "the refused gateway stays up";
  EXPECT_NE(*status, 0);
  EXPECT_FALSE(HasLine(output, kStarted)) << "a gateway that cannot save its configuration says it started";
  EXPECT_TRUE(HasLine(output, "cannot write in the folder '" + GatewayFolder() + "': Permission denied"));
  EXPECT_TRUE(HasLine(output, kStartRefused));
  for (const auto& [path, bytes] : before) {
    if (path != GatewayFile("log")) ExpectFileUnchanged(path, bytes);
  }
}

// A store file as a start finds it, and what the start must make of it: refuse it and leave it as it
// was (the gateway then runs without it), or, when it is in a state a crash leaves, keep what it
// holds: the orders (by originator id) or the number of trade contexts read back. A store's size
// changes only by whole growth steps, so a crash leaves a step of zeros half appended, or the header
// counting a step whose extension was lost; a file cut anywhere else was cut by something else.
// A repaired store says what was repaired: `repair` is that line's message, "{file}" standing for
// the store's path.
struct StoreFile {
  std::string bytes;
  bool recovered = false;
  std::vector<uint64_t> orders;
  size_t contexts = 0;
  std::string repair;
};

// One start with a damaged "dat" and a damaged "pos" (two cases in one run: a run is the costly part).
struct DamagedStores {
  std::string name;
  StoreFile dat;
  StoreFile pos;
};

void PrintTo(const DamagedStores& stores, std::ostream* out) { *out << stores.name; }

std::vector<DamagedStores> DamagedStoreCases() {
  const std::string orders = OrderStore(kOrderSlotsPerStep, kOrderSlotsPerStep);
  std::string another_magic = orders;
  Put<uint64_t>(another_magic, 0, kOrderMagic + 1);
  const std::string contexts = ContextStore(kContextsPerStep, 3, 3);
  const auto refused = [](std::string bytes) { return StoreFile{std::move(bytes)}; };
  const auto dat_recovered = [](std::string bytes, std::vector<uint64_t> ids, std::string repair) {
    return StoreFile{std::move(bytes), true, std::move(ids), 0, std::move(repair)};
  };
  const auto pos_recovered = [](std::string bytes, size_t count, std::string repair) {
    return StoreFile{std::move(bytes), true, {}, count, std::move(repair)};
  };
  std::string miscounted = orders;
  Put<uint64_t>(miscounted, 8, 5);
  std::string twice = contexts;
  Put<uint64_t>(twice, kContextHeaderSize + kContextSize, 1001);
  const std::string grown_size = std::to_string(contexts.size() + 1000);
  return {
      {"random_bytes_the_size_of_a_store", refused(RandomBytes(orders.size(), 1)),
       refused(RandomBytes(kContextHeaderSize + kContextsPerStep * kContextSize, 2))},
      {"another_magic_and_random_bytes", refused(another_magic), refused(RandomBytes(1000, 3))},
      {"empty", refused(""), refused("")},
      {"cut_inside_the_header", refused(orders.substr(0, 100)), refused(contexts.substr(0, 8))},
      {"cut_at_the_end_of_the_header", refused(orders.substr(0, kOrderHeaderSize)),
       refused(contexts.substr(0, kContextHeaderSize))},
      {"cut_inside_a_record", refused(orders.substr(0, kOrderHeaderSize + kOrderSize + 100)),
       refused(contexts.substr(0, kContextHeaderSize + 2 * kContextSize + 100))},
      {"cut_after_a_record", refused(orders.substr(0, kOrderHeaderSize + kOrderSize)),
       refused(contexts.substr(0, kContextHeaderSize + 2 * kContextSize))},
      {"growth_interrupted",
       dat_recovered(orders + Bytes(10 * kOrderSize), {77, 78},
                     "placed-pending-order store '{file}': interrupted growth cut back from " +
                         std::to_string(orders.size() + 10 * kOrderSize) + " to " + std::to_string(orders.size()) +
                         " bytes"),
       pos_recovered(contexts + Bytes(1000), 3,
                     "trade-context store '{file}': interrupted growth cut back from " + grown_size + " to " +
                         std::to_string(contexts.size()) + " bytes")},
      {"growth_lost",
       dat_recovered(OrderStore(kOrderSlotsPerStep, 2 * kOrderSlotsPerStep), {77, 78},
                     "placed-pending-order store '{file}': 4096 slots past the end of the file given up"),
       pos_recovered(ContextStore(kContextsPerStep, kContextsPerStep, kContextsPerStep + 88), kContextsPerStep,
                     "trade-context store '{file}': count 600 above capacity 512, 88 records lost")},
      {"miscounted_and_a_context_twice", dat_recovered(miscounted, {77, 78}, "count 5 corrected to 2 used slots"),
       pos_recovered(twice, 2, "context for #1001 stored twice: the later record is kept")},
  };
}

class DamagedStoreTest : public OperatorTest, public ::testing::WithParamInterface<DamagedStores> {
 protected:
  // A refused store stays byte for byte as it was and a line names it; a recovered one holds what
  // the file held.
  void Check(const std::string& output, const std::string& extension, const StoreFile& file) {
    const std::string path = GatewayFile(extension);
    SCOPED_TRACE(path);
    if (!file.recovered) {
      ExpectFileUnchanged(path, file.bytes);
      EXPECT_TRUE(HasLineWith(output, "store '" + path + "' refused: ")) << "no line says why the store was refused";
      return;
    }
    std::string repair = file.repair;
    if (const size_t at = repair.find("{file}"); at != std::string::npos) repair.replace(at, 6, path);
    EXPECT_TRUE(HasLine(output, repair)) << "no line says what was repaired";
    std::string error;
    if (extension == "dat") {
      const auto stored = ReadRestingOrders(path, error);
      ASSERT_TRUE(stored) << error;
      std::vector<uint64_t> ids;
      for (const auto& [id, order] : *stored) ids.push_back(id);
      EXPECT_EQ(ids, file.orders);
    } else {
      const auto stored = ReadTradeContexts(path, error);
      ASSERT_TRUE(stored) << error;
      EXPECT_EQ(stored->size(), file.contexts);
    }
  }
};

TEST_P(DamagedStoreTest, ARefusedStoreStaysAsItWasAndACutOneIsRecovered) {
  const DamagedStores& stores = GetParam();
  oxel::testing::WriteFile(GatewayFile("dat"), stores.dat.bytes);
  oxel::testing::WriteFile(GatewayFile("pos"), stores.pos.bytes);

  const std::string output = StartGateway(WriteScenario({step::kConfig, step::kStart, step::kShutdown}));
  const std::optional<int> status = WaitForExit();
  ASSERT_TRUE(status) << "the gateway stays up after MT5 shut it down";
  // Without a store the gateway still trades; it keeps less across a restart.
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(HasLine(output, kStarted));
  Check(output, "dat", stores.dat);
  Check(output, "pos", stores.pos);
}

INSTANTIATE_TEST_SUITE_P(Stores, DamagedStoreTest, ::testing::ValuesIn(DamagedStoreCases()),
                         [](const ::testing::TestParamInfo<DamagedStores>& info) { return info.param.name; });

// A configuration file as a start finds it, with its backup or none.
struct DamagedConfiguration {
  std::string name;
  std::string bytes;
  std::optional<std::string> backup;
  bool restored = false;  // from its backup, and the gateway starts; else the start is refused
};

void PrintTo(const DamagedConfiguration& configuration, std::ostream* out) { *out << configuration.name; }

std::vector<DamagedConfiguration> DamagedConfigurations() {
  const std::string good = ConfigurationJson({.verbose = false, .identity = true});
  return {
      {"random_bytes", RandomBytes(700, 4), {}},
      {"random_bytes_beside_a_backup", RandomBytes(700, 5), good},
      {"cut_short", good.substr(0, good.size() / 2), {}},
      {"empty", "", {}},
      {"empty_beside_a_backup", "", good, true},
  };
}

class DamagedConfigurationTest : public OperatorTest, public ::testing::WithParamInterface<DamagedConfiguration> {};

TEST_P(DamagedConfigurationTest, ARefusedConfigurationRefusesTheStartAndStaysAsItWas) {
  const DamagedConfiguration& damaged = GetParam();
  const std::string path = GatewayFile("cfg");
  oxel::testing::WriteFile(path, damaged.bytes);
  if (damaged.backup) oxel::testing::WriteFile(path + ".bak", *damaged.backup);

  const std::string output = StartGateway(WriteScenario({step::kConfig, step::kStart, step::kShutdown}));
  const std::optional<int> status = WaitForExit();
  ASSERT_TRUE(status) << "the gateway stays up";
  if (damaged.restored) {
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(HasLine(output, "configuration file '" + path + "' is empty; restoring it from '" + path + ".bak'"));
    EXPECT_TRUE(HasLine(output, kStarted));
    return;
  }
  EXPECT_NE(*status, 0) << "a refused start ends with a non-zero exit";
  EXPECT_FALSE(HasLine(output, kStarted));
  EXPECT_TRUE(HasLine(output, "Configuration is invalid"));
  EXPECT_TRUE(HasLine(output, "InitFromFile() failed [" + path + "]")) << "no line names the file";
  EXPECT_TRUE(HasLine(output, kStartRefused));
  ExpectFileUnchanged(path, damaged.bytes);
  if (damaged.backup) ExpectFileUnchanged(path + ".bak", *damaged.backup);
}

INSTANTIATE_TEST_SUITE_P(Configurations, DamagedConfigurationTest, ::testing::ValuesIn(DamagedConfigurations()),
                         [](const ::testing::TestParamInfo<DamagedConfiguration>& info) { return info.param.name; });

TEST_F(OperatorTest, ConfigurationSentAgainWhileTradingMovesNoLiveFileAndKeepsTheVerbosity) {
  StartEngine();
  // The older layout: the configuration (and with it the stores) beside the program, no gateway folder.
  fs::remove(GatewayFolder());
  const std::string old_configuration = dir_.File("install/mt5_gateway.cfg");
  oxel::testing::WriteFile(old_configuration,
                           ConfigurationJson({.verbose = true, .identity = true, .engine_port = engine_->Port()}));
  // The second client's market order is filled only when the test says so: by then the gateway's
  // folder exists, as an operator preparing the newer layout makes it.
  engine_->SetAnswerForLogin(kSecondLogin, peers::OrderAnswer::kLate);
  const std::string output = StartGateway(WriteScenario({
      step::kConfig, step::kStart, step::WaitQuotes(), step::LimitOrder(1, 101), step::WaitAnswer(1),
      step::MarketOrder(2, 102, kSecondLogin), step::WaitAnswer(2), step::kConfig, step::FailedLock(3),
      step::WaitAnswer(3), step::LimitOrder(4, 104), step::WaitAnswer(4)}));
  ASSERT_TRUE(WaitForOutcome("1"));
  ASSERT_TRUE(engine_->WaitFor([&] { return engine_->CountReceived(wire::kAddOrder) >= 2; }, kDeadline));
  fs::create_directory(GatewayFolder());
  HandToServiceUser();
  ASSERT_GE(engine_->ReleaseLateAnswers(), 1u);
  ASSERT_TRUE(WaitForOutcome("4"));
  EXPECT_TRUE(OutcomeOk("1"));
  EXPECT_TRUE(OutcomeOk("2"));
  EXPECT_TRUE(OutcomeOk("4"));
  EXPECT_EQ(gateway_->Terminate(), 0);

  for (const char* extension : {"cfg", "dat", "pos"}) {
    EXPECT_TRUE(fs::exists(dir_.File(std::string("install/mt5_gateway.") + extension)))
        << "the live ." << extension << " was moved from under the running gateway";
    EXPECT_FALSE(fs::exists(GatewayFile(extension)));
  }
  std::string error;
  const auto stored = ReadRestingOrders(dir_.File("install/mt5_gateway.dat"), error);
  ASSERT_TRUE(stored) << error;
  std::vector<uint64_t> tickets;
  for (const auto& [id, order] : *stored) tickets.push_back(order.mt5_order_id);
  EXPECT_EQ(tickets, (std::vector<uint64_t>{101, 104})) << "the order placed after MT5's configuration is not stored";
  const auto contexts = ReadTradeContexts(dir_.File("install/mt5_gateway.pos"), error);
  ASSERT_TRUE(contexts) << error;
  EXPECT_EQ(contexts->count(102), 1u) << "the fill's trade context is not in the live store";
  EXPECT_EQ(CountLines(output, "checks failed ['retcode != MT_RET_OK']"), 1u)
      << "the error line of the request after MT5's configuration was dropped: the verbosity was lost";
}

TEST_F(OperatorTest, ASecondStartCallbackChangesNothing) {
  StartEngine();
  oxel::testing::WriteFile(GatewayFile("cfg"),
                           ConfigurationJson({.verbose = false, .identity = true, .engine_port = engine_->Port()}));
  StartGateway(WriteScenario({step::kConfig, step::kStart, step::WaitQuotes(), step::LimitOrder(1, 101),
                              step::WaitAnswer(1), step::kStart, step::LimitOrder(2, 102), step::WaitAnswer(2)}));
  ASSERT_TRUE(WaitForOutcome("2"));
  EXPECT_TRUE(OutcomeOk("1"));
  EXPECT_TRUE(OutcomeOk("2")) << "the gateway no longer trades after a second start";

  std::string error;
  const auto stored = ReadRestingOrders(GatewayFile("dat"), error);
  ASSERT_TRUE(stored) << error;
  ASSERT_EQ(stored->size(), 2u);
  // Each order's engine id is stored once the engine's answer is in; the second order's answer comes
  // after the second start, the first order's before it.
  const auto ids_stored = [&] {
    std::string ignored;
    const auto now = ReadRestingOrders(GatewayFile("dat"), ignored);
    if (!now || now->size() != stored->size()) return false;
    for (const auto& [originator, order] : *now) {
      if (order.order_id == 0 || order.order_id != EngineOrderId(originator)) return false;
    }
    return true;
  };
  EXPECT_TRUE(oxel::testing::PollUntil(ids_stored, kDeadline))
      << "the engine order ids of the resting orders were reset by the second start";
  EXPECT_EQ(gateway_->Terminate(), 0);
}

TEST_F(OperatorTest, TheConfigurationIsTheServiceUsersAloneAndAnOperatorsModeStays) {
  const std::string owner_only = "0600";
  // A fresh gateway: its configuration is made from MT5's identity and saved.
  StartGateway(WriteScenario({step::kConfig, step::kStart, step::kShutdown}));
  ASSERT_EQ(WaitForExit(), 0);
  EXPECT_EQ(Mode(GatewayFile("cfg")), owner_only) << "it holds the MT5 token and the engines' passwords";
  EXPECT_EQ(Mode(GatewayFile("cfg.bak")), owner_only);

  // The operator edits it and keeps it owner-only; the next start saves it again.
  const std::string edited = oxel::testing::ReadFile(GatewayFile("cfg"));
  oxel::testing::WriteFile(GatewayFile("cfg"), edited);
  ASSERT_EQ(::chmod(GatewayFile("cfg").c_str(), 0600), 0);
  StartGateway(WriteScenario({step::kConfig, step::kStart, step::kShutdown}));
  ASSERT_EQ(WaitForExit(), 0);
  EXPECT_EQ(Mode(GatewayFile("cfg")), owner_only) << "the save put the operator's mode back";
  EXPECT_EQ(Mode(GatewayFile("cfg.bak")), owner_only);
  EXPECT_FALSE(fs::exists(GatewayFile("cfg.tmp")));
}

TEST_F(OperatorTest, AClearedGatewayCanBeGivenASenderIdAgainAfterARestart) {
  peers::ConfigServerPeer server;
  ASSERT_TRUE(server.IsListening());
  ASSERT_TRUE(server.WriteCaFile(dir_.File("ca.pem")));
  const std::vector<std::string> environment = {"OXEL_CONFIG_SERVER_CA_FILE=" + dir_.File("ca.pem")};
  const std::string scenario = WriteScenario({step::kConfig, step::kStart}, server.Port());
  const auto of_type = [](int32_t type) { return [type](const peers::ConfigFrame& f) { return f.message_type == type; }; };

  StartGateway(scenario, environment);
  ASSERT_TRUE(server.WaitForFrame(of_type(mtg::CONFIGURATION_RESPONSE), 0, kDeadline))
      << "the gateway never reached its configuration server";
  const peers::ConfigRequest clear = peers::ConfigRequestBuilder(kSenderId, kToken).ClearConfiguration();
  uint64_t request_id = 0;
  const std::optional<peers::ConfigFrame> cleared = server.Exchange(clear, kDeadline, &request_id);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(peers::CheckAnswer(clear, request_id, *cleared), "");
  ASSERT_TRUE(server.WaitForFrame(of_type(mtg::SENDER_ID_REQUEST), 0, kDeadline));
  EXPECT_EQ(gateway_->Terminate(), 0);

  // Started again, the cleared gateway says what it waits for and asks its server for a sender id.
  const size_t from = server.FrameCount();
  const std::string output = StartGateway(scenario, environment);
  EXPECT_TRUE(WaitForLine(output, "no sender id: waiting for the configuration server 127.0.0.1:" +
                                      std::to_string(server.Port()) + " to assign one"));
  ASSERT_TRUE(server.WaitForFrame(of_type(mtg::SENDER_ID_REQUEST), from, kDeadline))
      << "the restarted gateway never asked its configuration server for a sender id";
  const std::optional<peers::ConfigFrame> ack =
      server.Exchange(peers::ConfigRequestBuilder::SetSenderIdResponse(kNewSenderId, kToken), kDeadline);
  ASSERT_TRUE(ack) << "the sender id was not taken";
  EXPECT_EQ(ack->message_type, mtg::SENDER_ID_RESPONSE_ACK);
  EXPECT_EQ(ack->sender_id, kNewSenderId);
  EXPECT_EQ(gateway_->Terminate(), 0);
  EXPECT_NE(oxel::testing::ReadFile(GatewayFile("cfg")).find("\"SenderId\": " + std::to_string(kNewSenderId)),
            std::string::npos)
      << "the new sender id is not saved";
}

// ---------------------------------------------------------------------------------------------------
// Answers that come while the engine is taken off its symbol: by the stop, whose drain waits for the
// engine to answer what it holds, or by the configuration server taking the symbol from the engine.
// The engine holds its answers until the test has seen it leave the symbol, then sends them: MT5 must
// get them as the engine gave them, and the stop must end once they are in, not when the orders'
// execution time-out would have refused them.

class EngineLeavesTheSymbolTest : public OperatorTest {
 protected:
  static constexpr uint32_t kFilled = 2;  // MT5 execution actions
  static constexpr uint32_t kRejected = 3;
  static constexpr uint32_t kDone = 10009;  // MT5's return code of a request carried out

  // The engine of the configuration file, holding every answer until ReleaseLateAnswers.
  void StartHoldingEngine() {
    StartEngine();
    engine_->SetAnswer(peers::OrderAnswer::kLate);
  }

  // The fields after the kind of the stand-in's events of `kind` ("quote", "confirm", "execution"),
  // in the order MT5 received them.
  std::vector<std::vector<std::string>> Events(const std::string& kind) const {
    std::vector<std::vector<std::string>> events;
    for (const std::string& line : Lines(events_)) {
      std::istringstream fields(line);
      std::string elapsed_ms;
      std::string event;
      fields >> elapsed_ms >> event;
      if (event != kind) continue;
      events.emplace_back();
      for (std::string field; fields >> field;) events.back().push_back(field);
    }
    return events;
  }

  // The actions of MT5's executions of order `ticket`, in order.
  std::vector<uint32_t> Executions(uint64_t ticket) const {
    std::vector<uint32_t> actions;
    for (const auto& fields : Events("execution")) {
      if (fields.size() >= 4 && fields[3] == std::to_string(ticket)) actions.push_back(std::stoul(fields[2]));
    }
    return actions;
  }

  // The return codes of MT5's confirmations of request `id`, in order.
  std::vector<uint32_t> Confirmations(uint32_t id) const {
    std::vector<uint32_t> codes;
    for (const auto& fields : Events("confirm")) {
      if (fields.size() >= 2 && fields[0] == std::to_string(id)) codes.push_back(std::stoul(fields[1]));
    }
    return codes;
  }

  // MT5's book of the symbol was emptied after it had prices: no engine quotes the symbol any more.
  bool Mt5BookEmptied() const {
    bool quoted = false;
    for (const auto& fields : Events("quote")) {
      if (fields.size() < 3 || fields[0] != kSymbol) continue;
      const bool empty = fields[1] == "0.00000" && fields[2] == "0.00000";
      if (quoted && empty) return true;
      quoted = !empty;
    }
    return false;
  }

  // The engine was told to stop sending the symbol's prices.
  bool Unsubscribed() const {
    for (const peers::EcnReceived& message : engine_->Received(wire::kSubscription)) {
      const std::vector<uint8_t> record = message.Record();
      if (wire::GetText(record, 0, 16) == kSymbol && wire::GetU32(record, 24) == 1) return true;
    }
    return false;
  }

  // What MT5 and the operator must see once the held answers were given: the market order 101
  // filled, no order refused for want of an answer, no report dropped.
  void ExpectTheAnswersReachedMt5(const std::string& output) {
    const std::vector<uint32_t> market = Executions(101);
    EXPECT_EQ(std::count(market.begin(), market.end(), kFilled), 1) << "MT5 did not get the engine's fill";
    EXPECT_EQ(std::count(market.begin(), market.end(), kRejected), 0) << "MT5 was told the filled order was rejected";
    EXPECT_FALSE(HasLineWith(output, "execution timeout for #"));
    EXPECT_FALSE(HasLineWith(output, "checks failed ['matching_engine_iter")) << "the engine's report was dropped";
  }

  // Stops the gateway with SIGTERM while the engine holds its answers and has it send them once
  // `ready` holds: `answers` of them. The exit status; the time from the signal to the exit goes to
  // the run's record (`what` names the case).
  int StopWhileTheEngineHoldsItsAnswers(size_t answers, const std::function<bool()>& ready, const char* what) {
    const auto signalled = std::chrono::steady_clock::now();
    // Terminate waits for the exit, on a thread of its own meanwhile.
    std::future<int> exit_status = std::async(std::launch::async, [this] { return gateway_->Terminate(); });
    const auto exited = [&] { return exit_status.wait_for(0s) == std::future_status::ready; };
    EXPECT_TRUE(oxel::testing::PollUntil([&] { return ready() || exited(); }, kDeadline) && ready())
        << "the engine did not leave the symbol";
    EXPECT_EQ(engine_->ReleaseLateAnswers(), answers);
    const int status = exit_status.get();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    RecordProperty("signal_to_exit_ms", std::to_string(ms));
    std::printf("stop: %s: %lld ms from the signal to the exit\n", what, static_cast<long long>(ms));
    return status;
  }
};

TEST_F(EngineLeavesTheSymbolTest, AnswersThatComeWhileTheStopDrainsReachMt5AndTheStopEndsWithThem) {
  StartHoldingEngine();
  oxel::testing::WriteFile(GatewayFile("cfg"),
                           ConfigurationJson({.verbose = true, .identity = true, .engine_port = engine_->Port()}));
  const std::string output =
      StartGateway(WriteScenario({step::kConfig, step::kStart, step::WaitQuotes(), step::MarketOrder(1, 101, kLogin),
                                  step::LimitOrder(2, 102), step::WaitAnswer(1), step::WaitAnswer(2)}));
  ASSERT_TRUE(engine_->WaitForReceived(wire::kAddOrder, 2, kDeadline)) << "the orders did not reach the engine";

  // The answers come once the stop has taken the engine off the symbol.
  EXPECT_EQ(StopWhileTheEngineHoldsItsAnswers(2, [this] { return Mt5BookEmptied(); }, "answers after the stop began"),
            0);
  ExpectTheAnswersReachedMt5(output);
  // The limit order's placement, answered by its fill, is confirmed, not refused.
  const std::vector<uint32_t> placement = Confirmations(2);
  EXPECT_TRUE(!placement.empty() && placement.back() == kDone)
      << "the placement was answered " << ::testing::PrintToString(placement);
  const std::vector<uint32_t> limit = Executions(102);
  EXPECT_EQ(std::count(limit.begin(), limit.end(), kFilled), 1);
  // The drain ended in order: the engine was logged out once its answers were in.
  EXPECT_GE(engine_->CountReceived(wire::kLogout), 1u);
}

TEST_F(EngineLeavesTheSymbolTest, AFillThatComesAfterTheServerTookTheSymbolFromTheEngineReachesMt5) {
  peers::ConfigServerPeer server;
  ASSERT_TRUE(server.IsListening());
  ASSERT_TRUE(server.WriteCaFile(dir_.File("ca.pem")));
  StartHoldingEngine();
  // The identity comes from MT5, with the configuration server's address.
  oxel::testing::WriteFile(GatewayFile("cfg"), ConfigurationJson({.verbose = true, .engine_port = engine_->Port()}));
  const std::string output = StartGateway(WriteScenario({step::kConfig, step::kStart, step::WaitQuotes(),
                                                         step::MarketOrder(1, 101, kLogin), step::WaitAnswer(1)},
                                                        server.Port()),
                                          {"OXEL_CONFIG_SERVER_CA_FILE=" + dir_.File("ca.pem")});
  ASSERT_TRUE(server.WaitForFrame(
      [](const peers::ConfigFrame& f) { return f.message_type == mtg::CONFIGURATION_RESPONSE; }, 0, kDeadline))
      << "the gateway never reached its configuration server";
  ASSERT_TRUE(engine_->WaitForReceived(wire::kAddOrder, 1, kDeadline)) << "the order did not reach the engine";

  // The engine keeps its link and its order, but serves only a symbol MT5 does not have.
  mtg::MatchingEngine engine;
  engine.set_target_id(kTargetId);
  engine.set_stream_id(kStreamId);
  engine.set_name("LD4");
  engine.set_remote_host("127.0.0.1");
  engine.set_remote_port(engine_->Port());
  engine.set_ipv4(true);
  engine.set_password(kEnginePassword);
  engine.set_reconnect_timeout(1);
  engine.set_priority(1);
  engine.add_symbol_patterns("+GBPUSD");
  const peers::ConfigRequest change =
      peers::ConfigRequestBuilder(kSenderId, kToken).AddOrUpdateMatchingEngine("LD4", engine);
  uint64_t request_id = 0;
  const std::optional<peers::ConfigFrame> answer = server.Exchange(change, kDeadline, &request_id);
  ASSERT_TRUE(answer);
  peers::ConfigAnswer parsed;
  ASSERT_EQ(peers::CheckAnswer(change, request_id, *answer, &parsed), "");
  ASSERT_EQ(parsed.result, mtg::SUCCESS);
  EXPECT_TRUE(engine_->WaitFor([&] { return Unsubscribed() && Mt5BookEmptied(); }, kDeadline))
      << "the change did not take the symbol from the engine";

  // The stop comes while the engine, no longer serving the symbol, still holds the fill.
  EXPECT_EQ(StopWhileTheEngineHoldsItsAnswers(1, [] { return true; }, "fill of an engine taken off the symbol"), 0);
  ExpectTheAnswersReachedMt5(output);
}

}  // namespace
}  // namespace oxel::restart

// ---------------------------------------------------------------------------------------------------
// Stops that meet a start: MT5 starting the gateway again while a stop signal's stop drains it.

namespace oxel::restart {
namespace {

namespace step {

constexpr char kStop[] = "\"stop\"";

// Holds MT5's next steps until the gateway has written a journal line that ends with `text`.
std::string WaitJournal(const std::string& text) {
  return "{\"wait_journal\": {\"text\": \"" + text + "\", \"timeout_ms\": 60000}}";
}

}  // namespace step

// SIGTERM while an order is out at the engine, so that the stop drains the gateway; meanwhile (once
// the gateway has said it stopped) MT5 stops and starts it and sends another order. The start is
// refused with a line that says why, the order is rejected, and the process ends in order once the
// engine has answered the first.
TEST_F(OperatorTest, AStartFromMt5WhileAStopSignalDrainsTheGatewayIsRefused) {
  StartEngine();
  oxel::testing::WriteFile(GatewayFile("cfg"),
                           ConfigurationJson({.verbose = false, .identity = true, .engine_port = engine_->Port()}));
  engine_->SetAnswerForLogin(kSecondLogin, peers::OrderAnswer::kLate);
  const std::string output = StartGateway(WriteScenario({
      step::kConfig, step::kStart, step::WaitQuotes(), step::MarketOrder(1, 101, kSecondLogin),
      step::WaitJournal("Stopped - OK!"), step::kStop, step::kStart, step::MarketOrder(2, 102, kLogin),
      step::WaitAnswer(2)}));
  ASSERT_TRUE(WaitForLine(output, kStarted));
  ASSERT_TRUE(engine_->WaitForReceived(wire::kAddOrder, 1, kDeadline)) << "the first order never left";
  const size_t started = CountLines(output, kStarted);

  ASSERT_TRUE(gateway_->Signal(SIGTERM));
  ASSERT_TRUE(WaitForOutcome("2"));
  // The journal's lines reach the console from the log's writer thread, after MT5's steps may have
  // gone on.
  EXPECT_TRUE(WaitForLine(output, "Start refused: the gateway is stopping")) << "the start is not refused";
  EXPECT_TRUE(HasLineWith(events_, " outcome 2 failed rejected with 10006"))
      << "an order after the stop began was taken";
  EXPECT_EQ(CountLines(output, kStarted), started) << "a gateway was started while the stop drained the first";
  EXPECT_EQ(engine_->CountReceived(wire::kAddOrder), 1u) << "an order after the stop began reached the engine";

  EXPECT_GE(engine_->ReleaseLateAnswers(), 1u);
  EXPECT_EQ(WaitForExit(), 0) << "the stop did not end in order";
}

}  // namespace
}  // namespace oxel::restart
