#pragma once

// The configuration server's side of the configuration API for tests and demos: a TLS server on
// 127.0.0.1 that presents a certificate made at run time for "localhost" and 127.0.0.1 (signed by a
// CA it makes too, whose certificate the gateway must trust), reads the gateway's frames, sends
// requests built by ConfigRequestBuilder and checks each answer against the protocol's rules.
// It frames and unframes with its own code (not the gateway's parser), so a fault of the gateway's
// framing cannot hide behind the same fault here.
//
// Thread safety: every public operation may be called from any thread. One thread of its own serves
// every connection; the destructor stops it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oxel/config_api_msgs/mt_gateway.pb.h"
#include "oxel/peers/test_certificates.h"

namespace oxel::peers {

// One frame as it travelled.
struct ConfigFrame {
  int32_t message_type = 0;
  uint64_t sender_id = 0;
  uint64_t request_id = 0;
  std::string token;
  std::optional<bool> omit_configuration;
  std::string body;
};

// The bytes of one frame: 0x0D, the header's size (32-bit little endian), the header, the body.
std::string EncodeConfigFrame(const ConfigFrame& frame);

// A request to send: its type, its body and whether the answer should leave out the snapshot.
struct ConfigRequest {
  int32_t message_type = 0;
  std::string body;
  bool omit_configuration = false;
};

// Builds the body of every request type the server sends, addressed to `recipient_id` with
// `recipient_token` (give other values to address another gateway).
class ConfigRequestBuilder {
 public:
  ConfigRequestBuilder(uint64_t recipient_id, std::string recipient_token)
      : recipient_id_(recipient_id), recipient_token_(std::move(recipient_token)) {}

  ConfigRequestBuilder WithRecipient(uint64_t recipient_id, std::string recipient_token) const {
    return ConfigRequestBuilder(recipient_id, std::move(recipient_token));
  }

  static ConfigRequest Heartbeat();
  static ConfigRequest SetSenderIdResponse(uint64_t sender_id, const std::string& token);
  static ConfigRequest AlreadyConnected();
  ConfigRequest ConfigurationRequest() const;
  ConfigRequest AddOrUpdateMatchingEngine(const std::string& old_name, const api::mt_gateway::MatchingEngine& engine) const;
  ConfigRequest RemoveMatchingEngine(const std::string& name) const;
  ConfigRequest AddOrUpdateSymbolParameter(const std::string& symbol, const api::mt_gateway::Parameter& parameter) const;
  ConfigRequest RemoveSymbolParameter(const std::string& symbol, const std::string& name) const;
  ConfigRequest AddOrUpdateParameter(const api::mt_gateway::Parameter& parameter) const;
  ConfigRequest RemoveParameter(const std::string& name) const;
  ConfigRequest SetVerbosity(bool verbose) const;
  ConfigRequest AddOrUpdateHedgingMultiplierColour(uint32_t colour, int32_t multiplier) const;
  ConfigRequest DeleteHedgingMultiplierColour(uint32_t colour) const;
  ConfigRequest AddHedgingMultiplierConfig(const api::mt_gateway::HedgingMultiplierConfig& config) const;
  ConfigRequest DeleteHedgingMultiplierConfig(const api::mt_gateway::HedgingMultiplierConfig& config) const;
  ConfigRequest AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) const;
  ConfigRequest DeleteHedgingMultiplierPerLogin(uint64_t login) const;
  ConfigRequest ClearConfiguration() const;
  ConfigRequest GetConfigFile() const;
  ConfigRequest AddOrUpdateFloatingLeverageRule(const std::string& old_name,
                                                const api::mt_gateway::FloatingLeverageRule& rule) const;
  ConfigRequest DeleteFloatingLeverageRule(const std::string& name) const;
  ConfigRequest AddFloatingLeverageSymbolGroup(const std::string& group) const;
  ConfigRequest DeleteFloatingLeverageSymbolGroup(const std::string& group) const;
  ConfigRequest ForceUpdateFloatingLeverageRule(const std::string& name) const;
  // A request of an MT4 type (no body the gateway reads).
  static ConfigRequest Mt4Request(int32_t message_type);

  // Parameters of each value type.
  static api::mt_gateway::Parameter StringParameter(const std::string& name, const std::string& value);
  static api::mt_gateway::Parameter IntegerParameter(const std::string& name, int64_t value);
  static api::mt_gateway::Parameter DoubleParameter(const std::string& name, double value);
  static api::mt_gateway::Parameter BooleanParameter(const std::string& name, bool value);

 private:
  uint64_t recipient_id_;
  std::string recipient_token_;
};

// What an answer says, once it passed CheckAnswer.
struct ConfigAnswer {
  int32_t result = 0;  // api::mt_gateway::ResultCode
  std::optional<api::mt_gateway::Configuration> configuration;
  std::string config_file;  // GET_CONFIG_FILE_RESPONSE only
};

// Checks `answer` against the rules every answer follows: the request's type plus one (a heartbeat
// answers a heartbeat), the request's id, a body of the answer's message with a result that is not
// INVALID_PROTOCOL, and the snapshot present unless the request asked to omit it (a configuration
// answer always carries it, a configuration-file answer never). Empty text when it holds, else what
// broke; `parsed` receives the answer's content.
std::string CheckAnswer(const ConfigRequest& request, uint64_t request_id, const ConfigFrame& answer,
                        ConfigAnswer* parsed = nullptr);

class ConfigServerPeer {
 public:
  // Listens on 127.0.0.1:`port` (0 for an ephemeral port) presenting `certificate`; with no
  // certificate it makes its own CA ("oxel test configuration CA") and a certificate for
  // localhost / 127.0.0.1.
  explicit ConfigServerPeer(uint16_t port = 0, std::optional<TestCertificate> certificate = std::nullopt);
  ~ConfigServerPeer();
  ConfigServerPeer(const ConfigServerPeer&) = delete;
  ConfigServerPeer& operator=(const ConfigServerPeer&) = delete;

  bool IsListening() const;
  uint16_t Port() const;
  // The CA that signed the server's own certificate (empty when one was given).
  const std::string& CaCertificatePem() const;
  bool WriteCaFile(const std::string& path) const;

  size_t AcceptedCount() const;
  size_t ClosedCount() const;
  size_t FailedHandshakeCount() const;
  bool WaitForAccepted(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForClosed(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForFailedHandshakes(size_t count, std::chrono::milliseconds timeout) const;

  // Every frame received, in order, from every connection.
  std::vector<ConfigFrame> Frames() const;
  size_t FrameCount() const;
  bool WaitForFrames(size_t count, std::chrono::milliseconds timeout) const;
  // The first frame received at or after index `from` that `match` accepts.
  std::optional<ConfigFrame> WaitForFrame(const std::function<bool(const ConfigFrame&)>& match, size_t from,
                                          std::chrono::milliseconds timeout) const;

  // Sends a request on the newest open connection with a request id of its own; returns the id.
  uint64_t Send(const ConfigRequest& request);
  // Sends raw bytes on the newest open connection.
  void SendBytes(const std::string& bytes);
  // Sends `request` and waits for the frame that answers it (same request id); none when no answer
  // came within `timeout`.
  std::optional<ConfigFrame> Exchange(const ConfigRequest& request, std::chrono::milliseconds timeout,
                                      uint64_t* request_id = nullptr);

  // Ends every open connection (TLS closing exchange first).
  void CloseAll();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxel::peers
