#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "oxel/configuration/remote_configuration_packets.h"
#include "oxel/testing/capturing_logger.h"

namespace oxel::configuration {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// --- Packet layouts ---------------------------------------------------------------------------

TEST(PacketHeaderLayout, WritesTheThirtyTwoBytesLittleEndianWithZeroReservedFields) {
  const PacketHeader header{kApiVersion, 1, 0x0102030405060708ull, 5, 0, 0};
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

TEST(PacketHeaderLayout, ReadsAHeaderAtAnyAddress) {
  const Bytes packet = {0xEE,  // one byte before the header: the header is misaligned
                        0x64, 0, 0, 0, 0x02, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0x80,
                        0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PacketHeader header{};
  ASSERT_TRUE(ReadPacketHeader(std::span(packet).subspan(1), header));
  EXPECT_EQ(header.api_version, 100u);
  EXPECT_EQ(header.packet_type, 2u);
  EXPECT_EQ(header.configuration_version, 0x80000000000000FFull);
  EXPECT_EQ(header.count, 3u);
}

TEST(PacketHeaderLayout, RefusesFewerThanThirtyTwoBytes) {
  testing::ScopedLogCapture capture;
  const Bytes packet(31, 0);
  PacketHeader header{};
  EXPECT_FALSE(ReadPacketHeader(packet, header));
  EXPECT_FALSE(ReadPacketHeader({}, header));
  EXPECT_EQ(capture->Count("checks failed ['!buffer || buffer_len < sizeof(PacketHeader)']"), 2u);
}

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

TEST(ParameterChangeLayout, WritesNothingWhenTheRecordDoesNotFit) {
  const ParameterChangeView change{0, 4, "a", "b", {}};
  uint8_t out[21] = {};
  EXPECT_EQ(WriteParameterChange(change, out), 0u);
  EXPECT_EQ(Bytes(out, out + 21), Bytes(21, 0));
}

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
  EXPECT_TRUE(change.value.empty());
  EXPECT_TRUE(remaining.empty());
}

TEST(ParameterChangeLayout, RefusesARecordThatIsCutShortOrHasNoPath) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* line;
  };
  const Bytes record_a_b_1 = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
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

}  // namespace
}  // namespace oxel::configuration
