#pragma once

// A one-line text built piece by piece in a buffer of the caller's, without the heap and without
// printf's parsing of a format: the log texts written on the order path (a trade request, an execution
// report) are built this way, where snprintf with a few numbers costs microseconds. What does not fit
// is cut off, and the builder then says so.

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "oxel/core/datetime.h"

namespace oxel::string {

class TextOut {
 public:
  // `size` >= 1: the buffer always holds a terminated text.
  TextOut(char* buffer, size_t size) : buffer_(buffer), room_(size - 1) { buffer_[0] = '\0'; }

  TextOut& operator<<(std::string_view text) {
    if (cut_) return *this;
    cut_ = text.size() > room_ - size_;
    const size_t count = std::min(text.size(), room_ - size_);
    std::memcpy(buffer_ + size_, text.data(), count);
    size_ += count;
    buffer_[size_] = '\0';
    return *this;
  }
  TextOut& operator<<(const char* text) { return *this << std::string_view(text); }
  TextOut& operator<<(char c) { return *this << std::string_view(&c, 1); }
  TextOut& operator<<(uint64_t value) {
    char text[24];
    const std::to_chars_result result = std::to_chars(text, text + sizeof(text), value);
    return *this << std::string_view(text, static_cast<size_t>(result.ptr - text));
  }
  // A piece written by a function of its own.
  template <typename Piece>
    requires std::is_invocable_v<const Piece&, TextOut&>
  TextOut& operator<<(const Piece& piece) {
    piece(*this);
    return *this;
  }

  // printf's "%.<precision>f" of `value`: the same digits, correctly rounded. A text longer than 63
  // characters is cut there, as AppendF's buffer cut it before. Uses neither printf nor the heap, so
  // that the crash handler may write a text of the log's with it.
  void AppendFixed(double value, int precision) {
    constexpr size_t kLongest = 63;
    char text[kFixedRoom];
    const std::to_chars_result result =
        std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, precision);
    if (result.ec != std::errc()) {
      AppendF("%.*f", precision, value);  // a precision beyond any the texts use
      return;
    }
    *this << std::string_view(text, std::min(static_cast<size_t>(result.ptr - text), kLongest));
  }
  // printf's "%0<width>llu": at least `width` digits (at most 20), zeros in front.
  void AppendPadded(uint64_t value, int width) {
    char text[24];
    const std::to_chars_result result = std::to_chars(text, text + sizeof(text), value);
    const auto digits = static_cast<int>(result.ptr - text);
    for (int i = digits; i < std::min(width, 20); ++i) *this << '0';
    *this << std::string_view(text, static_cast<size_t>(digits));
  }
  // "YYYY-MM-DD hh:mm:ss": strftime's "%Y-%m-%d %H:%M:%S" for years from 1000 to 9999.
  void AppendDateTime(const datetime::UtcTime& utc) {
    AppendPadded(static_cast<uint64_t>(utc.year), 4);
    *this << '-';
    AppendPadded(utc.month, 2);
    *this << '-';
    AppendPadded(utc.day, 2);
    *this << ' ';
    AppendPadded(utc.hour, 2);
    *this << ':';
    AppendPadded(utc.minute, 2);
    *this << ':';
    AppendPadded(utc.second, 2);
  }
  // printf-style, for a short piece: a small buffer holds it (and cuts it).
  [[gnu::format(printf, 2, 3)]] void AppendF(const char* format, ...) {
    char text[64];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (written > 0) *this << std::string_view(text, std::min<size_t>(static_cast<size_t>(written), sizeof(text) - 1));
  }
  // UTF-16 up to its first zero character as UTF-8, an unpaired surrogate as U+FFFD; the text is cut
  // before a character that does not fit whole.
  void AppendUtf16(const char16_t* text) {
    for (; *text != u'\0'; ++text) {
      char32_t code = *text;
      if (code >= 0xD800 && code <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (char32_t(text[1]) - 0xDC00);
        ++text;
      } else if (code >= 0xD800 && code <= 0xDFFF) {
        code = 0xFFFD;
      }
      char bytes[4];
      size_t count = 0;
      if (code < 0x80) {
        bytes[count++] = static_cast<char>(code);
      } else if (code < 0x800) {
        bytes[count++] = static_cast<char>(0xC0 | (code >> 6));
        bytes[count++] = static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        bytes[count++] = static_cast<char>(0xE0 | (code >> 12));
        bytes[count++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[count++] = static_cast<char>(0x80 | (code & 0x3F));
      } else {
        bytes[count++] = static_cast<char>(0xF0 | (code >> 18));
        bytes[count++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        bytes[count++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[count++] = static_cast<char>(0x80 | (code & 0x3F));
      }
      if (count > room_ - size_) {
        cut_ = true;
        return;
      }
      *this << std::string_view(bytes, count);
    }
  }

  size_t size() const { return size_; }
  // True once a piece did not fit: the text ends where the buffer did.
  bool cut() const { return cut_; }

 private:
  // The largest double's integer digits, a sign, a point and 32 decimals.
  static constexpr size_t kFixedRoom = 384;

  char* buffer_;
  size_t room_;  // the buffer less its terminating zero
  size_t size_ = 0;
  bool cut_ = false;  // nothing more is written once a piece did not fit
};

// A piece that writes printf's "%.<precision>f" of `value`.
inline auto Fixed(double value, int precision) {
  return [value, precision](TextOut& out) { out.AppendFixed(value, precision); };
}

}  // namespace oxel::string
