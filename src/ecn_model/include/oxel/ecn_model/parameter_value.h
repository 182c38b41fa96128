#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace oxel::ecn {

enum class ParameterType : int32_t {
  kUnknown = 0,
  kString = 1,
  kInteger = 2,
  kDouble = 3,
  kBoolean = 4,
};

// The tagged value of one named parameter: nothing, a text, a signed 64-bit integer, a double or a
// boolean. Texts of up to kMaxStaticLength characters and all other payloads live inside the object,
// so making and copying them allocates nothing, and a copy moves only the payload bytes; a longer
// text owns a heap buffer. Each accessor serves one type: reading another type is a failure (check
// line and a neutral result: false, 0, 0.0, an empty text or null), never a conversion.
// A plain value: copy it freely; a value that no one changes may be read from several threads.
class ParameterValue {
 public:
  static constexpr size_t kStaticBufferSize = 992;
  static constexpr size_t kMaxStaticLength = kStaticBufferSize - 1;

  ParameterValue() = default;
  explicit ParameterValue(bool value);
  explicit ParameterValue(int64_t value);
  // Any signed integer, and unsigned ones narrower than 64 bits (those always fit).
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, int64_t> &&
             (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t)))
  explicit ParameterValue(T value) : ParameterValue(static_cast<int64_t>(value)) {}
  explicit ParameterValue(double value);
  // A copy of the text, with a zero byte after it.
  explicit ParameterValue(std::string_view text);
  explicit ParameterValue(const std::string& text) : ParameterValue(std::string_view(text)) {}
  // A missing text is refused (check line) and gives the unknown value.
  explicit ParameterValue(const char* text);

  ParameterValue(const ParameterValue& other);
  ParameterValue& operator=(const ParameterValue& other);
  ~ParameterValue();

  ParameterType GetParameterType() const { return type_; }
  bool IsString() const { return type_ == ParameterType::kString; }
  bool IsInteger() const { return type_ == ParameterType::kInteger; }
  bool IsDouble() const { return type_ == ParameterType::kDouble; }
  bool IsBoolean() const { return type_ == ParameterType::kBoolean; }

  bool AsBoolean() const;
  int64_t AsInteger() const;
  double AsDouble() const;
  // A copy of the text up to its first zero byte.
  std::string AsString() const;
  // The zero-terminated text inside the object, valid while the object lives unchanged.
  const char* AsCString() const;

 private:
  // Makes a fresh object (no heap buffer yet) the text value `text`.
  void SetText(std::string_view text);
  // Replaces this object's payload by a copy of `other`'s; the caller sets type and size.
  void CopyBuffer(const ParameterValue& other);
  const char* Payload() const { return dynamic_buffer_ != nullptr ? dynamic_buffer_ : static_buffer_; }

  char* dynamic_buffer_ = nullptr;
  uint64_t value_size_ = 0;
  ParameterType type_ = ParameterType::kUnknown;
  char static_buffer_[kStaticBufferSize];
};

}  // namespace oxel::ecn
