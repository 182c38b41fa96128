#pragma once

// The differential check of the targets that read JSON: every number a reader stored must be the value
// of its text (std::from_chars; see oxel/support/json_number_texts.h), so that a fuzzer finds a wrong
// conversion by itself instead of waiting for it to crash.
//
// The numbers of an input are found by the JSON reader's grammar alone (numbers kept as texts), each
// with the path that reaches it: members by name, array elements by index. A number is checked only
// where that path reaches it unambiguously: no member name on the way is empty, holds a '.' or a zero
// byte, or repeats an earlier name of its object (lookups take the first).

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "oxel/config_store/local_configuration.h"
#include "oxel/core/json_numbers.h"
#include "oxel/support/json_number_texts.h"

namespace oxel::fuzzing {

struct NumberAt {
  std::string path;
  std::string text;
};

namespace detail {

// Records the number texts of a JSON text with their paths.
class NumberCollector {
 public:
  std::vector<NumberAt> numbers;

  bool Null() { return Value(); }
  bool Bool(bool) { return Value(); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    std::string path;
    if (Address(path)) numbers.push_back({std::move(path), std::string(text, length)});
    return Value();
  }
  bool String(const char*, rapidjson::SizeType, bool) { return Value(); }
  bool StartObject() { return Open(false); }
  bool StartArray() { return Open(true); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    Frame& frame = frames_.back();
    frame.key.assign(text, length);
    frame.key_unique = frame.keys.insert(frame.key).second;
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  struct Frame {
    bool array = false;
    bool addressable = true;
    std::string path;
    size_t index = 0;
    std::set<std::string> keys;
    std::string key;
    bool key_unique = false;
  };

  // The path of the value that starts now; false when no path reaches it unambiguously.
  bool Address(std::string& path) const {
    if (frames_.empty()) return true;
    const Frame& parent = frames_.back();
    if (!parent.addressable) return false;
    std::string element;
    if (parent.array) {
      element = std::to_string(parent.index);
    } else {
      if (!parent.key_unique || parent.key.empty() || parent.key.find_first_of(std::string(".\0", 2)) != std::string::npos) {
        return false;
      }
      element = parent.key;
    }
    path = parent.path.empty() ? element : parent.path + "." + element;
    return true;
  }
  bool Open(bool array) {
    Frame frame;
    frame.array = array;
    frame.addressable = Address(frame.path);
    frames_.push_back(std::move(frame));
    return true;
  }
  bool Close() {
    frames_.pop_back();
    return Value();
  }
  // A value of the enclosing array ended: the next one has the next index.
  bool Value() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    return true;
  }

  std::vector<Frame> frames_;
};

}  // namespace detail

// The numbers of `text` that a path reaches, in the order of the text; none when it is no JSON text.
inline std::vector<NumberAt> AddressableNumbers(const std::string& text) {
  detail::NumberCollector collector;
  rapidjson::Reader reader;
  rapidjson::MemoryStream memory(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
  if (reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(stream, collector).IsError()) {
    return {};
  }
  return std::move(collector.numbers);
}

// Stops the run unless every number of `text` that a path reaches reads from `document`, which
// loaded `text`, as the value of its text.
inline void CheckStoredNumbers(configuration::LocalConfiguration& document, const std::string& text) {
  using Kind = testing::ExpectedJsonNumber::Kind;
  for (const NumberAt& number : AddressableNumbers(text)) {
    const testing::ExpectedJsonNumber expected = testing::ExpectedValueOf(number.text);
    int64_t signed_value = 0;
    uint64_t unsigned_value = 0;
    double double_value = 0;
    switch (expected.kind) {
      case Kind::kSigned:
        if (!document.GetIntParameter(number.path, "", signed_value) || signed_value != expected.signed_value) {
          __builtin_trap();
        }
        break;
      case Kind::kUnsigned:
        if (!document.GetUIntParameter(number.path, "", unsigned_value) ||
            unsigned_value != expected.unsigned_value) {
          __builtin_trap();
        }
        break;
      case Kind::kDouble:
        if (!document.GetDoubleParameter(number.path, "", double_value) ||
            !testing::SameDouble(double_value, expected.double_value)) {
          __builtin_trap();
        }
        break;
      case Kind::kTooLarge:
        __builtin_trap();  // no double holds it: the text should have been refused
    }
  }
}

}  // namespace oxel::fuzzing
