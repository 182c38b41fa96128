#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include "oxel/core/non_copyable.h"

namespace oxel::memory {

// The bytes a connection has accepted for sending and not yet sent: a chain of fixed-size rings.
// Writers append at the back, the sender takes contiguous pieces from the front, and drained blocks
// wait on a spare list of at most two instead of going back to the heap. Either it grows in blocks up
// to a limit, or it lives in one block of the caller's memory.
// Thread safety: none; the owning connection serialises every call under its lock.
class CircularBuffer : core::NonCopyable {
 public:
  static constexpr uint64_t kDefaultBlockSize = 64ull * 1024 * 1024;
  static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
  static constexpr size_t kMaxSpareBlocks = 2;

  // One contiguous run of bytes inside a block.
  struct Piece {
    std::byte* data = nullptr;
    size_t size = 0;
  };

  enum class AppendResult {
    kAppended,
    // The limit less Size() is below the length: nothing was queued.
    kNoRoom,
    // The length exceeds one block, or no block could be had: nothing was queued.
    kFailed,
  };

  // Grows in blocks of kDefaultBlockSize without limit; the first block is allocated at once.
  CircularBuffer();
  // Grows in blocks of `block_size` up to `max_size` bytes (counted as Size() counts them).
  CircularBuffer(uint64_t block_size, uint64_t max_size);
  // One fixed block over the caller's memory, which the buffer never frees; the limit is its size.
  CircularBuffer(void* buffer, uint64_t buffer_size);
  ~CircularBuffer();

  // The bytes counted against the limit: the full size of every block but the last, plus the bytes
  // held in the last. With one block, exactly the bytes held.
  uint64_t Size() const;
  // True when no unsent byte is held.
  bool Empty() const;
  uint64_t GetMaxSize() const { return max_size_; }
  uint64_t GetBlockSize() const { return memory_block_size_; }
  size_t GetBlockCount() const { return circular_buffers_.size(); }
  size_t GetSpareBlockCount() const { return spare_buffers_.size(); }

  // Copies all `length` bytes in, or nothing.
  AppendResult Append(const void* data, uint64_t length);
  // The first contiguous piece of unsent bytes of the first block; empty when nothing is held. A piece
  // never spans two blocks or the wrap of a ring.
  Piece FrontPiece() const;
  // The one or two pieces of the last block from its write position on, `length` bytes in all
  // (`length` at most the block's free room); the second is empty when no wrap is crossed.
  void BackPieces(uint64_t length, Piece (&pieces)[2]) const;

  // Appends a block, from the spare list when it holds one. False (logged) past the limit or when the
  // allocation fails.
  bool AddCircularBuffer();
  // The writer has copied `length` bytes into BackPieces(length): the last block's write position moves on.
  void Commit(uint64_t length);
  // The sender has sent `length` bytes of the front: a drained first block that is not the only one
  // leaves the chain.
  void Consume(uint64_t length);
  // Drops every byte held: the chain ends with exactly one empty block.
  void Reset();

 private:
  struct Block {
    std::byte* memory = nullptr;
    uint64_t size = 0;
    uint64_t read = 0;
    uint64_t write = 0;
    bool owned = false;

    uint64_t Held() const { return write - read; }
    uint64_t FreeRoom() const { return size - Held(); }
  };

  // Puts a block that left the chain on the spare list, or frees it when the list is full.
  void Retire(Block* block);
  static void Release(Block* block);

  uint64_t memory_block_size_ = 0;
  uint64_t max_size_ = kUnlimited;
  std::deque<Block*> circular_buffers_;
  std::vector<Block*> spare_buffers_;
};

}  // namespace oxel::memory
