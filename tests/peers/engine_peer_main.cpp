// The matching engine's transport side on 127.0.0.1, for demos and manual runs: accepts transport
// clients, runs the handshake with a key made at start, echoes data packets when asked, and prints the
// port and the key the gateway must trust.
//
//   engine_peer [--port=N] [--key-file=PATH] [--heartbeat=SECONDS] [--max-missed=N] [--echo]
//               [--plain] [--login=TEXT] [--password=TEXT]
//
// Runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "oxel/peers/engine_loopback_server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

bool Value(std::string_view argument, std::string_view name, std::string& value) {
  if (argument.substr(0, name.size()) != name || argument.size() <= name.size() || argument[name.size()] != '=') {
    return false;
  }
  value = std::string(argument.substr(name.size() + 1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace oxel::peers;
  EngineLoopbackOptions options;
  options.keep_received_data = false;
  options.peer.server_key = PeerRsaKey::Generate();
  if (!options.peer.server_key) {
    std::fprintf(stderr, "engine_peer: cannot make an RSA key\n");
    return 1;
  }
  std::string key_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    std::string value;
    if (Value(argument, "--port", value)) {
      options.port = static_cast<uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (Value(argument, "--key-file", value)) {
      key_file = value;
    } else if (Value(argument, "--heartbeat", value)) {
      options.peer.heartbeat_interval_seconds = std::atoi(value.c_str());
    } else if (Value(argument, "--max-missed", value)) {
      options.peer.max_missed_heartbeats_allowed = std::atoi(value.c_str());
    } else if (Value(argument, "--login", value)) {
      options.peer.login = value;
    } else if (Value(argument, "--password", value)) {
      options.peer.password = value;
    } else if (argument == "--echo") {
      options.echo_data = true;
    } else if (argument == "--plain") {
      options.peer.encryption_required = false;
      options.peer.authentication_required = false;
    } else {
      std::fprintf(stderr, "engine_peer: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  const std::string public_key = options.peer.server_key->PublicKeyPem();
  EngineLoopbackServer server(options);
  if (!server.IsListening()) {
    std::fprintf(stderr, "engine_peer: cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(options.port));
    return 1;
  }
  if (!key_file.empty()) {
    std::ofstream(key_file) << public_key;
  } else {
    std::printf("%s", public_key.c_str());
  }
  std::printf("engine_peer listening on 127.0.0.1:%u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) {
    server.WaitFor([] { return g_stop != 0; }, std::chrono::milliseconds(200));
  }
  server.Stop();
  std::printf("engine_peer: %zu connections, %zu sessions, %zu data packets\n", server.AcceptedCount(),
              server.ReadyCount(), server.ReceivedDataCount());
  return 0;
}
