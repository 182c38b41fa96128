// The packet writer under senders on several threads: whole packets, numbered in the order in which
// they reach the channel, and no sender waiting for another's send. Meant to run under
// ThreadSanitizer as well.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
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

// A channel that keeps every byte sent; it takes a lock of its own as a TCP client would.
class SharedChannel : public IRawChannel {
 public:
  bool Send(const void* bytes, size_t count) override {
    const std::lock_guard lock(mutex_);
    const auto* begin = static_cast<const uint8_t*>(bytes);
    stream.insert(stream.end(), begin, begin + count);
    ++sends;
    return true;
  }
  void Disconnect() override {}
  std::string GetRemoteEndpoint() const override { return "10.0.0.2:7001"; }
  std::string GetLocalEndpoint() const override { return "10.0.0.1:50000"; }

  std::mutex mutex_;
  std::vector<uint8_t> stream;
  size_t sends = 0;
};

// The sequence numbers of the whole, checksummed packets that make up `stream`, in stream order;
// fails the test at the first packet cut short or damaged.
std::vector<uint64_t> SequenceNumbers(const std::vector<uint8_t>& stream) {
  std::vector<uint64_t> numbers;
  for (size_t at = 0; at < stream.size();) {
    PacketHeader header;
    if (at + sizeof(header) > stream.size()) {
      ADD_FAILURE() << "a header cut short at " << at;
      break;
    }
    std::memcpy(&header, &stream[at], sizeof(header));
    if (at + sizeof(header) + header.data_size > stream.size()) {
      ADD_FAILURE() << "a payload cut short at " << at;
      break;
    }
    EXPECT_EQ(secure::crc32(&stream[at + sizeof(header)], header.data_size), header.crc);
    numbers.push_back(header.sequence_number);
    at += sizeof(header) + header.data_size;
  }
  return numbers;
}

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
  EXPECT_EQ(delivered, size_t{kThreads} * (kPacketsPerThread + kPacketsPerThread / 50));
  EXPECT_LE(channel.sends, delivered);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next_index[t], kPacketsPerThread);
}

// A channel whose first Send holds until it is let go, as a system call that takes its time.
class HeldChannel final : public SharedChannel {
 public:
  bool Send(const void* bytes, size_t count) override {
    {
      std::unique_lock lock(hold_mutex_);
      if (!first_seen_) {
        first_seen_ = true;
        in_send_.notify_all();
        in_send_.wait(lock, [this] { return released_; });
      }
    }
    return SharedChannel::Send(bytes, count);
  }
  void WaitForTheFirstSend() {
    std::unique_lock lock(hold_mutex_);
    in_send_.wait(lock, [this] { return first_seen_; });
  }
  void Release() {
    const std::lock_guard lock(hold_mutex_);
    released_ = true;
    in_send_.notify_all();
  }

 private:
  std::mutex hold_mutex_;
  std::condition_variable in_send_;
  bool first_seen_ = false;
  bool released_ = false;
};

// While one thread is in the channel's Send, packets of other threads are queued without waiting for
// it, and that thread sends them, in sequence order, before its own Write returns.
TEST(PacketWriterThreads, APacketBuiltDuringAnotherThreadsSendJoinsItsNextBatch) {
  secure::Encryption cipher;
  PacketWriter writer(cipher);
  HeldChannel channel;
  std::atomic<bool> first_returned{false};
  std::thread first([&] {
    EXPECT_TRUE(writer.Write(channel, false, false, PacketCommand::kData, "first", 5));
    first_returned.store(true);
  });
  channel.WaitForTheFirstSend();
  // The first Send is held: these return all the same.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.Write(channel, false, false, PacketCommand::kData, "later", 5));
  EXPECT_FALSE(first_returned.load());
  EXPECT_TRUE(channel.stream.empty());
  channel.Release();
  first.join();
  EXPECT_EQ(SequenceNumbers(channel.stream), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(channel.sends, 2u);  // the held packet, then the three queued meanwhile in one batch
}

// True once thread `tid` of this process sleeps (waits on a lock or a condition).
bool IsAsleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name_end = line.rfind(')');  // the state follows the thread's name in parentheses
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// A Reset waits for the batch on its way to the channel, then numbers from 1 again.
TEST(PacketWriterThreads, AResetWaitsForTheBatchOnItsWay) {
  secure::Encryption cipher;
  PacketWriter writer(cipher);
  HeldChannel channel;
  std::thread first([&] { EXPECT_TRUE(writer.Write(channel, false, false, PacketCommand::kData, "first", 5)); });
  channel.WaitForTheFirstSend();
  ASSERT_TRUE(writer.Write(channel, false, false, PacketCommand::kData, "queued", 6));
  std::atomic<pid_t> resetter_tid{0};
  std::atomic<bool> reset_returned{false};
  std::thread resetter([&] {
    resetter_tid.store(::gettid());
    writer.Reset();
    reset_returned.store(true);
  });
  // The writer's lock is free (the sender is in Send outside it), so the only place the resetter can
  // sleep is the wait for the batch.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((resetter_tid.load() == 0 || !IsAsleep(resetter_tid.load())) && !reset_returned.load() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(reset_returned.load()) << "Reset returned while a batch was still in the channel's Send";
  EXPECT_TRUE(IsAsleep(resetter_tid.load())) << "the resetter never waited";
  channel.Release();
  resetter.join();
  first.join();
  ASSERT_TRUE(writer.Write(channel, false, false, PacketCommand::kData, "after", 5));
  // The sending thread takes the packet queued behind its batch before it stops sending, so the Reset
  // finds nothing left; the packet after it is number 1 again.
  EXPECT_EQ(SequenceNumbers(channel.stream), (std::vector<uint64_t>{1, 2, 1}));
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

  // Every packet is whole (its size and checksum agree with the bytes that follow its header),
  // encrypted, and numbered in stream order.
  const std::vector<uint64_t> numbers = SequenceNumbers(channel.stream);
  ASSERT_EQ(numbers.size(), static_cast<size_t>(sent.load()));
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i + 1);
  for (size_t at = 0; at < channel.stream.size();) {
    PacketHeader header;
    std::memcpy(&header, &channel.stream[at], sizeof(header));
    EXPECT_EQ(header.flags & kPacketEncrypted, kPacketEncrypted);
    at += sizeof(header) + header.data_size;
  }
}

}  // namespace
}  // namespace oxel::sockets
