// A matching engine on 127.0.0.1, for demos and manual runs beside the gateway: runs the transport
// handshake with a key made at start (printing the public key the gateway must trust, and the port),
// then speaks the binary order protocol: answers logons, subscriptions and orders, and sends market
// data, trade requests, logouts and malformed messages as its options say. `--help` lists them.
//
// Runs until SIGINT or SIGTERM.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxel/peers/ecn_engine_peer.h"

namespace {

// Printed to stdout by the help option and to stderr after each refused argument. The defaults
// quoted here are plain text, so a change to a default in main, or in the option structs it fills,
// has to be repeated in this string.
constexpr char kUsage[] = R"(usage: engine_peer [options]

Transport:
  --port=N                 listen on 127.0.0.1:N (default: an ephemeral port, printed)
  --key-file=PATH          write the public key to trust to PATH (default: print it)
  --heartbeat=SECONDS      heartbeat interval the engine asks for (default 0: none)
  --max-missed=N           missed heartbeats the engine allows (default 0)
  --plain                  ask for an unencrypted session (the gateway refuses it unless allowed)
  --login=TEXT             the login the engine accepts (default "gateway")
  --password=TEXT          the password the engine accepts (default "secret")
  --echo                   echo every data packet instead of speaking the order protocol

Order protocol:
  --symbol=NAME[:DIGITS[:BID:ASK]]
                           a symbol's decimal places and best prices in ticks (repeatable; default
                           5 digits, 110000 / 110002); a subscription is answered with its trading-
                           session status, then a snapshot of its book
  --answer=POLICY          how orders are answered: new, fill, partial, split (partial, then the
                           rest), reject, expire, silent, late, twice, auto (market and immediate-
                           or-cancel orders fill, other limit orders rest; default new)
  --answer-symbol=NAME:POLICY
                           the policy for one symbol (repeatable)
  --answer-login=LOGIN:POLICY
                           the policy for one MT5 login; wins over the symbol's (repeatable)
  --late-ms=N              delay of "late" answers (default 2000)
  --refuse-logon           answer every logon with a logout
  --updates-ms=N           every N ms, a real-time update of every --symbol (default 0: none)
  --trade-request-ms=N     every N ms, a trade request for the first --symbol (default 0: none)
  --fills=N                fills per trade request (default 2; above 32 is not acknowledged)
  --logout-after-s=N       the engine logs out N seconds after each logon (default 0: never)
  --malformed=KIND         right after each logon, one malformed message: short, version, type,
                           length, symbol
  --help                   this text
)";

// Written by the signal handler and polled by the main loop. A volatile sig_atomic_t is a type the
// standard lets a handler store to while normal code reads it.
volatile std::sig_atomic_t g_stop = 0;

// Only raises the flag. Printing or stopping the server here would call functions that are not
// async-signal-safe, so main does both once its loop ends.
void OnSignal(int) { g_stop = 1; }

// Matches an argument of the form name=value and leaves `value` untouched when it does not match.
// Because the character right after the name must be '=', "--answer-symbol=X:fill" does not match
// "--answer", and main can test the options in any order. "--port=" matches with an empty value,
// which is left to the caller to judge.
bool Value(std::string_view argument, std::string_view name, std::string& value) {
  // The length test comes before the index, so an argument that is exactly the name, such as
  // "--port", is turned down without reading past its end.
  if (argument.substr(0, name.size()) != name || argument.size() <= name.size() || argument[name.size()] != '=') {
    return false;
  }
  value = std::string(argument.substr(name.size() + 1));
  return true;
}

// Cuts at every separator and keeps empty parts, so the result has at least one element even for
// empty text and parts[0] can be read without a check. "EURUSD:5" gives two parts, "EURUSD::5"
// three with an empty one in the middle.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Succeeds only when the whole text is one decimal number: "12" passes, "12x" does not. A minus
// sign is accepted, so callers check the range themselves, and strtoll clamps a number too big for
// long long to that type's limit.
bool Number(const std::string& text, long long& number) {
  // For empty text strtoll leaves `end` on the terminating zero, which the last test would take
  // for a complete number 0.
  if (text.empty()) return false;
  char* end = nullptr;
  number = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0';
}

// Returns 2 so that main can return it directly as the exit status, distinct from the 1 used when
// the key or the listening socket cannot be made.
int Refuse(const char* what, const char* argument) {
  std::fprintf(stderr, "engine_peer: %s: %s\n%s", what, argument, kUsage);
  return 2;
}

}  // namespace

// Works in three stages: the arguments fill `options` and a few local settings, the peer is built
// from them and announces its key and port, then a loop sends the timed traffic until a signal.
// Orders, logons and subscriptions are answered on the server's thread, not in this loop.
int main(int argc, char** argv) {
  using namespace oxel::peers;
  using Clock = std::chrono::steady_clock;
  EcnEnginePeerOptions options;
  options.transport.keep_received_data = false;
  // The struct's own default of 0 would hold late answers until ReleaseLateAnswers is called,
  // which this program never does.
  options.late_delay = std::chrono::milliseconds(2000);
  std::vector<std::string> symbols;
  std::string key_file;
  bool echo = false;
  long long updates_ms = 0;
  long long trade_request_ms = 0;
  long long fills = 2;
  long long logout_after_s = 0;
  std::optional<MalformedMessage> malformed;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    std::string value;
    long long number = 0;
    if (argument == "--help" || argument == "-h") {
      std::printf("%s", kUsage);
      return 0;
    } else if (Value(argument, "--port", value)) {
      // Port 0 is allowed and asks for an ephemeral port. The upper bound keeps the cast to
      // uint16_t exact.
      if (!Number(value, number) || number < 0 || number > 65535) return Refuse("bad port", argv[i]);
      options.transport.port = static_cast<uint16_t>(number);
    } else if (Value(argument, "--key-file", value)) {
      key_file = value;
    } else if (Value(argument, "--heartbeat", value)) {
      if (!Number(value, number) || number < 0) return Refuse("bad interval", argv[i]);
      options.transport.peer.heartbeat_interval_seconds = static_cast<int32_t>(number);
    } else if (Value(argument, "--max-missed", value)) {
      if (!Number(value, number) || number < 0) return Refuse("bad count", argv[i]);
      options.transport.peer.max_missed_heartbeats_allowed = static_cast<int32_t>(number);
    } else if (Value(argument, "--login", value)) {
      options.transport.peer.login = value;
    } else if (Value(argument, "--password", value)) {
      options.transport.peer.password = value;
    } else if (argument == "--echo") {
      echo = true;
    } else if (argument == "--plain") {
      options.transport.peer.encryption_required = false;
      options.transport.peer.authentication_required = false;
    } else if (Value(argument, "--symbol", value)) {
      const std::vector<std::string> parts = Split(value, ':');
      EcnSymbolScript script;
      long long digits = 0, bid = 0, ask = 0;
      // A name has at most 15 characters, which leaves room for a terminating zero in the
      // protocol's 16-byte symbol field. Three parts would mean a bid without an ask, so only one,
      // two or four are accepted.
      if (parts[0].empty() || parts[0].size() > 15 || parts.size() == 3 || parts.size() > 4) {
        return Refuse("bad symbol", argv[i]);
      }
      if (parts.size() >= 2) {
        if (!Number(parts[1], digits) || digits < 0 || digits > 12) return Refuse("bad digits", argv[i]);
        script.decimal_places = static_cast<uint32_t>(digits);
      }
      // Prices are whole ticks of the symbol's decimal places: "EURUSD:5:110000:110002" means
      // 1.10000 bid and 1.10002 ask. Without them the script keeps its default prices.
      if (parts.size() == 4) {
        if (!Number(parts[2], bid) || !Number(parts[3], ask) || bid <= 0 || ask <= 0) {
          return Refuse("bad prices", argv[i]);
        }
        script.bid = bid;
        script.ask = ask;
      }
      options.symbols[parts[0]] = script;
      symbols.push_back(parts[0]);
    } else if (Value(argument, "--answer", value)) {
      const auto answer = ParseOrderAnswer(value);
      if (!answer) return Refuse("unknown policy", argv[i]);
      options.default_answer = *answer;
    } else if (Value(argument, "--answer-symbol", value) || Value(argument, "--answer-login", value)) {
      const auto colon = value.rfind(':');
      // The split is at the last colon. Text without one yields no policy, so it is refused by the
      // same test as an unknown policy name.
      const auto answer = colon == std::string::npos ? std::nullopt : ParseOrderAnswer(value.substr(colon + 1));
      if (!answer || colon == 0) return Refuse("expected NAME:POLICY", argv[i]);
      // Both options share this branch, and the first 15 characters tell them apart:
      // "--answer-symbol" is exactly that long, while the other reads "--answer-login=".
      if (argument.substr(0, 15) == "--answer-symbol") {
        options.answer_by_symbol[value.substr(0, colon)] = *answer;
      } else {
        if (!Number(value.substr(0, colon), number) || number <= 0) return Refuse("bad login", argv[i]);
        options.answer_by_login[number] = *answer;
      }
    } else if (Value(argument, "--late-ms", value)) {
      // Zero is refused because the peer reads it as "wait for an explicit release".
      if (!Number(value, number) || number <= 0) return Refuse("bad delay", argv[i]);
      options.late_delay = std::chrono::milliseconds(number);
    } else if (argument == "--refuse-logon") {
      options.refuse_logon = true;
    } else if (Value(argument, "--updates-ms", value)) {
      if (!Number(value, updates_ms) || updates_ms < 0) return Refuse("bad period", argv[i]);
    } else if (Value(argument, "--trade-request-ms", value)) {
      if (!Number(value, trade_request_ms) || trade_request_ms < 0) return Refuse("bad period", argv[i]);
    } else if (Value(argument, "--fills", value)) {
      // The bound is the largest uint32_t, the type SendTradeRequest takes. Counts above 32 pass
      // on purpose, to produce a request that is not acknowledged.
      if (!Number(value, fills) || fills < 0 || fills > 0xffffffffLL) return Refuse("bad count", argv[i]);
    } else if (Value(argument, "--logout-after-s", value)) {
      if (!Number(value, logout_after_s) || logout_after_s < 0) return Refuse("bad delay", argv[i]);
    } else if (Value(argument, "--malformed", value)) {
      malformed = ParseMalformedMessage(value);
      if (!malformed) return Refuse("unknown kind", argv[i]);
    } else {
      return Refuse("unknown argument", argv[i]);
    }
  }
  // This default name has no entry in options.symbols; the update loop falls back to a default
  // script for it.
  if (symbols.empty()) symbols.push_back("EURUSD");

  // A new key is made at every start, so the gateway has to be given the new public key after each
  // restart.
  options.transport.peer.server_key = PeerRsaKey::Generate();
  if (!options.transport.peer.server_key) {
    std::fprintf(stderr, "engine_peer: cannot make an RSA key\n");
    return 1;
  }
  options.transport.echo_data = echo;
  const std::string public_key = options.transport.peer.server_key->PublicKeyPem();
  // The constructor takes the options by value, so the loop below can go on reading its own copy.
  EcnEnginePeer peer(options);
  if (!peer.Server().IsListening()) {
    std::fprintf(stderr, "engine_peer: cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(options.transport.port));
    return 1;
  }
  if (!key_file.empty()) {
    // The temporary stream is closed at the end of this statement, so the file is written before
    // the listening line appears.
    std::ofstream(key_file) << public_key;
  } else {
    std::printf("%s", public_key.c_str());
  }
  std::printf("engine_peer listening on 127.0.0.1:%u\n", static_cast<unsigned>(peer.Port()));
  // Piped output is usually block buffered; without the flush a script waiting for the port would
  // not see it yet.
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  uint64_t session = 0;
  Clock::time_point logged_on_at{};
  Clock::time_point next_update{};
  Clock::time_point next_trade_request{};
  bool logged_out = false;
  uint64_t request_id = 0;
  int64_t step = 0;
  while (!g_stop) {
    // Paces the loop at about 50 ms a pass, which also limits the timers: a period of 120 ms fires
    // at about 150 ms, and one of 10 ms about 20 times a second.
    peer.WaitFor([] { return g_stop != 0; }, std::chrono::milliseconds(50));
    const auto now = Clock::now();
    // A changed connection id marks a new logon. The timers restart from it, so the first update
    // and trade request come a full period later, and an earlier logout no longer holds back
    // traffic.
    if (const uint64_t logged_on = peer.LoggedOnConnection(); logged_on != session) {
      session = logged_on;
      logged_on_at = now;
      next_update = now + std::chrono::milliseconds(updates_ms);
      next_trade_request = now + std::chrono::milliseconds(trade_request_ms);
      logged_out = false;
      std::printf("engine_peer: session %llu logged on\n", static_cast<unsigned long long>(session));
      std::fflush(stdout);
      if (malformed) peer.SendMalformed(*malformed);
    }
    // Nothing is sent before the first logon or after the engine's own logout; the wait at the top
    // still keeps this from spinning.
    if (session == 0 || logged_out) continue;
    if (updates_ms > 0 && now >= next_update) {
      // Counted from now rather than from the missed due time, so a slow pass drops updates
      // instead of sending a burst.
      next_update = now + std::chrono::milliseconds(updates_ms);
      ++step;
      for (const std::string& symbol : symbols) {
        const EcnSymbolScript script = options.symbols.count(symbol) ? options.symbols[symbol] : EcnSymbolScript{};
        // Both sides in one batch on the stream the gateway subscribed: each update is one new quote.
        peer.SendBook(symbol, script.bid + step % 3, script.ask + step % 3, script.quantity);
      }
    }
    if (trade_request_ms > 0 && now >= next_trade_request) {
      next_trade_request = now + std::chrono::milliseconds(trade_request_ms);
      // Request ids start at 1 and keep rising across sessions, so none repeats within a run.
      peer.SendTradeRequest(symbols.front(), ++request_id, static_cast<uint32_t>(fills));
    }
    if (logout_after_s > 0 && now >= logged_on_at + std::chrono::seconds(logout_after_s)) {
      // Stays set until another connection logs on, so each session gets at most one timed logout.
      logged_out = true;
      peer.SendLogout();
      std::printf("engine_peer: session %llu: logout sent\n", static_cast<unsigned long long>(session));
      std::fflush(stdout);
    }
  }
  // The server is stopped first, and the totals are read after that.
  peer.Server().Stop();
  std::printf("engine_peer: %zu connections, %zu sessions, %zu data packets\n", peer.Server().AcceptedCount(),
              peer.Server().ReadyCount(), peer.Server().ReceivedDataCount());
  return 0;
}
