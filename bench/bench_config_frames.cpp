// The frame parser of the configuration server link over two streams: small frames (heartbeats with a
// token, as the server sends them) and full configuration snapshots (1,000 parameters, 50 matching
// engines), fed in reads of 16 KiB as the socket hands them over. The baseline copies the same stream
// in the same reads into one buffer: the floor of a parser that copies each byte once.
//   frames_per_second   frames dispatched per second of parsing
//   MB_per_second       stream bytes parsed per second (10^6 bytes)
//   allocs_per_op       heap allocations per frame once the parser is warm
//   ratio_vs_baseline   MB_per_second over the copy's MB_per_second on the same stream
// BM_ParseAndDecodeSnapshot also reads each snapshot body as an api.mt_gateway.ConfigurationResponse
// (into one reused message), as the configuration-server peer does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "oxel/config_api/frame.h"
#include "oxel/config_api/message_parser.h"
#include "oxel/config_api_msgs/mt_gateway.pb.h"

namespace {

using oxel::protobuf::IMessageParser;

constexpr size_t kReadSize = 16 * 1024;
constexpr const char* kToken = "6f1c2a9e-3b7d-4e15-8c40-9a2f5d7e1b63";

std::string Framed(int32_t type, uint64_t request_id, const std::string& body) {
  oxel::protobuf::FrameHeaderFields fields;
  fields.message_type = type;
  fields.sender_id = 1234567;
  fields.request_id = request_id;
  fields.token = kToken;
  std::string frame;
  oxel::protobuf::AppendFrame(fields, body, frame);
  return frame;
}

std::string HeartbeatStream(int frames) {
  std::string stream;
  for (int i = 0; i < frames; ++i) stream += Framed(api::mt_gateway::HEARTBEAT, (uint64_t{1734000000} << 32) + i, "");
  return stream;
}

std::string SnapshotBody() {
  api::mt_gateway::ConfigurationResponse response;
  response.set_result(api::mt_gateway::SUCCESS);
  auto* configuration = response.mutable_configuration();
  configuration->set_sender_id(1234567);
  configuration->set_token(kToken);
  for (int i = 0; i < 50; ++i) {
    auto* engine = configuration->add_matching_engines();
    engine->set_target_id(1000 + i);
    engine->set_stream_id(i);
    engine->set_name("engine-" + std::to_string(i));
    engine->set_remote_host("me" + std::to_string(i) + ".venue.example");
    engine->set_remote_port(15000 + i);
    engine->set_ipv4(true);
    engine->set_password("password-" + std::to_string(i));
    engine->set_reconnect_timeout(5000);
    engine->set_priority(i % 4);
    for (const char* pattern : {"EUR*", "GBP*", "USD*", "XAU*"}) engine->add_symbol_patterns(pattern);
  }
  // 1,000 parameters: 500 global ones and 10 each of 50 symbols, of the four kinds in turn.
  auto fill = [](api::mt_gateway::Parameter* parameter, int i) {
    parameter->set_name("Parameter" + std::to_string(i));
    switch (i % 4) {
      case 0: parameter->set_type(api::mt_gateway::STRING); parameter->set_string_value("value " + std::to_string(i)); break;
      case 1: parameter->set_type(api::mt_gateway::INTEGER); parameter->set_int_value(i * 1000); break;
      case 2: parameter->set_type(api::mt_gateway::DOUBLE); parameter->set_double_value(i * 0.25); break;
      default: parameter->set_type(api::mt_gateway::BOOLEAN); parameter->set_bool_value(true); break;
    }
  };
  for (int i = 0; i < 500; ++i) fill(configuration->add_parameters(), i);
  for (int s = 0; s < 50; ++s) {
    auto* symbol = configuration->add_symbols();
    symbol->set_symbol_name("SYM" + std::to_string(s));
    for (int p = 0; p < 10; ++p) fill(symbol->add_parameters(), 500 + s * 10 + p);
  }
  auto* multipliers = configuration->mutable_hedging_multipliers();
  for (int i = 0; i < 10; ++i) {
    auto* colour = multipliers->add_colours();
    colour->set_colour(i);
    colour->set_multiplier(10 * i);
  }
  for (int i = 0; i < 20; ++i) configuration->add_groups("real\\group" + std::to_string(i));
  return response.SerializeAsString();
}

std::string SnapshotStream(int frames) {
  const std::string body = SnapshotBody();
  std::string stream;
  for (int i = 0; i < frames; ++i) stream += Framed(api::mt_gateway::CONFIGURATION_RESPONSE, i + 1, body);
  return stream;
}

double SecondsOf(std::chrono::steady_clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// Seconds to copy `stream` once in reads of kReadSize, the best of a few passes.
double CopySeconds(const std::string& stream) {
  std::vector<char> buffer(stream.size());
  double best = 1e9;
  for (int pass = 0; pass < 20; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < stream.size(); at += kReadSize) {
      std::memcpy(buffer.data() + at, stream.data() + at, std::min(kReadSize, stream.size() - at));
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    best = std::min(best, SecondsOf(std::chrono::steady_clock::now() - start));
  }
  return best;
}

// Parses `stream` once per iteration with `handler` registered for `type`, after one warm-up pass.
void RunParser(benchmark::State& state, const std::string& stream, int frames_per_stream, int32_t type,
               IMessageParser::Handler handler) {
  auto parser = oxel::protobuf::CreateMessageParser();
  int64_t frames = 0;
  parser->RegisterHandler(type, [&](const IMessageParser::HandlerData& data) {
    ++frames;
    return handler(data);
  });
  auto feed = [&] {
    for (size_t at = 0; at < stream.size(); at += kReadSize) {
      parser->OnDataReceived(stream.data() + at, std::min(kReadSize, stream.size() - at));
    }
  };
  feed();  // warm: the buffers reach their working size
  frames = 0;

  double seconds = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = oxel::bench::Allocations();
    const auto start = std::chrono::steady_clock::now();
    feed();
    seconds += SecondsOf(std::chrono::steady_clock::now() - start);
    allocations += oxel::bench::Allocations() - before;
  }
  if (frames != static_cast<int64_t>(state.iterations()) * frames_per_stream) state.SkipWithError("frames were lost");
  const double bytes = static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
  const double mb_per_second = bytes / seconds / 1e6;
  state.counters["frames_per_second"] = static_cast<double>(frames) / seconds;
  state.counters["MB_per_second"] = mb_per_second;
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / static_cast<double>(frames);
  state.counters["ratio_vs_baseline"] = mb_per_second / (static_cast<double>(stream.size()) / CopySeconds(stream) / 1e6);
}

void BM_ParseHeartbeats(benchmark::State& state) {
  constexpr int kFrames = 10000;
  static const std::string stream = HeartbeatStream(kFrames);
  uint64_t sum = 0;
  RunParser(state, stream, kFrames, api::mt_gateway::HEARTBEAT, [&](const IMessageParser::HandlerData& data) {
    sum += data.request_id;
    return true;
  });
  benchmark::DoNotOptimize(sum);
  state.counters["frame_bytes"] = static_cast<double>(stream.size()) / kFrames;
}

void BM_ParseSnapshots(benchmark::State& state) {
  constexpr int kFrames = 16;
  static const std::string stream = SnapshotStream(kFrames);
  uint64_t sum = 0;
  RunParser(state, stream, kFrames, api::mt_gateway::CONFIGURATION_RESPONSE,
            [&](const IMessageParser::HandlerData& data) {
              sum += data.data[data.data_len - 1];
              return true;
            });
  benchmark::DoNotOptimize(sum);
  state.counters["frame_bytes"] = static_cast<double>(stream.size()) / kFrames;
}

void BM_ParseAndDecodeSnapshots(benchmark::State& state) {
  constexpr int kFrames = 16;
  static const std::string stream = SnapshotStream(kFrames);
  api::mt_gateway::ConfigurationResponse response;
  RunParser(state, stream, kFrames, api::mt_gateway::CONFIGURATION_RESPONSE,
            [&](const IMessageParser::HandlerData& data) {
              return response.ParseFromArray(data.data, static_cast<int>(data.data_len)) &&
                     response.configuration().parameters_size() == 500;
            });
  state.counters["frame_bytes"] = static_cast<double>(stream.size()) / kFrames;
}

BENCHMARK(BM_ParseHeartbeats)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseSnapshots)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseAndDecodeSnapshots)->Unit(benchmark::kMicrosecond);

}  // namespace
