/*
 * Holds one boolean, 64-bit integer, double or text, with type_ telling which. Numbers lie as raw
 * bytes in static_buffer_; text goes there too when it fits with its terminating zero, and
 * otherwise into an owned heap buffer. value_size_ leaves the terminating zero out. The typed
 * readers check type_ first and return a neutral value on a mismatch.
 */
#include "oxel/ecn_model/parameter_value.h"

#include <cstring>

#include "oxel/core/logger.h"

namespace oxel::ecn {

ParameterValue::ParameterValue(bool value) : value_size_(1), type_(ParameterType::kBoolean) {
  static_buffer_[0] = value ? 1 : 0;
}

ParameterValue::ParameterValue(int64_t value) : value_size_(sizeof(value)), type_(ParameterType::kInteger) {
  std::memcpy(static_buffer_, &value, sizeof(value));
}

ParameterValue::ParameterValue(double value) : value_size_(sizeof(value)), type_(ParameterType::kDouble) {
  std::memcpy(static_buffer_, &value, sizeof(value));
}

ParameterValue::ParameterValue(std::string_view text) { SetText(text); }

ParameterValue::ParameterValue(const char* text) {
  // The check yields the failing condition, so null is turned away before a string_view would
  // measure it.
  if (OXEL_CHECK_FAILED(!text)) return;
  SetText(text);
}

ParameterValue::ParameterValue(const ParameterValue& other) : value_size_(other.value_size_), type_(other.type_) {
  CopyBuffer(other);
}

ParameterValue& ParameterValue::operator=(const ParameterValue& other) {
  // CopyBuffer frees this object's buffer first, which would be the source's own.
  if (this == &other) return *this;
  CopyBuffer(other);
  type_ = other.type_;
  value_size_ = other.value_size_;
  return *this;
}

ParameterValue::~ParameterValue() { delete[] dynamic_buffer_; }

// Frees this object's buffer but leaves type_ and value_size_ to the caller. In the copy
// constructor dynamic_buffer_ must therefore already be null.
void ParameterValue::CopyBuffer(const ParameterValue& other) {
  delete[] dynamic_buffer_;
  dynamic_buffer_ = nullptr;
  if (other.dynamic_buffer_ != nullptr) {
    dynamic_buffer_ = new char[other.value_size_ + 1];
    std::memcpy(dynamic_buffer_, other.dynamic_buffer_, other.value_size_ + 1);
    return;
  }
  // One byte must remain for the terminating zero of a text.
  if (OXEL_CHECK_FAILED(other.value_size_ >= sizeof(static_buffer_))) return;
  if (other.value_size_ > 0) std::memcpy(static_buffer_, other.static_buffer_, other.value_size_);
  if (other.IsString()) static_buffer_[other.value_size_] = '\0';
}

// Frees no earlier buffer, so it suits an object that has none yet, as in the constructors.
void ParameterValue::SetText(std::string_view text) {
  type_ = ParameterType::kString;
  value_size_ = text.size();
  char* destination = static_buffer_;
  if (text.size() >= sizeof(static_buffer_)) {
    dynamic_buffer_ = new char[text.size() + 1];
    destination = dynamic_buffer_;
  }
  // An empty view may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!text.empty()) std::memcpy(destination, text.data(), text.size());
  destination[text.size()] = '\0';
}

bool ParameterValue::AsBoolean() const {
  if (OXEL_CHECK_FAILED(!IsBoolean())) return false;
  return static_buffer_[0] != 0;
}

int64_t ParameterValue::AsInteger() const {
  if (OXEL_CHECK_FAILED(!IsInteger())) return 0;
  int64_t value;
  std::memcpy(&value, static_buffer_, sizeof(value));
  return value;
}

double ParameterValue::AsDouble() const {
  if (OXEL_CHECK_FAILED(!IsDouble())) return 0.0;
  double value;
  std::memcpy(&value, static_buffer_, sizeof(value));
  return value;
}

std::string ParameterValue::AsString() const {
  if (OXEL_CHECK_FAILED(!IsString())) return {};
  return std::string(Payload());
}

// The pointer leads into this object's storage and lasts until the value is assigned to or
// destroyed.
const char* ParameterValue::AsCString() const {
  if (OXEL_CHECK_FAILED(!IsString())) return nullptr;
  return Payload();
}

}  // namespace oxel::ecn
