/*
 * Checks a byte queue made of ring blocks in its two forms: over one block of the caller's memory,
 * and over blocks it obtains itself up to a limit. The tests append and consume runs of known
 * length, then compare the size, the block counts and the piece offered for sending, which shows
 * where data wraps, where a new block starts and when a drained block is reused. Refused appends
 * and bad constructor arguments are covered too.
 */
#include "oxel/transport/circular_write_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "oxel/support/capturing_logger.h"

namespace oxel::memory {
namespace {

using oxel::testing::ScopedLogCapture;

constexpr uint64_t kMiB = 1024 * 1024;

// Values count up from `first`, so a byte's value tells its place in the run: Bytes(24, 100) holds
// 100 to 123. Past 255 they start again at 0.
std::vector<uint8_t> Bytes(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

std::vector<uint8_t> Copy(const CircularBuffer::Piece& piece) {
  const auto* begin = reinterpret_cast<const uint8_t*>(piece.data);
  return {begin, begin + piece.size};
}

TEST(CircularBuffer, FixedBlockWrapsTheRingAndSendsInTwoPieces) {
  alignas(64) uint8_t memory[64] = {};
  CircularBuffer buffer(memory, sizeof(memory));
  const std::vector<uint8_t> first = Bytes(40, 0);
  const std::vector<uint8_t> second = Bytes(40, 100);

  ASSERT_EQ(buffer.Append(first.data(), first.size()), CircularBuffer::AppendResult::kAppended);
  // Leaves 10 unread bytes at offsets 30 to 39. Of the 54 free bytes, 24 lie behind them and 30
  // before them, so the next 40 fit only by wrapping.
  buffer.Consume(30);
  ASSERT_EQ(buffer.Append(second.data(), second.size()), CircularBuffer::AppendResult::kAppended);

  // The second append: 24 bytes at offset 40 to the end, 16 at the start.
  EXPECT_EQ(std::vector<uint8_t>(memory + 40, memory + 64), Bytes(24, 100));
  // The run goes on where the tail stopped: 100 + 24 = 124.
  EXPECT_EQ(std::vector<uint8_t>(memory, memory + 16), Bytes(16, 124));
  EXPECT_EQ(buffer.Size(), 50u);

  // The sender's pieces: the 34 bytes from offset 30 to the end, then 16 from the start.
  CircularBuffer::Piece piece = buffer.FrontPiece();
  EXPECT_EQ(reinterpret_cast<uint8_t*>(piece.data), memory + 30);
  ASSERT_EQ(piece.size, 34u);
  // The rest of the first append, values 30 to 39, followed by the 24 bytes of the second that lie
  // before the end of the memory.
  std::vector<uint8_t> expected = Bytes(10, 30);
  const std::vector<uint8_t> wrapped_head = Bytes(24, 100);
  expected.insert(expected.end(), wrapped_head.begin(), wrapped_head.end());
  EXPECT_EQ(Copy(piece), expected);
  // Consuming exactly the piece brings the read position to the end of the memory, so the next
  // piece must begin at its start.
  buffer.Consume(piece.size);
  piece = buffer.FrontPiece();
  EXPECT_EQ(reinterpret_cast<uint8_t*>(piece.data), memory);
  EXPECT_EQ(Copy(piece), Bytes(16, 124));
  buffer.Consume(piece.size);
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.FrontPiece().size, 0u);
}

TEST(CircularBuffer, FixedBlockRefusesWhatDoesNotFitAndQueuesNothing) {
  uint8_t memory[64] = {};
  CircularBuffer buffer(memory, sizeof(memory));
  const std::vector<uint8_t> bytes = Bytes(64, 0);
  ASSERT_EQ(buffer.Append(bytes.data(), 10), CircularBuffer::AppendResult::kAppended);

  // 64 - 10 leaves 54 bytes, so 55 is one too many. The unchanged size shows that no part of the
  // refused append was queued.
  EXPECT_EQ(buffer.Append(bytes.data(), 55), CircularBuffer::AppendResult::kNoRoom);
  EXPECT_EQ(buffer.Size(), 10u);
  // An exact fit is accepted, and the full ring must report 64 bytes rather than look empty.
  EXPECT_EQ(buffer.Append(bytes.data(), 54), CircularBuffer::AppendResult::kAppended);
  EXPECT_EQ(buffer.Size(), 64u);
  EXPECT_EQ(buffer.GetBlockCount(), 1u);
}

TEST(CircularBuffer, GrowingBufferStartsANewBlockForWhatTheLastCannotHold) {
  CircularBuffer buffer;
  EXPECT_EQ(buffer.GetBlockSize(), 64 * kMiB);
  std::vector<uint8_t> bytes(40 * kMiB, 7);
  ASSERT_EQ(buffer.Append(bytes.data(), 40 * kMiB), CircularBuffer::AppendResult::kAppended);
  // The first block has 24 MiB left, too little for 30 MiB. The append is not split over two
  // blocks but goes whole into a new one.
  ASSERT_EQ(buffer.Append(bytes.data(), 30 * kMiB), CircularBuffer::AppendResult::kAppended);

  EXPECT_EQ(buffer.GetBlockCount(), 2u);
  // A block before the last counts with its full 64 MiB although it holds 40 MiB, so Size() is
  // more than the unread bytes here.
  EXPECT_EQ(buffer.Size(), 64 * kMiB + 30 * kMiB);
  // A send never crosses into the second block.
  EXPECT_EQ(buffer.FrontPiece().size, 40 * kMiB);
}

TEST(CircularBuffer, RefusesAnAppendLargerThanOneBlock) {
  ScopedLogCapture capture;
  CircularBuffer buffer(64, 1024);
  const std::vector<uint8_t> bytes = Bytes(65, 0);
  // The limit of 1024 would allow 65 bytes, but a block holds 64, so the answer is kFailed and not
  // kNoRoom.
  EXPECT_EQ(buffer.Append(bytes.data(), 65), CircularBuffer::AppendResult::kFailed);
  EXPECT_EQ(buffer.Size(), 0u);
}

TEST(CircularBuffer, DrainedBlocksGoToTheSpareListAndTheOnlyBlockStays) {
  CircularBuffer buffer(64, CircularBuffer::kUnlimited);
  const std::vector<uint8_t> bytes = Bytes(64, 0);

  ASSERT_EQ(buffer.Append(bytes.data(), 40), CircularBuffer::AppendResult::kAppended);
  buffer.Consume(40);
  EXPECT_EQ(buffer.GetBlockCount(), 1u) << "emptying the only block keeps it";
  EXPECT_EQ(buffer.GetSpareBlockCount(), 0u);

  ASSERT_EQ(buffer.Append(bytes.data(), 40), CircularBuffer::AppendResult::kAppended);
  // 40 bytes are queued and 24 are free, so this append opens a second block. Consuming 40 then
  // drains the first, which is no longer the only block and moves to the spare list.
  ASSERT_EQ(buffer.Append(bytes.data(), 40), CircularBuffer::AppendResult::kAppended);
  ASSERT_EQ(buffer.GetBlockCount(), 2u);
  buffer.Consume(40);
  EXPECT_EQ(buffer.GetBlockCount(), 1u);
  EXPECT_EQ(buffer.GetSpareBlockCount(), 1u);

  // The next block comes from the spare list.
  ASSERT_EQ(buffer.Append(bytes.data(), 40), CircularBuffer::AppendResult::kAppended);
  EXPECT_EQ(buffer.GetBlockCount(), 2u);
  EXPECT_EQ(buffer.GetSpareBlockCount(), 0u);
}

TEST(CircularBuffer, SpareListHoldsAtMostTwoBlocks) {
  CircularBuffer buffer(64, CircularBuffer::kUnlimited);
  const std::vector<uint8_t> bytes = Bytes(64, 0);
  // Each append fills a block completely, which makes five. Draining them takes four out of use,
  // of which two are kept as spares, and the last block stays in place.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(buffer.Append(bytes.data(), 64), CircularBuffer::AppendResult::kAppended);
  ASSERT_EQ(buffer.GetBlockCount(), 5u);
  for (int i = 0; i < 5; ++i) buffer.Consume(64);
  EXPECT_EQ(buffer.GetBlockCount(), 1u);
  EXPECT_EQ(buffer.GetSpareBlockCount(), 2u);
}

TEST(CircularBuffer, ResetLeavesExactlyOneEmptyBlock) {
  CircularBuffer buffer(64, CircularBuffer::kUnlimited);
  const std::vector<uint8_t> bytes = Bytes(64, 0);
  // After 50 bytes a block has 14 left, so each append takes a block of its own. The partial
  // Consume then puts the read position inside the first block, so Reset has to clear that as
  // well.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(buffer.Append(bytes.data(), 50), CircularBuffer::AppendResult::kAppended);
  buffer.Consume(20);

  buffer.Reset();
  EXPECT_EQ(buffer.GetBlockCount(), 1u);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.FrontPiece().size, 0u);
}

TEST(CircularBuffer, LimitOfAGrowingBufferCountsWholeBlocksBeforeTheLast) {
  ScopedLogCapture capture;
  CircularBuffer buffer(64, 128);
  const std::vector<uint8_t> bytes = Bytes(64, 0);
  ASSERT_EQ(buffer.Append(bytes.data(), 50), CircularBuffer::AppendResult::kAppended);
  ASSERT_EQ(buffer.Append(bytes.data(), 50), CircularBuffer::AppendResult::kAppended);  // second block
  // The first block counts as 64 and the last with its 50 bytes, which gives 114.
  EXPECT_EQ(buffer.Size(), 114u);
  // The last block has 14 bytes left, so 20 would need a third block, beyond the limit of 128. The
  // 14 bytes below still fit and reach the limit exactly.
  EXPECT_EQ(buffer.Append(bytes.data(), 20), CircularBuffer::AppendResult::kNoRoom);
  EXPECT_EQ(buffer.Append(bytes.data(), 14), CircularBuffer::AppendResult::kAppended);
  EXPECT_EQ(buffer.Size(), 128u);
}

TEST(CircularBuffer, BadConstructionLeavesNoBlockAndLogsWhy) {
  struct Case {
    const char* expected_line;
    uint64_t block_size;
    uint64_t max_size;
  };
  // The logged text names the condition that failed: a block size of zero, then a block of 200
  // over a limit of 100.
  const Case cases[] = {
      {"checks failed ['!memory_block_size_']", 0, 100},
      {"checks failed ['memory_block_size_ > max_size_']", 200, 100},
  };
  for (const auto& c : cases) {
    // A new capture per case, so that a line logged by the previous case cannot satisfy this one.
    ScopedLogCapture capture;
    CircularBuffer buffer(c.block_size, c.max_size);
    EXPECT_TRUE(capture->Contains(c.expected_line)) << c.expected_line;
    EXPECT_EQ(buffer.GetBlockCount(), 0u);
    EXPECT_EQ(buffer.Size(), 0u);
    uint8_t byte = 0;
    // Without a block a single byte must be refused; which of the refusing results comes back is
    // left open.
    EXPECT_NE(buffer.Append(&byte, 1), CircularBuffer::AppendResult::kAppended);
  }
  ScopedLogCapture capture;
  // The size is valid here, so the null pointer alone has to trip the check.
  CircularBuffer fixed(nullptr, 64);
  EXPECT_TRUE(capture->Contains("checks failed ['!buffer || !buffer_size']"));
  EXPECT_EQ(fixed.GetBlockCount(), 0u);
}

}  // namespace
}  // namespace oxel::memory
