/*
 * Fixes the byte layout of packets and the rules by which the writer and the reader accept or
 * refuse them. Writer tests collect the output in a RecordingChannel and compare it with literal
 * bytes or a HandMadePacket; reader tests feed bytes to a ReaderFixture and look at what its
 * callback recorded. Both sides work through an Encryption object that has to be keyed before
 * payloads can be encrypted or decrypted. Both also count packets from 1, without gaps, until
 * Reset, so the order of writes and feeds decides which sequence numbers are right.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "oxel/core/encryption.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/transport/compression.h"
#include "oxel/transport/packet_reader.h"
#include "oxel/transport/packet_writer.h"
#include "packet_test_support.h"

namespace oxel::sockets {
namespace {

using transport_testing::HandMadePacket;
using transport_testing::RecordingChannel;
using Bytes = std::vector<uint8_t>;

constexpr char kKey[] = "0123456789abcdef";
constexpr char kSalt[] = "fedcba9876543210";

// The payload is copied so that it can be compared after the callback has returned. null_payload
// tells a packet delivered with a null pointer from one with an empty buffer, which the copy alone
// would not show.
struct Delivered {
  PacketCommand command;
  uint32_t flags;
  Bytes payload;
  bool null_payload;
};

// A reader with the callback that records every packet.
class ReaderFixture {
 public:
  ReaderFixture() : reader(encryption) {}
  bool Feed(const Bytes& bytes) { return Feed(bytes.data(), bytes.size()); }
  bool Feed(const uint8_t* bytes, size_t size) {
    return reader.OnBytesRead(bytes, size, [this](PacketCommand command, uint32_t flags, const uint8_t* data,
                                                  uint32_t data_size) {
      delivered.push_back({command, flags, data ? Bytes(data, data + data_size) : Bytes(), data == nullptr});
      return accept;
    });
  }
  // Declared before the reader, which is built from it and keeps using it: tests set the key after
  // construction and the reader sees it.
  secure::Encryption encryption;
  PacketReader reader;
  std::vector<Delivered> delivered;
  bool accept = true;
};

// ----- writer: golden bytes from the header table -----

TEST(PacketWriter, WritesAPlainDataPacketFieldByField) {
  secure::Encryption encryption;
  PacketWriter writer(encryption);
  RecordingChannel channel;
  ASSERT_TRUE(writer.Write(channel, false, false, PacketCommand::kData, "abc", 3));
  // Numbers are little-endian. The header takes 32 bytes: the sequence number at offset 0, the
  // data size at 8, the CRC at 12, the command at 16, the version at 20, the flags at 24 and the
  // reserved field at 28. Other tests index packets by these offsets.
  const Bytes expected = {
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // sequence_number 1
      0x03, 0x00, 0x00, 0x00,                          // data_size 3
      0xD0, 0x98, 0x65, 0xCA,                          // crc of "abc"
      0x08, 0x00, 0x00, 0x00,                          // command kData
      0x01, 0x00, 0x00, 0x00,                          // header_version 1
      0x00, 0x00, 0x00, 0x00,                          // flags: plain
      0x00, 0x00, 0x00, 0x00,                          // reserved
      'a',  'b',  'c'};
  ASSERT_EQ(channel.packets.size(), 1u);
  EXPECT_EQ(channel.packets[0], expected);
}

TEST(PacketWriter, WritesAnEmptyHeartbeatOfAnEncryptedSessionAsAHeaderWithTheEncryptedFlag) {
  secure::Encryption encryption;
  ASSERT_TRUE(encryption.SetKey(kKey, kSalt));
  PacketWriter writer(encryption);
  RecordingChannel channel;
  ASSERT_TRUE(writer.Write(channel, false, false, PacketCommand::kHeartbeat, nullptr, 0));
  // For an empty heartbeat the encrypted flag follows the keyed session, not the argument: the
  // call above asks for no encryption and still carries flag 1. The request to compress leaves no
  // flag, as there is nothing to shrink.
  ASSERT_TRUE(writer.Write(channel, true, true, PacketCommand::kHeartbeat, nullptr, 0));
  const Bytes first = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       0x01, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes second = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(channel.packets.size(), 2u);
  EXPECT_EQ(channel.packets[0], first);
  EXPECT_EQ(channel.packets[1], second);
}

TEST(PacketWriter, NeverEncryptsTheSessionKeyAndLeavesPayloadsThatDoNotShrinkUncompressed) {
  secure::Encryption encryption;
  ASSERT_TRUE(encryption.SetKey(kKey, kSalt));
  PacketWriter writer(encryption);
  RecordingChannel channel;
  const Bytes session_key(524, 0x11);
  // Encryption is requested and the cipher is keyed, yet the session key goes out as given, with
  // flags 0.
  ASSERT_TRUE(writer.Write(channel, true, false, PacketCommand::kSessionKey, session_key.data(), session_key.size()));
  // With data the argument counts: no encryption was asked for, so the keyed session sets no flag.
  // An LZ4 block for two letters needs a token and both letters, three bytes even before the size
  // prefix, so the text is sent as it is.
  ASSERT_TRUE(writer.Write(channel, false, true, PacketCommand::kData, "xy", 2));
  ASSERT_TRUE(writer.Write(channel, false, true, PacketCommand::kData, "z", 1));
  Bytes expected = HandMadePacket(1, 3, 0, session_key);
  EXPECT_EQ(channel.packets[0], expected);
  EXPECT_EQ(channel.packets[1], HandMadePacket(2, 8, 0, {'x', 'y'}));
  EXPECT_EQ(channel.packets[2], HandMadePacket(3, 8, 0, {'z'}));
}

// Short payloads are compressed before the writer's lock, longer ones under it: either way the payload is
// the LZ4 block of the text when that is shorter, else the text itself, and the sequence runs on.
TEST(PacketWriter, CompressesShortAndLongPayloadsAlike) {
  secure::Encryption encryption;
  PacketWriter writer(encryption);
  RecordingChannel channel;
  uint64_t sequence = 0;
  uint32_t noise = 12345;
  for (const size_t size : {2u, 64u, 1023u, 1024u, 1025u, 5000u}) {
    for (const bool compressible : {true, false}) {
      Bytes text(size);
      for (size_t i = 0; i < size; ++i) {
        // Unsigned overflow wraps, so this sequence is well defined and the same in each run. The
        // byte is taken from bit 16 up because the low bits of such a generator repeat after a few
        // steps.
        noise = noise * 1103515245u + 12345u;
        text[i] = compressible ? static_cast<uint8_t>(i % 7 == 0 ? i : 0) : static_cast<uint8_t>(noise >> 16);
      }
      ASSERT_TRUE(writer.Write(channel, false, true, PacketCommand::kData, text.data(), text.size()));
      ++sequence;
      Bytes block(GetCompressionResultBufferSize(size));
      const size_t block_size = Compression::Compress(text.data(), size, block.data(), block.size());
      ASSERT_NE(block_size, 0u);
      block.resize(block_size);
      // Equal length counts as not shrinking, so the text is then sent with flags 0. Even a
      // compressible text may end here: two zero bytes make a longer block.
      const bool shrinks = block_size < size;
      EXPECT_EQ(channel.packets.back(), HandMadePacket(sequence, 8, shrinks ? 2 : 0, shrinks ? block : text))
          << size << " bytes, compressible " << compressible;
    }
  }
}

TEST(PacketWriter, CompressesThenEncryptsAndChainsEachIvOnThePreviousPayload) {
  secure::Encryption encryption;
  ASSERT_TRUE(encryption.SetKey(kKey, kSalt));
  PacketWriter writer(encryption);
  RecordingChannel channel;
  const Bytes text(64, 'A');
  ASSERT_TRUE(writer.Write(channel, true, true, PacketCommand::kData, text.data(), text.size()));
  ASSERT_TRUE(writer.Write(channel, true, true, PacketCommand::kData, text.data(), text.size()));

  // Another cipher object keyed alike reads each payload by the IV at its front.
  secure::Encryption reader_cipher;
  ASSERT_TRUE(reader_cipher.SetKey(kKey, kSalt));
  const Bytes& first = channel.packets[0];
  const Bytes& second = channel.packets[1];
  uint32_t data_size = 0, flags = 0;
  std::memcpy(&data_size, &first[8], 4);
  std::memcpy(&flags, &first[24], 4);
  EXPECT_EQ(flags, 3u);
  ASSERT_EQ(first.size(), 32u + data_size);
  // The CRC covers the payload as sent, IV and cipher text included, so a receiver can check it
  // before decrypting. The top byte is widened before the shift because moving it 24 places in a
  // signed int could run into the sign bit.
  EXPECT_EQ(peers::ReferenceCrc32(first.data() + 32, data_size), first[12] | first[13] << 8 | first[14] << 16 |
                                                                       static_cast<uint32_t>(first[15]) << 24);
  Bytes plain(data_size + 16);
  size_t plain_length = plain.size();
  ASSERT_TRUE(reader_cipher.Decrypt(first.data() + 32, data_size, plain.data(), plain_length));
  EXPECT_EQ(plain_length, data_size - 16u);
  Bytes restored(64);
  ASSERT_EQ(Compression::Decompress(plain.data(), plain_length, restored.data(), restored.size()), 64u);
  EXPECT_EQ(restored, text);
  // The second payload's IV is the last 16 bytes of the first payload.
  EXPECT_TRUE(std::equal(first.end() - 16, first.end(), second.begin() + 32));
}

TEST(PacketWriter, RefusesWhatCannotBeAPacket) {
  oxel::testing::ScopedLogCapture capture;
  secure::Encryption encryption;
  PacketWriter writer(encryption);
  RecordingChannel channel;
  const Bytes largest(kMaxDataSize, 7);
  EXPECT_TRUE(writer.Write(channel, false, false, PacketCommand::kData, largest.data(), largest.size()));
  // The size claims one byte more than the buffer holds, so the refusal has to come before the
  // data is read.
  EXPECT_FALSE(writer.Write(channel, false, false, PacketCommand::kData, largest.data(), largest.size() + 1));
  EXPECT_TRUE(capture->Contains("checks failed ['!buffer_size || buffer_size > kMaxDataSize']"));
  // Pointer and size must agree: a real pointer with size 0 and a null pointer with size 5 are
  // both refused, while null with 0 is how an empty packet is asked for.
  EXPECT_FALSE(writer.Write(channel, false, false, PacketCommand::kData, largest.data(), 0));
  EXPECT_FALSE(writer.Write(channel, false, false, PacketCommand::kData, nullptr, 5));
  EXPECT_TRUE(capture->Contains("checks failed ['buffer_size > 0']"));
  EXPECT_FALSE(writer.Write(channel, false, false, PacketCommand::kInvalid, nullptr, 0));
  EXPECT_FALSE(writer.Write(channel, false, false, PacketCommand::kCommandsCount, nullptr, 0));
  EXPECT_EQ(capture->Count("checks failed ['cmd == PacketCommand::kInvalid || cmd >= PacketCommand::kCommandsCount']"),
            2u);
  // Encryption asked for before the session is keyed.
  EXPECT_FALSE(writer.Write(channel, true, false, PacketCommand::kData, "abc", 3));
  EXPECT_TRUE(capture->Contains("checks failed ['!encryptor_.IsInitialised()']"));
  EXPECT_TRUE(capture->Contains("Encrypt() failed"));
  EXPECT_EQ(channel.packets.size(), 1u);
}

TEST(PacketWriter, SpendsTheSequenceNumberOfARefusedSendAndStartsAgainAtOneAfterReset) {
  secure::Encryption encryption;
  PacketWriter writer(encryption);
  RecordingChannel channel;
  channel.accept = false;
  // The channel records the packet even though it refuses it, so this one is packets[0] and has
  // used up number 1. The reader insists on consecutive numbers, so if a refused packet never
  // arrives, the one after it is refused too.
  EXPECT_FALSE(writer.Write(channel, false, false, PacketCommand::kHeartbeat, nullptr, 0));
  channel.accept = true;
  EXPECT_TRUE(writer.Write(channel, false, false, PacketCommand::kHeartbeat, nullptr, 0));
  EXPECT_EQ(channel.packets[1][0], 2);
  writer.Reset();
  EXPECT_TRUE(writer.Write(channel, false, false, PacketCommand::kHeartbeat, nullptr, 0));
  EXPECT_EQ(channel.packets[2][0], 1);
}

// ----- reader: hand-made packets -----

TEST(PacketReader, DeliversHandMadePacketsPlainCompressedAndEmpty) {
  ReaderFixture fixture;
  // 64 x 'A' as the size prefix and one hand-made LZ4 block.
  const Bytes compressed = {0x40, 0x00, 0x00, 0x00, 0x1F, 'A', 0x01, 0x00, 0x27, 0x50, 'A', 'A', 'A', 'A', 'A'};
  Bytes stream = HandMadePacket(1, 8, 0, {'a', 'b', 'c'});
  const Bytes second = HandMadePacket(2, 8, 2, compressed);
  const Bytes third = HandMadePacket(3, 1, 1, {});  // an encrypted session's heartbeat
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), third.begin(), third.end());
  // All three packets arrive in one call. The fixture has no key, which shows that an empty packet
  // with the encrypted flag is accepted without one.
  ASSERT_TRUE(fixture.Feed(stream));
  ASSERT_EQ(fixture.delivered.size(), 3u);
  EXPECT_EQ(fixture.delivered[0].payload, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(fixture.delivered[1].payload, Bytes(64, 'A'));
  EXPECT_EQ(fixture.delivered[2].command, PacketCommand::kHeartbeat);
  EXPECT_TRUE(fixture.delivered[2].null_payload);
  EXPECT_EQ(fixture.delivered[2].flags, 1u);
}

TEST(PacketReader, ReadsWhatTheWriterWritesEncryptedAndCompressed) {
  secure::Encryption cipher;
  ASSERT_TRUE(cipher.SetKey(kKey, kSalt));
  PacketWriter writer(cipher);
  RecordingChannel channel;
  Bytes text(11552);
  // The pattern repeats after 97 bytes, so the text shrinks and the flags checked below come to 1
  // + 2 = 3, encrypted and compressed.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i % 97);
  ASSERT_TRUE(writer.Write(channel, true, true, PacketCommand::kData, text.data(), text.size()));
  ReaderFixture fixture;
  ASSERT_TRUE(fixture.encryption.SetKey(kKey, kSalt));
  ASSERT_TRUE(fixture.Feed(channel.packets[0]));
  ASSERT_EQ(fixture.delivered.size(), 1u);
  EXPECT_EQ(fixture.delivered[0].payload, text);
  EXPECT_EQ(fixture.delivered[0].flags, 3u);
}

// A stream of a few packets, cut once at every byte boundary and also fed a byte at a time, always
// reassembles into the same packets in the same order.
TEST(PacketReader, ReassemblesTheSamePacketsWhereverTheStreamIsCut) {
  secure::Encryption cipher;
  ASSERT_TRUE(cipher.SetKey(kKey, kSalt));
  PacketWriter writer(cipher);
  RecordingChannel channel;
  const Bytes text(300, 'q');
  ASSERT_TRUE(writer.Write(channel, false, false, PacketCommand::kData, "abc", 3));
  ASSERT_TRUE(writer.Write(channel, true, false, PacketCommand::kHeartbeat, nullptr, 0));
  ASSERT_TRUE(writer.Write(channel, true, true, PacketCommand::kData, text.data(), text.size()));
  ASSERT_TRUE(writer.Write(channel, true, false, PacketCommand::kData, "xyz", 3));
  Bytes stream;
  for (const auto& packet : channel.packets) stream.insert(stream.end(), packet.begin(), packet.end());

  const std::vector<Bytes> expected = {{'a', 'b', 'c'}, {}, text, {'x', 'y', 'z'}};
  auto check = [&](const ReaderFixture& fixture, const std::string& label) {
    ASSERT_EQ(fixture.delivered.size(), expected.size()) << label;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(fixture.delivered[i].payload, expected[i]) << label;
  };
  ReaderFixture fixture;
  ASSERT_TRUE(fixture.encryption.SetKey(kKey, kSalt));
  // Both pieces hold at least one byte, because the reader refuses an empty feed. Cuts fall within
  // headers, between packets and within payloads.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    // Reset brings the expected number back to 1 for the replayed stream and leaves the cipher
    // keyed. The recorded packets belong to the fixture and are cleared separately.
    fixture.reader.Reset();
    fixture.delivered.clear();
    ASSERT_TRUE(fixture.Feed(stream.data(), cut));
    ASSERT_TRUE(fixture.Feed(stream.data() + cut, stream.size() - cut));
    check(fixture, "cut at " + std::to_string(cut));
  }
  fixture.reader.Reset();
  fixture.delivered.clear();
  // Each call passes the address of a loop variable, so the reader has to copy the byte, not keep
  // the pointer.
  for (uint8_t byte : stream) ASSERT_TRUE(fixture.Feed(&byte, 1));
  check(fixture, "byte at a time");
}

TEST(PacketReader, RefusesBadHeadersBeforeReadingTheirBodiesAndBadBodiesAfter) {
  const Bytes abc = {'a', 'b', 'c'};
  struct Case {
    const char* name;
    Bytes stream;
    const char* line;  // null: refused without a line
  };
  Bytes gap = HandMadePacket(1, 8, 0, abc);
  for (uint64_t n = 2; n <= 4; ++n) {
    const Bytes next = HandMadePacket(n, 8, 0, abc);
    gap.insert(gap.end(), next.begin(), next.end());
  }
  const Bytes six = HandMadePacket(6, 8, 0, abc);
  gap.insert(gap.end(), six.begin(), six.end());
  Bytes flipped = HandMadePacket(1, 8, 0, abc);
  flipped.back() ^= 0x01;
  // An oversized header alone: nothing of its body ever arrives.
  Bytes oversized_plain = HandMadePacket(1, 8, 0, {});
  // The size is patched into header bytes 8 to 10, lowest byte first. If the reader waited for the
  // body, Feed would succeed here.
  oversized_plain[8] = 0x01, oversized_plain[9] = 0x00, oversized_plain[10] = 0x10;  // 0x100001
  Bytes oversized_encrypted = HandMadePacket(1, 8, 1, {});
  oversized_encrypted[8] = 0x21, oversized_encrypted[9] = 0x00, oversized_encrypted[10] = 0x10;  // 0x100021
  // Command 9 is the first number past kData, which is 8. An encrypted payload of 16 bytes is an
  // IV with no text behind it. The prefix 0x11, 0x20, 0x10, 0x00 reads as 0x102011, or 1056785
  // bytes. In the last case the prefix claims 65 bytes and the block gives 64, so a size too large
  // by one is refused even though the text would fit.
  const Case cases[] = {
      {"sequence gap", gap, "Packet sequence number 6 is not valid (expected 5)"},
      {"wrong first sequence", HandMadePacket(2, 8, 0, abc), nullptr},
      {"command 0", HandMadePacket(1, 0, 0, abc),
       "checks failed ['packet_header_.command <= PacketCommand::kInvalid || packet_header_.command >= "
       "PacketCommand::kCommandsCount']"},
      {"command 9", HandMadePacket(1, 9, 0, abc), "packet_header_.command >= PacketCommand::kCommandsCount"},
      {"version 2", HandMadePacket(1, 8, 0, abc, 2),
       "checks failed ['packet_header_.header_version != PacketHeader::kCurrentVersion']"},
      {"plain above limit", oversized_plain,
       "checks failed ['static_cast<size_t>(packet_header_.data_size) > kMaxDataSize']"},
      {"encrypted above limit", oversized_encrypted,
       "checks failed ['static_cast<size_t>(packet_header_.data_size) > kMaxEncryptedDataSize']"},
      {"encrypted 1 byte", HandMadePacket(1, 8, 1, Bytes(1, 9)), "Encrypted packet of 1 bytes is too short"},
      {"encrypted IV only", HandMadePacket(1, 8, 1, Bytes(16, 9)), "Encrypted packet of 16 bytes is too short"},
      {"flipped byte", flipped, "Packet header CRC is not valid (sequence number = 1)"},
      {"compressed without prefix", HandMadePacket(1, 8, 2, {4, 0, 0}),
       "checks failed ['!decompressed_buffer_size || decompressed_buffer_size > kBufferSize']"},
      {"compressed without block", HandMadePacket(1, 8, 2, {4, 0, 0, 0}),
       "checks failed ['in_buffer_size <= sizeof(decompressed_data_size_t)']"},
      {"compressed prefix too large", HandMadePacket(1, 8, 2, {0x11, 0x20, 0x10, 0x00, 0x10, 'A'}),
       "checks failed ['!decompressed_buffer_size || decompressed_buffer_size > kBufferSize']"},
      {"compressed prefix wrong", HandMadePacket(1, 8, 2, {0x41, 0, 0, 0, 0x1F, 'A', 1, 0, 0x27, 0x50, 'A', 'A', 'A', 'A', 'A'}),
       "checks failed ['!actual_decompressed_size || actual_decompressed_size > decompressed_buffer_size']"},
  };
  for (const auto& c : cases) {
    // A new capture and reader for each case keep earlier lines and sequence numbers out of the
    // result. The key is set so that encrypted cases fail for their length, not for want of a key.
    oxel::testing::ScopedLogCapture capture;
    ReaderFixture fixture;
    ASSERT_TRUE(fixture.encryption.SetKey(kKey, kSalt));
    EXPECT_FALSE(fixture.Feed(c.stream)) << c.name;
    if (c.line != nullptr) {
      EXPECT_TRUE(capture->Contains(c.line)) << c.name;
    } else {
      // A wrong first number is refused silently, unlike a gap later in the stream.
      EXPECT_FALSE(capture->Contains("Packet sequence number")) << c.name;
    }
  }
}

TEST(PacketReader, ABodyFailureAlsoSaysTheBodyReadFailed) {
  oxel::testing::ScopedLogCapture capture;
  ReaderFixture fixture;
  Bytes flipped = HandMadePacket(1, 8, 0, {'a', 'b', 'c'});
  // The payload starts at offset 32, so this changes its second byte, 'b', from 0x62 to 0x22 and
  // leaves the CRC in the header as it was.
  flipped[33] ^= 0x40;
  EXPECT_FALSE(fixture.Feed(flipped));
  EXPECT_TRUE(capture->Contains("Packet header CRC is not valid (sequence number = 1)"));
  EXPECT_TRUE(capture->Contains("ProcessPacketBodyRead() failed"));
  EXPECT_TRUE(fixture.delivered.empty());
}

TEST(PacketReader, FailsWhenTheReceiverRefusesAPacketAndStartsAgainAfterReset) {
  oxel::testing::ScopedLogCapture capture;
  ReaderFixture fixture;
  fixture.accept = false;
  EXPECT_FALSE(fixture.Feed(HandMadePacket(1, 1, 0, {})));
  EXPECT_TRUE(capture->Contains("OnPacketRead() failed"));
  fixture.reader.Reset();
  fixture.accept = true;
  EXPECT_TRUE(fixture.Feed(HandMadePacket(1, 8, 0, {'a'})));
  // An empty feed is an error, not a call without effect, so a caller must hold back reads of zero
  // bytes.
  EXPECT_FALSE(fixture.Feed(nullptr, 0));
  EXPECT_TRUE(capture->Contains("checks failed ['!buffer || !buffer_size']"));
}

}  // namespace
}  // namespace oxel::sockets
