/*
 * Queues outgoing bytes in a chain of equal blocks, each used as a ring: writers add at the back
 * block, readers take from the front one. A writer calls Append, or fills the areas given by
 * BackPieces and then calls Commit; a reader sends what FrontPiece returns and then calls Consume.
 * Drained blocks become spares that AddCircularBuffer reuses before it allocates. One append stays
 * within one block, though it may wrap around that block's end.
 */
#include "oxel/transport/circular_write_buffer.h"

#include <cstring>
#include <new>

#include "oxel/core/logger.h"

namespace oxel::memory {

CircularBuffer::CircularBuffer() : CircularBuffer(kDefaultBlockSize, kUnlimited) {}

CircularBuffer::CircularBuffer(uint64_t block_size, uint64_t max_size)
    : memory_block_size_(block_size), max_size_(max_size) {
  if (OXEL_CHECK_FAILED(!memory_block_size_)) return;
  if (OXEL_CHECK_FAILED(memory_block_size_ > max_size_)) return;
  // If this fails the chain stays empty, and every later Append is refused.
  if (OXEL_CHECK_FAILED(!AddCircularBuffer())) return;
}

// Block size and limit both equal the given memory, so a second block can never be allocated and
// the buffer stays a single ring.
CircularBuffer::CircularBuffer(void* buffer, uint64_t buffer_size)
    : memory_block_size_(buffer_size), max_size_(buffer_size) {
  if (OXEL_CHECK_FAILED(!buffer || !buffer_size)) return;
  auto* block = new Block;
  block->memory = static_cast<std::byte*>(buffer);
  block->size = buffer_size;
  block->owned = false;
  circular_buffers_.push_back(block);
}

CircularBuffer::~CircularBuffer() {
  for (Block* block : circular_buffers_) Release(block);
  for (Block* block : spare_buffers_) Release(block);
}

void CircularBuffer::Release(Block* block) {
  if (!block) return;
  // Memory handed in by the caller is not freed here; only its Block record is.
  if (block->owned) ::operator delete(block->memory, std::nothrow);
  delete block;
}

uint64_t CircularBuffer::Size() const {
  if (circular_buffers_.empty()) return 0;
  if (OXEL_CHECK_FAILED(!circular_buffers_.back())) return 0;
  // Blocks before the last count as full, whatever they still hold. With blocks of 100 bytes, 70
  // held and 50 appended, the 50 open a new block and the size is 150, not 120.
  return (circular_buffers_.size() - 1) * memory_block_size_ + circular_buffers_.back()->Held();
}

bool CircularBuffer::Empty() const {
  // Bytes are taken only from the front and a drained front leaves the chain unless it is the last.
  return circular_buffers_.empty() || circular_buffers_.front()->Held() == 0;
}

bool CircularBuffer::AddCircularBuffer() {
  if (!spare_buffers_.empty()) {
    Block* block = spare_buffers_.back();
    spare_buffers_.pop_back();
    block->read = block->write = 0;
    circular_buffers_.push_back(block);
    return true;
  }
  // The limit counts whole blocks: with blocks of 100 and a limit of 250, a third block is refused
  // because 300 exceeds 250.
  if (OXEL_CHECK_FAILED(circular_buffers_.size() * memory_block_size_ + memory_block_size_ > max_size_)) return false;
  auto* p = static_cast<std::byte*>(::operator new(memory_block_size_, std::nothrow));
  if (OXEL_CHECK_FAILED(!p)) return false;
  auto* block = new Block;
  block->memory = p;
  block->size = memory_block_size_;
  block->owned = true;
  circular_buffers_.push_back(block);
  return true;
}

CircularBuffer::AppendResult CircularBuffer::Append(const void* data, uint64_t length) {
  if (max_size_ - Size() < length) return AppendResult::kNoRoom;
  if (circular_buffers_.empty() || length > memory_block_size_) return AppendResult::kFailed;
  if (circular_buffers_.back()->FreeRoom() < length && !AddCircularBuffer()) return AppendResult::kFailed;

  Piece pieces[2];
  BackPieces(length, pieces);
  std::memcpy(pieces[0].data, data, pieces[0].size);
  if (pieces[1].size) std::memcpy(pieces[1].data, static_cast<const std::byte*>(data) + pieces[0].size, pieces[1].size);
  Commit(length);
  return AppendResult::kAppended;
}

// Only locates the areas; the caller must have made sure that the back block has room for the
// length. In a block of 100 with write at 90, a length of 30 gives 10 bytes at offset 90 and 20 at
// offset 0.
void CircularBuffer::BackPieces(uint64_t length, Piece (&pieces)[2]) const {
  pieces[0] = pieces[1] = Piece{};
  if (circular_buffers_.empty() || length == 0) return;
  const Block& block = *circular_buffers_.back();
  const uint64_t begin = block.write % block.size;
  const uint64_t first = std::min<uint64_t>(length, block.size - begin);
  pieces[0] = {block.memory + begin, static_cast<size_t>(first)};
  if (first < length) pieces[1] = {block.memory, static_cast<size_t>(length - first)};
}

// Returns one contiguous run, so wrapped data takes two rounds: with read 90 and write 120 in a
// block of 100, the first piece is 10 bytes, and after Consume(10) the next is 20.
CircularBuffer::Piece CircularBuffer::FrontPiece() const {
  if (circular_buffers_.empty()) return {};
  const Block& block = *circular_buffers_.front();
  if (block.Held() == 0) return {};
  const uint64_t begin = block.read % block.size;
  const uint64_t size = std::min<uint64_t>(block.Held(), block.size - begin);
  return {block.memory + begin, static_cast<size_t>(size)};
}

void CircularBuffer::Commit(uint64_t length) {
  if (OXEL_CHECK_FAILED(circular_buffers_.empty() || !circular_buffers_.back())) return;
  circular_buffers_.back()->write += length;
}

// The length must not exceed what the front block holds, which the size of FrontPiece guarantees.
// The last block stays even when drained, because Append needs a block to write to.
void CircularBuffer::Consume(uint64_t length) {
  if (OXEL_CHECK_FAILED(circular_buffers_.empty() || !circular_buffers_.front())) return;
  Block* block = circular_buffers_.front();
  block->read += length;
  if (block->Held() == 0 && circular_buffers_.size() > 1) {
    circular_buffers_.pop_front();
    Retire(block);
  }
}

void CircularBuffer::Retire(Block* block) {
  block->read = block->write = 0;
  if (spare_buffers_.size() < kMaxSpareBlocks) {
    spare_buffers_.push_back(block);
  } else {
    Release(block);
  }
}

void CircularBuffer::Reset() {
  const bool had_blocks = !circular_buffers_.empty() || !spare_buffers_.empty();
  while (!circular_buffers_.empty()) {
    Block* circular_buffer = circular_buffers_.back();
    circular_buffers_.pop_back();
    if (OXEL_CHECK_FAILED(!circular_buffer)) continue;
    Retire(circular_buffer);
  }
  // A buffer that never got a block (failed construction) stays without one.
  if (!had_blocks) return;
  // The blocks retired above are now spares, so this normally takes one of them back instead of
  // allocating.
  if (!AddCircularBuffer()) OXEL_LOG_ERROR("AddCircularBuffer() failed");
}

}  // namespace oxel::memory
