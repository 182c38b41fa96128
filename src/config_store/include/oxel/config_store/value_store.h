#pragma once

// The value store of a document's open transaction, and the flattening walk that reports every
// value of a configuration text with its full path.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace oxel::configuration {

// Hands out value memory from blocks of at least kMinBlockSize bytes. Memory stays valid until
// ResetBuffer or destruction; blocks stay allocated and are reused after a reset, so a steady stream
// of small transactions allocates nothing after the first.
// Thread safety: none; the owning document calls it under its own lock.
class DataBuffer {
 public:
  static constexpr uint64_t kMinBlockSize = 65536;

  // `size` contiguous bytes, or null (a request of 0 bytes yields null without a message).
  uint8_t* GetBuffer(uint64_t size);
  // Every handed-out byte becomes free again (and zero); the blocks are kept.
  void ResetBuffer();
  // Makes the current block able to hand out `size` bytes.
  void AllocateBuffer(uint64_t size);

  // For tests and diagnostics: the blocks held and the position being filled.
  size_t BlockCount() const { return blocks_.size(); }
  uint64_t BlockSize(size_t index) const { return index < blocks_.size() ? blocks_[index].second : 0; }
  uint64_t CurrentBlockIndex() const { return current_block_index_; }
  uint64_t CurrentBlockOffset() const { return current_block_offset_; }

 private:
  uint64_t current_block_index_ = 0;
  uint64_t current_block_offset_ = 0;
  std::vector<std::pair<std::unique_ptr<uint8_t[]>, uint64_t>> blocks_;
};

// Receives every value of a walked configuration text with its full path (Stp[0].TargetId). A false
// result stops the walk, which then fails.
class IConfigurationValueReceiver {
 public:
  virtual ~IConfigurationValueReceiver() = default;
  virtual bool OnNull(const std::string& path) = 0;
  virtual bool OnStartObject(const std::string& path) = 0;
  virtual bool OnEndObject(const std::string& path, uint64_t member_count) = 0;
  virtual bool OnStartArray(const std::string& path) = 0;
  virtual bool OnEndArray(const std::string& path, uint64_t element_count) = 0;
  virtual bool OnDouble(const std::string& path, double value) = 0;
  virtual bool OnInt64(const std::string& path, int64_t value) = 0;
  virtual bool OnUInt64(const std::string& path, uint64_t value) = 0;
  virtual bool OnBool(const std::string& path, bool value) = 0;
  virtual bool OnString(const std::string& path, const std::string& value) = 0;
  virtual bool OnKey(const std::string& path, const std::string& key) = 0;
};

// The reader handler of one flattening walk over one text. Every load of a document runs it, also
// without a receiver: it refuses an empty member name and nesting deeper than kMaxNestingDepth.
// The event operations follow the reader's handler concept; each returns false to stop the reader.
class InternalConfigurationHandler {
 public:
  // Deeper texts are refused so that copying and writing the document (both recursive) stay within
  // the stack of any thread.
  static constexpr size_t kMaxNestingDepth = 512;

  explicit InternalConfigurationHandler(IConfigurationValueReceiver* receiver) : receiver_(receiver) {}

  bool Null();
  bool Bool(bool value);
  bool Int(int value);
  bool Uint(unsigned value);
  bool Int64(int64_t value);
  bool Uint64(uint64_t value);
  bool Double(double value);
  bool RawNumber(const char* str, unsigned length, bool copy);
  bool String(const char* str, unsigned length, bool copy);
  bool Key(const char* str, unsigned length, bool copy);
  bool StartObject();
  bool EndObject(unsigned member_count);
  bool StartArray();
  bool EndArray(unsigned element_count);

  // The path text of the current position (components joined with '.', array levels as "[i]").
  std::string Concatenate() const;

 private:
  // Counts a value as an element of the innermost array when it is one; false when no array is open.
  bool CountArrayElement();
  // Removes the value's key after a value that is not an array element.
  void EndValue();

  IConfigurationValueReceiver* receiver_ = nullptr;
  std::vector<std::string> path_;
  std::vector<uint64_t> array_sizes_;
  bool in_array_ = false;
  size_t depth_ = 0;
};

}  // namespace oxel::configuration
