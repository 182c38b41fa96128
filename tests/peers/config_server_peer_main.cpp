// config_server_peer: the configuration server's side of the configuration API on 127.0.0.1, for
// demos and manual runs beside the gateway. It makes a CA and a localhost certificate at start, writes
// the CA for the gateway to trust, waits for the gateway, sends the requests given on the command line
// in order, checks every answer and prints one line per answer.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "oxel/peers/config_server_peer.h"

namespace {

namespace mtg = api::mt_gateway;
using oxel::peers::ConfigAnswer;
using oxel::peers::ConfigFrame;
using oxel::peers::ConfigRequest;
using oxel::peers::ConfigRequestBuilder;
using oxel::peers::ConfigServerPeer;

// Printed to stdout with exit code 0 for --help, and to stderr with exit code 2 for an unknown
// option. A new request option has to be added in three places: this text, the list of request
// keys in main, and the chain in BuildStep.
constexpr char kUsage[] =
    "usage: config_server_peer [options]\n"
    "  --port=N                 port on 127.0.0.1 (default 0: any free port, printed)\n"
    "  --ca-out=PATH            write the CA certificate the gateway must trust (its --config-server-ca-file)\n"
    "  --sender-id=N            the gateway's sender id (default: the sender id of its first frame)\n"
    "  --token=TEXT             the gateway's token (default: the token of its first frame)\n"
    "  --wait-s=N               how long to wait for the gateway (default 60)\n"
    "  --delay-ms=N             pause between the gateway's first frame and the first request (default 0)\n"
    "  --parameter=NAME:TYPE:VALUE        add or update a global parameter (TYPE string|integer|double|boolean)\n"
    "  --remove-parameter=NAME\n"
    "  --symbol-parameter=SYMBOL:NAME:TYPE:VALUE\n"
    "  --add-engine=NAME,HOST,PORT,TARGET,STREAM,PASSWORD,PATTERN[;PATTERN...]   add (or update) an engine\n"
    "  --update-engine=NAME,HOST,PORT,TARGET,STREAM,PASSWORD,PATTERN[;PATTERN...]   change a running engine's\n"
    "                           symbols (host, port and target must stay as configured)\n"
    "  --remove-engine=NAME\n"
    "  --verbosity=verbose|normal\n"
    "  --heartbeat               one heartbeat\n"
    "  --serve-s=N               keep the link open N seconds after the last answer (default 0)\n"
    "Requests go in the order given. Exit code 0 when every answer passed its checks and said SUCCESS.\n";

// One request option, held as raw text until its turn to be sent. kind keeps its leading dashes,
// as in "--parameter", because BuildStep compares it in that form. Parsing waits because the
// builder may need the sender id and token from the gateway's first frame.
struct Step {
  std::string kind;
  std::string value;
};

// Keeps empty pieces, so callers can check an exact field count: "a,,b" gives three parts, "a,"
// gives two, and an empty text gives one empty part. The result is never an empty vector.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Returns false, leaving out untouched, when the type name is not one of the four. Integers are
// read in base 10, so "010" is ten. A boolean is true for "true" or "1" and false for other text.
bool MakeParameter(const std::string& name, const std::string& type, const std::string& value, mtg::Parameter& out) {
  if (type == "string") out = ConfigRequestBuilder::StringParameter(name, value);
  else if (type == "integer") out = ConfigRequestBuilder::IntegerParameter(name, std::strtoll(value.c_str(), nullptr, 10));
  else if (type == "double") out = ConfigRequestBuilder::DoubleParameter(name, std::strtod(value.c_str(), nullptr));
  else if (type == "boolean") out = ConfigRequestBuilder::BooleanParameter(name, value == "true" || value == "1");
  else return false;
  return true;
}

// Turns one step into a request. On false the request has not been assigned, and main ends the run
// with exit code 2.
bool BuildStep(const Step& step, const ConfigRequestBuilder& builder, ConfigRequest& request) {
  if (step.kind == "--parameter") {
    const auto parts = Split(step.value, ':');
    mtg::Parameter parameter;
    // The count is tested first, so the indexing on its right is reached only when all three parts
    // exist. A value cannot contain a colon: "a:string:x:y" splits into four parts and is
    // rejected.
    if (parts.size() != 3 || !MakeParameter(parts[0], parts[1], parts[2], parameter)) return false;
    request = builder.AddOrUpdateParameter(parameter);
  } else if (step.kind == "--remove-parameter") {
    request = builder.RemoveParameter(step.value);
  } else if (step.kind == "--symbol-parameter") {
    const auto parts = Split(step.value, ':');
    mtg::Parameter parameter;
    if (parts.size() != 4 || !MakeParameter(parts[1], parts[2], parts[3], parameter)) return false;
    request = builder.AddOrUpdateSymbolParameter(parts[0], parameter);
  } else if (step.kind == "--add-engine" || step.kind == "--update-engine") {
    const auto parts = Split(step.value, ',');
    if (parts.size() != 7) return false;
    mtg::MatchingEngine engine;
    engine.set_name(parts[0]);
    engine.set_remote_host(parts[1]);
    engine.set_remote_port(static_cast<uint32_t>(std::strtoul(parts[2].c_str(), nullptr, 10)));
    engine.set_target_id(std::strtoull(parts[3].c_str(), nullptr, 10));
    engine.set_stream_id(std::strtoull(parts[4].c_str(), nullptr, 10));
    engine.set_password(parts[5]);
    engine.set_ipv4(true);
    for (const std::string& pattern : Split(parts[6], ';')) engine.add_symbol_patterns(pattern);
    // Adding and updating share all the parsing above and differ only in this first argument: an
    // update passes the engine's own name, an add passes an empty string.
    request = builder.AddOrUpdateMatchingEngine(step.kind == "--update-engine" ? parts[0] : std::string(), engine);
  } else if (step.kind == "--remove-engine") {
    request = builder.RemoveMatchingEngine(step.value);
  } else if (step.kind == "--verbosity") {
    request = builder.SetVerbosity(step.value == "verbose");
  } else if (step.kind == "--heartbeat") {
    request = ConfigRequestBuilder::Heartbeat();
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string ca_out;
  // Optional, so that an explicit 0 or an empty --token= still counts as given and overrides what
  // the gateway's first frame carries.
  std::optional<uint64_t> sender_id;
  std::optional<std::string> token;
  int wait_s = 60;
  int delay_ms = 0;
  int serve_s = 0;
  std::vector<Step> steps;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Only the first '=' separates, so a value may contain more of them. Without one, find returns
    // npos and substr takes the whole argument as the key, which is how --heartbeat matches.
    const size_t equals = arg.find('=');
    const std::string key = arg.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : arg.substr(equals + 1);
    if (key == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (key == "--port") {
      port = static_cast<uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "--ca-out") {
      ca_out = value;
    } else if (key == "--sender-id") {
      sender_id = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "--token") {
      token = value;
    } else if (key == "--wait-s") {
      wait_s = std::atoi(value.c_str());
    } else if (key == "--delay-ms") {
      delay_ms = std::atoi(value.c_str());
    } else if (key == "--serve-s") {
      serve_s = std::atoi(value.c_str());
    } else if (key == "--parameter" || key == "--remove-parameter" || key == "--symbol-parameter" ||
               key == "--add-engine" || key == "--update-engine" || key == "--remove-engine" || key == "--verbosity" || key == "--heartbeat") {
      // Nothing is sent while arguments are being read, so options such as --token may come before
      // or after the requests they affect.
      steps.push_back({key, value});
    } else {
      std::fprintf(stderr, "unknown option '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  ConfigServerPeer peer(port);
  if (!peer.IsListening()) {
    std::fprintf(stderr, "config_server_peer: cannot listen on 127.0.0.1:%u\n", port);
    return 1;
  }
  // Written before the listening line is printed, so a script that waits for that line finds the
  // CA file already in place.
  if (!ca_out.empty() && !peer.WriteCaFile(ca_out)) {
    std::fprintf(stderr, "config_server_peer: cannot write %s\n", ca_out.c_str());
    return 1;
  }
  std::printf("config_server_peer listening on 127.0.0.1:%u\n", peer.Port());
  // Output to a pipe is normally buffered in blocks. Without this flush a script could not read
  // the chosen port while this process waits for the gateway.
  std::fflush(stdout);

  // The predicate accepts a frame of whatever type, since only its sender id and token are needed
  // to address the requests.
  const auto first = peer.WaitForFrame([](const ConfigFrame&) { return true; }, 0, std::chrono::seconds(wait_s));
  if (!first) {
    std::fprintf(stderr, "config_server_peer: no gateway within %d s\n", wait_s);
    return 1;
  }
  std::printf("gateway connected: first frame type %d, sender id %llu\n", first->message_type,
              static_cast<unsigned long long>(first->sender_id));
  // Command-line values win over the frame: with --sender-id=7 and a first frame from sender 42
  // the requests use 7, without the option they use 42.
  const ConfigRequestBuilder builder(sender_id.value_or(first->sender_id), token.value_or(first->token));
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));

  int failures = 0;
  // Each step is built, sent and answered, or given up after 10 seconds, before the next is built.
  // A missing answer counts as a failure and the run goes on, but a malformed value stops it at
  // once, after earlier requests have already been sent.
  for (const Step& step : steps) {
    ConfigRequest request;
    if (!BuildStep(step, builder, request)) {
      std::fprintf(stderr, "config_server_peer: bad value '%s' for %s\n", step.value.c_str(), step.kind.c_str());
      return 2;
    }
    uint64_t request_id = 0;
    const auto answer = peer.Exchange(request, std::chrono::seconds(10), &request_id);
    if (!answer) {
      std::printf("%s %s: no answer\n", step.kind.c_str(), step.value.c_str());
      ++failures;
      continue;
    }
    ConfigAnswer content;
    // An empty string means the checks passed. The id filled in by Exchange is passed along with
    // the request, so the answer is checked against the exchange it belongs to.
    const std::string problem = oxel::peers::CheckAnswer(request, request_id, *answer, &content);
    // A heartbeat is not judged by a result code, but it must still pass CheckAnswer to avoid
    // being counted as a failure.
    const bool success = request.message_type == mtg::HEARTBEAT || content.result == mtg::SUCCESS;
    std::printf("%s %s: %s\n", step.kind.c_str(), step.value.c_str(),
                !problem.empty() ? problem.c_str() : mtg::ResultCode_Name(static_cast<mtg::ResultCode>(content.result)).c_str());
    if (!problem.empty() || !success) ++failures;
  }
  // Makes the answers visible before the pause below. The peer lives until main returns, so
  // sleeping here is what keeps the link open.
  std::fflush(stdout);
  if (serve_s > 0) std::this_thread::sleep_for(std::chrono::seconds(serve_s));
  // A run without request options also ends with 0 once the gateway has connected, because there
  // is nothing to fail.
  return failures == 0 ? 0 : 1;
}
