// Feeds arbitrary bytes, as one received packet, to both sides of the remote configuration protocol:
// the document side (requests) and the source side (configuration and update packets, applied to a
// document that accepts every change). Checks that every record read back from the bytes is written
// out again byte for byte, and that every answer sent is a well-formed configuration packet.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "oxel/config_store/remote_configuration_packets.h"
#include "oxel/config_store/remote_configuration_protocol.h"

namespace {

using namespace oxel::configuration;

class CheckingEndPoint final : public oxel::transport::IEndPoint {
 public:
  bool Send(const void* data, size_t length, bool) override {
    PacketHeader header;
    if (length > oxel::transport::kMaxDataSize || length < sizeof(PacketHeader)) __builtin_trap();
    std::memcpy(&header, data, sizeof(header));
    if (header.api_version != kApiVersion || header.packet_type != PacketType::kConfiguration ||
        length != sizeof(PacketHeader) + header.count || header.configuration_version == kInvalidVersion) {
      __builtin_trap();
    }
    return true;
  }
};

// A document that serves every section and accepts every change.
class AcceptingDocument final : public ILocalConfiguration {
 public:
  void SubscribeForUpdates(const std::string&, std::shared_ptr<IConfigurationUpdatesHandler>) override {}
  void AddPublicSection(const std::string&) override {}
  bool InitFromFile(IConfigurationValueReceiver*) override { return true; }
  bool SaveToFile(const std::string&) override { return true; }
  std::string GetConfiguration(const std::string& section, uint64_t& version) override {
    version = 1;
    return "{\"" + section + "\":{}}";
  }
  uint64_t GetVersion() override { return 1; }
  bool ParameterExists(const std::string&, const std::string&) override { return true; }
  bool GetBoolParameter(const std::string&, const std::string&, bool&) override { return true; }
  bool GetIntParameter(const std::string&, const std::string&, int64_t&) override { return true; }
  bool GetUIntParameter(const std::string&, const std::string&, uint64_t&) override { return true; }
  bool GetDoubleParameter(const std::string&, const std::string&, double&) override { return true; }
  bool GetStringParameter(const std::string&, const std::string&, std::string&) override { return true; }
  bool GetArraySize(const std::string&, uint64_t&) override { return true; }
  bool BeginChanges(uint64_t) override { return true; }
  bool SetBoolParameter(const std::string&, const std::string&, bool) override { return true; }
  bool SetIntParameter(const std::string&, const std::string&, int64_t) override { return true; }
  bool SetUIntParameter(const std::string&, const std::string&, uint64_t) override { return true; }
  bool SetDoubleParameter(const std::string&, const std::string&, double) override { return true; }
  bool SetStringParameter(const std::string&, const std::string&, const std::string&) override { return true; }
  bool AddObject(const std::string&, const std::string&) override { return true; }
  bool AddArray(const std::string&, const std::string&) override { return true; }
  bool RemoveFromArray(const std::string&, uint64_t) override { return true; }
  bool AddObjectToArray(const std::string&) override { return true; }
  bool AddBoolToArray(const std::string&, bool) override { return true; }
  bool AddIntToArray(const std::string&, int64_t) override { return true; }
  bool AddUIntToArray(const std::string&, uint64_t) override { return true; }
  bool AddDoubleToArray(const std::string&, double) override { return true; }
  bool AddStringToArray(const std::string&, const std::string&) override { return true; }
  bool CommitChanges() override { return true; }
  void DiscardChanges() override {}
  void OnDisconnectedFromRemoteSource() override {}
  std::string ToJsonString() override { return {}; }
};

// Every record that reads back from `records` writes out as the same bytes.
void CheckRecordsRoundTrip(std::span<const uint8_t> records) {
  std::vector<uint8_t> copy;
  while (!records.empty()) {
    const std::span<const uint8_t> before = records;
    ParameterChangeView change;
    if (!ReadParameterChange(records, change)) return;
    const size_t length = before.size() - records.size();
    copy.assign(length, 0);
    if (WriteParameterChange(change, copy) != length || std::memcmp(copy.data(), before.data(), length) != 0) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lines go to the null logger manager installed at start: only the handling is under test.
  static auto* handler = new ProtocolHandler();
  AcceptingDocument document;
  CheckingEndPoint source;

  handler->OnRequestReceived(&source, data, size, document);
  handler->RemoveSubscriber(&source);
  handler->OnDataReceived(&source, data, size, document);

  if (size >= sizeof(PacketHeader)) CheckRecordsRoundTrip(std::span<const uint8_t>(data, size).subspan(sizeof(PacketHeader)));
  return 0;
}
