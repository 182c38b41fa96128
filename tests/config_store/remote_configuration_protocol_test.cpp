/*
 * Checks the binary protocol that carries a configuration between a serving document and its
 * sources, from single bytes up to two real documents kept equal. The serving side answers a
 * request with the whole text, which also subscribes the asker, and then gathers the changes of a
 * commit into one update packet. The receiving side saves a whole text, or replays an update
 * packet inside one transaction. The end points and the transport are replaced by recorders, so a
 * test carries packets by hand from one side's output to the other's input. Refusals are told
 * apart by their log lines, which name the failed check.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <atomic>
#include <barrier>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oxel/config_store/remote_configuration_packets.h"
#include "oxel/config_store/remote_configuration_protocol.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::configuration {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts without anything between them, so a packet can be written as header, record and
// text. Empty parts are allowed and add nothing.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Gives the characters without a terminator, which is how the packets carry text.
Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// --- Packet layouts ---------------------------------------------------------------------------

TEST(PacketHeaderLayout, WritesTheThirtyTwoBytesLittleEndianWithZeroReservedFields) {
  // The version has eight different bytes, so a swapped order would show: its lowest byte, 08,
  // comes first. The fields take 4 + 4 + 8 + 4 + 4 + 8 = 32 bytes.
  const PacketHeader header{kApiVersion, PacketType::kConfiguration, 0x0102030405060708ull, 5, 0, 0};
  // Left without initial values on purpose of the check below: the zeros in the reserved fields
  // have to be written by WritePacketHeader itself.
  uint8_t out[32];
  WritePacketHeader(header, out);
  const Bytes expected = {0x64, 0x00, 0x00, 0x00,  // api_version 100
                          0x01, 0x00, 0x00, 0x00,  // packet_type 1
                          0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // configuration_version
                          0x05, 0x00, 0x00, 0x00,  // count
                          0x00, 0x00, 0x00, 0x00,  // reserved
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // reserved
  EXPECT_EQ(Bytes(out, out + 32), expected);
}

// A header may begin anywhere in a received buffer, so reading it must not depend on alignment.
// The leading 0xEE is skipped by subspan(1), which leaves exactly 32 bytes.
TEST(PacketHeaderLayout, ReadsAHeaderAtAnyAddress) {
  const Bytes packet = {0xEE,  // one byte before the header: the header is misaligned
                        0x64, 0, 0, 0, 0x02, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0x80,
                        0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PacketHeader header{};
  ASSERT_TRUE(ReadPacketHeader(std::span(packet).subspan(1), header));
  EXPECT_EQ(header.api_version, 100u);
  EXPECT_EQ(header.packet_type, PacketType::kConfigurationUpdates);
  // The eight version bytes are FF, six zeros and 80. The first is the lowest and the last the
  // highest, which gives 0x80000000000000FF.
  EXPECT_EQ(header.configuration_version, 0x80000000000000FFull);
  EXPECT_EQ(header.count, 3u);
}

// One byte too few and no bytes at all are stopped by the same check, hence the count of 2.
TEST(PacketHeaderLayout, RefusesFewerThanThirtyTwoBytes) {
  testing::ScopedLogCapture capture;
  const Bytes packet(31, 0);
  PacketHeader header{};
  EXPECT_FALSE(ReadPacketHeader(packet, header));
  EXPECT_FALSE(ReadPacketHeader({}, header));
  EXPECT_EQ(capture->Count("checks failed ['!buffer || buffer_len < sizeof(PacketHeader)']"), 2u);
}

// A record is five 32-bit fields, 20 bytes, followed by path, name and value with no terminators
// or padding. Here that makes 20 + 5 + 2 + 1 = 28, the returned size, although the buffer has room
// for 64.
TEST(ParameterChangeLayout, WritesTheRecordThenPathNameAndValue) {
  const uint8_t value[] = {0x01};
  const ParameterChangeView change{1, 0, "Stp.0", "On", value};
  uint8_t out[64] = {};
  ASSERT_EQ(WriteParameterChange(change, out), 28u);
  const Bytes expected = {0x01, 0x00, 0x00, 0x00,  // operation 1
                          0x00, 0x00, 0x00, 0x00,  // type 0
                          0x05, 0x00, 0x00, 0x00,  // path_length
                          0x02, 0x00, 0x00, 0x00,  // name_length
                          0x01, 0x00, 0x00, 0x00,  // value_length
                          'S',  't',  'p',  '.',  '0', 'O', 'n', 0x01};
  EXPECT_EQ(Bytes(out, out + 28), expected);
}

// The record needs 20 + 1 + 1 = 22 bytes and the buffer has 21. Zero is returned and the buffer
// stays as it was, so the size is settled before the first byte is written.
TEST(ParameterChangeLayout, WritesNothingWhenTheRecordDoesNotFit) {
  const ParameterChangeView change{0, 4, "a", "b", {}};
  uint8_t out[21] = {};
  EXPECT_EQ(WriteParameterChange(change, out), 0u);
  EXPECT_EQ(Bytes(out, out + 21), Bytes(21, 0));
}

// Each successful read moves `remaining` past the record it took. The first record is 20 + 3 + 4 =
// 27 bytes and the second 20 + 1 + 4 = 25, which together use up the 52 bytes.
TEST(ParameterChangeLayout, ReadsRecordsBackToBackAndStopsAtTheEnd) {
  const Bytes records = Concat({{2, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0},
                                Text("Stp"),
                                {1, 0, 0, 0},
                                {0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0},
                                Text("aName")});
  std::span<const uint8_t> remaining(records);
  ParameterChangeView change;
  ASSERT_TRUE(ReadParameterChange(remaining, change));
  EXPECT_EQ(change.operation, 2u);
  EXPECT_EQ(change.type, 7u);
  EXPECT_EQ(change.path, "Stp");
  EXPECT_EQ(change.name, "");
  EXPECT_EQ(Bytes(change.value.begin(), change.value.end()), Bytes({1, 0, 0, 0}));
  ASSERT_TRUE(ReadParameterChange(remaining, change));
  EXPECT_EQ(change.operation, 0u);
  EXPECT_EQ(change.type, 5u);
  EXPECT_EQ(change.path, "a");
  EXPECT_EQ(change.name, "Name");
  // The same view is used for both reads, so this also shows that the first record's value does
  // not linger in it.
  EXPECT_TRUE(change.value.empty());
  EXPECT_TRUE(remaining.empty());
}

// Each case must fail with its own log line and leave `remaining` where it was, so a caller can
// still tell how much was not consumed.
TEST(ParameterChangeLayout, RefusesARecordThatIsCutShortOrHasNoPath) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* line;
  };
  // The fixed part of a record whose path, name and value are one byte long. It asks for 23 bytes
  // in total, and the case that uses it supplies 22.
  const Bytes record_a_b_1 = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  // The last two cases guard the addition of the lengths. 1 + 0xFFFFFFFF + 1 wraps to 1 in 32
  // bits, so the record would seem to need 21 bytes and fit into the 22 present. Three times
  // 0xFFFFFFFF plus 20 would wrap to 17, less than the 23 present. The sum therefore has to be
  // made in a wider type.
  const Case cases[] = {
      {"no bytes", {}, "checks failed ['remaining_length < sizeof(ParameterChange)']"},
      {"19 bytes", Bytes(19, 1), "checks failed ['remaining_length < sizeof(ParameterChange)']"},
      {"empty path", Bytes(20, 0), "checks failed ['!param_change->path_length']"},
      {"value byte missing", Concat({record_a_b_1, Text("ab")}),
       "checks failed ['remaining_length < param_change_info_size']"},
      {"lengths that wrap 32 bits",
       Concat({{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}, Text("ab")}),
       "checks failed ['remaining_length < param_change_info_size']"},
      {"largest lengths", Concat({{0, 0, 0, 0, 0, 0, 0, 0}, Bytes(12, 0xFF), Text("abc")}),
       "checks failed ['remaining_length < param_change_info_size']"},
  };
  for (const Case& c : cases) {
    testing::ScopedLogCapture capture;
    std::span<const uint8_t> remaining(c.bytes);
    ParameterChangeView change;
    EXPECT_FALSE(ReadParameterChange(remaining, change)) << c.what;
    EXPECT_EQ(remaining.size(), c.bytes.size()) << c.what;
    EXPECT_TRUE(capture->Contains(c.line)) << c.what;
  }
}

// --- Fakes ---------------------------------------------------------------------------------------

// An endpoint that keeps every packet handed to it, or refuses them all.
class FakeEndPoint final : public transport::IEndPoint {
 public:
  // Copies the bytes, so a test can compare them after the handler has reused its buffer. A
  // refused packet is not recorded. The flag is expected to be true for every packet that comes
  // here.
  bool Send(const void* data, size_t length, bool flag) override {
    EXPECT_TRUE(flag);
    if (!accept) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    sent.emplace_back(bytes, bytes + length);
    return true;
  }
  bool accept = true;
  std::vector<Bytes> sent;
};

// A document that writes down every operation the protocol asks of it, as text, and answers with
// the results a test sets.
class FakeDocument final : public ILocalConfiguration {
 public:
  // Filled in call order, so comparing the whole list also checks the order and that nothing else
  // was asked. GetVersion and the read methods leave no entry.
  std::vector<std::string> calls;
  bool begin_result = true;
  bool change_result = true;
  bool commit_result = true;
  bool save_result = true;
  uint64_t version = 7;
  std::string served_section;  // GetConfiguration answers only this section
  std::string served_text = "{\"a\":1}";

  void SubscribeForUpdates(const std::string&, std::shared_ptr<IConfigurationUpdatesHandler>) override {}
  void AddPublicSection(const std::string&) override {}
  bool InitFromFile(IConfigurationValueReceiver*) override { return false; }
  bool SaveToFile(const std::string& configuration) override {
    return Call("SaveToFile(" + configuration + ")", save_result);
  }
  // An unserved section gives an empty text and version 0, the same answer LocalConfiguration
  // gives for a section it refuses.
  std::string GetConfiguration(const std::string& section, uint64_t& out_version) override {
    Call("GetConfiguration(" + section + ")", true);
    out_version = section == served_section ? version : 0;
    return section == served_section ? served_text : std::string();
  }
  uint64_t GetVersion() override { return version; }
  bool ParameterExists(const std::string&, const std::string&) override { return false; }
  bool GetBoolParameter(const std::string&, const std::string&, bool&) override { return false; }
  bool GetIntParameter(const std::string&, const std::string&, int64_t&) override { return false; }
  bool GetUIntParameter(const std::string&, const std::string&, uint64_t&) override { return false; }
  bool GetDoubleParameter(const std::string&, const std::string&, double&) override { return false; }
  bool GetStringParameter(const std::string&, const std::string&, std::string&) override { return false; }
  bool GetArraySize(const std::string&, uint64_t&) override { return false; }
  // Records the version it is handed, which lets a test see whether the handler passed the
  // document's version or the packet's.
  bool BeginChanges(uint64_t expected) override {
    return Call("BeginChanges(" + std::to_string(expected) + ")", begin_result);
  }
  bool SetBoolParameter(const std::string& p, const std::string& n, bool v) override {
    return Change("SetBoolParameter(" + p + "," + n + "," + (v ? "true" : "false") + ")");
  }
  bool SetIntParameter(const std::string& p, const std::string& n, int64_t v) override {
    return Change("SetIntParameter(" + p + "," + n + "," + std::to_string(v) + ")");
  }
  bool SetUIntParameter(const std::string& p, const std::string& n, uint64_t v) override {
    return Change("SetUIntParameter(" + p + "," + n + "," + std::to_string(v) + ")");
  }
  // std::to_string prints a double with six decimals, so 0.5 is recorded as 0.500000.
  bool SetDoubleParameter(const std::string& p, const std::string& n, double v) override {
    return Change("SetDoubleParameter(" + p + "," + n + "," + std::to_string(v) + ")");
  }
  bool SetStringParameter(const std::string& p, const std::string& n, const std::string& v) override {
    return Change("SetStringParameter(" + p + "," + n + "," + v + ")");
  }
  bool AddObject(const std::string& p, const std::string& n) override { return Change("AddObject(" + p + "," + n + ")"); }
  bool AddArray(const std::string& p, const std::string& n) override { return Change("AddArray(" + p + "," + n + ")"); }
  bool RemoveFromArray(const std::string& p, uint64_t i) override {
    return Change("RemoveFromArray(" + p + "," + std::to_string(i) + ")");
  }
  bool AddObjectToArray(const std::string& p) override { return Change("AddObjectToArray(" + p + ")"); }
  bool AddBoolToArray(const std::string& p, bool v) override {
    return Change("AddBoolToArray(" + p + "," + (v ? "true" : "false") + ")");
  }
  bool AddIntToArray(const std::string& p, int64_t v) override {
    return Change("AddIntToArray(" + p + "," + std::to_string(v) + ")");
  }
  bool AddUIntToArray(const std::string& p, uint64_t v) override {
    return Change("AddUIntToArray(" + p + "," + std::to_string(v) + ")");
  }
  bool AddDoubleToArray(const std::string& p, double v) override {
    return Change("AddDoubleToArray(" + p + "," + std::to_string(v) + ")");
  }
  bool AddStringToArray(const std::string& p, const std::string& v) override {
    return Change("AddStringToArray(" + p + "," + v + ")");
  }
  bool CommitChanges() override { return Call("CommitChanges()", commit_result); }
  void DiscardChanges() override { Call("DiscardChanges()", true); }
  void OnDisconnectedFromRemoteSource() override {}
  std::string ToJsonString() override { return {}; }

 private:
  // Writes the call down before giving the result, so calls that are made to fail appear in the
  // list as well.
  bool Call(std::string call, bool result) {
    calls.push_back(std::move(call));
    return result;
  }
  // Shared by the set, add and remove operations, so change_result makes them fail together while
  // begin, commit and save keep their own switches.
  bool Change(std::string call) { return Call(std::move(call), change_result); }
};

// Takes the type as a plain number, so a test can build packets of a type the protocol does not
// know, such as 3.
Bytes Header(uint32_t api_version, uint32_t type, uint64_t version, uint32_t count) {
  Bytes out(sizeof(PacketHeader));
  WritePacketHeader(PacketHeader{api_version, static_cast<PacketType>(type), version, count, 0, 0}, out.data());
  return out;
}

// Sizes the buffer to exactly what the record needs, then checks that the writer filled it to the
// last byte. A disagreement between ParameterChangeSize and WriteParameterChange shows up here.
Bytes Record(uint32_t operation, uint32_t type, std::string_view path, std::string_view name, const Bytes& value) {
  Bytes out(ParameterChangeSize(path.size(), name.size(), value.size()));
  EXPECT_EQ(WriteParameterChange({operation, type, path, name, value}, out), out.size());
  return out;
}

// Built by shifts, lowest byte first, so the result does not depend on the machine.
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Copies the value as it lies in memory, which is the packet's byte order on a little-endian
// machine. Negative numbers are passed in cast to uint64_t and keep their bit pattern.
Bytes U64(uint64_t v) {
  Bytes out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

// --- Packets the handler sends ----------------------------------------------------------------------

TEST(RemoteConfigurationPackets, RequestIsABareHeaderOfTypeZero) {
  ProtocolHandler handler;
  FakeEndPoint source;
  // A request without a section has a count of 0 and no version. What remains besides the zeros is
  // the api version, 100, or 0x64.
  ASSERT_TRUE(handler.RequestConfiguration(&source));
  const Bytes expected = {0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(source.sent.size(), 1u);
  EXPECT_EQ(source.sent[0], expected);
}

// The count field holds the length of the text here, 7, so the whole packet is 32 + 7 = 39 bytes.
// The receiver has to take the length from the count, since no terminator follows.
TEST(RemoteConfigurationPackets, ConfigurationCarriesVersionLengthAndTextWithoutTerminator) {
  ProtocolHandler handler;
  FakeEndPoint source;
  ASSERT_TRUE(handler.SendConfiguration(&source, "{\"a\":1}", 0x1122334455667788ull));
  const Bytes expected = {0x64, 0, 0, 0,                                   // api_version
                          0x01, 0, 0, 0,                                   // kConfiguration
                          0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // version
                          0x07, 0, 0, 0,                                   // 7 bytes of text
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // reserved
                          '{', '"', 'a', '"', ':', '1', '}'};
  ASSERT_EQ(source.sent.size(), 1u);
  EXPECT_EQ(source.sent[0], expected);
  // Sending a configuration is also what subscribes the end point; no separate call is made.
  EXPECT_EQ(handler.GetSubscribers(), EndPointList{&source});
}

// The last argument marks the final change of a commit. Until a call passes true, records pile up
// in the handler's pending packet and the end point sees nothing.
TEST(RemoteConfigurationPackets, UpdatesCarryTheCommitsRecordsInOnePacket) {
  ProtocolHandler handler;
  FakeEndPoint subscriber;
  const EndPointList subscribers{&subscriber};
  const uint8_t yes = 1;
  const uint32_t index = 2;
  ASSERT_TRUE(handler.SendConfigurationUpdates("a", "b", &yes, 1, ConfigurationValueType::kBoolValue,
                                               ConfigurationOperation::kSetParameter, 5, subscribers, false));
  // The length is given as 2, so the literal's terminator stays out of the record.
  ASSERT_TRUE(handler.SendConfigurationUpdates("l", "", "xy", 2, ConfigurationValueType::kStringValue,
                                               ConfigurationOperation::kAddToArray, 5, subscribers, false));
  EXPECT_TRUE(subscriber.sent.empty());
  ASSERT_TRUE(handler.SendConfigurationUpdates("l", "", &index, 4, ConfigurationValueType::kArrayIndexValue,
                                               ConfigurationOperation::kRemoveFromArray, 5, subscribers, true));
  // The records take 23, 23 and 25 bytes, so with the header the packet has 103. They stand in the
  // order of the calls, which matters, because an index to remove refers to the array as the
  // earlier records left it.
  const Bytes expected = {
      0x64, 0, 0, 0, 0x02, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0,  // kConfigurationUpdates, version 5
      0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,        // 3 records, reserved
      0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'a', 'b', 0x01,  // set bool a.b = true
      1, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'l', 'x', 'y',   // append "xy" to l
      2, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 'l', 2, 0, 0, 0,  // remove l[2]
  };
  ASSERT_EQ(subscriber.sent.size(), 1u);
  EXPECT_EQ(subscriber.sent[0], expected);
  // Sending empties the packet down to its 32-byte header, ready for the next commit.
  EXPECT_EQ(handler.PendingPacket().size(), 32u);
}

// --- Update packets of a commit ---------------------------------------------------------------------

TEST(RemoteConfigurationUpdates, WithoutSubscribersACommitBuildsNoPacket) {
  // This overload takes no list and uses the handler's own subscribers, of which there are none
  // yet.
  ProtocolHandler handler;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(handler.SendConfigurationUpdates(ConfigurationChange{"a", "b", ConfigurationValueType::kObjectValue,
                                                                     ConfigurationOperation::kSetParameter},
                                                 9, i == 2));
  }
  // Even the last change of the commit left no trace: the count and the version are both still 0.
  // A source that subscribes later therefore gets no records from before its copy of the text.
  const Bytes empty = Header(100, 2, 0, 0);
  EXPECT_EQ(Bytes(handler.PendingPacket().begin(), handler.PendingPacket().end()), empty);
}

TEST(RemoteConfigurationUpdates, RefusesARecordThatWouldOverflowThePacketAndKeepsTheOthers) {
  testing::ScopedLogCapture capture;
  ProtocolHandler handler;
  FakeEndPoint subscriber;
  const EndPointList subscribers{&subscriber};
  // Takes the header, the fixed part of a record and the two characters of "p" and "n" off the
  // limit, so the packet ends exactly at kMaxDataSize.
  const std::string big(transport::kMaxDataSize - 32 - 20 - 2, 'x');  // exactly fills the packet
  ASSERT_TRUE(handler.SendConfigurationUpdates("p", "n", big.data(), big.size(), ConfigurationValueType::kStringValue,
                                               ConfigurationOperation::kSetParameter, 3, subscribers, false));
  EXPECT_EQ(handler.PendingPacket().size(), transport::kMaxDataSize);
  // This record has no value and a one-letter path, but its 21 bytes are still too many. The call
  // passes true as its last argument, yet nothing is sent, because the refusal comes before the
  // send.
  EXPECT_FALSE(handler.SendConfigurationUpdates("p", "", nullptr, 0, ConfigurationValueType::kObjectValue,
                                                ConfigurationOperation::kAddToArray, 3, subscribers, true));
  EXPECT_TRUE(capture->Contains("checks failed ['new_packet_len > transport::kMaxDataSize']"));
  // A length no packet can hold is refused without its sum wrapping around.
  EXPECT_FALSE(handler.SendConfigurationUpdates("p", "", big.data(), UINT64_MAX - 10,
                                                ConfigurationValueType::kStringValue,
                                                ConfigurationOperation::kAddToArray, 3, subscribers, true));
  EXPECT_TRUE(subscriber.sent.empty());
  // Adds no record and sends what is pending under version 4. It shows that the refused records
  // did not damage the one stored before them.
  handler.SendConfigurationUpdates(4, subscribers);
  ASSERT_EQ(subscriber.sent.size(), 1u);
  EXPECT_EQ(subscriber.sent[0].size(), transport::kMaxDataSize);
  // The count begins at byte 16, after the api version, the type and the 8-byte version.
  EXPECT_EQ(subscriber.sent[0][16], 1);  // count: the one record that fitted
}

// A null value is refused when its length is not 0. With length 0 it is allowed, as for objects
// and arrays, so the second call gets past that check and fails on version 0.
TEST(RemoteConfigurationUpdates, RefusesARecordWithoutItsValueOrVersion) {
  testing::ScopedLogCapture capture;
  ProtocolHandler handler;
  FakeEndPoint subscriber;
  const EndPointList subscribers{&subscriber};
  EXPECT_FALSE(handler.SendConfigurationUpdates("p", "n", nullptr, 8, ConfigurationValueType::kIntValue,
                                                ConfigurationOperation::kSetParameter, 3, subscribers, true));
  EXPECT_TRUE(capture->Contains("checks failed ['!value_ptr']"));
  EXPECT_FALSE(handler.SendConfigurationUpdates("p", "n", nullptr, 0, ConfigurationValueType::kObjectValue,
                                                ConfigurationOperation::kSetParameter, 0, subscribers, true));
  EXPECT_TRUE(capture->Contains("checks failed ['version == kInvalidVersion']"));
  // A bare header is all that is pending, so neither refused call left part of a record behind.
  EXPECT_EQ(handler.PendingPacket().size(), 32u);
  EXPECT_TRUE(subscriber.sent.empty());
}

// The version is stamped on the packet when it goes out, not when a record is added. The record
// added under version 5 was held back, and so travels with the later one under version 6.
TEST(RemoteConfigurationUpdates, RecordsLeftUnsentGoOutWithTheNextSendUnderItsVersion) {
  ProtocolHandler handler;
  FakeEndPoint subscriber;
  const EndPointList subscribers{&subscriber};
  ASSERT_TRUE(handler.SendConfigurationUpdates("a", "b", nullptr, 0, ConfigurationValueType::kObjectValue,
                                               ConfigurationOperation::kSetParameter, 5, subscribers, false));
  ASSERT_TRUE(handler.SendConfigurationUpdates("a", "c", nullptr, 0, ConfigurationValueType::kArrayValue,
                                               ConfigurationOperation::kSetParameter, 6, subscribers, true));
  ASSERT_EQ(subscriber.sent.size(), 1u);
  PacketHeader header{};
  ASSERT_TRUE(ReadPacketHeader(subscriber.sent[0], header));
  EXPECT_EQ(header.count, 2u);
  EXPECT_EQ(header.configuration_version, 6u);
}

TEST(RemoteConfigurationUpdates, AFailedSendDoesNotStopTheOtherSubscribers) {
  testing::ScopedLogCapture capture;
  ProtocolHandler handler;
  FakeEndPoint refusing, listening;
  refusing.accept = false;
  // The refusing end point and the null entry come before the working one, so stopping at either
  // would leave `listening` without its packet.
  const EndPointList subscribers{&refusing, nullptr, &listening};
  // Returns true although one end point refused: a failed delivery is logged and does not fail the
  // commit.
  ASSERT_TRUE(handler.SendConfigurationUpdates("a", "b", nullptr, 0, ConfigurationValueType::kObjectValue,
                                               ConfigurationOperation::kSetParameter, 5, subscribers, true));
  EXPECT_TRUE(capture->Contains("Send() failed"));
  EXPECT_TRUE(capture->Contains("checks failed ['!subscriber']"));
  EXPECT_EQ(listening.sent.size(), 1u);
  // The packet is cleared in spite of the failure, so the refused end point is not sent these
  // records again later.
  EXPECT_EQ(handler.PendingPacket().size(), 32u);
}

// A commit's sends (under the document's lock) and a transport's connects and disconnects (under
// the provider's lock) change and walk the same subscriber list at once.
TEST(RemoteConfigurationUpdates, SubscribersMayComeAndGoWhileACommitSends) {
  // An end point in `coming` may be called by both threads at the same moment, so it counts with
  // an atomic instead of appending to a vector as FakeEndPoint does.
  class CountingEndPoint final : public transport::IEndPoint {
   public:
    bool Send(const void*, size_t, bool) override {
      sends.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    std::atomic<int> sends{0};
  };
  auto handler = std::make_shared<ProtocolHandler>();
  CountingEndPoint steady;
  ASSERT_TRUE(handler->SendConfiguration(&steady, "{}", 1));
  constexpr int kRounds = 2000;
  // Holds both threads until the other has arrived, so that the two loops overlap instead of
  // running one after the other.
  std::barrier start(2);
  std::thread transport([&] {
    // These live on the thread's stack while the handler's list holds plain pointers to them. Each
    // round takes all eight off again, so none is listed when the array goes away.
    CountingEndPoint coming[8];
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      for (auto& end_point : coming) handler->SendConfiguration(&end_point, "{}", 1);
      for (auto& end_point : coming) handler->RemoveSubscriber(&end_point);
    }
  });
  start.arrive_and_wait();
  for (int i = 0; i < kRounds; ++i) {
    const ConfigurationChange change{"a", "b", ConfigurationValueType::kObjectValue,
                                     ConfigurationOperation::kSetParameter};
    EXPECT_TRUE(handler->SendConfigurationUpdates(change, 2, true));
  }
  transport.join();
  // One send came with the initial configuration and one with each commit. `steady` stays listed
  // throughout, so a lower number would mean that a change of the list made a commit skip it.
  EXPECT_EQ(steady.sends.load(), 1 + kRounds);
  EXPECT_EQ(handler->GetSubscribers(), EndPointList{&steady});
}

// --- Requests from sources (document side) ----------------------------------------------------------

TEST(RemoteConfigurationRequests, AnEmptyRequestAsksForTheWholeConfigurationAndSubscribes) {
  ProtocolHandler handler;
  FakeDocument document;
  FakeEndPoint source;
  const Bytes request = Header(100, 0, 0, 0);
  handler.OnRequestReceived(&source, request.data(), request.size(), document);
  EXPECT_EQ(document.calls, std::vector<std::string>{"GetConfiguration()"});
  ASSERT_EQ(source.sent.size(), 1u);
  // The two sevens are different things: the first is the document's version, the second the
  // length of the text {"a":1}.
  EXPECT_EQ(source.sent[0], Concat({Header(100, 1, 7, 7), Text("{\"a\":1}")}));
  // The request alone led to the subscription, through the configuration sent as its answer.
  EXPECT_EQ(handler.GetSubscribers(), EndPointList{&source});
}

// In a request the count is the length of the section name that follows the header, 3 for "Stp".
// The document answers with no text and version 0, so nothing is sent, and the asker is not
// subscribed to later changes either.
TEST(RemoteConfigurationRequests, ASectionTheDocumentDoesNotServeGetsNoAnswer) {
  testing::ScopedLogCapture capture;
  ProtocolHandler handler;
  FakeDocument document;
  FakeEndPoint source;
  const Bytes request = Concat({Header(100, 0, 0, 3), Text("Stp")});
  handler.OnRequestReceived(&source, request.data(), request.size(), document);
  EXPECT_EQ(document.calls, std::vector<std::string>{"GetConfiguration(Stp)"});
  EXPECT_TRUE(capture->Contains("checks failed ['configuration.empty() || version == kInvalidVersion']"));
  EXPECT_TRUE(source.sent.empty());
  EXPECT_TRUE(handler.GetSubscribers().empty());
}

// The packets are refused before the document is asked for anything, and the source gets no error
// packet, so a log line is the one sign of the refusal.
TEST(RemoteConfigurationRequests, RefusesMalformedRequestsWithoutAnswer) {
  struct Case {
    const char* what;
    Bytes packet;
    const char* line;
  };
  // A request has to be exactly 32 bytes plus its count long. A surplus byte is refused just like
  // a missing one, and the comparison is made in size_t so that a huge count cannot wrap around.
  const Case cases[] = {
      {"31 bytes", Bytes(31, 0), "checks failed ['!buffer || buffer_len < sizeof(PacketHeader)']"},
      {"other api version", Header(101, 0, 0, 0), "checks failed ['header->api_version != kApiVersion']"},
      {"configuration packet", Header(100, 1, 7, 0),
       "checks failed ['header->packet_type != PacketType::kGetConfiguration']"},
      {"33 bytes with count 0", Concat({Header(100, 0, 0, 0), {'x'}}),
       "checks failed ['buffer_len != sizeof(PacketHeader) + static_cast<size_t>(header->count)']"},
      {"count past the bytes", Concat({Header(100, 0, 0, 4), Text("Stp")}),
       "checks failed ['buffer_len != sizeof(PacketHeader) + static_cast<size_t>(header->count)']"},
      {"largest count", Header(100, 0, 0, 0xFFFFFFFF),
       "checks failed ['buffer_len != sizeof(PacketHeader) + static_cast<size_t>(header->count)']"},
  };
  for (const Case& c : cases) {
    testing::ScopedLogCapture capture;
    ProtocolHandler handler;
    FakeDocument document;
    FakeEndPoint source;
    handler.OnRequestReceived(&source, c.packet.data(), c.packet.size(), document);
    EXPECT_TRUE(capture->Contains(c.line)) << c.what;
    EXPECT_TRUE(document.calls.empty()) << c.what;
    EXPECT_TRUE(source.sent.empty()) << c.what;
  }
  testing::ScopedLogCapture capture;
  ProtocolHandler handler;
  FakeDocument document;
  // Claims 32 bytes but passes no buffer. The pointer is checked before anything is read through
  // it, and the missing source does not matter at that point.
  handler.OnRequestReceived(nullptr, nullptr, 32, document);
  EXPECT_TRUE(capture->Contains("checks failed ['!buffer || buffer_len < sizeof(PacketHeader)']"));
}

// An end point joins the list only after its configuration was sent. Otherwise it would receive
// changes to a text it does not have. The two log lines come from the send and from the request
// that needed it.
TEST(RemoteConfigurationRequests, AFailedAnswerDoesNotSubscribe) {
  testing::ScopedLogCapture capture;
  ProtocolHandler handler;
  FakeDocument document;
  FakeEndPoint source;
  source.accept = false;
  const Bytes request = Header(100, 0, 0, 0);
  handler.OnRequestReceived(&source, request.data(), request.size(), document);
  EXPECT_TRUE(capture->Contains("Send() failed"));
  EXPECT_TRUE(capture->Contains("SendConfiguration() failed"));
  EXPECT_TRUE(handler.GetSubscribers().empty());
}

// Tries the size limit from both sides. A text of kMaxDataSize - 31 bytes makes a packet one byte
// too long with its 32-byte header, and one byte less fills the packet exactly.
TEST(RemoteConfigurationRequests, SendConfigurationRefusesWhatNoPacketCanCarry) {
  testing::ScopedLogCapture capture;
  ProtocolHandler handler;
  FakeEndPoint source;
  EXPECT_FALSE(handler.SendConfiguration(&source, "", 1));
  EXPECT_TRUE(capture->Contains("checks failed ['configuration.empty()']"));
  EXPECT_FALSE(handler.SendConfiguration(&source, "{}", 0));
  EXPECT_TRUE(capture->Contains("checks failed ['version == kInvalidVersion']"));
  EXPECT_FALSE(handler.SendConfiguration(&source, std::string(transport::kMaxDataSize - 31, ' '), 1));
  EXPECT_TRUE(capture->Contains("checks failed ['buffer_size > transport::kMaxDataSize']"));
  EXPECT_TRUE(source.sent.empty());
  EXPECT_TRUE(handler.SendConfiguration(&source, std::string(transport::kMaxDataSize - 32, ' '), 1));
  // Uses at() so that a missing packet raises an exception instead of reading past the end of the
  // list.
  EXPECT_EQ(source.sent.at(0).size(), transport::kMaxDataSize);
}

// The list keeps the order of the sends and does not look for duplicates. RemoveSubscriber
// therefore has to take out every entry of the end point, or a pointer to a closed connection
// would stay behind.
TEST(RemoteConfigurationRequests, ASourceThatAskedTwiceIsListedTwiceAndLeavesEntirely) {
  ProtocolHandler handler;
  FakeEndPoint first, second;
  ASSERT_TRUE(handler.SendConfiguration(&first, "{}", 1));
  ASSERT_TRUE(handler.SendConfiguration(&second, "{}", 1));
  ASSERT_TRUE(handler.SendConfiguration(&first, "{}", 1));
  EXPECT_EQ(handler.GetSubscribers(), (EndPointList{&first, &second, &first}));
  handler.RemoveSubscriber(&first);
  EXPECT_EQ(handler.GetSubscribers(), EndPointList{&second});
}

// --- Packets from a source (source side) -------------------------------------------------------------

TEST(RemoteConfigurationSource, AConfigurationPacketReplacesTheDocument) {
  // OnDataReceived gets a null end point in these tests, as neither saving a text nor applying
  // updates sends anything back.
  ProtocolHandler handler;
  FakeDocument document;
  const Bytes packet = Concat({Header(100, 1, 42, 7), Text("{\"b\":2}")});
  handler.OnDataReceived(nullptr, packet.data(), packet.size(), document);
  // The packet's version 42 is not handed on. SaveToFile receives the text alone, and the
  // receiving document gives itself a version of its own.
  EXPECT_EQ(document.calls, std::vector<std::string>{"SaveToFile({\"b\":2})"});

  testing::ScopedLogCapture capture;
  // A save that fails is reported in the log; OnDataReceived gives its caller no result to check.
  document.save_result = false;
  handler.OnDataReceived(nullptr, packet.data(), packet.size(), document);
  EXPECT_TRUE(capture->Contains("Cannot save configuration from remote source to local cache"));
}

TEST(RemoteConfigurationSource, RefusesMalformedPacketsWithoutTouchingTheDocument) {
  struct Case {
    const char* what;
    Bytes packet;
    const char* line;
  };
  // A whole configuration needs a version, a count above 0 and a packet of exactly 32 bytes plus
  // the count. A request is refused too, although its type is known, because it belongs to the
  // serving side.
  const Case cases[] = {
      {"header cut short", Bytes(20, 0), "checks failed ['!buffer || buffer_len < sizeof(PacketHeader)']"},
      {"other api version", Concat({Header(99, 1, 42, 1), {'x'}}),
       "checks failed ['header->api_version != kApiVersion']"},
      {"configuration without text", Header(100, 1, 42, 0), "checks failed ['!header->count']"},
      {"configuration without version", Concat({Header(100, 1, 0, 1), {'x'}}),
       "checks failed ['header->configuration_version == kInvalidVersion']"},
      {"configuration shorter than its count", Concat({Header(100, 1, 42, 2), {'x'}}),
       "checks failed ['static_cast<size_t>(header->count) + sizeof(PacketHeader) != buffer_len']"},
      {"configuration longer than its count", Concat({Header(100, 1, 42, 1), Text("xy")}),
       "checks failed ['static_cast<size_t>(header->count) + sizeof(PacketHeader) != buffer_len']"},
      {"request", Header(100, 0, 0, 0), "invalid command: 0"},
      {"unknown type", Header(100, 3, 42, 0), "invalid command: 3"},
  };
  for (const Case& c : cases) {
    testing::ScopedLogCapture capture;
    ProtocolHandler handler;
    FakeDocument document;
    handler.OnDataReceived(nullptr, c.packet.data(), c.packet.size(), document);
    EXPECT_TRUE(capture->Contains(c.line)) << c.what;
    EXPECT_TRUE(document.calls.empty()) << c.what;
  }
}

// The transaction is opened with the document's own version, 7, and not with the 42 of the packet,
// since each side numbers its versions for itself. The records are then applied in packet order
// and committed once.
TEST(RemoteConfigurationSource, AnUpdatePacketIsAppliedAsOneTransaction) {
  ProtocolHandler handler;
  FakeDocument document;
  // The value -5 travels as the bit pattern of a uint64_t and is read back as signed because the
  // record's type is 1.
  const Bytes packet = Concat({Header(100, 2, 42, 3), Record(0, 1, "Stp.0", "Port", U64(uint64_t(-5))),
                               Record(1, 5, "Stp", "", {}), Record(2, 7, "Stp", "", U32(1))});
  handler.OnDataReceived(nullptr, packet.data(), packet.size(), document);
  const std::vector<std::string> expected = {"BeginChanges(7)", "SetIntParameter(Stp.0,Port,-5)",
                                             "AddObjectToArray(Stp)", "RemoveFromArray(Stp,1)", "CommitChanges()"};
  EXPECT_EQ(document.calls, expected);
}

// Records are applied as they are read, so a fault found late comes after earlier records have
// already reached the document. Discarding the transaction is what takes those back.
TEST(RemoteConfigurationSource, RefusedUpdatesAreDiscardedWithWhateverWasApplied) {
  struct Case {
    const char* what;
    Bytes packet;
    size_t applied;
    const char* line;
  };
  // A complete record of 20 + 1 + 1 + 1 = 23 bytes that sets a.b to true. Some cases repeat it,
  // and one drops its last byte.
  const Bytes set_a = Record(0, 0, "a", "b", {1});
  // `applied` is the number of records that reach the document before the fault. With count 2 and
  // three records, two are applied and the 23 bytes left over cause the refusal. With a second
  // value of two bytes for a bool, one is applied. A count of 0 or a version of 0 is found after
  // the transaction was opened, so these are discarded as well.
  const Case cases[] = {
      {"count 2 with three records", Concat({Header(100, 2, 42, 2), set_a, set_a, set_a}), 2,
       "checks failed ['remaining_length > 0']"},
      {"first record without path",
       Concat({Header(100, 2, 42, 1), {0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'x'}}), 0,
       "checks failed ['!param_change->path_length']"},
      {"count 3 with two records", Concat({Header(100, 2, 42, 3), set_a, set_a}), 2,
       "checks failed ['remaining_length < sizeof(ParameterChange)']"},
      {"value cut short", Concat({Header(100, 2, 42, 1), Bytes(set_a.begin(), set_a.end() - 1)}), 0,
       "checks failed ['remaining_length < param_change_info_size']"},
      {"count 0", Header(100, 2, 42, 0), 0, "checks failed ['!count']"},
      {"version 0", Concat({Header(100, 2, 0, 1), set_a}), 0, "checks failed ['version == kInvalidVersion']"},
      {"bad value size", Concat({Header(100, 2, 42, 2), set_a, Record(0, 0, "a", "b", {1, 0})}), 1,
       "ProcessConfigurationUpdate() failed"},
  };
  for (const Case& c : cases) {
    testing::ScopedLogCapture capture;
    ProtocolHandler handler;
    FakeDocument document;
    handler.OnDataReceived(nullptr, c.packet.data(), c.packet.size(), document);
    EXPECT_TRUE(capture->Contains(c.line)) << c.what;
    EXPECT_TRUE(capture->Contains("cannot process configuration updates from remote source")) << c.what;
    // The two extra calls are BeginChanges and DiscardChanges. An ASSERT is needed, because
    // front() and back() below require a list that is not empty.
    ASSERT_EQ(document.calls.size(), c.applied + 2) << c.what;
    EXPECT_EQ(document.calls.front(), "BeginChanges(7)") << c.what;
    EXPECT_EQ(document.calls.back(), "DiscardChanges()") << c.what;
  }
}

// When BeginChanges fails, no record is applied and DiscardChanges is not called either. The
// handler has no transaction of its own to end, and discarding could end one that somebody else
// has open.
TEST(RemoteConfigurationSource, UpdatesAreNotAppliedWithoutTheirOwnTransaction) {
  testing::ScopedLogCapture capture;
  ProtocolHandler handler;
  FakeDocument document;
  document.begin_result = false;
  const Bytes packet = Concat({Header(100, 2, 42, 1), Record(0, 5, "a", "b", {})});
  handler.OnDataReceived(nullptr, packet.data(), packet.size(), document);
  EXPECT_TRUE(capture->Contains("BeginChanges() failed"));
  EXPECT_EQ(document.calls, std::vector<std::string>{"BeginChanges(7)"});
}

// The record was applied and only the commit failed, which leaves the transaction open. The
// handler has to discard it, or later changes could not begin.
TEST(RemoteConfigurationSource, AFailedCommitIsDiscardedSoTheDocumentIsNotLeftLocked) {
  testing::ScopedLogCapture capture;
  ProtocolHandler handler;
  FakeDocument document;
  document.commit_result = false;
  const Bytes packet = Concat({Header(100, 2, 42, 1), Record(0, 5, "a", "b", {})});
  handler.OnDataReceived(nullptr, packet.data(), packet.size(), document);
  EXPECT_TRUE(capture->Contains("cannot commit configuration updates from remote source"));
  EXPECT_EQ(document.calls.back(), "DiscardChanges()");
}

// Drives ProcessConfigurationUpdate directly with path "p" and name "n". For appends and removals
// the recorded call has no name, as the path alone identifies the array.
TEST(RemoteConfigurationSource, EachRecordReachesItsDocumentOperationOnlyWithTheValueItNeeds) {
  struct Case {
    uint32_t operation;
    uint32_t type;
    Bytes value;
    bool applied;
    const char* result;  // the document call, or the line of the refusal
  };
  // 0.5 has an exact binary form, so it comes through the bytes and back without rounding.
  double half = 0.5;
  Bytes half_bytes(8);
  std::memcpy(half_bytes.data(), &half, 8);
  // The same eight bytes read as -1 for type 1 and as 18446744073709551615 for type 2. Fixed-size
  // values must have exactly their size, and a string must not be empty. Setting an object refuses
  // a value, while appending one ignores it, as {9, 9} shows. Removal ignores the type, and type 7
  // is refused when setting. An array cannot be appended to an array.
  const Case cases[] = {
      {0, 0, {1}, true, "SetBoolParameter(p,n,true)"},
      {0, 0, {0}, true, "SetBoolParameter(p,n,false)"},
      {0, 0, {2}, true, "SetBoolParameter(p,n,true)"},  // any non-zero byte reads as true
      {0, 1, U64(uint64_t(-1)), true, "SetIntParameter(p,n,-1)"},
      {0, 2, U64(uint64_t(-1)), true, "SetUIntParameter(p,n,18446744073709551615)"},
      {0, 3, half_bytes, true, "SetDoubleParameter(p,n,0.500000)"},
      {0, 4, Text("on"), true, "SetStringParameter(p,n,on)"},
      {0, 5, {}, true, "AddObject(p,n)"},
      {0, 6, {}, true, "AddArray(p,n)"},
      {1, 0, {1}, true, "AddBoolToArray(p,true)"},
      {1, 1, U64(3), true, "AddIntToArray(p,3)"},
      {1, 2, U64(3), true, "AddUIntToArray(p,3)"},
      {1, 3, half_bytes, true, "AddDoubleToArray(p,0.500000)"},
      {1, 4, Text("on"), true, "AddStringToArray(p,on)"},
      {1, 5, {9, 9}, true, "AddObjectToArray(p)"},
      {2, 4, U32(7), true, "RemoveFromArray(p,7)"},
      {0, 0, {1, 0}, false, "checks failed ['!value || value_len != sizeof(bool)']"},
      {1, 1, U32(3), false, "checks failed ['!value || value_len != sizeof(int64_t)']"},
      {0, 2, {}, false, "checks failed ['!value || value_len != sizeof(uint64_t)']"},
      {0, 3, Bytes(7, 0), false, "checks failed ['!value || value_len != sizeof(double)']"},
      {0, 4, {}, false, "checks failed ['!value || !value_len']"},
      {0, 5, {1}, false, "checks failed ['value != nullptr || value_len > 0']"},
      {0, 6, {1}, false, "checks failed ['value != nullptr || value_len > 0']"},
      {2, 7, U64(1), false, "checks failed ['!value || value_len != sizeof(uint32_t)']"},
      {0, 7, U32(1), false, "invalid parameter type: 7"},
      {1, 6, {}, false, "invalid parameter type: 6"},
      {1, 8, {}, false, "invalid parameter type: 8"},
      {3, 0, {1}, false, "invalid operation: 3"},
  };
  for (const Case& c : cases) {
    testing::ScopedLogCapture capture;
    ProtocolHandler handler;
    FakeDocument document;
    // data() of an empty vector need not be null, and the check for objects and arrays refuses a
    // pointer that is not null even when the length is 0.
    const uint8_t* value = c.value.empty() ? nullptr : c.value.data();
    const bool applied = handler.ProcessConfigurationUpdate("p", "n", c.operation, c.type, value, c.value.size(),
                                                            document);
    const std::string what = std::to_string(c.operation) + "/" + std::to_string(c.type);
    EXPECT_EQ(applied, c.applied) << what;
    // `result` has two uses: for an applied change it is the one call the document must have seen,
    // otherwise it is the log line, and the document must not have been called.
    if (c.applied) {
      EXPECT_EQ(document.calls, std::vector<std::string>{c.result}) << what;
    } else {
      EXPECT_TRUE(capture->Contains(c.result)) << what;
      EXPECT_TRUE(document.calls.empty()) << what;
    }
  }
}

// --- Service provider ------------------------------------------------------------------------------

class FakeTransportServer final : public ITransportServer {
 public:
  // Keeps the provider, so that a test can play the transport and call OnConnected, OnDataReceived
  // and OnDisconnected on it directly.
  bool AddServiceProvider(std::shared_ptr<transport::IServiceProvider> p) override {
    provider = std::move(p);
    return true;
  }
  // The assignment gives back the value assigned, so this both notes the start and reports
  // success.
  bool StartListening() override { return listening = true; }
  void StopListening() override { listening = false; }
  std::shared_ptr<transport::IServiceProvider> provider;
  bool listening = false;
};

TEST(ConfigurationServiceProvider, AnswersRequestsAndForgetsClosedConnections) {
  // Has to be owned by a shared_ptr, because StartServing gives the provider a shared reference to
  // the handler.
  auto handler = std::make_shared<ProtocolHandler>();
  FakeDocument document;
  document.served_section = "";
  FakeTransportServer server;
  ASSERT_TRUE(handler->StartServing(server, document));
  ASSERT_TRUE(server.provider);
  EXPECT_TRUE(server.listening);

  FakeEndPoint source;
  server.provider->OnConnected(&source);
  const Bytes request = Header(100, 0, 0, 0);
  // The source becomes a subscriber through the answer to its request. The handler's list then
  // holds a plain pointer to it.
  server.provider->OnDataReceived(&source, request.data(), request.size());
  EXPECT_EQ(source.sent.size(), 1u);
  EXPECT_EQ(handler->GetSubscribers(), EndPointList{&source});
  // Closing the connection has to remove that pointer, or the next commit would send through an
  // end point that may be gone.
  server.provider->OnDisconnected(&source);
  EXPECT_TRUE(handler->GetSubscribers().empty());
}

// A handler on the stack has no shared owner and so cannot give the provider a reference that
// keeps it alive. StartServing refuses before the server receives a provider.
TEST(ConfigurationServiceProvider, AHandlerNotHeldBySharedOwnershipCannotServe) {
  testing::ScopedLogCapture capture;
  ProtocolHandler handler;
  FakeDocument document;
  FakeTransportServer server;
  EXPECT_FALSE(handler.StartServing(server, document));
  EXPECT_TRUE(capture->Contains("checks failed ['!protocol_handler']"));
  EXPECT_FALSE(server.provider);
}

// Goes through the provider's states in order. Data that comes before registration is logged and
// dropped. A registration without a handler or without a document fails and leaves the provider
// unregistered, so the first complete one succeeds and the one after it is refused.
TEST(ConfigurationServiceProvider, RegistersOnceAndRefusesToServeUnregistered) {
  testing::ScopedLogCapture capture;
  ConfigurationServiceProvider provider;
  FakeDocument document;
  FakeEndPoint source;
  const Bytes request = Header(100, 0, 0, 0);
  provider.OnDataReceived(&source, request.data(), request.size());
  EXPECT_TRUE(capture->Contains("checks failed ['!protocol_handler_']"));
  EXPECT_FALSE(provider.Register(nullptr, &document));
  EXPECT_TRUE(capture->Contains("checks failed ['!protocol_handler || !protocol_handler->IsValid()']"));
  EXPECT_FALSE(provider.Register(std::make_shared<ProtocolHandler>(), nullptr));
  EXPECT_TRUE(capture->Contains("checks failed ['!local_configuration']"));
  EXPECT_TRUE(provider.Register(std::make_shared<ProtocolHandler>(), &document));
  EXPECT_FALSE(provider.Register(std::make_shared<ProtocolHandler>(), &document));
  EXPECT_TRUE(capture->Contains("checks failed ['protocol_handler_ != nullptr']"));
  EXPECT_TRUE(source.sent.empty());
}

// --- Two documents joined by the protocol ----------------------------------------------------------

TEST(RemoteConfigurationEndToEnd, ASubscribedSourceMirrorsTheServedDocumentCommitByCommit) {
  oxel::testing::TempDir dir;
  oxel::testing::WriteFile(dir.File("served.json"), R"({"Stp": [{"Port": 1}], "Name": "a"})");
  auto server = std::make_shared<FakeTransportServer>();
  LocalConfiguration served(dir.File("served.json"), server);
  // The empty name publishes the whole document, which the request below asks for.
  served.AddPublicSection("");
  // Once this load has succeeded, the document has registered its provider with the server and the
  // server is listening. Both are checked before any packet is passed.
  ASSERT_TRUE(served.InitFromFile(nullptr));
  ASSERT_TRUE(server->provider);
  ASSERT_TRUE(server->listening);

  // The source asks for everything and keeps what it gets in a document of its own.
  FakeEndPoint source;
  ProtocolHandler client;
  // `source` serves as the wire for both directions: the client's request lands in sent[0] and the
  // server's answer in sent[1].
  ASSERT_TRUE(client.RequestConfiguration(&source));
  // The answer is appended to the same list while the request's bytes are still in use. Growing
  // the outer vector moves the inner ones, which keeps their buffers in place, so the pointer
  // stays valid.
  server->provider->OnDataReceived(&source, source.sent[0].data(), source.sent[0].size());
  ASSERT_EQ(source.sent.size(), 2u);
  // Has no file and no version yet, so the configuration packet arrives as its first save. A
  // document that already had content would refuse it.
  LocalConfiguration mirror(dir.File("mirror.json"));
  client.OnDataReceived(nullptr, source.sent[1].data(), source.sent[1].size(), mirror);
  EXPECT_EQ(mirror.ToJsonString(), served.ToJsonString());

  // A commit of three changes reaches the source as one packet stamped with the commit's version.
  ASSERT_TRUE(served.BeginChanges(served.GetVersion()));
  ASSERT_TRUE(served.SetIntParameter("Stp.0", "Port", 2));
  ASSERT_TRUE(served.AddObjectToArray("Stp"));
  // Stp.1 exists only because the call before it appended an object. The mirror can repeat this
  // step only if the records arrive in the order of the calls.
  ASSERT_TRUE(served.SetStringParameter("Stp.1", "Host", "h"));
  ASSERT_TRUE(served.CommitChanges());
  // The three changes added one packet to the two already there, sent when the commit completed.
  ASSERT_EQ(source.sent.size(), 3u);
  PacketHeader header{};
  ASSERT_TRUE(ReadPacketHeader(source.sent[2], header));
  EXPECT_EQ(header.packet_type, PacketType::kConfigurationUpdates);
  EXPECT_EQ(header.count, 3u);
  EXPECT_EQ(header.configuration_version, served.GetVersion());

  const uint64_t mirror_version = mirror.GetVersion();
  client.OnDataReceived(nullptr, source.sent[2].data(), source.sent[2].size(), mirror);
  // Compares the texts, as the versions of the two documents are independent of each other. The
  // literal below it makes sure that both did not end up equally wrong.
  EXPECT_EQ(mirror.ToJsonString(), served.ToJsonString());
  EXPECT_EQ(mirror.ToJsonString(), R"({"Stp":[{"Port":2},{"Host":"h"}],"Name":"a"})");
  EXPECT_NE(mirror.GetVersion(), mirror_version);  // the mirror's own new version, not the packet's

  // A closed connection gets nothing more.
  server->provider->OnDisconnected(&source);
  ASSERT_TRUE(served.BeginChanges(served.GetVersion()));
  // Commits a real change after the disconnect, so the unchanged number of packets shows that the
  // source was dropped and not that there was nothing to send.
  ASSERT_TRUE(served.SetIntParameter("Stp.0", "Port", 3));
  ASSERT_TRUE(served.CommitChanges());
  EXPECT_EQ(source.sent.size(), 3u);
}

// Repeats the surplus-record case with a real LocalConfiguration, to show that discarding truly
// restores the content and not merely that DiscardChanges is called.
TEST(RemoteConfigurationEndToEnd, ARefusedUpdatePacketLeavesTheMirrorAsItWas) {
  testing::ScopedLogCapture capture;
  oxel::testing::TempDir dir;
  LocalConfiguration mirror(dir.File("mirror.json"));
  ASSERT_TRUE(mirror.SaveToFile(R"({"a": {"b": 1}})"));
  const std::string before = mirror.ToJsonString();
  ProtocolHandler client;
  // Count 2 with bytes for three records: two are applied to the transaction, then all is discarded.
  const Bytes set = Record(0, 1, "a", "b", U64(5));
  // Each record is 20 + 1 + 1 + 8 = 30 bytes. After the two that were announced, 30 bytes remain,
  // and that surplus makes the packet invalid.
  const Bytes packet = Concat({Header(100, 2, 42, 2), set, set, set});
  client.OnDataReceived(nullptr, packet.data(), packet.size(), mirror);
  EXPECT_TRUE(capture->Contains("checks failed ['remaining_length > 0']"));
  // Both applied records had set a.b to 5, so a transaction that leaked through would show 5 in
  // place of 1.
  EXPECT_EQ(mirror.ToJsonString(), before);
  // The document is usable afterwards: the transaction was ended.
  EXPECT_TRUE(mirror.BeginChanges(mirror.GetVersion()));
  // Ends the transaction this test has just opened to prove that the document was free.
  mirror.DiscardChanges();
}

}  // namespace
}  // namespace oxel::configuration
