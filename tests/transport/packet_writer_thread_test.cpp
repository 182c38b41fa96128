// The packet writer under senders on several threads: whole packets, numbered in the order in which
// they reach the channel. Meant to run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxel/core/encryption.h"
#include "oxel/transport/crc32.h"
#include "oxel/transport/packet_reader.h"
#include "oxel/transport/packet_writer.h"
#include "oxel/transport/protocol_data_holder.h"

namespace oxel::sockets {
namespace {

// A channel that keeps every packet; it takes a lock of its own as a TCP client would.
class SharedChannel final : public IRawChannel {
 public:
  bool Send(const void* bytes, size_t count) override {
    const std::lock_guard lock(mutex_);
    const auto* begin = static_cast<const uint8_t*>(bytes);
    stream.insert(stream.end(), begin, begin + count);
    ++packets;
    return true;
  }
  void Disconnect() override {}
  std::string GetRemoteEndpoint() const override { return "10.0.0.2:7001"; }
  std::string GetLocalEndpoint() const override { return "10.0.0.1:50000"; }

  std::mutex mutex_;
  std::vector<uint8_t> stream;
  size_t packets = 0;
};

TEST(PacketWriterThreads, SendersOnManyThreadsProduceWholePacketsInSequenceOrder) {
  constexpr int kThreads = 4;
  constexpr int kPacketsPerThread = 200;
  secure::Encryption cipher;
  ASSERT_TRUE(cipher.SetKey("0123456789abcdef", "fedcba9876543210"));
  PacketWriter writer(cipher);
  SharedChannel channel;
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All threads start together so that their writes overlap.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      std::vector<uint8_t> message(64 + t * 50, static_cast<uint8_t>('a' + t));
      for (int i = 0; i < kPacketsPerThread; ++i) {
        message[0] = static_cast<uint8_t>(i);
        ASSERT_TRUE(writer.Write(channel, true, (i % 2) == 0, PacketCommand::kData, message.data(), message.size()));
        if (i % 50 == 0) {
          ASSERT_TRUE(writer.Write(channel, true, false, PacketCommand::kHeartbeat, nullptr, 0));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  secure::Encryption reader_cipher;
  ASSERT_TRUE(reader_cipher.SetKey("0123456789abcdef", "fedcba9876543210"));
  PacketReader reader(reader_cipher);
  std::vector<int> next_index(kThreads, 0);
  size_t delivered = 0;
  const bool read = reader.OnBytesRead(channel.stream.data(), channel.stream.size(),
                                       [&](PacketCommand command, uint32_t, const uint8_t* data, uint32_t size) {
                                         ++delivered;
                                         if (command == PacketCommand::kHeartbeat) return data == nullptr;
                                         const int t = data[1] - 'a';
                                         // Each thread's messages arrive whole and in its own order.
                                         const bool in_order = size == static_cast<uint32_t>(64 + t * 50) &&
                                                               data[0] == static_cast<uint8_t>(next_index[t]);
                                         ++next_index[t];
                                         return in_order;
                                       });
  EXPECT_TRUE(read);
  EXPECT_EQ(delivered, channel.packets);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next_index[t], kPacketsPerThread);
}

// The handshake keys the session on the network thread while a sender may be writing: keying under the
// writer's lock must leave every packet whole and encrypted under one key or the other, never a mix.
TEST(PacketWriterThreads, KeyingUnderTheWriterLockRacesSafelyWithASender) {
  ProtocolDataHolder holder;
  ASSERT_TRUE(holder.SetSessionKey(std::string(16, 'a'), std::string(16, 'b')));
  PacketWriter writer(holder.GetEncryption());
  SharedChannel channel;
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    const std::vector<uint8_t> message(352, 0x5A);
    while (sending.load()) {
      if (!writer.Write(channel, holder.IsEncryptionEnabled(), holder.IsCompressionEnabled(), PacketCommand::kData,
                        message.data(), message.size())) {
        ADD_FAILURE() << "write failed";
        return;
      }
      sent.fetch_add(1);
    }
  });
  for (int round = 0; round < 50; ++round) {
    // Wait for the sender to be under way, so that keying meets it mid-stream.
    const int before = sent.load();
    while (sent.load() == before) {
    }
    const std::unique_lock lock(writer.GetMutex());
    ASSERT_TRUE(holder.SetSessionKey(std::string(16, static_cast<char>('c' + round % 2)), std::string(16, 'd')));
    holder.SetCompressionEnabled(round % 2 == 0);
  }
  sending.store(false);
  sender.join();

  // Every packet is whole: its size and checksum agree with the bytes that follow its header.
  size_t packets = 0;
  for (size_t at = 0; at < channel.stream.size(); ++packets) {
    PacketHeader header;
    ASSERT_LE(at + sizeof(header), channel.stream.size());
    std::memcpy(&header, &channel.stream[at], sizeof(header));
    EXPECT_EQ(header.sequence_number, packets + 1);
    EXPECT_EQ(header.flags & kPacketEncrypted, kPacketEncrypted);
    ASSERT_LE(at + sizeof(header) + header.data_size, channel.stream.size());
    EXPECT_EQ(secure::crc32(&channel.stream[at + sizeof(header)], header.data_size), header.crc);
    at += sizeof(header) + header.data_size;
  }
  EXPECT_EQ(packets, channel.packets);
}

}  // namespace
}  // namespace oxel::sockets
