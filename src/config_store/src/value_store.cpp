/*
 * Holds the working parts of a value store: a block buffer that hands out raw memory, and a
 * handler that turns the events of a document walk into calls with full paths. The buffer only
 * moves forward through its blocks until it is reset, and then uses them again. The handler keeps
 * a stack of member names and array marks, plus one element count per open array, and builds the
 * path text from both for each event. Events must arrive in document order with starts and ends
 * paired, because each end undoes what its start pushed. A false from the receiver is passed on to
 * the caller.
 */
#include "oxel/config_store/value_store.h"

#include <algorithm>
#include <cstring>

#include "oxel/core/logger.h"

namespace oxel::configuration {

namespace {

// Marks an open array in path_. Its index is not stored here but taken from the matching entry of
// array_sizes_.
constexpr const char* kArrayComponent = "[";

}  // namespace

// Makes the current block one with at least size bytes free. Memory already handed out stays where
// it is, since a block with used bytes is left in place and the next one becomes current.
void DataBuffer::AllocateBuffer(uint64_t size) {
  const uint64_t block_size = std::max(size, kMinBlockSize);
  if (blocks_.empty()) {
    blocks_.emplace_back(std::make_unique<uint8_t[]>(block_size), block_size);
    current_block_index_ = 0;
    current_block_offset_ = 0;
    return;
  }
  if (OXEL_CHECK_FAILED(current_block_index_ >= blocks_.size())) return;
  auto& current = blocks_[current_block_index_];
  // With 96 bytes left, a request for 96 stays in this block and one for 97 moves on. The bytes
  // left behind are not used until a reset.
  if (current.second - current_block_offset_ >= size) return;
  if (current_block_offset_ > 0) {
    if (current_block_index_ + 1 == blocks_.size()) {
      blocks_.emplace_back(std::make_unique<uint8_t[]>(block_size), block_size);
    } else if (blocks_[current_block_index_ + 1].second < block_size) {
      // A block after the current one is left from before a reset and holds nothing handed out
      // since, so it can be replaced by a larger one.
      blocks_[current_block_index_ + 1] = {std::make_unique<uint8_t[]>(block_size), block_size};
    }
    ++current_block_index_;
    current_block_offset_ = 0;
    return;
  }
  // Nothing has been taken from this block, so it is replaced by a larger one instead of being
  // skipped.
  current = {std::make_unique<uint8_t[]>(block_size), block_size};
}

// Returns null for size 0. Pieces are packed without alignment padding: after a request for 3
// bytes at offset 0, the next piece begins at offset 3.
uint8_t* DataBuffer::GetBuffer(uint64_t size) {
  if (size == 0) return nullptr;
  AllocateBuffer(size);
  if (OXEL_CHECK_FAILED(current_block_index_ >= blocks_.size())) return nullptr;
  const auto& block = blocks_[current_block_index_];
  uint8_t* const current_block_ptr_ = block.first.get();
  const uint64_t current_block_size_ = block.second;
  if (OXEL_CHECK_FAILED(!current_block_ptr_)) return nullptr;
  if (OXEL_CHECK_FAILED(current_block_size_ - current_block_offset_ < size)) return nullptr;
  uint8_t* const result = current_block_ptr_ + current_block_offset_;
  current_block_offset_ += size;
  return result;
}

// Keeps the blocks and zeroes them, so reused memory reads as zero just like a new block. Pointers
// handed out earlier must no longer be used, as the same bytes will be given out again.
void DataBuffer::ResetBuffer() {
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (OXEL_CHECK_FAILED(!blocks_[i].first || !blocks_[i].second)) continue;
    std::memset(blocks_[i].first.get(), 0, blocks_[i].second);
  }
  current_block_index_ = 0;
  current_block_offset_ = 0;
}

// Builds the path of the current value. For {"a":[{"b":5}]} the stack is a, [, b with one element
// counted, which gives "a[0].b". In {"a":[7,8]} the value 8 is reported under "a[1].", dot
// included.
std::string InternalConfigurationHandler::Concatenate() const {
  std::string text;
  size_t current = 0;  // "[" components seen so far
  for (size_t i = 0; i < path_.size(); ++i) {
    const bool last = i + 1 == path_.size();
    const bool next_is_array = !last && path_[i + 1] == kArrayComponent;
    if (path_[i] == kArrayComponent) {
      if (OXEL_CHECK_FAILED(array_sizes_.size() < current + 1)) return {};
      const uint64_t count = array_sizes_[current++];
      text += '[';
      // The count already includes the current element, so its index is one less. An array that
      // has just started has count 0 and also shows index 0.
      text += std::to_string(count == 0 ? 0 : count - 1);
      text += ']';
      // An element's members follow its index after a dot, also when the element has none yet.
      if (!next_is_array) text += '.';
      continue;
    }
    text += path_[i];
    if (!last && !next_is_array) text += '.';
  }
  return text;
}

// Must run before Concatenate, which derives the index from this count. Outside an array it does
// nothing.
bool InternalConfigurationHandler::CountArrayElement() {
  if (!in_array_) return true;
  if (OXEL_CHECK_FAILED(array_sizes_.empty())) return false;
  ++array_sizes_.back();
  return true;
}

void InternalConfigurationHandler::EndValue() {
  // A member's name is dropped once its value is done. Inside an array the mark stays, because the
  // following elements share it.
  if (!in_array_ && !path_.empty() && path_.back() != kArrayComponent) path_.pop_back();
}

// A null is a value like any other: it is counted as an element and ends its member, so that the
// paths of the values after it stay right.
bool InternalConfigurationHandler::Null() {
  if (!CountArrayElement()) return false;
  if (receiver_ && !receiver_->OnNull(Concatenate())) return false;
  EndValue();
  return true;
}

bool InternalConfigurationHandler::Bool(bool value) {
  if (!CountArrayElement()) return false;
  if (receiver_ && !receiver_->OnBool(Concatenate(), value)) return false;
  EndValue();
  return true;
}

bool InternalConfigurationHandler::Int(int value) { return Int64(value); }

bool InternalConfigurationHandler::Uint(unsigned value) { return Uint64(value); }

bool InternalConfigurationHandler::Int64(int64_t value) {
  if (!CountArrayElement()) return false;
  if (receiver_ && !receiver_->OnInt64(Concatenate(), value)) return false;
  EndValue();
  return true;
}

bool InternalConfigurationHandler::Uint64(uint64_t value) {
  if (!CountArrayElement()) return false;
  if (receiver_ && !receiver_->OnUInt64(Concatenate(), value)) return false;
  EndValue();
  return true;
}

bool InternalConfigurationHandler::Double(double value) {
  if (!CountArrayElement()) return false;
  if (receiver_ && !receiver_->OnDouble(Concatenate(), value)) return false;
  EndValue();
  return true;
}

// Numbers arrive typed: the walk never asks the reader for raw number texts.
bool InternalConfigurationHandler::RawNumber(const char*, unsigned, bool) { return true; }

bool InternalConfigurationHandler::String(const char* str, unsigned length, bool) {
  if (OXEL_CHECK_FAILED(!str)) return false;
  if (!CountArrayElement()) return false;
  if (receiver_ && !receiver_->OnString(Concatenate(), std::string(str, length))) return false;
  EndValue();
  return true;
}

bool InternalConfigurationHandler::Key(const char* str, unsigned length, bool) {
  // An empty name is refused; it would leave nothing between two dots of a path.
  if (!str || !length) {
    log::Log(log::Severity::kError, "checks failed ['!str || !length']");
    return false;
  }
  path_.emplace_back(str, length);
  if (receiver_) return receiver_->OnKey(Concatenate(), path_.back());
  return true;
}

bool InternalConfigurationHandler::StartObject() {
  if (OXEL_CHECK_FAILED(depth_ >= kMaxNestingDepth)) return false;
  ++depth_;
  if (in_array_) {
    if (!CountArrayElement()) return false;
    // Values inside the object are members, not elements, until EndObject switches back.
    in_array_ = false;
  }
  if (receiver_) return receiver_->OnStartObject(Concatenate());
  return true;
}

bool InternalConfigurationHandler::EndObject(unsigned member_count) {
  if (depth_ > 0) --depth_;
  if (receiver_ && !receiver_->OnEndObject(Concatenate(), member_count)) return false;
  // Drops the name of the member whose value this object was. An object that is an array element
  // has no name, so the mark on top stays and element mode returns.
  if (!path_.empty() && path_.back() != kArrayComponent) path_.pop_back();
  if (!path_.empty() && path_.back() == kArrayComponent) in_array_ = true;
  return true;
}

bool InternalConfigurationHandler::StartArray() {
  if (OXEL_CHECK_FAILED(depth_ >= kMaxNestingDepth)) return false;
  ++depth_;
  // An array inside an array is one of its elements.
  if (!CountArrayElement()) return false;
  // The element is counted above, before this push; the other way round, the new array would count
  // itself instead of the enclosing one.
  array_sizes_.push_back(0);
  path_.emplace_back(kArrayComponent);
  in_array_ = true;
  if (receiver_) return receiver_->OnStartArray(Concatenate());
  return true;
}

bool InternalConfigurationHandler::EndArray(unsigned element_count) {
  if (OXEL_CHECK_FAILED(array_sizes_.empty())) return false;
  const int64_t array_count = static_cast<int64_t>(element_count);
  if (OXEL_CHECK_FAILED(array_count < 0)) return false;
  if (depth_ > 0) --depth_;
  if (receiver_ && !receiver_->OnEndArray(Concatenate(), element_count)) return false;
  array_sizes_.pop_back();
  // First the array's own mark goes, then the name of the member that held it. In {"m":[[1]]} the
  // inner end removes only its mark, because the outer mark lies beneath, and the outer end
  // removes its mark and m.
  if (!path_.empty() && path_.back() == kArrayComponent) path_.pop_back();
  if (!path_.empty() && path_.back() != kArrayComponent) path_.pop_back();
  // Back inside an enclosing array, the next value is again one of its elements.
  in_array_ = !path_.empty() && path_.back() == kArrayComponent;
  return true;
}

}  // namespace oxel::configuration
