// Feeds arbitrary bytes, as the payload of one data packet from an engine, to the inbound dispatch of
// a logged-on engine session. Whatever the bytes, no record may be read past the payload (the recording
// port copies and prints every record it is given), and the session must stay usable: a logout is the
// only message that may change its state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine_fakes.h"
#include "fuzz_support.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/tcp_transport_client_event_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oxel;
  fuzzing::InstallFormattingLoggerManager();
  auto factory = std::make_shared<engines_testing::FakeTransportClientFactory>();
  engines_testing::RecordingPublishPort port;
  auto engine = metatrader::CreateMatchingEngine(factory, sockets::ClientSocketOptions(1, "h", 1, 3), 0, 1, 1, 1,
                                                 engines_testing::OpenGate(port));
  if (!engine) __builtin_trap();
  factory->Last()->SetConnected(true);
  engine->OnConnected();
  metatrader::TcpTransportClientEventHandler handler("1", "pw", engine, engines_testing::OpenGate(port));
  // A copy of exactly `size` bytes, so that a read past the payload meets the allocator's red zone.
  const std::vector<uint8_t> payload(data, data + size);
  handler.OnDataReceived(nullptr, payload.empty() ? nullptr : payload.data(), payload.size());
  const auto state = engine->GetState();
  if (state != metatrader::MatchingEngineState::kLoggedOn && state != metatrader::MatchingEngineState::kStopped) {
    __builtin_trap();
  }
  return 0;
}
